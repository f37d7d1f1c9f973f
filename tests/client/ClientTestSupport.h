// Helpers shared by the client library's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Vorn/Vorn.h"
#include "client/Hooks.h"
#include "messages/MessageIO.h"
#include "tests/fixtures/ThreadCount.h"

namespace clienttest {

using fixtures::ThreadCount;

// A flag that one thread raises and another waits for, within a bound.
class Flag {
 public:
  void raise() {
    std::lock_guard<std::mutex> guard(lock_);
    raised_ = true;
    changed_.notify_all();
  }
  bool wait(int timeoutMs = 30000) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return raised_; });
  }
  bool raised() {
    std::lock_guard<std::mutex> guard(lock_);
    return raised_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// Waits until `condition` holds, looking every millisecond, at most
// `timeoutMs`; whether it holds.
template <typename Condition>
bool Eventually(Condition condition, int timeoutMs = 30000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// How long the kernel may still list a thread that a destructor has joined:
// the thread has run its last code, but is listed until it has finished
// exiting, microseconds later (a moment more on a busy machine). A count
// taken right after the join may include it; a thread listed past this bound
// was not ended by the join.
constexpr int kThreadListingLagMs = 500;

// The number of threads of the process once it is at most `expected`, or
// after `timeoutMs`: by default only the kernel's listing lag.
inline int ThreadCountOnceAtMost(int expected, int timeoutMs = kThreadListingLagMs) {
  Eventually([&] { return ThreadCount() <= expected; }, timeoutMs);
  return ThreadCount();
}

inline void SetVector(Vorn::Message::Vector* v, float x, float y, float z) {
  v->set_x(x);
  v->set_y(y);
  v->set_z(z);
}

inline Vorn::Message::Pointable* AddPointable(Vorn::Message::Frame& f, int id, int handId, int type) {
  Vorn::Message::Pointable* p = f.add_pointables();
  p->set_id(id);
  if (handId != -2) p->set_hand_id(handId);
  p->set_type(static_cast<Vorn::Message::Pointable::PointableType>(type));
  return p;
}

// A library frame from a message built here.
inline Vorn::Frame ToFrame(const Vorn::Message::Frame& message) {
  std::string bytes;
  SerializeMessageToString(message, bytes);
  return Vorn::FrameFromBytes(bytes);
}

// A pointable at `tip` pointing along `direction`.
inline Vorn::Pointable PointableAt(Vorn::Vector tip, Vorn::Vector direction) {
  Vorn::Message::Frame f;
  f.set_id(1);
  Vorn::Message::Pointable* p = AddPointable(f, 5, -2, 0);
  SetVector(p->mutable_tip()->mutable_position(), tip.x, tip.y, tip.z);
  SetVector(p->mutable_tip()->mutable_direction(), direction.x, direction.y, direction.z);
  return ToFrame(f).pointables()[0];
}

// Runs `scenario` on a thread of its own, with `label` in the trace of every
// failure reported there (a SCOPED_TRACE of the calling thread does not reach
// that thread); a scenario that has not ended within `seconds` has hung, and
// the test program ends there, so that the hang fails instead of stopping the
// run.
inline void RunWithin(int seconds, const std::string& label, std::function<void()> scenario,
                      std::source_location where = std::source_location::current()) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread runner([scenario = std::move(scenario), done, label, where] {
    {
      std::optional<::testing::ScopedTrace> trace;
      if (!label.empty()) trace.emplace(where.file_name(), int(where.line()), label);
      scenario();
    }
    done->set_value();
  });
  if (ended.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    const std::string what = label.empty() ? "the scenario" : "the scenario \"" + label + "\"";
    ADD_FAILURE_AT(where.file_name(), int(where.line())) << what << " hung";
    std::fprintf(stderr, "%s hung for %d s: stopping the test program\n", what.c_str(), seconds);
    std::fflush(stderr);
    std::abort();
  }
  runner.join();
}

inline void RunWithin(int seconds, std::function<void()> scenario,
                      std::source_location where = std::source_location::current()) {
  RunWithin(seconds, "", std::move(scenario), where);
}

}  // namespace clienttest
