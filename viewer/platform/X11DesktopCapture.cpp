// The X11 desktop grabber: a display connection of its own (used only by the
// capture thread), XShmGetImage into one shared-memory segment that is kept
// while the screen keeps its size, with XGetImage as fallback. Each row is
// decoded (a shift, a mask and a table per channel, made once from the
// visual) and fed straight to the area-averaging scaler, so no full-size
// copy of the desktop is made. Errors on this connection are trapped and
// turn into a failed grab.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "client/MonitorList.h"
#include "viewer/DesktopCapture.h"
#include "viewer/platform/X11ErrorTrap.h"

namespace {

// One colour channel of a pixel value: its top eight bits (or all of a
// narrower channel, stretched over 0..255).
class ChannelDecoder {
 public:
  explicit ChannelDecoder(unsigned long mask) {
    if (!mask) return;  // no such channel: always 0
    const int low = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    shift_ = low + std::max(bits - 8, 0);
    const int kept = std::min(bits, 8);
    mask_ = (1ul << kept) - 1;
    for (unsigned long v = 0; v <= mask_; ++v)
      table_[v] = static_cast<uint8_t>(bits >= 8 ? v : v * 255 / ((1ul << bits) - 1));
  }
  uint8_t operator()(unsigned long pixel) const { return table_[(pixel >> shift_) & mask_]; }

 private:
  int shift_ = 0;
  unsigned long mask_ = 0;
  std::array<uint8_t, 256> table_{};
};

bool HostIsLittleEndian() { return std::endian::native == std::endian::little; }

class X11DesktopCapture : public DesktopCapture {
 public:
  explicit X11DesktopCapture(Display* display)
      : display_(display),
        screen_(DefaultScreen(display)),
        root_(RootWindow(display, screen_)),
        visual_(DefaultVisual(display, screen_)),
        depth_(DefaultDepth(display, screen_)),
        red_(visual_->red_mask),
        green_(visual_->green_mask),
        blue_(visual_->blue_mask),
        errors_(display) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    shm_ = XShmQueryVersion(display_, &major, &minor, &pixmaps) == True;
  }
  ~X11DesktopCapture() override {
    ReleaseSegment();
    XCloseDisplay(display_);  // the trap goes after it
  }

  std::vector<CaptureRect> monitors() override {
    std::vector<CaptureRect> out;
    Vorn::MonitorRect m;
    for (int k = 0; k < kMaxMonitors && Vorn::FindMonitor(k, m); ++k)
      out.push_back({m.left, m.top, m.right, m.bottom});
    return out;
  }

  bool grab(const CaptureRect& wanted, uint8_t* rgb) override {
    // The root's size now (the screen can change size while the viewer runs).
    Window rootReturn = 0;
    int rx = 0, ry = 0;
    unsigned screenWidth = 0, screenHeight = 0, border = 0, depth = 0;
    errors_.clear();
    if (!XGetGeometry(display_, root_, &rootReturn, &rx, &ry, &screenWidth, &screenHeight, &border, &depth) ||
        errors_.failed())
      return false;
    // Clipped to the root window: a rectangle outside it is an X error.
    const int left = std::max(wanted.left, 0), top = std::max(wanted.top, 0);
    const int right = std::min(wanted.right, int(screenWidth));
    const int bottom = std::min(wanted.bottom, int(screenHeight));
    if (right <= left || bottom <= top) return false;
    const int w = right - left, h = bottom - top;
    XImage* image = shm_ ? GrabShared(int(screenWidth), int(screenHeight), left, top, w, h) : nullptr;
    const bool shared = image != nullptr;
    if (!image) image = GrabPlain(left, top, w, h);
    if (!image) return false;
    row_.resize(size_t(w) * 3);
    scaleRowsToDesktopBuffer(
        w, h, [&](int y) { return DecodeRow(image, y, w); }, rgb);
    if (!shared) XDestroyImage(image);
    return true;
  }

 private:
  // Row y of the image as RGB bytes in row_.
  const uint8_t* DecodeRow(XImage* image, int y, int w) {
    uint8_t* out = row_.data();
    const char* line = image->data + size_t(y) * image->bytes_per_line;
    const bool hostOrder = (image->byte_order == LSBFirst) == HostIsLittleEndian();
    if (image->bits_per_pixel == 32 && hostOrder) {
      const auto* pixels = reinterpret_cast<const uint32_t*>(line);
      for (int x = 0; x < w; ++x) Put(out + x * 3, pixels[x]);
    } else if (image->bits_per_pixel == 16 && hostOrder) {
      const auto* pixels = reinterpret_cast<const uint16_t*>(line);
      for (int x = 0; x < w; ++x) Put(out + x * 3, pixels[x]);
    } else {
      for (int x = 0; x < w; ++x) Put(out + x * 3, XGetPixel(image, x, y));
    }
    return out;
  }
  void Put(uint8_t* out, unsigned long pixel) const {
    out[0] = red_(pixel);
    out[1] = green_(pixel);
    out[2] = blue_(pixel);
  }

  // An image of w x h over the shared segment, filled from (x, y) of the
  // root; null when shared memory cannot be used (then it is not tried again).
  XImage* GrabShared(int screenWidth, int screenHeight, int x, int y, int w, int h) {
    if ((screenWidth != segmentWidth_ || screenHeight != segmentHeight_) &&
        !MakeSegment(screenWidth, screenHeight))
      return nullptr;
    if (!image_ || image_->width != w || image_->height != h) {
      DropImageHeader();
      // Only the header is made here; its pixels are the shared segment.
      image_ = XShmCreateImage(display_, visual_, unsigned(depth_), ZPixmap, segment_.shmaddr, &segment_,
                               unsigned(w), unsigned(h));
      if (!image_) return nullptr;
    }
    errors_.clear();
    const bool got = XShmGetImage(display_, root_, image_, x, y, AllPlanes);
    if (!got || errors_.failed()) return nullptr;
    return image_;
  }

  // A segment for a whole screen of this size, attached on both sides.
  bool MakeSegment(int width, int height) {
    ReleaseSegment();
    XImage* probe =
        XShmCreateImage(display_, visual_, unsigned(depth_), ZPixmap, nullptr, &segment_, unsigned(width),
                        unsigned(height));
    if (!probe) {
      shm_ = false;
      return false;
    }
    const size_t bytes = size_t(probe->bytes_per_line) * size_t(height);
    XDestroyImage(probe);
    segment_ = {};
    segment_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment_.shmid < 0) {
      shm_ = false;
      return false;
    }
    segment_.shmaddr = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    shmctl(segment_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (segment_.shmaddr == reinterpret_cast<char*>(-1)) {
      segment_ = {};
      shm_ = false;
      return false;
    }
    segment_.readOnly = False;
    errors_.clear();
    const bool attached = XShmAttach(display_, &segment_);
    XSync(display_, False);
    if (!attached || errors_.failed()) {
      shm_ = false;  // the server cannot share memory with us (another host)
      shmdt(segment_.shmaddr);
      segment_ = {};
      return false;
    }
    segmentWidth_ = width;
    segmentHeight_ = height;
    return true;
  }

  void DropImageHeader() {
    if (!image_) return;
    image_->data = nullptr;  // the segment's, released apart
    XDestroyImage(image_);
    image_ = nullptr;
  }

  void ReleaseSegment() {
    DropImageHeader();
    if (segmentWidth_ == 0) return;
    XShmDetach(display_, &segment_);
    XSync(display_, False);
    shmdt(segment_.shmaddr);
    segment_ = {};
    segmentWidth_ = segmentHeight_ = 0;
  }

  XImage* GrabPlain(int x, int y, int w, int h) {
    errors_.clear();
    XImage* image = XGetImage(display_, root_, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    XSync(display_, False);
    if (errors_.failed() && image) {
      XDestroyImage(image);
      return nullptr;
    }
    return image;
  }

  Display* display_;
  int screen_;
  Window root_;
  Visual* visual_;
  int depth_;
  ChannelDecoder red_, green_, blue_;
  X11ErrorTrap errors_;
  bool shm_ = false;
  XShmSegmentInfo segment_{};
  int segmentWidth_ = 0, segmentHeight_ = 0;  // 0: no segment
  XImage* image_ = nullptr;                   // header over the segment for the last grab's size
  std::vector<uint8_t> row_;
};

}  // namespace

std::unique_ptr<DesktopCapture> MakeX11DesktopCapture() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  return std::make_unique<X11DesktopCapture>(display);
}
