// Every way Controller::addListener can end, and what the listener hears in
// each: true only for a listener that heard onInit and will hear onRemove;
// false with nothing heard, or with onRemove after the onInit it heard. The
// races (the owner destroyed by another thread, two threads adding one
// listener) are forced with the library's test hooks, so each way is taken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "RecordingListener.h"
#include "client/Hooks.h"
#include "tests/fixtures/FakeService.h"

namespace {

using clienttest::Eventually;
using clienttest::Flag;
using clienttest::RecordingListener;
using clienttest::RunWithin;
using fixtures::FakeService;
using Log = std::vector<std::string>;

// Records its callbacks; its onInit then runs `atInit`, its onConnect
// `atConnect`.
class ScriptedListener : public RecordingListener {
 public:
  void onInit(const Vorn::Controller& c) override {
    RecordingListener::onInit(c);
    if (atInit) atInit(c);
  }
  void onConnect(const Vorn::Controller& c) override {
    RecordingListener::onConnect(c);
    if (atConnect) atConnect(c);
  }
  std::function<void(const Vorn::Controller&)> atInit, atConnect;
};

// Holds the thread `held` when it is about to call `listener`, until
// released; removes itself when it goes.
class HoldBeforeCall {
 public:
  HoldBeforeCall(const Vorn::Listener& listener, std::thread::id held) {
    Vorn::SetListenerCallHook([this, &listener, held](const Vorn::Listener& called) {
      if (&called != &listener || std::this_thread::get_id() != held || done_.exchange(true)) return;
      holding.raise();
      release.wait();
    });
  }
  ~HoldBeforeCall() { Vorn::SetListenerCallHook({}); }
  Flag holding, release;

 private:
  std::atomic<bool> done_{false};
};

// Runs `add` on a thread of its own, which `hold` may name before it
// begins; the result once joined.
class Adder {
 public:
  explicit Adder(std::function<bool()> add)
      : thread_([this, add = std::move(add)] {
          go_.wait();
          result_ = add();
        }) {}
  ~Adder() {
    if (thread_.joinable()) join();
  }
  std::thread::id id() const { return thread_.get_id(); }
  void start() { go_.raise(); }
  bool join() {
    thread_.join();
    return result_;
  }

 private:
  Flag go_;
  std::atomic<bool> result_{false};
  std::thread thread_;
};

struct Way {
  std::string name;
  // Adds a listener in some situation; the result, and what the listener
  // heard once the controller is gone.
  std::function<void(bool& result, Log& heard)> run;
  bool result;
  Log heard;
};

TEST(ClientAddListenerTest, EveryWayItEndsReturnsWhatTheListenerHeard) {
  const std::vector<Way> ways = {
      {"a new listener, added through a copy while its owner lives",
       [](bool& result, Log& heard) {
         ScriptedListener l;
         auto owner = std::make_unique<Vorn::Controller>();
         Vorn::Controller copy(*owner);
         result = copy.addListener(l);
         EXPECT_EQ(l.log(), (Log{"init", "connect"})) << "when addListener returned";
         owner.reset();
         heard = l.log();
       },
       true,
       {"init", "connect", "remove"}},
      {"the same listener again",
       [](bool& result, Log& heard) {
         ScriptedListener l;
         auto c = std::make_unique<Vorn::Controller>(l);
         result = c->addListener(l);
         c.reset();
         heard = l.log();
       },
       false,
       {"init", "connect", "remove"}},
      {"a copy whose owner was destroyed",
       [](bool& result, Log& heard) {
         ScriptedListener l;
         auto owner = std::make_unique<Vorn::Controller>();
         auto copy = std::make_unique<Vorn::Controller>(*owner);
         owner.reset();
         result = copy->addListener(l);
         copy.reset();
         heard = l.log();
       },
       false,
       {}},
      {"a copy whose owner is destroyed after the add found the controller, before onInit",
       [](bool& result, Log& heard) {
         ScriptedListener l;
         auto owner = std::make_unique<Vorn::Controller>();
         Vorn::Controller copy(*owner);
         Adder adder([&] { return copy.addListener(l); });
         HoldBeforeCall hold(l, adder.id());
         adder.start();
         ASSERT_TRUE(hold.holding.wait()) << "the adding thread never came to call the listener";
         owner.reset();
         hold.release.raise();
         result = adder.join();
         heard = l.log();
       },
       false,
       {}},
      {"a copy whose owner is destroyed by another thread while onInit runs",
       [](bool& result, Log& heard) {
         ScriptedListener l;
         auto owner = std::make_unique<Vorn::Controller>();
         Vorn::Controller copy(*owner);
         Flag inInit;
         l.atInit = [&](const Vorn::Controller&) {
           inInit.raise();
           // Returns once the destroying thread waits for this call.
           EXPECT_TRUE(Eventually([] { return Vorn::ListenerCallWaiters() >= 1; }))
               << "the destructor did not wait for onInit";
         };
         Adder adder([&] { return copy.addListener(l); });
         adder.start();
         ASSERT_TRUE(inInit.wait());
         owner.reset();
         EXPECT_EQ(l.log(), (Log{"init", "remove"})) << "when the destructor returned";
         result = adder.join();
         heard = l.log();
       },
       false,
       {"init", "remove"}},
      {"onInit destroys its controller",
       [](bool& result, Log& heard) {
         ScriptedListener l;
         Vorn::Controller* c = new Vorn::Controller();
         l.atInit = [&](const Vorn::Controller&) {
           delete c;
           EXPECT_EQ(l.count("remove"), 1) << "onRemove had not come when the delete returned";
         };
         result = c->addListener(l);
         heard = l.log();
       },
       false,
       {"init", "remove"}},
      {"onConnect, called inside addListener while connected, destroys its controller",
       [](bool& result, Log& heard) {
         ScriptedListener l;
         Vorn::Controller* c = new Vorn::Controller();
         l.atConnect = [&](const Vorn::Controller&) {
           delete c;
           EXPECT_EQ(l.count("remove"), 1) << "onRemove had not come when the delete returned";
         };
         result = c->addListener(l);
         heard = l.log();
       },
       true,
       {"init", "connect", "remove"}},
      {"onInit throws",
       [](bool& result, Log& heard) {
         ScriptedListener l;
         auto c = std::make_unique<Vorn::Controller>();
         l.atInit = [](const Vorn::Controller&) { throw std::runtime_error("not today"); };
         result = c->addListener(l);
         c.reset();
         heard = l.log();
       },
       false,
       {"init"}},
      {"onInit destroys its controller, then throws",
       [](bool& result, Log& heard) {
         ScriptedListener l;
         Vorn::Controller* c = new Vorn::Controller();
         l.atInit = [&](const Vorn::Controller&) {
           delete c;
           throw std::runtime_error("not today");
         };
         result = c->addListener(l);
         heard = l.log();
       },
       false,
       {"init", "remove"}},
  };
  for (const Way& way : ways) {
    RunWithin(60, way.name, [&way] {
      FakeService service;
      ASSERT_TRUE(service.ready());
      service.publishEvery(2);
      RecordingListener keeping;
      Vorn::Controller keeper(keeping);  // keeps the link running and connected
      ASSERT_TRUE(keeping.waitFor("connect", 1, 30000));
      bool result = !way.result;
      Log heard{"(not run)"};
      way.run(result, heard);
      EXPECT_EQ(result, way.result);
      EXPECT_EQ(heard, way.heard);
    });
  }
}

// Two threads add one listener to one controller at once: one onInit, one
// true, the other false with nothing called; one onRemove.
TEST(ClientAddListenerTest, TwoThreadsAddingOneListenerToOneControllerCallOnInitOnce) {
  for (const bool heldBeforeOnInit : {true, false}) {
    const std::string label = heldBeforeOnInit
                                  ? "the first thread held before its onInit while the second adds"
                                  : "the second thread adds while the first's onInit runs";
    RunWithin(60, label, [heldBeforeOnInit] {
      FakeService service;
      ASSERT_TRUE(service.ready());
      service.publishEvery(2);
      ScriptedListener l;
      auto c = std::make_unique<Vorn::Controller>();
      Flag inInit, secondReturned;
      std::atomic<std::thread::id> firstThread{};
      Adder first([&] { return c->addListener(l); });
      Adder second([&] {
        const bool added = c->addListener(l);
        secondReturned.raise();
        return added;
      });
      firstThread = first.id();
      std::unique_ptr<HoldBeforeCall> hold;
      if (heldBeforeOnInit) {
        hold = std::make_unique<HoldBeforeCall>(l, first.id());
      } else {
        l.atInit = [&](const Vorn::Controller&) {
          if (std::this_thread::get_id() != firstThread.load()) return;
          inInit.raise();
          // The second thread returns, or (were it let in) waits for this
          // call.
          Eventually([&] { return secondReturned.raised() || Vorn::ListenerCallWaiters() >= 1; });
        };
      }
      first.start();
      ASSERT_TRUE(heldBeforeOnInit ? hold->holding.wait() : inInit.wait());
      second.start();
      if (heldBeforeOnInit) {
        ASSERT_TRUE(secondReturned.wait()) << "the second thread's addListener did not return";
        hold->release.raise();
      }
      const bool firstAdded = first.join();
      const bool secondAdded = second.join();
      EXPECT_NE(firstAdded, secondAdded) << "exactly one of the two adds it";
      EXPECT_EQ(secondAdded, heldBeforeOnInit);
      EXPECT_EQ(l.count("init"), 1);
      c.reset();
      EXPECT_EQ(l.count("remove"), 1);
    });
  }
}

}  // namespace
