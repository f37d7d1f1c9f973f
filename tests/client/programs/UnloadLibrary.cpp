// A library linked with the client library, as an output plug-in is, for the
// unload test: vorn_unload_test_run starts a controller on the given ports
// whose listener destroys it, the last controller of its link, inside its
// first onFrame. It must be unloadable: no object of it may be a unique
// symbol (as a function-local static of an inline function of the standard
// library, std::to_string's, would be), which keeps a library loaded.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "Vorn/Vorn.h"
#include "client/Hooks.h"

#include "tests/fixtures/ThreadCount.h"

namespace {

using fixtures::ThreadCount;

std::mutex lock;
std::condition_variable changed;
Vorn::Controller* controller = nullptr;
bool destroyed = false;
int threadsWhileRunning = 0;
pid_t dispatchThread = 0;

class DestroyingListener : public Vorn::Listener {
 public:
  void onFrame(const Vorn::Controller&) override {
    std::lock_guard<std::mutex> guard(lock);
    if (!controller) return;
    threadsWhileRunning = ThreadCount();
    dispatchThread = gettid();
    delete controller;  // the last controller: the link stops
    controller = nullptr;
    destroyed = true;
    changed.notify_all();
  }
};

DestroyingListener listener;

}  // namespace

// 0 once the controller was destroyed in its callback and that callback's
// thread has left this library's code; `threads` then holds the process's
// threads while the link ran. 1 when no frame came within a minute.
extern "C" __attribute__((visibility("default"))) int vorn_unload_test_run(int commandPort, int eventPort,
                                                                           int* threads) {
  Vorn::SetServicePorts(commandPort, eventPort);
  // Made with no lock of ours held: its listener's calls take that lock
  // inside the library's call lock. Frames before it is stored pass by.
  auto* made = new Vorn::Controller(listener);
  {
    std::unique_lock<std::mutex> guard(lock);
    controller = made;
    if (!changed.wait_for(guard, std::chrono::minutes(1), [] { return destroyed; })) return 1;
    *threads = threadsWhileRunning;
  }
  // The dispatch thread ends once its call has returned (its link stopped);
  // until then it may still run this library's code.
  char task[64];
  std::snprintf(task, sizeof task, "/proc/self/task/%d", static_cast<int>(dispatchThread));
  struct stat status;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (stat(task, &status) == 0) {
    if (std::chrono::steady_clock::now() > until) return 1;
    usleep(1000);
  }
  return 0;
}
