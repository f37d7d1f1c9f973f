// What a program may do from its listeners' callbacks and around them: make
// and destroy controllers, add listeners, hold its own locks, throw, end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "RecordingListener.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/FakeService.h"

namespace {

using clienttest::Flag;
using clienttest::RecordingListener;
using clienttest::RunWithin;
using fixtures::FakeService;
using Clock = std::chrono::steady_clock;

// Takes the program's lock `m` in every onFrame; says when it is about to.
class LockingListener : public Vorn::Listener {
 public:
  explicit LockingListener(std::mutex& m) : m_(m) {}
  void onFrame(const Vorn::Controller&) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      wanting_ = true;
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> taken(m_);
    std::lock_guard<std::mutex> guard(lock_);
    wanting_ = false;
  }
  // Waits until an onFrame waits for `m`, which the caller holds.
  bool waitUntilWanting() {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return wanting_; });
  }

 private:
  std::mutex& m_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool wanting_ = false;
};

TEST(ClientCallbackTest, MakingAControllerWhileHoldingALockThatAnotherListenerWaitsForGoesOn) {
  for (const std::string form : {"without a listener", "with another listener"}) {
    RunWithin(120, form, [form] {
      FakeService service;
      ASSERT_TRUE(service.ready());
      service.publishEvery(2);
      std::mutex m;
      LockingListener locking(m);
      Vorn::Controller a(locking);
      RecordingListener other;
      for (int i = 0; i < 200; ++i) {
        std::lock_guard<std::mutex> held(m);
        // The dispatch thread is inside onFrame, waiting for `m`.
        ASSERT_TRUE(locking.waitUntilWanting()) << "no frame came in round " << i;
        std::unique_ptr<Vorn::Controller> made;
        if (form == "without a listener")
          made = std::make_unique<Vorn::Controller>();
        else
          made = std::make_unique<Vorn::Controller>(other);
        made.reset();
      }
      EXPECT_EQ(other.count("init"), form == "without a listener" ? 0 : 200);
    });
  }
}

// On the link of "localhost": once armed, its onFrame destroys `victim`, a
// controller of the other host, as soon as that one's new listener is inside
// its onInit.
class DestroyingOtherHost : public Vorn::Listener {
 public:
  void onFrame(const Vorn::Controller&) override {
    std::unique_ptr<Vorn::Controller> target;
    {
      std::lock_guard<std::mutex> guard(lock);
      target = std::move(victim);
    }
    if (!target) return;
    if (!initBegan.wait()) return;
    destroying.raise();
    target.reset();
    destroyed.raise();
  }
  std::mutex lock;
  std::unique_ptr<Vorn::Controller> victim;
  Flag initBegan, destroying, destroyed;
};

// In its onInit, added to the other host's controller: once that controller
// is being destroyed, adds `added` to `first` (on "localhost").
class AddingToFirstHost : public Vorn::Listener {
 public:
  AddingToFirstHost(DestroyingOtherHost& destroyer, Vorn::Controller& first, RecordingListener& added)
      : destroyer_(destroyer), first_(first), added_(added) {}
  void onInit(const Vorn::Controller&) override {
    destroyer_.initBegan.raise();
    if (!destroyer_.destroying.wait()) return;
    addedAtInit = first_.addListener(added_);
  }
  std::atomic<bool> addedAtInit{false};

 private:
  DestroyingOtherHost& destroyer_;
  Vorn::Controller& first_;
  RecordingListener& added_;
};

TEST(ClientCallbackTest, ACallbackOfOneHostDestroysAControllerOfAnotherWhoseOnInitAddsAListenerOnTheFirst) {
  RunWithin(60, [] {
    FakeService service;
    ASSERT_TRUE(service.ready());
    service.publishEvery(2);
    DestroyingOtherHost destroyer;
    RecordingListener added, quiet;  // outlive the controllers
    std::unique_ptr<AddingToFirstHost> adding;
    Vorn::Controller first(destroyer);
    adding = std::make_unique<AddingToFirstHost>(destroyer, first, added);
    // The same service under another host name: another link.
    auto second = std::make_unique<Vorn::ControllerInternal>("127.0.0.1", quiet);
    Vorn::Controller* secondHandle = second.get();
    {
      std::lock_guard<std::mutex> guard(destroyer.lock);
      destroyer.victim = std::move(second);
    }
    // Its destruction waits for this onInit, which adds to the first link.
    // (Whether the listener is still added then depends on how far the
    // destruction got.)
    secondHandle->addListener(*adding);
    ASSERT_TRUE(destroyer.destroyed.wait());
    EXPECT_TRUE(adding->addedAtInit);
    EXPECT_TRUE(added.waitFor("connect", 1, 30000));
    EXPECT_TRUE(added.waitForFrames(3, 30000));
  });
}

// Throws from onInit.
class ThrowingListener : public RecordingListener {
 public:
  void onInit(const Vorn::Controller& c) override {
    RecordingListener::onInit(c);
    throw std::runtime_error("not today");
  }
};

// The only controller's listener: in its first onFrame destroys its
// controller, the last of the link, and makes a new one, to which it adds
// `throwing`, then `recording`.
class RestartingWithThrower : public Vorn::Listener {
 public:
  RestartingWithThrower(RecordingListener& throwing, RecordingListener& recording)
      : throwing_(throwing), recording_(recording) {}
  void onFrame(const Vorn::Controller&) override {
    std::lock_guard<std::mutex> guard(lock);
    if (!controller || made) return;
    controller.reset();
    made = std::make_unique<Vorn::Controller>();
    throwingAdded = made->addListener(throwing_);
    recordingAdded = made->addListener(recording_);
    done.raise();
  }
  std::mutex lock;
  std::unique_ptr<Vorn::Controller> controller, made;
  bool throwingAdded = true, recordingAdded = false;
  Flag done;

 private:
  RecordingListener& throwing_;
  RecordingListener& recording_;
};

// Destroys its controller in its onInit.
class DestroyingAtInit : public RecordingListener {
 public:
  void onInit(const Vorn::Controller& c) override {
    RecordingListener::onInit(c);
    delete controller;
  }
  Vorn::Controller* controller = nullptr;
};

// The n-th of a chain: its onInit makes the next controller with the next
// listener.
struct Chain {
  class Link : public RecordingListener {
   public:
    Link(Chain& chain, size_t index) : chain_(chain), index_(index) {}
    void onInit(const Vorn::Controller& c) override {
      RecordingListener::onInit(c);
      if (index_ + 1 < chain_.listeners.size())
        chain_.controllers[index_ + 1] = std::make_unique<Vorn::Controller>(*chain_.listeners[index_ + 1]);
    }
    // Destroys the next controller when this one's goes.
    void onRemove(const Vorn::Controller& c) override {
      RecordingListener::onRemove(c);
      if (index_ + 1 < chain_.controllers.size()) chain_.controllers[index_ + 1].reset();
    }

   private:
    Chain& chain_;
    size_t index_;
  };
  explicit Chain(size_t n) : controllers(n) {
    listeners.reserve(n);
    for (size_t i = 0; i < n; ++i) listeners.push_back(std::make_unique<Link>(*this, i));
  }
  std::vector<std::unique_ptr<Link>> listeners;  // outlive the controllers
  std::vector<std::unique_ptr<Vorn::Controller>> controllers;
};

TEST(ClientCallbackTest, NoErrorPathReportsWhatDidNotHappen) {
  // Well past any depth a fixed record of nested calls would hold.
  constexpr size_t kChain = 100;
  const std::vector<std::pair<std::string, std::function<void(FakeService&)>>> cases = {
      {"a listener whose onInit throws, added to a controller queued behind a stop, is not added",
       [](FakeService&) {
         ThrowingListener throwing;
         RecordingListener recording;
         RestartingWithThrower restarting(throwing, recording);
         {
           std::lock_guard<std::mutex> guard(restarting.lock);
           restarting.controller = std::make_unique<Vorn::Controller>(restarting);
         }
         ASSERT_TRUE(restarting.done.wait());
         {
           std::lock_guard<std::mutex> guard(restarting.lock);
           EXPECT_FALSE(restarting.throwingAdded);
           EXPECT_TRUE(restarting.recordingAdded);
         }
         ASSERT_TRUE(recording.waitFor("connect", 1, 30000));
         ASSERT_TRUE(recording.waitForFrames(3, 30000));
         EXPECT_EQ(recording.log(), (std::vector<std::string>{"init", "connect"}));
         EXPECT_EQ(throwing.log(), std::vector<std::string>{"init"});
         EXPECT_TRUE(throwing.frameIds().empty());
         std::lock_guard<std::mutex> guard(restarting.lock);
         restarting.made.reset();
         EXPECT_EQ(throwing.log(), std::vector<std::string>{"init"});
       }},
      {"a listener whose onInit destroys its controller is not added, and hears that onRemove",
       [](FakeService&) {
         RecordingListener keeping;
         Vorn::Controller keeper(keeping);  // keeps the link running
         DestroyingAtInit destroying;
         destroying.controller = new Vorn::Controller();
         EXPECT_FALSE(destroying.controller->addListener(destroying));
         EXPECT_EQ(destroying.log(), (std::vector<std::string>{"init", "remove"}));
         ASSERT_TRUE(keeping.waitForFrames(3, 30000));
         EXPECT_EQ(destroying.log(), (std::vector<std::string>{"init", "remove"}));
       }},
      {"a chain of controllers made in onInit: each listener hears onInit, then the session and frames",
       [](FakeService&) {
         Chain chain(kChain);
         chain.controllers[0] = std::make_unique<Vorn::Controller>(*chain.listeners[0]);
         for (size_t i = 0; i < kChain; ++i) {
           SCOPED_TRACE("listener " + std::to_string(i));
           ASSERT_TRUE(chain.controllers[i]);
           ASSERT_TRUE(chain.listeners[i]->waitForFrames(1, 30000));
           EXPECT_EQ(chain.listeners[i]->log(), (std::vector<std::string>{"init", "connect"}));
         }
         chain.controllers[0].reset();
       }},
      {"a chain of onRemove that each destroy the next controller goes to its end",
       [](FakeService&) {
         Chain chain(kChain);
         chain.controllers[0] = std::make_unique<Vorn::Controller>(*chain.listeners[0]);
         ASSERT_TRUE(chain.listeners[kChain - 1]->waitFor("connect", 1, 30000));
         chain.controllers[0].reset();
         for (size_t i = 0; i < kChain; ++i) {
           SCOPED_TRACE("controller " + std::to_string(i));
           EXPECT_FALSE(chain.controllers[i]);
           EXPECT_EQ(chain.listeners[i]->count("remove"), 1);
         }
       }},
  };
  for (const auto& [name, scenario] : cases) {
    RunWithin(60, name, [&scenario = scenario] {
      FakeService service;
      ASSERT_TRUE(service.ready());
      service.publishEvery(2);
      scenario(service);
    });
  }
}

TEST(ClientCallbackTest, ALaterControllerFindsNothingThatAnEarlierOneLeftUnsaved) {
  FakeService service({{"x", Value(5)}});
  ASSERT_TRUE(service.ready());
  service.publishEvery(2);
  {
    RecordingListener listener;
    Vorn::Controller controller(listener);
    ASSERT_TRUE(listener.waitFor("connect", 1, 30000));
    Vorn::Config config = controller.config();
    ASSERT_EQ(config.get("x").toInt(), 5);
    ASSERT_TRUE(config.set("mine", Value(1)));
    ASSERT_TRUE(config.set("x", Value(7)));
  }  // the last controller: nothing saved
  RecordingListener listener;
  Vorn::Controller controller(listener);
  ASSERT_TRUE(listener.waitFor("connect", 1, 30000));
  Vorn::Config config = controller.config();
  EXPECT_TRUE(config.get("mine").isNull());
  EXPECT_EQ(config.get("x").toInt(), 5);
  const size_t before = service.received().size();
  EXPECT_TRUE(config.save());
  for (size_t i = before; i < service.received().size(); ++i)
    EXPECT_NE(service.received()[i].request.type(), Vorn::Message::Request::REQUEST_SET_CONFIG);
}

// A helper program whose standard output and error the test reads; killed
// when the test is done with it.
struct Child {
  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    fixtures::ChildOptions options;
    options.args = args;
    options.outputTo = options.error = fds[1];
    pid = fixtures::StartChild(options);
    close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  // Reads its output until `text` has come, the output ends or `until`.
  bool readUntil(const std::string& text, Clock::time_point until) {
    for (;;) {
      if (output.find(text) != std::string::npos) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(out, buffer, sizeof buffer);
      if (n <= 0) return output.find(text) != std::string::npos;
      output.append(buffer, static_cast<size_t>(n));
    }
  }
  // Its exit status once it has ended, waiting until `until`; -1 before.
  int waitUntilEnded(Clock::time_point until) {
    while (Clock::now() < until) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
  pid_t pid = -1;
  int out = -1;
  std::string output;
};

TEST(ClientCallbackTest, AProgramEndsAtOnceThoughAQueuedControllersOnInitWaitsForItsMainThread) {
  FakeService service;
  ASSERT_TRUE(service.ready());
  service.publishEvery(2);
  std::string ports = service.ports();
  ASSERT_NE(ports.find(','), std::string::npos);
  Child program({EXIT_PROGRAM, ports.substr(0, ports.find(',')), ports.substr(ports.find(',') + 1)});
  ASSERT_GT(program.pid, 0);
  ASSERT_TRUE(program.readUntil("exiting\n", Clock::now() + std::chrono::seconds(90)))
      << "the program did not come to its end: " << program.output;
  const auto returned = Clock::now();
  const int status = program.waitUntilEnded(returned + std::chrono::seconds(30));
  const double seconds = std::chrono::duration<double>(Clock::now() - returned).count();
  ASSERT_NE(status, -1) << "still running 30 s after main returned";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_LT(seconds, 2.0) << "the process took that long to end after main returned";
}

}  // namespace
