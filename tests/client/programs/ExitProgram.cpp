// Ends while a listener's onInit waits for it: the only controller's
// listener, in its first onFrame, destroys that controller (the link stops on
// a thread of the library's) and makes a new one, whose added listener's
// onInit then waits for a lock that the main thread holds until the process
// has ended. Prints "exiting" just before main returns.
//
// usage: client_exit_program COMMAND-PORT EVENT-PORT
// Exit codes: 0 ended; 2 usage; 3 the onInit did not begin within a minute.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Vorn/Vorn.h"
#include "client/Hooks.h"

namespace {

// Never destroyed: the waiting onInit still holds on to them as the process
// ends.
std::mutex* const heldByMain = new std::mutex;
std::atomic<bool> initWaits{false};

class WaitingListener : public Vorn::Listener {
 public:
  void onInit(const Vorn::Controller&) override {
    initWaits = true;
    heldByMain->lock();  // until the process ends
  }
};

class RestartingListener : public Vorn::Listener {
 public:
  void onFrame(const Vorn::Controller&) override {
    Vorn::Controller* last = controller.exchange(nullptr);
    if (!last) return;
    delete last;  // the link stops
    made = new Vorn::Controller();
    made->addListener(waiting);
  }
  std::atomic<Vorn::Controller*> controller{nullptr};
  Vorn::Controller* made = nullptr;  // kept to the end, still waiting to open
  WaitingListener waiting;
};

RestartingListener* const restarting = new RestartingListener;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s COMMAND-PORT EVENT-PORT\n", argv[0]);
    return 2;
  }
  Vorn::SetServicePorts(std::atoi(argv[1]), std::atoi(argv[2]));
  heldByMain->lock();
  restarting->controller = new Vorn::Controller(*restarting);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!initWaits) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "no onInit began within a minute\n");
      return 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("exiting\n");
  std::fflush(stdout);
  return 0;
}
