#pragma once
// The bars around the client band, as the markup reads them (Theme takes
// its bar sizes from here): the same numbers by which game mode routes
// touches into the band and clips the client's layers to it.

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "types/screen.hpp"

namespace vanter::ui {

class ClientBand : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int topBarHeight READ top_bar_height CONSTANT)
    Q_PROPERTY(int tabBarHeight READ tab_bar_height CONSTANT)

public:
    using QObject::QObject;

    static int top_bar_height() { return types::kTopBarHeight; }
    static int tab_bar_height() { return types::kTabBarHeight; }
};

} // namespace vanter::ui
