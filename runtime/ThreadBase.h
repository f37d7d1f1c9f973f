// Base of the long-running workers: one thread that calls Step() until the
// worker is stopped, plus the last frame timestamp and a frame counter.
//
// Threading: Step() runs on the worker's thread only. Start(), Stop() and
// StopAndJoin() are called by the owner. SetTimestamp() is called by the
// thread that delivers frames and GetTimestamp() by consumers on any thread;
// the pair is kept consistent under a small lock.
//
// Lifetime: a derived worker's most-derived destructor must call
// StopAndJoin() first, so that no Step() runs on a half-destroyed object.
// The base destructor does the same as a last resort, but by then the
// derived part is already gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/thread/thread.hpp>

class ThreadBase {
 public:
  ThreadBase();
  virtual ~ThreadBase();
  ThreadBase(const ThreadBase&) = delete;
  ThreadBase& operator=(const ThreadBase&) = delete;

  // Stores a new timestamp: false (nothing changes) when it equals the
  // stored one, else stores it, counts one more frame and returns true.
  virtual bool SetTimestamp(int64_t timestamp);
  // The stored timestamp and frame counter, read as one consistent pair.
  virtual void GetTimestamp(int64_t& timestamp, int32_t& counter);
  // Calls Step() while the stop flag is clear (tested before each step).
  virtual void Run();
  // One iteration of the worker; runs on the worker's thread.
  virtual void Step() = 0;

  // Starts a new thread running Run(). A thread started earlier keeps
  // running until it sees the stop flag. The stop flag is never cleared, so
  // a stopped worker that is started again runs no step.
  void Start();
  // Sets the stop flag, calls WakeForStop and interrupts the worker's
  // threads so that a sleep or condition wait of the threading library ends
  // at once. Returns without waiting; a second call does nothing.
  void Stop();
  // Waits until every thread started by Start() has left Run(). Safe to call
  // repeatedly and before Start(); from the worker's own thread it only
  // detaches that thread (a thread cannot wait for itself).
  void Join();
  // Stop() then Join(): what a derived destructor calls first.
  void StopAndJoin();

  // True once the stop flag is set.
  bool StopRequested() const { return stop_.load(std::memory_order_acquire); }

 protected:
  // Called by Stop() once the stop flag is set, on the stopping thread: a
  // worker that sleeps in waits of its own (links) ends them here. The base
  // destructor's last-resort stop reaches only this empty version.
  virtual void WakeForStop() {}
  // Sets the frame counter (a worker whose counter starts at a number of its
  // own, such as the first file of a numbered series).
  void SetFrameCounter(int32_t counter);

 private:
  std::mutex timestampLock_;
  int64_t timestamp_ = 0;
  int32_t frameCounter_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex threadLock_;  // guards threads_
  std::vector<boost::thread> threads_;
};

// Seconds since the process clock origin (a monotonic clock), taken at the
// first use of the clock. Any thread; never goes backwards.
double elapsedSeconds();
