/*
 * Runs a thread that sleeps until a deadline and calls the callback if nothing interrupted the
 * sleep. Starting, stopping and rearming only set flags under the lock and wake the thread, which
 * then decides what to do.
 */
#include "client/Heartbeat.h"

#include <chrono>

namespace Vorn {

Heartbeat::Heartbeat(Callback callback) : callback_(std::move(callback)) {
  // Started in the body because run() uses members declared after thread_, which must exist first.
  thread_ = std::thread([this] { run(); });
  startBarrier_.arrive_and_wait();
}

Heartbeat::~Heartbeat() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    alive_ = false;
    started_ = false;
    // The timed sleep tests only this flag, so without it the thread would sleep out its period
    // before ending.
    interrupted_ = true;
  }
  condition_.notify_all();
  thread_.join();
}

bool Heartbeat::start(Callback callback) {
  std::lock_guard<std::mutex> guard(lock_);
  if (callback) callback_ = std::move(callback);
  if (started_ || !callback_) return false;
  started_ = true;
  interrupted_ = true;  // a fresh period
  condition_.notify_all();
  return true;
}

void Heartbeat::stop() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!started_) return;
  started_ = false;
  interrupted_ = true;
  condition_.notify_all();
}

bool Heartbeat::rearm() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!started_ || !callback_) return false;
  interrupted_ = true;
  condition_.notify_all();
  return true;
}

bool Heartbeat::started() const {
  std::lock_guard<std::mutex> guard(lock_);
  return started_;
}

void Heartbeat::run() {
  startBarrier_.arrive_and_wait();
  std::unique_lock<std::mutex> lock(lock_);
  while (alive_) {
    while (started_ && alive_) {
      interrupted_ = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(period_);
      // An interrupted sleep only begins a new period.
      if (condition_.wait_until(lock, deadline, [this] { return interrupted_; })) continue;
      if (!started_) break;
      // Copied because start() may replace the callback once the lock is released. The call runs
      // unlocked so that it can itself use rearm() or stop().
      Callback call = callback_;
      lock.unlock();
      try {
        if (call) call();
      } catch (...) {
        // A failing callback does not stop the timer.
      }
      lock.lock();
    }
    if (!alive_) break;
    if (!started_) condition_.wait(lock, [this] { return started_ || !alive_; });
  }
}

}  // namespace Vorn
