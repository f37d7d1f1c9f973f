/*
 * Runs ThreadBase through two small workers with real threads and real sleeps. Each test drives
 * the same path: Start lets a thread call Step repeatedly, Stop asks it to end, Join waits for it.
 * The tests pin what holds around that path: a stop before the start, repeated stops and joins,
 * two starts, and destruction while running. The timestamp pair and the elapsed-seconds clock are
 * checked without a thread.
 */
#include "runtime/ThreadBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Counts its steps; each step sleeps at an interruption point.
class CountingWorker : public ThreadBase {
 public:
  explicit CountingWorker(int sleepMs = 1) : sleepMs_(sleepMs) {}
  // Joins here, while Step and sleepMs_ still exist; once this body ends the derived part is gone.
  ~CountingWorker() override { StopAndJoin(); }
  void Step() override {
    steps.fetch_add(1);
    boost::this_thread::sleep_for(boost::chrono::milliseconds(sleepMs_));
  }
  std::atomic<int> steps{0};

 private:
  int sleepMs_;
};

// Touches a member of the derived part in every step, so a step that runs
// during or after destruction shows up under the address sanitizer.
class MemberWorker : public ThreadBase {
 public:
  MemberWorker() : data_(1024, 1) {}
  ~MemberWorker() override { StopAndJoin(); }
  void Step() override {
    int sum = 0;
    for (int v : data_) sum += v;
    last_.store(sum);
  }

 private:
  std::vector<int> data_;
  std::atomic<int> last_{0};
};

bool WaitFor(const std::function<bool()>& done) {
  // Polls up to 5000 times with 1 ms sleeps, then asks once more, so a condition met during the
  // last sleep still counts.
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

TEST(ThreadBaseTest, SetTimestampCountsChangesOnly) {
  CountingWorker w;
  struct Case {
    int64_t value;
    bool changed;
    int32_t counter;
  };
  // The rows share one worker, so order matters: the counter carries over, and 50 after 100 counts
  // as a change although it is smaller.
  const Case cases[] = {{0, false, 0}, {100, true, 1}, {100, false, 1}, {50, true, 2}, {-7, true, 3}, {-7, false, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(w.SetTimestamp(c.value), c.changed) << c.value;
    int64_t ts = 0;
    int32_t counter = 0;
    w.GetTimestamp(ts, counter);
    EXPECT_EQ(ts, c.value);
    EXPECT_EQ(counter, c.counter);
  }
}

TEST(ThreadBaseTest, StoppedBeforeStartRunsNoStep) {
  CountingWorker w;
  w.Stop();
  w.Start();
  w.Join();
  EXPECT_EQ(w.steps.load(), 0);
}

TEST(ThreadBaseTest, RunsStepsUntilStoppedAndNoneAfterJoin) {
  CountingWorker w;
  w.Start();
  ASSERT_TRUE(WaitFor([&] { return w.steps.load() >= 3; }));
  w.StopAndJoin();
  const int after = w.steps.load();
  // A step takes about 1 ms, so a thread still alive would raise the count within these 20 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(w.steps.load(), after);
  EXPECT_TRUE(w.StopRequested());
}

TEST(ThreadBaseTest, StopInterruptsALongSleepAndIsIdempotent) {
  CountingWorker w(/*sleepMs=*/600000);
  w.Start();
  // The step counts before it sleeps, so a count of 1 means the thread is at or just before the
  // long sleep.
  ASSERT_TRUE(WaitFor([&] { return w.steps.load() == 1; }));
  w.Stop();
  w.Stop();
  w.Join();  // would hang for ten minutes without the interruption
  w.StopAndJoin();
  w.Join();
  EXPECT_EQ(w.steps.load(), 1);
}

TEST(ThreadBaseTest, StartedTwiceBothThreadsEndOnStop) {
  CountingWorker w;
  w.Start();
  w.Start();
  ASSERT_TRUE(WaitFor([&] { return w.steps.load() >= 4; }));
  w.StopAndJoin();
  const int after = w.steps.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(w.steps.load(), after);
}

TEST(ThreadBaseTest, DestroyingARunningWorkerStopsItFirst) {
  for (int i = 0; i < 20; ++i) {
    auto w = std::make_unique<MemberWorker>();
    w->Start();
    // Short enough that the reset lands around the thread's start or its early steps.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    w.reset();
  }
  // Also an idle worker that never started.
  MemberWorker idle;
}

TEST(ThreadBaseTest, ElapsedSecondsNeverGoesBackwards) {
  double previous = elapsedSeconds();
  for (int i = 0; i < 10000; ++i) {
    const double now = elapsedSeconds();
    ASSERT_GE(now, previous);
    previous = now;
  }
  EXPECT_GE(previous, 0.0);
}

}  // namespace
