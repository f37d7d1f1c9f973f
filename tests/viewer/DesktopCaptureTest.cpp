// Desktop capture: the scaling, the capture thread over fixed pictures, and
// the X11 grabber under a private X server: a red window, random pictures at
// 24 and 16 bits, and X errors on another thread's connection meanwhile.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "tests/fixtures/XvfbDisplay.h"
#include "viewer/DesktopCapture.h"
#include "viewer/WindowManager.h"

// Last: Xlib defines None, True and False as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono;

// Pixel (x, y) of a desktop buffer, y from the picture's top.
std::array<int, 3> At(const uint8_t* buffer, int x, int y) {
  const size_t i = (size_t(kDesktopSize - 1 - y) * kDesktopSize + x) * 3;
  return {buffer[i], buffer[i + 1], buffer[i + 2]};
}

TEST(DesktopCaptureTest, ScalingAveragesAreasAndPutsTheBottomRowFirst) {
  // 1024 x 1024: top half white, bottom half black; a grey column pair.
  const int w = 1024, h = 1024;
  std::vector<uint8_t> picture(size_t(w) * h * 3, 0);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) picture[(size_t(y) * w + x) * 3 + c] = 255;
  for (int y = h / 2; y < h; ++y) picture[(size_t(y) * w + 100) * 3] = 200;  // red on one of two columns
  std::vector<uint8_t> out(kDesktopBytes);
  scaleToDesktopBuffer(picture.data(), w, h, out.data());
  EXPECT_EQ(out[0], 0);  // first stored row: the picture's bottom, black
  EXPECT_EQ(At(out.data(), 10, 10), (std::array<int, 3>{255, 255, 255}));
  EXPECT_EQ(At(out.data(), 10, 400), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(At(out.data(), 50, 400), (std::array<int, 3>{100, 0, 0}));  // averaged with its black neighbour
  // A picture smaller than the buffer is stretched.
  const uint8_t tiny[] = {10, 20, 30};
  scaleToDesktopBuffer(tiny, 1, 1, out.data());
  EXPECT_EQ(At(out.data(), 511, 0), (std::array<int, 3>{10, 20, 30}));
}

TEST(DesktopCaptureTest, ThreadFillsEachMonitorsBufferOnlyWhileEnabled) {
  DesktopBuffers buffers;
  std::atomic<bool> enabled{false};
  FakeDesktopCapture* fake = nullptr;
  DesktopCaptureThread thread(buffers);
  thread.start(
      [&]() -> std::unique_ptr<DesktopCapture> {
        auto made = std::make_unique<FakeDesktopCapture>(std::vector<FakeDesktopCapture::Monitor>{
            {{0, 0, 100, 100}, 255, 0, 0}, {{100, 0, 300, 100}, 0, 0, 255}});
        fake = made.get();
        return made;
      },
      [&] { return enabled.load(); }, 5);
  while (thread.passes() < 3) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(fake->grabs.load(), 0);
  EXPECT_EQ(buffers.pixels[0][0], 0);
  enabled = true;
  const int passes = thread.passes();
  while (thread.passes() < passes + 2) std::this_thread::sleep_for(milliseconds(1));
  {
    std::lock_guard<std::mutex> lock(buffers.locks[0]);
    EXPECT_EQ(At(buffers.pixels[0].data(), 5, 5), (std::array<int, 3>{255, 0, 0}));
  }
  {
    std::lock_guard<std::mutex> lock(buffers.locks[1]);
    EXPECT_EQ(At(buffers.pixels[1].data(), 5, 5), (std::array<int, 3>{0, 0, 255}));
  }
  EXPECT_EQ(buffers.pixels[5][0], 0);  // no monitor 5: stays black
}

TEST(DesktopCaptureTest, StopWakesTheSleepingThread) {
  DesktopBuffers buffers;
  DesktopCaptureThread thread(buffers);
  thread.start([] { return nullptr; }, [] { return true; }, 60000);
  while (thread.passes() < 1) std::this_thread::sleep_for(milliseconds(1));
  const auto start = steady_clock::now();
  thread.stop();
  EXPECT_LT(steady_clock::now() - start, seconds(5));
  thread.stop();  // twice is fine
}

TEST(X11DesktopCaptureTest, RedWindowLandsInItsPartOfTheBufferAndBadRectanglesFail) {
  fixtures::XvfbDisplay xvfb;  // 1600 x 1000
  if (!xvfb.available()) GTEST_SKIP() << "no X server";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // A red window over x 400..800, y 250..500 of the screen.
  XColor red;
  Colormap map = DefaultColormap(display, DefaultScreen(display));
  XAllocNamedColor(display, map, "red", &red, &red);
  XSetWindowAttributes attributes;
  attributes.override_redirect = True;
  attributes.background_pixel = red.pixel;
  const Window window =
      XCreateWindow(display, DefaultRootWindow(display), 400, 250, 400, 250, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
  XSync(display, False);
  std::this_thread::sleep_for(milliseconds(200));

  std::unique_ptr<DesktopCapture> capture = MakeX11DesktopCapture();
  ASSERT_TRUE(capture);
  const std::vector<CaptureRect> monitors = capture->monitors();
  ASSERT_FALSE(monitors.empty());
  EXPECT_EQ(monitors[0].right - monitors[0].left, 1600);
  EXPECT_EQ(monitors[0].bottom - monitors[0].top, 1000);
  std::vector<uint8_t> buffer(kDesktopBytes, 7);
  ASSERT_TRUE(capture->grab(monitors[0], buffer.data()));
  // Window centre (600, 375) -> buffer (192, 192) from the top; well outside it is black.
  EXPECT_EQ(At(buffer.data(), 192, 192), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(At(buffer.data(), 40, 40), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(At(buffer.data(), 192, 400), (std::array<int, 3>{0, 0, 0}));

  // Outside the root: a failed grab with the buffer unchanged, and the
  // process lives (Xlib's default handler would end it).
  std::vector<uint8_t> kept(kDesktopBytes, 9);
  EXPECT_FALSE(capture->grab({5000, 5000, 6000, 6000}, kept.data()));
  EXPECT_EQ(kept[1234], 9);
  // Partly outside: clipped to the root.
  EXPECT_TRUE(capture->grab({1200, 800, 2400, 1600}, kept.data()));
  capture.reset();
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

// A picture of random pixel values shown on a whole-screen window, with the
// RGB bytes each pixel stands for: a channel of b bits and value v shows as
// v scaled from 0..2^b - 1 onto 0..255 (its top eight bits when b is 8 or more).
class RandomDesktop {
 public:
  RandomDesktop(Display* display, unsigned seed) : display_(display) {
    const int screen = DefaultScreen(display);
    width_ = DisplayWidth(display, screen);
    height_ = DisplayHeight(display, screen);
    Visual* visual = DefaultVisual(display, screen);
    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    window_ = XCreateWindow(display, DefaultRootWindow(display), 0, 0, unsigned(width_), unsigned(height_), 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(display, window_);
    XSync(display, False);
    image_ = XCreateImage(display, visual, unsigned(DefaultDepth(display, screen)), ZPixmap, 0, nullptr,
                          unsigned(width_), unsigned(height_), 32, 0);
    image_->data = static_cast<char*>(std::malloc(size_t(image_->bytes_per_line) * height_));
    masks_ = {visual->red_mask, visual->green_mask, visual->blue_mask};
    show(seed);
  }
  ~RandomDesktop() {
    XDestroyImage(image_);
    XDestroyWindow(display_, window_);
    XSync(display_, False);
  }

  // New random pixels on the screen.
  void show(unsigned seed) {
    std::mt19937 random(seed);
    rgb_.assign(size_t(width_) * height_ * 3, 0);
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) {
        unsigned long pixel = 0;
        for (int c = 0; c < 3; ++c) {
          const unsigned long mask = masks_[c];
          const int low = std::countr_zero(mask), bits = std::popcount(mask);
          const unsigned long v = random() & ((1ul << bits) - 1);
          pixel |= v << low;
          rgb_[(size_t(y) * width_ + x) * 3 + c] =
              static_cast<uint8_t>(bits >= 8 ? v >> (bits - 8) : v * 255 / ((1ul << bits) - 1));
        }
        XPutPixel(image_, x, y, pixel);
      }
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    XPutImage(display_, window_, gc, image_, 0, 0, 0, 0, unsigned(width_), unsigned(height_));
    XFreeGC(display_, gc);
    XSync(display_, False);
  }

  // The buffer a grab of `r` (inside the screen) should give: its RGB
  // bytes, area-averaged (rounded half up) over the spans of source pixels
  // [i * size / 512, (i + 1) * size / 512), each at least one pixel, bottom
  // row first; worked out pixel by pixel, apart from the scaler under test.
  std::vector<uint8_t> Expected(const CaptureRect& r) const {
    const int w = r.right - r.left, h = r.bottom - r.top;
    const auto span = [](int i, int size) {
      const int first = std::min(int(int64_t(i) * size / kDesktopSize), size - 1);
      return std::pair<int, int>(first, std::max(first + 1, int(int64_t(i + 1) * size / kDesktopSize)));
    };
    std::vector<uint8_t> out(kDesktopBytes);
    for (int oy = 0; oy < kDesktopSize; ++oy) {
      const auto [y0, y1] = span(oy, h);
      for (int ox = 0; ox < kDesktopSize; ++ox) {
        const auto [x0, x1] = span(ox, w);
        for (int c = 0; c < 3; ++c) {
          uint32_t sum = 0;
          for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) sum += rgb_[(size_t(r.top + y) * width_ + r.left + x) * 3 + c];
          const uint32_t n = uint32_t(x1 - x0) * uint32_t(y1 - y0);
          out[(size_t(kDesktopSize - 1 - oy) * kDesktopSize + ox) * 3 + c] = uint8_t((sum + n / 2) / n);
        }
      }
    }
    return out;
  }

 private:
  Display* display_;
  int width_ = 0, height_ = 0;
  Window window_ = 0;
  XImage* image_ = nullptr;
  std::array<unsigned long, 3> masks_{};
  std::vector<uint8_t> rgb_;
};

// Every byte of a grab is the area average of what the screen shows, at 24
// and at 16 bits per pixel, for the whole screen and parts of it, and again
// after the screen changed (the reused shared image holds the new picture).
TEST(X11DesktopCaptureTest, GrabsAreTheAreaAveragesOfTheScreensColours) {
  for (const int depth : {24, 16}) {
    SCOPED_TRACE(depth);
    fixtures::XvfbDisplay xvfb("1600x1000x" + std::to_string(depth));
    if (!xvfb.available()) GTEST_SKIP() << "no X server";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    ASSERT_EQ(DefaultDepth(display, DefaultScreen(display)), depth);
    {
      RandomDesktop desktop(display, 11);
      std::unique_ptr<DesktopCapture> capture = MakeX11DesktopCapture();
      ASSERT_TRUE(capture);
      const CaptureRect whole{0, 0, 1600, 1000}, part{300, 120, 1100, 761}, corner{1200, 800, 1600, 1000};
      std::vector<uint8_t> buffer(kDesktopBytes);
      for (const CaptureRect& r : {whole, part, whole}) {
        ASSERT_TRUE(capture->grab(r, buffer.data()));
        EXPECT_TRUE(buffer == desktop.Expected(r)) << r.left << "," << r.top;
      }
      // Partly outside: the part on the screen.
      ASSERT_TRUE(capture->grab({1200, 800, 2400, 1600}, buffer.data()));
      EXPECT_TRUE(buffer == desktop.Expected(corner));
      desktop.show(12);
      ASSERT_TRUE(capture->grab(whole, buffer.data()));
      EXPECT_TRUE(buffer == desktop.Expected(whole));
      ASSERT_TRUE(capture->grab(part, buffer.data()));
      EXPECT_TRUE(buffer == desktop.Expected(part));
    }
    XCloseDisplay(display);
  }
}

// The capture thread grabs while the main thread's own connection runs into
// X errors (a window manager's property naming a window that is gone): each
// connection's errors stay its own, and neither ends the process.
TEST(X11DesktopCaptureTest, GrabsGoOnWhileAnotherThreadsConnectionTrapsErrors) {
  fixtures::XvfbDisplay xvfb;
  if (!xvfb.available()) GTEST_SKIP() << "no X server";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window root = DefaultRootWindow(display);
  XColor red;
  XAllocNamedColor(display, DefaultColormap(display, DefaultScreen(display)), "red", &red, &red);
  XSetWindowAttributes attributes;
  attributes.override_redirect = True;
  attributes.background_pixel = red.pixel;
  const Window window = XCreateWindow(display, root, 0, 0, 1600, 1000, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
  Window gone = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  XChangeProperty(display, root, XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&gone), 1);
  XDestroyWindow(display, gone);
  XSync(display, False);

  DesktopBuffers buffers;
  DesktopCaptureThread thread(buffers);
  thread.start(MakeX11DesktopCapture, [] { return true; }, 1);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(windowManagerTakesFullscreen());
  const int passes = thread.passes();
  while (thread.passes() < passes + 3) std::this_thread::sleep_for(milliseconds(1));
  thread.stop();
  EXPECT_EQ(At(buffers.pixels[0].data(), 256, 256), (std::array<int, 3>{255, 0, 0}));
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

}  // namespace
