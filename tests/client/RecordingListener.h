// A listener that records its callbacks in order, and when each came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "Vorn/Vorn.h"

namespace clienttest {

// Records each listener callback under one mutex, so that a test thread can wait for events or
// read them while callbacks arrive on another thread. Named events and frames go into separate
// logs, each entry paired with a steady-clock time, and each addition wakes the waiters. Nothing
// is ever cleared, so counts and waits cover the listener's whole life.
class RecordingListener : public Vorn::Listener {
 public:
  void onInit(const Vorn::Controller&) override { Record("init"); }
  void onConnect(const Vorn::Controller&) override { Record("connect"); }
  void onDisconnect(const Vorn::Controller&) override { Record("disconnect"); }
  void onRemove(const Vorn::Controller&) override { Record("remove"); }
  void onFrame(const Vorn::Controller& controller) override {
    // Read before taking the lock, so lock_ is not held during calls into the controller.
    const int64_t id = controller.frame(0).id();
    std::lock_guard<std::mutex> guard(lock_);
    frameIds_.push_back(id);
    frameTimes_.push_back(Clock::now());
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
    // The total includes events recorded before the call: after one "connect", waiting for 2 needs
    // just one more. Returns false if the total is still short at the timeout.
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
  // For a failure message: each callback with its time in seconds from
  // `zero`, and the gaps between frames longer than `gap`, which tell a
  // service that fell silent from a session lost while frames came.
  std::string timeline(std::chrono::steady_clock::time_point zero,
                       std::chrono::milliseconds gap = std::chrono::milliseconds(200)) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto at = [zero](Clock::time_point t) {
      char text[32];
      std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(t - zero).count());
      return std::string(text);
    };
    std::string out = "callbacks (s):";
    for (size_t i = 0; i < log_.size(); ++i) out += " " + log_[i] + "@" + at(logTimes_[i]);
    out += "; " + std::to_string(frameIds_.size()) + " frames, gaps over " + std::to_string(gap.count()) + " ms:";
    // Starts at 1 because each frame is compared with the one before. With frames at 1.000, 1.050
    // and 1.400 and a 200 ms gap, only "1.050-1.400" is added.
    for (size_t i = 1; i < frameTimes_.size(); ++i)
      if (frameTimes_[i] - frameTimes_[i - 1] > gap) out += " " + at(frameTimes_[i - 1]) + "-" + at(frameTimes_[i]);
    if (!frameTimes_.empty()) out += "; the last at " + at(frameTimes_.back());
    return out;
  }

 private:
  // The caller must hold lock_; locking here would deadlock, since the public methods call this
  // with the non-recursive mutex already held.
  int Count(const std::string& event) const {
    int n = 0;
    for (const std::string& e : log_) n += e == event;
    return n;
  }
  using Clock = std::chrono::steady_clock;

  void Record(const char* event) {
    std::lock_guard<std::mutex> guard(lock_);
    log_.push_back(event);
    // Pushed under the same lock as the name, so log_[i] and logTimes_[i] describe the same
    // callback, as timeline() relies on.
    logTimes_.push_back(Clock::now());
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::vector<Clock::time_point> logTimes_;
  std::vector<int64_t> frameIds_;
  std::vector<Clock::time_point> frameTimes_;
};

}  // namespace clienttest
