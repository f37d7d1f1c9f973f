// A listener that records its callbacks in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Vorn/Vorn.h"

namespace clienttest {

class RecordingListener : public Vorn::Listener {
 public:
  void onInit(const Vorn::Controller&) override { Record("init"); }
  void onConnect(const Vorn::Controller&) override { Record("connect"); }
  void onDisconnect(const Vorn::Controller&) override { Record("disconnect"); }
  void onRemove(const Vorn::Controller&) override { Record("remove"); }
  void onFrame(const Vorn::Controller& controller) override {
    const int64_t id = controller.frame(0).id();
    std::lock_guard<std::mutex> guard(lock_);
    frameIds_.push_back(id);
    changed_.notify_all();
  }

  std::vector<std::string> log() {
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
  }
  std::vector<int64_t> frameIds() {
    std::lock_guard<std::mutex> guard(lock_);
    return frameIds_;
  }
  // Waits until `event` has been recorded `times` times.
  bool waitFor(const std::string& event, int times = 1, int timeoutMs = 3000) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return Count(event) >= times; });
  }
  bool waitForFrames(size_t n, int timeoutMs = 3000) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return frameIds_.size() >= n; });
  }
  int count(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock_);
    return Count(event);
  }

 private:
  int Count(const std::string& event) const {
    int n = 0;
    for (const std::string& e : log_) n += e == event;
    return n;
  }
  void Record(const char* event) {
    std::lock_guard<std::mutex> guard(lock_);
    log_.push_back(event);
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::vector<int64_t> frameIds_;
};

}  // namespace clienttest
