#pragma once
// Number texts for the interface. JavaScript's Math.round rounds halves up
// and String() prints doubles, so the texts come from here: halves away from
// zero, the shortest text that reads back as the same single-precision
// value, never an exponent, "-0", "NaN", "inf".

#include <string>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace vanter::ui {

// Shortest plain decimal text of a single-precision value.
std::string float_text(float value);

// Rounded to a whole number, halves away from zero, as text.
std::string rounded_text(float value);

class NumberText : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Num)
    QML_SINGLETON

public:
    using QObject::QObject;
    // The value is taken as single precision, as the stores hold it.
    Q_INVOKABLE QString r(qreal value) const;
    Q_INVOKABLE QString text(qreal value) const;
};

} // namespace vanter::ui
