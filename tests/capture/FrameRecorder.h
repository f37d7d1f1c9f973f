// The frames a camera delivered to its callback, recorded for tests that pull
// them on a thread of their own, and a wait for a condition those threads
// make true.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/cameras/CameraCB.h"
#include "capture/image/FastImage.h"

namespace capture_test {

class FrameRecorder : public CameraCB {
 public:
  struct Seen {
    int64_t timestamp;
    int32_t frame;
    std::string left, right;
  };
  void OnFrame(ImagePair* images, int64_t timestamp, int32_t frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({timestamp, frame, Bytes(images->left), Bytes(images->right)});
  }
  std::vector<Seen> Seen_() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }
  // Waits until `count` frames were seen (false after 20 s).
  bool WaitFor(std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Count() < count) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  static std::string Bytes(const FastImage& i) {
    return std::string(reinterpret_cast<const char*>(i.data), std::size_t(i.width) * i.height);
  }
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Waits until `condition` holds (false after 20 s).
template <class Condition>
bool WaitUntil(Condition condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace capture_test
