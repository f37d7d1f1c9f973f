#include "runtime/ThreadBase.h"

#include <chrono>

ThreadBase::ThreadBase() = default;

// The derived part is gone by now, so Stop() calls only the base's WakeForStop.
ThreadBase::~ThreadBase() { StopAndJoin(); }

bool ThreadBase::SetTimestamp(int64_t timestamp) {
  std::lock_guard<std::mutex> lock(timestampLock_);
  if (timestamp == timestamp_) return false;
  timestamp_ = timestamp;
  ++frameCounter_;
  return true;
}

void ThreadBase::GetTimestamp(int64_t& timestamp, int32_t& counter) {
  std::lock_guard<std::mutex> lock(timestampLock_);
  timestamp = timestamp_;
  counter = frameCounter_;
}

void ThreadBase::SetFrameCounter(int32_t counter) {
  std::lock_guard<std::mutex> lock(timestampLock_);
  frameCounter_ = counter;
}

void ThreadBase::Run() {
  while (!stop_.load(std::memory_order_acquire)) Step();
}

void ThreadBase::Start() {
  std::lock_guard<std::mutex> lock(threadLock_);
  threads_.emplace_back([this] {
    try {
      Run();
    } catch (const boost::thread_interrupted&) {
      // Stop() interrupted a wait inside a step: the worker simply ends.
    }
  });
}

void ThreadBase::Stop() {
  if (stop_.exchange(true, std::memory_order_acq_rel)) return;
  WakeForStop();
  std::lock_guard<std::mutex> lock(threadLock_);
  for (auto& t : threads_) t.interrupt();
}

void ThreadBase::Join() {
  std::vector<boost::thread> threads;
  {
    std::lock_guard<std::mutex> lock(threadLock_);
    threads.swap(threads_);
  }
  const boost::thread::id self = boost::this_thread::get_id();
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void ThreadBase::StopAndJoin() {
  Stop();
  Join();
}

namespace {
using SteadyClock = std::chrono::steady_clock;

const SteadyClock::time_point& ClockOrigin() {
  static const SteadyClock::time_point origin = SteadyClock::now();
  return origin;
}

// Takes the origin while the process starts, before any worker thread runs.
[[maybe_unused]] const bool kOriginTaken = (ClockOrigin(), true);
}  // namespace

double elapsedSeconds() {
  // The current time is read first, so the call that captures the origin
  // gives zero or a tiny negative number.
  const SteadyClock::time_point now = SteadyClock::now();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - ClockOrigin()).count();
  return static_cast<double>(ns) * 1e-9;
}
