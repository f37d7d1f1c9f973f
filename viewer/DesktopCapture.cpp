/*
 * A worker thread grabs each monitor in turn into a private picture, then copies it into that
 * monitor's shared buffer, holding the buffer's lock only for the copy. The scaling functions
 * average a source of arbitrary size down, or repeat its pixels up, to the fixed square picture.
 * start and stop control the thread through a flag guarded by mutex_, which also ends the pause
 * between passes early.
 */
#include "viewer/DesktopCapture.h"

#include <algorithm>
#include <chrono>
#include <cstring>

std::vector<CaptureRect> FakeDesktopCapture::monitors() {
  std::vector<CaptureRect> out;
  for (const Monitor& m : monitors_)
    if (out.size() < kMaxMonitors) out.push_back(m.rect);
  return out;
}

// The rectangle must match a monitor's on all four sides; otherwise rgb is left untouched and the
// grab isn't counted.
bool FakeDesktopCapture::grab(const CaptureRect& rect, uint8_t* rgb) {
  for (const Monitor& m : monitors_) {
    if (m.rect.left != rect.left || m.rect.top != rect.top || m.rect.right != rect.right ||
        m.rect.bottom != rect.bottom)
      continue;
    for (size_t i = 0; i < kDesktopBytes; i += 3) {
      rgb[i] = m.r;
      rgb[i + 1] = m.g;
      rgb[i + 2] = m.b;
    }
    ++grabs;
    return true;
  }
  return false;
}

// Expects rows packed without padding, width * 3 bytes each.
void scaleToDesktopBuffer(const uint8_t* rgb, int width, int height, uint8_t* out) {
  scaleRowsToDesktopBuffer(
      width, height, [&](int y) { return rgb + size_t(y) * width * 3; }, out);
}

// Each output pixel is the mean of its block of source pixels. When enlarging, spans overlap and
// the same source row may be asked for several times. A row's pointer is used only until the next
// call of `row`, so the callback may reuse one buffer.
void scaleRowsToDesktopBuffer(int width, int height, const std::function<const uint8_t*(int)>& row,
                              uint8_t* out) {
  if (width <= 0 || height <= 0) return;
  // Source span of each output column and row; every span holds at least one pixel.
  std::array<int, kDesktopSize + 1> xs, ys;
  for (int i = 0; i <= kDesktopSize; ++i) {
    // The product is formed in 64 bits because it could overflow an int. The last entry equals the
    // full width, so no source column is left out.
    xs[i] = static_cast<int>(static_cast<int64_t>(i) * width / kDesktopSize);
    ys[i] = static_cast<int>(static_cast<int64_t>(i) * height / kDesktopSize);
  }
  std::array<int, kDesktopSize> x0s, x1s;
  for (int ox = 0; ox < kDesktopSize; ++ox) {
    x0s[ox] = std::min(xs[ox], width - 1);
    x1s[ox] = std::max(x0s[ox] + 1, xs[ox + 1]);
  }
  std::array<uint32_t, size_t(kDesktopSize) * 3> sums;
  for (int oy = 0; oy < kDesktopSize; ++oy) {
    const int y0 = std::min(ys[oy], height - 1), y1 = std::max(y0 + 1, ys[oy + 1]);
    sums.fill(0u);
    for (int y = y0; y < y1; ++y) {
      const uint8_t* source = row(y);
      for (int ox = 0; ox < kDesktopSize; ++ox) {
        uint32_t* s = &sums[size_t(ox) * 3];
        for (int x = x0s[ox]; x < x1s[ox]; ++x) {
          s[0] += source[x * 3];
          s[1] += source[x * 3 + 1];
          s[2] += source[x * 3 + 2];
        }
      }
    }
    // Output row 0 is the picture's bottom row.
    uint8_t* target = out + size_t(kDesktopSize - 1 - oy) * kDesktopSize * 3;
    for (int ox = 0; ox < kDesktopSize; ++ox) {
      const uint32_t n = uint32_t(x1s[ox] - x0s[ox]) * uint32_t(y1 - y0);
      // Adding n / 2 rounds to the nearest value: a sum of 10 over 4 pixels gives 3, not 2.
      for (int c = 0; c < 3; ++c) target[ox * 3 + c] = static_cast<uint8_t>((sums[ox * 3 + c] + n / 2) / n);
    }
  }
}

DesktopBuffers::DesktopBuffers() {
  for (auto& p : pixels) p.assign(kDesktopBytes, 0);
}

void DesktopCaptureThread::start(Factory factory, Enabled enabled, int periodMs) {
  // A thread that hasn't been joined blocks a new start, so stop must come first.
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Left set by an earlier stop, the flag would end the new thread after its first pass.
    stopping_ = false;
  }
  thread_ = std::thread([this, factory = std::move(factory), enabled = std::move(enabled), periodMs] {
    run(factory, enabled, periodMs);
  });
}

void DesktopCaptureThread::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that the worker can't miss the wake-up between testing the flag and
    // going to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // A thread can't join itself, so a call from the worker only raises the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DesktopCaptureThread::run(Factory factory, Enabled enabled, int periodMs) {
  std::unique_ptr<DesktopCapture> capture = factory ? factory() : nullptr;
  // The monitor list is read once, so a changed layout is seen only after a restart.
  const std::vector<CaptureRect> monitors = capture ? capture->monitors() : std::vector<CaptureRect>{};
  std::vector<uint8_t> picture(kDesktopBytes);
  for (;;) {
    if (capture && enabled && enabled()) {
      for (size_t i = 0; i < monitors.size() && i < kMaxMonitors; ++i) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Leaves only the monitor loop; the wait below then finds the flag set and ends the
          // thread without pausing. Testing before each grab spares stop the remaining monitors.
          if (stopping_) break;
        }
        if (!capture->grab(monitors[i], picture.data())) continue;  // the buffer keeps its picture
        std::lock_guard<std::mutex> lock(buffers_.locks[i]);
        std::memcpy(buffers_.pixels[i].data(), picture.data(), kDesktopBytes);
      }
    }
    ++passes_;
    std::unique_lock<std::mutex> lock(mutex_);
    // The period is a pause after the work, not a fixed rate: a 30 ms pass with a 100 ms period
    // repeats about every 130 ms.
    if (wake_.wait_for(lock, std::chrono::milliseconds(periodMs), [this] { return stopping_; })) break;
  }
  capture.reset();  // closes its display connection on this thread
}
