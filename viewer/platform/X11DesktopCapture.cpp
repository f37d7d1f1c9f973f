// The X11 desktop grabber: a display connection of its own (used only by the
// capture thread), XShmGetImage with XGetImage as fallback. Xlib's default
// error handler ends the process, so errors on this connection are caught
// and turn into a failed grab; errors on other connections go to the handler
// that was installed before.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "client/MonitorList.h"
#include "viewer/DesktopCapture.h"

namespace {

std::mutex handlerMutex;
Display* captureDisplay = nullptr;  // the connection whose errors are caught
std::atomic<bool> captureFailed{false};
int (*previousHandler)(Display*, XErrorEvent*) = nullptr;
bool handlerInstalled = false;

int CaptureErrorHandler(Display* display, XErrorEvent* event) {
  if (display == captureDisplay) {
    captureFailed = true;
    return 0;
  }
  return previousHandler ? previousHandler(display, event) : 0;
}

int MaskShift(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

int MaskBits(unsigned long mask) {
  int bits = 0;
  for (; mask; mask >>= 1) bits += mask & 1;
  return bits;
}

uint8_t Channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  const unsigned long v = (pixel & mask) >> MaskShift(mask);
  const int bits = MaskBits(mask);
  return bits >= 8 ? static_cast<uint8_t>(v >> (bits - 8))
                   : static_cast<uint8_t>(v * 255 / ((1ul << bits) - 1));
}

class X11DesktopCapture : public DesktopCapture {
 public:
  explicit X11DesktopCapture(Display* display) : display_(display) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    captureDisplay = display_;
    if (!handlerInstalled) {
      previousHandler = XSetErrorHandler(CaptureErrorHandler);
      handlerInstalled = true;
    }
    int major = 0, minor = 0;
    Bool pixmaps = False;
    shm_ = XShmQueryVersion(display_, &major, &minor, &pixmaps) == True;
  }
  ~X11DesktopCapture() override {
    XCloseDisplay(display_);
    std::lock_guard<std::mutex> lock(handlerMutex);
    if (captureDisplay == display_) captureDisplay = nullptr;
  }

  std::vector<CaptureRect> monitors() override {
    std::vector<CaptureRect> out;
    Vorn::MonitorRect m;
    for (int k = 0; k < kMaxMonitors && Vorn::FindMonitor(k, m); ++k)
      out.push_back({m.left, m.top, m.right, m.bottom});
    return out;
  }

  bool grab(const CaptureRect& wanted, uint8_t* rgb) override {
    const int screen = DefaultScreen(display_);
    const Window root = RootWindow(display_, screen);
    // Clipped to the root window: a rectangle outside it is an X error.
    const int left = std::max(wanted.left, 0), top = std::max(wanted.top, 0);
    const int right = std::min(wanted.right, DisplayWidth(display_, screen));
    const int bottom = std::min(wanted.bottom, DisplayHeight(display_, screen));
    if (right <= left || bottom <= top) return false;
    const int w = right - left, h = bottom - top;
    XImage* image = shm_ ? GrabShared(root, left, top, w, h) : nullptr;
    const bool shared = image != nullptr;
    if (!image) image = GrabPlain(root, left, top, w, h);
    if (!image) return false;
    picture_.resize(size_t(w) * h * 3);
    const bool direct =
        image->bits_per_pixel == 32 && image->red_mask && image->green_mask && image->blue_mask;
    for (int y = 0; y < h; ++y) {
      uint8_t* out = &picture_[size_t(y) * w * 3];
      const auto* row32 = reinterpret_cast<const uint32_t*>(image->data + size_t(y) * image->bytes_per_line);
      for (int x = 0; x < w; ++x) {
        const unsigned long pixel = direct ? row32[x] : XGetPixel(image, x, y);
        out[x * 3] = Channel(pixel, image->red_mask);
        out[x * 3 + 1] = Channel(pixel, image->green_mask);
        out[x * 3 + 2] = Channel(pixel, image->blue_mask);
      }
    }
    if (shared) {
      ReleaseShared(image);
    } else {
      XDestroyImage(image);
    }
    scaleToDesktopBuffer(picture_.data(), w, h, rgb);
    return true;
  }

 private:
  XImage* GrabShared(Window root, int x, int y, int w, int h) {
    const int screen = DefaultScreen(display_);
    XImage* image = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen),
                                    ZPixmap, nullptr, &info_, w, h);
    if (!image) return nullptr;
    info_.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * h, IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      XDestroyImage(image);
      return nullptr;
    }
    info_.shmaddr = image->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    shmctl(info_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      image->data = nullptr;
      XDestroyImage(image);
      return nullptr;
    }
    info_.readOnly = False;
    captureFailed = false;
    const bool attached = XShmAttach(display_, &info_);
    XSync(display_, False);
    if (!attached || captureFailed) {
      shm_ = false;  // the server cannot share memory with us (another host)
      shmdt(info_.shmaddr);
      image->data = nullptr;
      XDestroyImage(image);
      return nullptr;
    }
    const bool got = XShmGetImage(display_, root, image, x, y, AllPlanes);
    XSync(display_, False);
    if (!got || captureFailed) {
      ReleaseShared(image);
      return nullptr;
    }
    return image;
  }

  void ReleaseShared(XImage* image) {
    XShmDetach(display_, &info_);
    XSync(display_, False);
    shmdt(info_.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
  }

  XImage* GrabPlain(Window root, int x, int y, int w, int h) {
    captureFailed = false;
    XImage* image = XGetImage(display_, root, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    XSync(display_, False);
    if (captureFailed && image) {
      XDestroyImage(image);
      return nullptr;
    }
    return image;
  }

  Display* display_;
  bool shm_ = false;
  XShmSegmentInfo info_{};
  std::vector<uint8_t> picture_;
};

}  // namespace

std::unique_ptr<DesktopCapture> MakeX11DesktopCapture() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  return std::make_unique<X11DesktopCapture>(display);
}
