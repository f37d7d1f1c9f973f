// Live pictures of the monitors for the screens of the scene: a capture
// thread copies each monitor into a 512 x 512 RGB buffer (bottom row first)
// four times a second while the screen and desktop keys are both on. The
// display uploads buffer i under lock i.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

constexpr int kDesktopSize = 512;
constexpr size_t kDesktopBytes = size_t(kDesktopSize) * kDesktopSize * 3;
constexpr int kMaxMonitors = 10;

// A monitor's area on the virtual desktop; right and bottom exclusive.
struct CaptureRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The platform's desktop grabber. Created, used and destroyed on the capture
// thread.
class DesktopCapture {
 public:
  virtual ~DesktopCapture() = default;
  // At most kMaxMonitors rectangles, in the client library's monitor order.
  virtual std::vector<CaptureRect> monitors() = 0;
  // Scales `rect` into `rgb` (kDesktopBytes, bottom row first); false, with
  // `rgb` unchanged, when it cannot be read.
  virtual bool grab(const CaptureRect& rect, uint8_t* rgb) = 0;
};

// Reads the X display named by DISPLAY on a connection of its own; null when
// it cannot be opened.
std::unique_ptr<DesktopCapture> MakeX11DesktopCapture();

// Fixed pictures: monitor i is filled with colour i.
class FakeDesktopCapture : public DesktopCapture {
 public:
  struct Monitor {
    CaptureRect rect;
    uint8_t r = 0, g = 0, b = 0;
  };
  explicit FakeDesktopCapture(std::vector<Monitor> monitors) : monitors_(std::move(monitors)) {}
  std::vector<CaptureRect> monitors() override;
  bool grab(const CaptureRect& rect, uint8_t* rgb) override;
  std::atomic<int> grabs{0};

 private:
  std::vector<Monitor> monitors_;
};

// Area-averages a top-down RGB picture into kDesktopSize x kDesktopSize,
// bottom row first.
void scaleToDesktopBuffer(const uint8_t* rgb, int width, int height, uint8_t* out);
// The same for a picture handed over one row at a time: `row(y)` returns
// row y (width x 3 bytes, valid until the next call). Rows are asked from the
// top down; a picture of fewer rows than the buffer has some asked twice.
void scaleRowsToDesktopBuffer(int width, int height, const std::function<const uint8_t*(int)>& row,
                              uint8_t* out);

// The ten buffers and their locks.
struct DesktopBuffers {
  DesktopBuffers();
  std::array<std::vector<uint8_t>, kMaxMonitors> pixels;
  std::array<std::mutex, kMaxMonitors> locks;
};

class DesktopCaptureThread {
 public:
  using Factory = std::function<std::unique_ptr<DesktopCapture>()>;
  using Enabled = std::function<bool()>;

  explicit DesktopCaptureThread(DesktopBuffers& buffers) : buffers_(buffers) {}
  ~DesktopCaptureThread() { stop(); }
  DesktopCaptureThread(const DesktopCaptureThread&) = delete;
  DesktopCaptureThread& operator=(const DesktopCaptureThread&) = delete;

  // Starts the thread; it makes its grabber with `factory` and captures
  // while `enabled` holds, every `periodMs`.
  void start(Factory factory, Enabled enabled, int periodMs = 250);
  // Wakes the thread and joins it; safe to call more than once.
  void stop();
  int passes() const { return passes_.load(); }

 private:
  void run(Factory factory, Enabled enabled, int periodMs);

  DesktopBuffers& buffers_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<int> passes_{0};
};
