// Overlay windows as Qt widgets: frameless, translucent, click-through,
// never activated, above other windows and outside the window manager's
// control. Without a compositor a translucent window cannot blend with what
// lies below, so the window is then cut to the image's non-transparent
// pixels.
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QBitmap>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <cstdlib>
#include <string>

#include "app/platform/OverlayBackend.h"

namespace {

// True when a compositing manager runs on the display of `application`.
bool CompositorRunning() {
  // The native interface is null when there is no application or Qt does not run on X11; both
  // count as no compositor.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return false;
  xcb_connection_t* connection = x11->connection();
  const std::string name = "_NET_WM_CM_S0";
  // The 1 asks for the atom only if it already exists. If no client ever created that name, the
  // result is XCB_ATOM_NONE and there can be no owner to look for.
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  if (!atom) return false;
  const xcb_atom_t selection = atom->atom;
  std::free(atom);
  if (selection == XCB_ATOM_NONE) return false;
  // A compositing manager announces itself by owning this selection, so having an owner is the
  // whole test. A failed request gives null, which reads as not running.
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
  const bool running = owner && owner->owner != XCB_WINDOW_NONE;
  std::free(owner);
  return running;
}

// The window itself. It keeps the image it shows alive through image_, while picture_ is only a
// view of those pixels, so the two must change together.
class OverlayWidget final : public QWidget {
 public:
  // The input and focus flags ask the window system to pass clicks and keys to what lies below;
  // the attributes that follow cover Qt's own handling.
  OverlayWidget()
      : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus |
                             Qt::NoDropShadowWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
  }

  void show(std::shared_ptr<const OverlayImage> image) {
    image_ = std::move(image);
    if (!image_ || image_->width <= 0 || image_->height <= 0) {
      hide();
      // picture_ points into the previous image's pixels, which may have been freed when image_
      // was replaced, so it is dropped too.
      picture_ = QImage();
      return;
    }
    // The picture shares the pixels, which image_ keeps alive.
    picture_ = QImage(reinterpret_cast<const uchar*>(image_->pixels.data()), image_->width, image_->height,
                      image_->width * 4, QImage::Format_ARGB32_Premultiplied);
    setFixedSize(image_->width, image_->height);
    // Asked again for each image, so a compositor that starts or stops takes effect with the next
    // image. clearMask removes a shape left from a call made without one.
    if (CompositorRunning()) {
      clearMask();
    } else {
      setMask(QBitmap::fromImage(picture_.createAlphaMask()));
    }
    // Qualified because the show above hides QWidget's. On a window already visible it does not
    // repaint, hence the update; raise puts it back on top with each new image.
    QWidget::show();
    raise();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Source mode overwrites the alpha instead of blending, so the fill really clears to
    // transparent and the premultiplied pixels land unchanged.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    if (!picture_.isNull()) painter.drawImage(0, 0, picture_);
  }

 private:
  std::shared_ptr<const OverlayImage> image_;
  QImage picture_;
};

class QtSurface final : public OverlaySurface {
 public:
  QtSurface() : widget_(new OverlayWidget) {}
  ~QtSurface() override { delete widget_; }
  void setImage(std::shared_ptr<const OverlayImage> image) override { widget_->show(std::move(image)); }
  void move(int x, int y) override { widget_->move(x, y); }

 private:
  // Owned: the widget has no parent, so the destructor deletes it.
  OverlayWidget* widget_;
};

class QtOverlayBackend final : public OverlayBackend {
 public:
  // The screen handlers capture this object and the caller's handler, so they are disconnected
  // before either goes away.
  ~QtOverlayBackend() override {
    for (const QMetaObject::Connection& connection : connections_) QObject::disconnect(connection);
  }
  // Needs a QApplication, not just a QCoreApplication or QGuiApplication, because the overlays are
  // widgets.
  bool available() override { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }
  void desktopSize(double& width, double& height) override {
    // Without a GUI or a primary screen the size is reported as 0 by 0.
    const QScreen* screen = available() ? QGuiApplication::primaryScreen() : nullptr;
    width = screen ? screen->virtualSize().width() : 0.0;
    height = screen ? screen->virtualSize().height() : 0.0;
  }
  void displaySize(int& width, int& height) override {
    const QScreen* screen = available() ? QGuiApplication::primaryScreen() : nullptr;
    width = screen ? screen->size().width() : 0;
    height = screen ? screen->size().height() : 0;
  }
  void onDisplayChange(std::function<void(int, int)> handler) override {
    if (!available()) return;
    auto* application = qGuiApp;
    // Changes of secondary screens are dropped here, so the handler hears only of the primary one,
    // in its new size.
    auto report = [handler](QScreen* screen) {
      if (screen && screen == QGuiApplication::primaryScreen())
        handler(screen->size().width(), screen->size().height());
    };
    // The screen is also the context object, so its connection ends when the screen is removed.
    auto watch = [this, report](QScreen* screen) {
      connections_.push_back(QObject::connect(screen, &QScreen::geometryChanged, screen,
                                              [report, screen](const QRect&) { report(screen); }));
    };
    for (QScreen* screen : QGuiApplication::screens()) watch(screen);
    // Screens plugged in later get the same watch. A switch of primary screen is reported
    // separately below, since no screen's geometry need change for it.
    connections_.push_back(QObject::connect(application, &QGuiApplication::screenAdded, application, watch));
    connections_.push_back(
        QObject::connect(application, &QGuiApplication::primaryScreenChanged, application, report));
  }
  bool loadImage(const std::string& path, DecodedImage& image) override {
    QImage file;
    if (!file.load(QString::fromStdString(path))) return false;
    // This format stores each pixel as a native 32-bit 0xAARRGGBB value with unmultiplied colour,
    // just what DecodedImage promises, so the rows can be copied as they are.
    file = file.convertToFormat(QImage::Format_ARGB32);
    image.width = file.width();
    image.height = file.height();
    image.pixels.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
    // Copied row by row, as QImage addresses its lines separately, into one packed array: in an
    // image 3 pixels wide, row 2 starts at index 6.
    for (int y = 0; y < image.height; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(file.constScanLine(y));
      std::copy(row, row + image.width, image.pixels.begin() + static_cast<ptrdiff_t>(y) * image.width);
    }
    return true;
  }
  std::unique_ptr<OverlaySurface> createWindow() override {
    if (!available()) return nullptr;
    return std::make_unique<QtSurface>();
  }
  void post(std::function<void()> task) override {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    // Queued even when the caller is already on the GUI thread, so the task never runs inside
    // post. Without an application the task is dropped.
    QMetaObject::invokeMethod(application, std::move(task), Qt::QueuedConnection);
  }

 private:
  std::vector<QMetaObject::Connection> connections_;
};

}  // namespace

std::unique_ptr<OverlayBackend> CreateQtOverlayBackend() { return std::make_unique<QtOverlayBackend>(); }
