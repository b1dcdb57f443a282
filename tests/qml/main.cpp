// Runner of the interface's Qt Quick tests: the static module "Vanter" is
// linked in and its resource path put on the import path.
#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(vanter_qml, Setup)

#include "main.moc"
