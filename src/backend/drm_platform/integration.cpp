// The Qt platform of the leased screen: one screen of the landscape logical
// size, windows that always cover it, a backing store that is the software
// window's persistent picture, fontconfig fonts, the generic Unix event
// dispatcher, and an animation driver on the platform's clock. Nothing is
// shown from here: the render loop takes the picture after each render.

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QWindow>
#include <QtGui/private/qgenericunixeventdispatcher_p.h>
#include <QtGui/private/qgenericunixfontdatabase_p.h>
#include <qpa/qplatformbackingstore.h>
#include <qpa/qplatformintegration.h>
#include <qpa/qplatformintegrationplugin.h>
#include <qpa/qplatformscreen.h>
#include <qpa/qplatformwindow.h>
#include <qpa/qwindowsysteminterface.h>

#include "backend/drm_platform/software_window.hpp"
#include "ui/qt_platform_setup.hpp"

namespace vanter::backend::drm_platform {

namespace {

// What install_qpa() handed over, for the plugin that Qt creates later.
struct Installed {
    std::shared_ptr<SoftwareWindow> window;
    PlatformClock clock;
};
std::optional<Installed> installed;

class Screen final : public QPlatformScreen {
public:
    explicit Screen(QSize size)
        : size_(size) {}
    QRect geometry() const override { return QRect(QPoint(0, 0), size_); }
    int depth() const override { return 32; }
    QImage::Format format() const override { return QImage::Format_RGB32; }
    // Sizes are logical pixels, one per physical pixel: no scaling from DPI.
    QDpi logicalDpi() const override { return QDpi(96, 96); }
    QDpi logicalBaseDpi() const override { return QDpi(96, 96); }
    qreal devicePixelRatio() const override { return 1; }
    QString name() const override { return QStringLiteral("lower"); }

private:
    QSize size_;
};

// Every window covers the whole screen, whatever size the markup asks for.
class Window final : public QPlatformWindow {
public:
    Window(QWindow* window, SoftwareWindow& surface)
        : QPlatformWindow(window)
        , surface_(surface) {
        surface_.attach(this);
    }
    ~Window() override { surface_.detach(this); }

    void setGeometry(const QRect&) override {
        const QRect full(0, 0, int(surface_.width()), int(surface_.height()));
        QPlatformWindow::setGeometry(full);
        QWindowSystemInterface::handleGeometryChange(window(), full);
    }

    void setVisible(bool visible) override {
        if (visible == visible_) {
            return;
        }
        visible_ = visible;
        if (visible) {
            setGeometry(QRect());
        }
        const QRect area = visible ? QRect(QPoint(0, 0), geometry().size()) : QRect();
        QWindowSystemInterface::handleExposeEvent(window(), area);
        if (visible) {
            QWindowSystemInterface::handleWindowActivated(window(), Qt::ActiveWindowFocusReason);
        }
    }

    bool isExposed() const override { return visible_; }
    // The window's size is the screen's, whatever the markup's size hints.
    void propagateSizeHints() override {}

    // The render loop delivers pending update requests itself, once a pass.
    void requestUpdate() override {}

private:
    SoftwareWindow& surface_;
    bool visible_ = false;
};

class BackingStore final : public QPlatformBackingStore {
public:
    BackingStore(QWindow* window, SoftwareWindow& surface)
        : QPlatformBackingStore(window)
        , surface_(surface) {}

    QPaintDevice* paintDevice() override { return &surface_.image(); }
    void flush(QWindow*, const QRegion& region, const QPoint& offset) override {
        surface_.flushed(region.translated(offset));
    }
    // The picture has the screen's size for good.
    void resize(const QSize&, const QRegion&) override {}
    QImage toImage() const override { return surface_.image(); }

private:
    SoftwareWindow& surface_;
};

// Animations advance once a pass, on the platform's clock. Qt expects the
// driver's time to count from the driver's own start.
class AnimationClock final : public QAnimationDriver {
public:
    explicit AnimationClock(PlatformClock clock)
        : clock_(std::move(clock)) {
        connect(this, &QAnimationDriver::started, this, [this] { started_at_ = now_ms(); });
    }
    qint64 elapsed() const override { return isRunning() ? now_ms() - started_at_ : 0; }

private:
    qint64 now_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_()).count();
    }
    PlatformClock clock_;
    qint64 started_at_ = 0;
};

class Integration final : public QPlatformIntegration {
public:
    explicit Integration(Installed parts)
        : parts_(std::move(parts)) {}
    ~Integration() override {
        if (screen_) {
            QWindowSystemInterface::handleScreenRemoved(screen_);
        }
    }

    void initialize() override {
        screen_ = new Screen(QSize(int(parts_.window->width()), int(parts_.window->height())));
        QWindowSystemInterface::handleScreenAdded(screen_, true);
        animations_ = std::make_unique<AnimationClock>(parts_.clock);
        animations_->install();
        parts_.window->set_animation_driver(animations_.get());
    }

    bool hasCapability(Capability cap) const override {
        switch (cap) {
        case ThreadedPixmaps:
        case NonFullScreenWindows:
            return false;
        default:
            return QPlatformIntegration::hasCapability(cap);
        }
    }

    QPlatformWindow* createPlatformWindow(QWindow* window) const override {
        return new Window(window, *parts_.window);
    }
    QPlatformBackingStore* createPlatformBackingStore(QWindow* window) const override {
        return new BackingStore(window, *parts_.window);
    }
    QAbstractEventDispatcher* createEventDispatcher() const override {
        return createUnixEventDispatcher();
    }
    QPlatformFontDatabase* fontDatabase() const override { return &fonts_; }

private:
    Installed parts_;
    Screen* screen_ = nullptr; // owned by QWindowSystemInterface once added
    std::unique_ptr<AnimationClock> animations_;
    mutable QGenericUnixFontDatabase fonts_;
};

} // namespace

QPlatformIntegration* create_integration(const QString& key) {
    if (key != QLatin1String(qpa_plugin_key) || !installed) {
        return nullptr;
    }
    return new Integration(*installed);
}

core::Result<> install_qpa(std::shared_ptr<SoftwareWindow> window, PlatformClock clock) {
    if (installed || QCoreApplication::instance()) {
        return core::fail("an interface platform is already installed");
    }
    installed = Installed{std::move(window), std::move(clock)};
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    ui::select_platform(qpa_plugin_key);
    return {};
}

} // namespace vanter::backend::drm_platform

// The plugin Qt's platform factory finds among the static plugins (the
// executable imports it by this class name).
class VanterDrmIntegrationPlugin final : public QPlatformIntegrationPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QPlatformIntegrationFactoryInterface_iid FILE "drm_platform.json")

public:
    QPlatformIntegration* create(const QString& key, const QStringList&) override {
        return vanter::backend::drm_platform::create_integration(key);
    }
};

#include "integration.moc"
