// A 500 ms watchdog on its own thread: once started, it calls its callback
// when a whole period passes without rearm(), and again every further period.
//
// Threading: the members are guarded by the heartbeat's lock; the callback
// runs on the heartbeat's thread without it. The destructor joins the thread
// and must not run on it.
#pragma once

#include <barrier>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Vorn {

class Heartbeat {
 public:
  using Callback = std::function<void()>;

  explicit Heartbeat(Callback callback = {});
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Replaces the callback when `callback` is set, then starts the timer;
  // false when it runs already or has no callback.
  bool start(Callback callback = {});
  // Stops the timer; the callback is kept.
  void stop();
  // Begins a new period; false when the timer is not running.
  bool rearm();
  bool started() const;

  static constexpr int kPeriodMs = 500;

 private:
  void run();

  std::thread thread_;
  std::barrier<> startBarrier_{2};
  mutable std::mutex lock_;
  std::condition_variable condition_;
  Callback callback_;
  int period_ = kPeriodMs;
  bool alive_ = true;
  bool started_ = false;
  bool interrupted_ = false;  // a rearm or stop since the current sleep began
};

}  // namespace Vorn
