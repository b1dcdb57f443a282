// Runner of the interface's Qt Quick tests: the static module "Vanter" is
// linked in and its resource path put on the import path.
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include "ui/stores.hpp"

// Builds the list models that the program hands to the stores, so tests can
// feed the pages the same model type: TestModels.history([1, 2, NaN]).
class TestModels : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    Q_INVOKABLE QAbstractItemModel* history(const QVariantList& values) {
        std::vector<vanter::ui::HistoryValue> rows;
        for (const QVariant& v : values) {
            rows.push_back(vanter::ui::HistoryValue{float(v.toDouble())});
        }
        // Owned here, so the script engine never collects one a store shows.
        return new vanter::ui::HistoryModel(std::move(rows), this);
    }
};

class Setup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("TestModels"),
                                                  new TestModels(engine));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(vanter_qml, Setup)

#include "quick_test_main.moc"
