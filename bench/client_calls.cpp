// What the client library's bookkeeping of listener calls costs:
// - controllers made and destroyed on two threads at once, each with a
//   listener (onInit and onRemove), on a link that another controller keeps
//   running: the wall time per controller;
// - the CPU time that the dispatch thread spends per frame with 1 and with
//   10 listeners that only read the newest frame, frames published every
//   millisecond by a stand-in service in this process.
// usage: bench_client_calls [controllers per thread (50000)] [frames (3000)]
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Vorn/Vorn.h"
#include "tests/fixtures/FakeService.h"

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuMicroseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

class Quiet : public Vorn::Listener {};

// Notes, on the dispatch thread, its CPU time and the newest frame's id at
// each onFrame.
class Timing : public Vorn::Listener {
 public:
  void onFrame(const Vorn::Controller& controller) override {
    const int64_t id = controller.frame(0).id();
    const double cpu = ThreadCpuMicroseconds();
    std::lock_guard<std::mutex> guard(lock_);
    if (firstId_ < 0) {
      firstId_ = id;
      firstCpu_ = cpu;
    }
    lastId_ = id;
    lastCpu_ = cpu;
  }
  int64_t frames() {
    std::lock_guard<std::mutex> guard(lock_);
    return firstId_ < 0 ? 0 : lastId_ - firstId_;
  }
  double cpuPerFrame() {
    std::lock_guard<std::mutex> guard(lock_);
    return lastId_ > firstId_ ? (lastCpu_ - firstCpu_) / static_cast<double>(lastId_ - firstId_) : 0;
  }

 private:
  std::mutex lock_;
  int64_t firstId_ = -1, lastId_ = -1;
  double firstCpu_ = 0, lastCpu_ = 0;
};

class Reading : public Vorn::Listener {
 public:
  void onFrame(const Vorn::Controller& controller) override { sum_ += controller.frame(0).id(); }

 private:
  int64_t sum_ = 0;
};

bool WaitUntil(const std::function<bool()>& condition, int seconds) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int perThread = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 3000;
  fixtures::FakeService service;
  if (!service.ready()) {
    std::fprintf(stderr, "the stand-in service did not open its ports\n");
    return 1;
  }
  service.publishEvery(1);

  {
    Quiet keeping;
    Vorn::Controller keeper(keeping);  // keeps the link running
    if (!WaitUntil([&] { return keeper.isConnected(); }, 30)) {
      std::fprintf(stderr, "no session within 30 s\n");
      return 1;
    }
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([perThread] {
        Quiet listener;
        for (int i = 0; i < perThread; ++i) Vorn::Controller made(listener);
      });
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "controllers made and destroyed, each with a listener: %d on each of 2 threads in %.2f s, %.1f us "
        "each\n",
        perThread, seconds, seconds * 1e6 / (2.0 * perThread));
  }

  for (int listeners : {1, 10}) {
    Timing timing;
    std::vector<std::unique_ptr<Reading>> others;
    Vorn::Controller controller(timing);
    for (int i = 1; i < listeners; ++i) {
      others.push_back(std::make_unique<Reading>());
      controller.addListener(*others.back());
    }
    if (!WaitUntil([&] { return timing.frames() >= frames; }, 120)) {
      std::fprintf(stderr, "only %lld frames within 120 s\n", static_cast<long long>(timing.frames()));
      return 1;
    }
    std::printf("dispatch thread CPU per frame with %d listener%s: %.1f us (over %lld frames)\n", listeners,
                listeners == 1 ? "" : "s", timing.cpuPerFrame(), static_cast<long long>(timing.frames()));
  }
  return 0;
}
