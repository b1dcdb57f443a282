#pragma once
// Number texts and the small numeric rules of the interface. JavaScript's
// Math.round rounds halves up, String() prints doubles and Math.min/max let a
// NaN win, so these come from here: halves away from zero, the shortest text
// that reads back as the same value, never an exponent, "-0", "NaN", "inf".

#include <string>

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace vanter::ui {

// Below 2^24 a value is printed as single precision, from there on (and NaN)
// as double precision; either way as the shortest plain decimal that reads
// back as the same value, without exponent or trailing zeros.
std::string number_text(double value);

// A single-precision value printed by the rule above.
std::string float_text(float value);

// R: rounded to a whole number in single precision, halves away from zero.
std::string rounded_text(float value);

// R1: widened to double, rounded to one decimal, halves away from zero.
std::string rounded1_text(float value);

// The three status levels that the statistics accents show.
enum class Status { Normal, Raised, Alarm };

// CPU and GPU use in percent: alarm from 85, raised from 60.
Status usage_status(float percent);
// Temperatures in degrees Celsius: alarm from 85, raised from 65.
Status temp_status(float celsius);
// Memory: the used share of a positive total, as usage; normal otherwise.
Status memory_status(float used, float total);

// #2ecc71, #f0a500, #e94560.
QColor status_color(Status status);

// The minimum with hi, then the maximum with lo, each returning the other
// operand when one is NaN: clamp_number(NaN, 0, 1) is 1.
float clamp_number(float value, float lo, float hi);

// The colour at 60 % of its opacity: alpha × 0.6 to the nearest whole number,
// an exact half down (an opaque colour gives 153).
QColor faded_color(const QColor& color);

class NumberText : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Num)
    QML_SINGLETON

public:
    using QObject::QObject;
    // Values are taken as single precision, as the stores hold them.
    Q_INVOKABLE QString r(qreal value) const;
    Q_INVOKABLE QString r1(qreal value) const;

    Q_INVOKABLE QColor usageAccent(qreal percent) const;
    Q_INVOKABLE QColor tempAccent(qreal celsius) const;
    Q_INVOKABLE QColor memoryAccent(qreal used, qreal total) const;

    Q_INVOKABLE qreal clamp(qreal value, qreal lo, qreal hi) const;
    Q_INVOKABLE QColor faded(const QColor& color) const;
};

} // namespace vanter::ui
