// A Qt app with a main window and a dialog, on Qt's own Wayland platform:
// the dialog opens after a moment and closes again, and the main window
// goes on drawing a frame every 100 ms. Its windows are plain colours: the
// main one #204080, the dialog #c03020.
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>

namespace {

class Solid : public QRasterWindow {
public:
    explicit Solid(QColor colour, QWindow* parent = nullptr)
        : colour_(colour) {
        setTransientParent(parent);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(QRect(QPoint(), size()), colour_);
    }

private:
    QColor colour_;
};

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    Solid main(QColor(0x20, 0x40, 0x80));
    main.resize(800, 600);
    main.show();
    Solid dialog(QColor(0xc0, 0x30, 0x20), &main);
    dialog.resize(400, 300);
    QTimer::singleShot(1500, [&] { dialog.show(); });
    QTimer::singleShot(4000, [&] { dialog.hide(); });
    QTimer frames;
    QObject::connect(&frames, &QTimer::timeout, [&] { main.update(); });
    frames.start(100);
    return app.exec();
}
