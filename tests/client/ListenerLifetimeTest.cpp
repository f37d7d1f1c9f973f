// A listener's code runs on one thread at a time, and its onRemove is its
// last call for a controller, also when two threads wait inside the library
// for each other: callbacks of two links that destroy each other's
// controllers or add each other's listeners.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

// A listener that watches its own calls: whether two threads were ever
// inside its code at once, and every call for a controller that begins after
// its onRemove for that controller, or goes on after it on another thread
// (a call on the thread that ran onRemove heard it nested: it destroyed its
// own controller). A callback that calls into the library (where its thread
// may be parked while another thread runs this listener) leaves the
// listener's code for that time: outside().
class WatchedListener : public Vorn::Listener {
 public:
  void onInit(const Vorn::Controller& c) override {
    Inside in(*this, "init", c);
    init(c);
  }
  void onConnect(const Vorn::Controller& c) override { Inside in(*this, "connect", c); }
  void onDisconnect(const Vorn::Controller& c) override { Inside in(*this, "disconnect", c); }
  void onRemove(const Vorn::Controller& c) override {
    { Inside in(*this, "remove", c); }
    // The listener's last touch of itself: a test frees it once it has seen
    // "remove returned", not merely "remove" (an onRemove that follows a
    // controller's destructor runs on a thread of the library meanwhile).
    std::lock_guard<std::mutex> guard(lock_);
    log_.push_back("remove returned");
    changed_.notify_all();
  }
  void onFrame(const Vorn::Controller& c) override {
    Inside in(*this, "frame", c);
    frame(c);
  }

  bool overlapped() const { return overlapped_; }
  int count(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (const std::string& c : log_) n += c == call;
    return n;
  }
  // The calls that began after onRemove for their controller, or went on
  // after it on another thread.
  std::vector<std::string> afterRemove() {
    std::lock_guard<std::mutex> guard(lock_);
    return afterRemove_;
  }
  bool waitFor(const std::string& call, int timeoutMs = 30000) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string& c : log_)
        if (c == call) return true;
      return false;
    });
  }

 protected:
  virtual void init(const Vorn::Controller&) {}
  virtual void frame(const Vorn::Controller&) {}
  // Runs `f`, which calls into the library, outside the listener's code of
  // the call for `c`.
  template <typename F>
  void outside(const Vorn::Controller& c, F&& f) {
    leave();
    f();
    enter();
    note("resumed", c);
  }

 private:
  struct Inside {
    Inside(WatchedListener& w, const char* call, const Vorn::Controller& c) : w_(w) {
      w_.enter();
      w_.note(call, c);
    }
    ~Inside() { w_.leave(); }
    WatchedListener& w_;
  };
  void enter() {
    if (active_.fetch_add(1) != 0) overlapped_ = true;
  }
  void leave() { active_.fetch_sub(1); }
  // Controllers are told apart by the address of the handle given; none is
  // made at a removed one's address while these tests watch.
  void note(const std::string& call, const Vorn::Controller& c) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::thread::id self = std::this_thread::get_id();
    const auto removal =
        std::find_if(removed_.begin(), removed_.end(), [&](const auto& r) { return r.first == &c; });
    if (removal != removed_.end() && !(call == "resumed" && removal->second == self))
      afterRemove_.push_back(call);
    if (call == "remove") removed_.emplace_back(&c, self);
    if (call != "resumed") log_.push_back(call);
    changed_.notify_all();
  }

  std::atomic<int> active_{0};
  std::atomic<bool> overlapped_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> log_, afterRemove_;
  std::vector<std::pair<const Vorn::Controller*, std::thread::id>> removed_;  // and the thread of onRemove
};

void ExpectSound(WatchedListener& listener, const std::string& name) {
  SCOPED_TRACE(name);
  EXPECT_FALSE(listener.overlapped()) << "its code ran on two threads at once";
  EXPECT_EQ(listener.afterRemove(), std::vector<std::string>{}) << "calls after its onRemove";
}

// ---- one listener's code on two threads ----
//
// T2, the dispatch thread of "127.0.0.1", is in LB's onFrame and adds LN to
// a controller of "localhost"; after LN's onInit there, T2 is held (by the
// library's test hook) until the test's thread U has taken LN, in LN's
// onInit for another controller. T2 then waits for LN; U, inside LN, adds LB
// to a third controller and so runs LB's onInit while T2 waits (T2 waits for
// U). That onInit destroys every controller of "localhost", whose link
// stops: T2, which waited for a call of that link, must still not go on in
// LB's code while U is inside LB.

struct Localhost {
  std::mutex lock;
  std::vector<std::unique_ptr<Vorn::Controller>> controllers;
  Vorn::Controller* at(size_t i) {
    std::lock_guard<std::mutex> guard(lock);
    return controllers[i].get();
  }
  void destroyAll() {
    std::vector<std::unique_ptr<Vorn::Controller>> gone;
    {
      std::lock_guard<std::mutex> guard(lock);
      gone.swap(controllers);
    }
    gone.clear();
  }
};

class AddingFromFrame : public WatchedListener {  // LB
 public:
  explicit AddingFromFrame(Localhost& localhost) : localhost_(localhost) {}
  Vorn::Listener* added = nullptr;  // LN
  Flag armed, inFrame, resumed;
  std::atomic<std::thread::id> frameThread{};
  // Whether T2 went on in its onFrame while U's onInit was under way.
  std::atomic<bool> resumedDuringInit{false};
  // The time LB's onInit on U gives T2 to go on wrongly.
  static constexpr int kWindowMs = 2000;

 protected:
  void frame(const Vorn::Controller& c) override {
    if (!armed.raised() || done_.exchange(true)) return;
    frameThread = std::this_thread::get_id();
    inFrame.raise();
    outside(c, [&] { localhost_.at(1)->addListener(*added); });
    resumedDuringInit = initUnderWay_.load();
    resumed.raise();
  }
  void init(const Vorn::Controller& c) override {
    if (!armed.raised()) return;
    initUnderWay_ = true;
    outside(c, [&] { localhost_.destroyAll(); });
    // A negative check: T2 must not go on in this listener's code while
    // this call lasts, which is long enough for T2 to run once its wait
    // was given up.
    resumed.wait(kWindowMs);
    initUnderWay_ = false;
  }

 private:
  Localhost& localhost_;
  std::atomic<bool> done_{false}, initUnderWay_{false};
};

class AddingFromInit : public WatchedListener {  // LN
 public:
  explicit AddingFromInit(Localhost& localhost) : localhost_(localhost) {}
  Vorn::Listener* added = nullptr;  // LB
  std::atomic<std::thread::id> userThread{};
  Flag holding, sawWaiter;

 protected:
  void init(const Vorn::Controller& c) override {
    if (std::this_thread::get_id() != userThread.load()) return;
    holding.raise();
    // T2, let go by the hook, now waits for this listener.
    if (!Eventually([] { return Vorn::ListenerCallWaiters() >= 1; })) return;
    sawWaiter.raise();
    outside(c, [&] { localhost_.at(2)->addListener(*added); });
  }

 private:
  Localhost& localhost_;
};

TEST(ClientListenerLifetimeTest, AListenerRunByAThreadThatPassedAWaitingOneIsNotRunByBothWhenTheLinkStops) {
  RunWithin(90, [] {
    FakeService service;
    ASSERT_TRUE(service.ready());
    service.publishEvery(2);
    Localhost localhost;
    AddingFromInit ln(localhost);
    AddingFromFrame lb(localhost);
    ln.added = &lb;
    lb.added = &ln;
    RecordingListener ready;
    {
      std::lock_guard<std::mutex> guard(localhost.lock);
      localhost.controllers.push_back(std::make_unique<Vorn::Controller>(ready));
      for (int i = 0; i < 3; ++i) localhost.controllers.push_back(std::make_unique<Vorn::Controller>());
    }
    ASSERT_TRUE(ready.waitFor("connect", 1, 30000));
    // T2's second call of LN (its onConnect, after its onInit) waits until
    // this thread holds LN.
    std::atomic<int> t2CallsOfLn{0};
    Flag t2Held;
    Vorn::SetListenerCallHook([&](const Vorn::Listener& listener) {
      if (&listener != &ln || std::this_thread::get_id() != lb.frameThread.load()) return;
      if (++t2CallsOfLn != 2) return;
      t2Held.raise();
      ln.holding.wait();
    });
    struct Unhook {
      ~Unhook() { Vorn::SetListenerCallHook({}); }
    } unhook;
    Vorn::ControllerInternal other("127.0.0.1", lb);
    ln.userThread = std::this_thread::get_id();
    lb.armed.raise();
    ASSERT_TRUE(lb.inFrame.wait()) << "no frame on the second link";
    ASSERT_TRUE(t2Held.wait()) << "T2 did not come to LN's onConnect";
    EXPECT_FALSE(localhost.at(2)->addListener(ln)) << "LN added to a controller that its own call destroyed";
    EXPECT_TRUE(ln.sawWaiter.raised()) << "T2 did not wait for LN";
    ASSERT_TRUE(lb.resumed.wait()) << "T2 never went on";
    EXPECT_FALSE(lb.resumedDuringInit) << "T2 went on in LB's onFrame while U was inside LB's onInit";
    ExpectSound(lb, "LB");
    ExpectSound(ln, "LN");
  });
}

// ---- two links whose callbacks destroy each other's controllers ----

class DestroyingOther : public WatchedListener {
 public:
  std::mutex lock;
  std::unique_ptr<Vorn::Controller> victim;
  DestroyingOther* other = nullptr;
  Flag armed, inside, destroyed;
  // Seen by its onFrame after its own destruction of the other's controller
  // returned: whether it had heard onRemove by then (its own controller,
  // destroyed by the other's callback while this call was parked, tells it
  // only after this call), whether its own controller had gone, and whether
  // the controller it was given said it was connected.
  std::atomic<bool> removedBeforeResumed{false}, ownGone{false}, connectedAfter{false};

 protected:
  void frame(const Vorn::Controller& c) override {
    if (!armed.raised() || done_.exchange(true)) return;
    std::unique_ptr<Vorn::Controller> target;
    {
      std::lock_guard<std::mutex> guard(lock);
      target = std::move(victim);
    }
    inside.raise();
    if (!other->inside.wait()) return;
    outside(c, [&] { target.reset(); });
    removedBeforeResumed = count("remove") != 0;
    destroyed.raise();
    ownGone = other->destroyed.raised();
    connectedAfter = c.isConnected();
    (void)c.frame(0).id();
  }

 private:
  std::atomic<bool> done_{false};
};

TEST(ClientListenerLifetimeTest, CallbacksOfTwoLinksThatDestroyEachOthersControllersEndBeforeTheirOnRemove) {
  for (int round = 0; round < 5; ++round) {
    RunWithin(60, "round " + std::to_string(round), [] {
      FakeService service;
      ASSERT_TRUE(service.ready());
      service.publishEvery(2);
      DestroyingOther a, b;  // outlive their controllers
      a.other = &b;
      b.other = &a;
      auto ca = std::make_unique<Vorn::Controller>(a);
      auto cb = std::make_unique<Vorn::ControllerInternal>("127.0.0.1", b);
      ASSERT_TRUE(a.waitFor("connect"));
      ASSERT_TRUE(b.waitFor("connect"));
      {
        std::lock_guard<std::mutex> guard(a.lock);
        a.victim = std::move(cb);
      }
      {
        std::lock_guard<std::mutex> guard(b.lock);
        b.victim = std::move(ca);
      }
      a.armed.raise();
      b.armed.raise();
      ASSERT_TRUE(a.destroyed.wait()) << "the first link's callback did not return from its destruction";
      ASSERT_TRUE(b.destroyed.wait()) << "the second link's callback did not return from its destruction";
      ASSERT_TRUE(a.waitFor("remove returned")) << "the first listener never heard onRemove";
      ASSERT_TRUE(b.waitFor("remove returned")) << "the second listener never heard onRemove";
      for (DestroyingOther* l : {&a, &b}) {
        const std::string name = l == &a ? "the first listener" : "the second listener";
        ExpectSound(*l, name);
        EXPECT_EQ(l->count("remove"), 1) << name;
        EXPECT_FALSE(l->removedBeforeResumed) << name << ": heard onRemove while its onFrame was parked";
        if (l->ownGone) {
          EXPECT_FALSE(l->connectedAfter) << name << ": its gone controller said it was connected";
        }
      }
    });
  }
}

// The same cycle, as a program that frees its listeners writes it: each
// listener frees itself at the end of its only onRemove, wherever that
// comes. The listener whose onFrame was parked hears it late, on its own
// thread once that onFrame has returned; the other hears it nested in the
// `delete` on that thread. Which one is parked is not known beforehand. What
// each saw is kept here, outside the listeners, which are gone when the test
// reads it.
struct FreeingCycle {
  struct Side {
    std::mutex lock;
    std::unique_ptr<Vorn::Controller> victim;  // the other's controller
    Flag armed, inside, removed;
    std::atomic<bool> fired{false}, inFrame{false}, deleting{false};
    std::atomic<std::thread::id> frameThread{};
    // Where its onRemove came: its thread, whether its own onFrame still ran
    // then, and whether the other side's thread was in its `delete`.
    std::thread::id removeThread{};
    bool removedInOwnFrame = false, removedInOthersDelete = false;
  };
  // Controllers left by a test that ended early go while both sides are
  // there for their listeners' onRemove.
  ~FreeingCycle() {
    for (Side& side : sides) {
      std::unique_ptr<Vorn::Controller> left;
      {
        std::lock_guard<std::mutex> guard(side.lock);
        left = std::move(side.victim);
      }
      left.reset();
    }
  }
  Side sides[2];
};

class FreeingItself : public Vorn::Listener {
 public:
  FreeingItself(FreeingCycle& cycle, int side) : me_(cycle.sides[side]), other_(cycle.sides[1 - side]) {}
  void onFrame(const Vorn::Controller&) override { Frame(me_, other_); }
  void onRemove(const Vorn::Controller&) override {
    {
      std::lock_guard<std::mutex> guard(me_.lock);
      me_.removeThread = std::this_thread::get_id();
      me_.removedInOwnFrame = me_.inFrame;
      me_.removedInOthersDelete = other_.deleting && other_.frameThread.load() == std::this_thread::get_id();
    }
    me_.removed.raise();
    delete this;
  }

 private:
  // Uses no member: were the listener freed while this call is parked, the
  // test would see it in `me`, not crash.
  static void Frame(FreeingCycle::Side& me, FreeingCycle::Side& other) {
    if (!me.armed.raised() || me.fired.exchange(true)) return;
    std::unique_ptr<Vorn::Controller> target;
    {
      std::lock_guard<std::mutex> guard(me.lock);
      target = std::move(me.victim);
    }
    me.frameThread = std::this_thread::get_id();
    me.inFrame = true;
    me.inside.raise();
    if (other.inside.wait()) {
      me.deleting = true;
      target.reset();
      me.deleting = false;
    }
    me.inFrame = false;
  }

  FreeingCycle::Side& me_;
  FreeingCycle::Side& other_;
};

TEST(ClientListenerLifetimeTest,
     EachListenerOfTwoLinksThatDestroyEachOthersControllersMayFreeItselfInItsOnRemove) {
  for (int round = 0; round < 5; ++round) {
    RunWithin(60, "round " + std::to_string(round), [] {
      FakeService service;
      ASSERT_TRUE(service.ready());
      service.publishEvery(2);
      RecordingListener readyA, readyB;  // tell when each link is connected; outlive the controllers
      FreeingCycle cycle;
      auto ca = std::make_unique<Vorn::Controller>(readyA);
      auto cb = std::make_unique<Vorn::ControllerInternal>("127.0.0.1", readyB);
      ASSERT_TRUE(readyA.waitFor("connect", 1, 30000));
      ASSERT_TRUE(readyB.waitFor("connect", 1, 30000));
      ASSERT_TRUE(ca->addListener(*new FreeingItself(cycle, 0)));
      ASSERT_TRUE(cb->addListener(*new FreeingItself(cycle, 1)));
      {
        std::lock_guard<std::mutex> guard(cycle.sides[0].lock);
        cycle.sides[0].victim = std::move(cb);
      }
      {
        std::lock_guard<std::mutex> guard(cycle.sides[1].lock);
        cycle.sides[1].victim = std::move(ca);
      }
      cycle.sides[0].armed.raise();
      cycle.sides[1].armed.raise();
      ASSERT_TRUE(cycle.sides[0].removed.wait()) << "the first listener never heard onRemove";
      ASSERT_TRUE(cycle.sides[1].removed.wait()) << "the second listener never heard onRemove";
      int late = 0;
      for (int i = 0; i < 2; ++i) {
        FreeingCycle::Side& me = cycle.sides[i];
        FreeingCycle::Side& other = cycle.sides[1 - i];
        const std::string name = i == 0 ? "the first listener" : "the second listener";
        std::lock_guard<std::mutex> guard(me.lock);
        EXPECT_FALSE(me.removedInOwnFrame) << name << ": heard onRemove while its onFrame ran";
        if (me.removeThread == me.frameThread.load()) {
          ++late;
        } else {
          EXPECT_EQ(me.removeThread, other.frameThread.load())
              << name << ": onRemove on neither onFrame's thread";
          EXPECT_TRUE(me.removedInOthersDelete) << name << ": onRemove not nested in the other's delete";
        }
      }
      EXPECT_EQ(late, 1) << "listeners that heard onRemove late, on their own onFrame's thread";
    });
  }
}

// ---- one controller, two listeners: one's onFrame destroys it ----
//
// The dispatch thread calls a controller's listeners one after the other
// for each batch of frames. Whichever is called first in the first batch
// after the arming destroys the controller: both hear onRemove, nested in
// that onFrame, and the other one's onFrame for the same batch must not begin
// after it. Another controller keeps the link running.

struct Shared {
  std::mutex lock;
  std::unique_ptr<Vorn::Controller> controller;
  Flag armed, destroyed;
  // The newest frame when armed: a batch with a newer one began after the
  // arming, so both listeners are called for it armed.
  std::atomic<int64_t> armedAfter{0};
};

class DestroyingShared : public WatchedListener {
 public:
  explicit DestroyingShared(Shared& shared) : shared_(shared) {}

 protected:
  void frame(const Vorn::Controller& c) override {
    if (!shared_.armed.raised() || c.frame(0).id() <= shared_.armedAfter.load()) return;
    std::unique_ptr<Vorn::Controller> target;
    {
      std::lock_guard<std::mutex> guard(shared_.lock);
      target = std::move(shared_.controller);
    }
    if (!target) return;
    outside(c, [&] { target.reset(); });
    shared_.destroyed.raise();
  }

 private:
  Shared& shared_;
};

TEST(ClientListenerLifetimeTest,
     AListenerOfAControllerThatAnotherOfItsListenersDestroyedIsNotCalledAfterItsOnRemove) {
  RunWithin(60, [] {
    FakeService service;
    ASSERT_TRUE(service.ready());
    service.publishEvery(2);
    RecordingListener keeping;
    Vorn::Controller keeper(keeping);  // keeps the link running
    Shared shared;
    DestroyingShared made(shared), added(shared);  // outlive the controller
    shared.controller = std::make_unique<Vorn::Controller>(made);
    ASSERT_TRUE(shared.controller->addListener(added));
    ASSERT_TRUE(made.waitFor("frame")) << "no frame came";
    ASSERT_TRUE(added.waitFor("frame")) << "no frame came";
    shared.armedAfter = keeper.frame(0).id();
    shared.armed.raise();
    ASSERT_TRUE(shared.destroyed.wait()) << "neither listener destroyed the controller";
    ASSERT_TRUE(made.waitFor("remove returned")) << "the controller's first listener never heard onRemove";
    ASSERT_TRUE(added.waitFor("remove returned")) << "the added listener never heard onRemove";
    // The keeper's next onFrame comes once the batch in which the controller
    // went has been dispatched to all its listeners.
    const size_t frames = keeping.frameIds().size();
    ASSERT_TRUE(keeping.waitForFrames(frames + 1, 30000)) << "the link stopped delivering";
    ExpectSound(made, "the controller's first listener");
    ExpectSound(added, "the added listener");
    EXPECT_EQ(made.count("remove"), 1);
    EXPECT_EQ(added.count("remove"), 1);
  });
}

// ---- one link: a call parked in a wait for the thread that destroys its
// controller ----
//
// R, the dispatch thread, is in Y's onFrame for c1 and adds X to c3 while
// the test's thread T runs X (its onInit for c2); T, still inside X,
// destroys c1. T cannot wait for Y's call, which waits for T: the
// destructor returns first, and Y hears onRemove only after that onFrame.

class AddingRunning : public WatchedListener {  // Y
 public:
  Vorn::Controller* target = nullptr;  // c3
  Vorn::Listener* added = nullptr;     // X
  Flag armed, inFrame, resumed;
  Flag* running = nullptr;  // raised while T runs X
  std::atomic<bool> removedBeforeResumed{false}, connectedAfter{true};

 protected:
  void frame(const Vorn::Controller& c) override {
    if (!armed.raised() || done_.exchange(true)) return;
    inFrame.raise();
    if (!running->wait()) return;
    outside(c, [&] { target->addListener(*added); });
    removedBeforeResumed = count("remove") != 0;
    connectedAfter = c.isConnected();
    resumed.raise();
  }

 private:
  std::atomic<bool> done_{false};
};

class DestroyingWhileRunning : public WatchedListener {  // X
 public:
  AddingRunning* frameListener = nullptr;
  std::unique_ptr<Vorn::Controller> victim;  // c1
  std::atomic<std::thread::id> userThread{};
  Flag running, destroyed;

 protected:
  void init(const Vorn::Controller& c) override {
    if (std::this_thread::get_id() != userThread.load()) return;
    if (!frameListener->inFrame.wait()) return;
    running.raise();
    // R now waits for this listener.
    if (!Eventually([] { return Vorn::ListenerCallWaiters() >= 1; })) return;
    outside(c, [&] { victim.reset(); });
    destroyed.raise();
  }
};

TEST(ClientListenerLifetimeTest, AControllerDestroyedUnderACallThatWaitsForTheDestroyingThreadHearsOnRemoveAfterIt) {
  RunWithin(60, [] {
    FakeService service;
    ASSERT_TRUE(service.ready());
    service.publishEvery(2);
    AddingRunning y;
    DestroyingWhileRunning x;
    x.frameListener = &y;
    y.running = &x.running;
    y.added = &x;
    auto c3 = std::make_unique<Vorn::Controller>();
    y.target = c3.get();
    x.victim = std::make_unique<Vorn::Controller>(y);
    ASSERT_TRUE(y.waitFor("connect"));
    auto c2 = std::make_unique<Vorn::Controller>();
    x.userThread = std::this_thread::get_id();
    y.armed.raise();
    c2->addListener(x);
    ASSERT_TRUE(x.destroyed.raised()) << "X's onInit did not come to the destruction";
    ASSERT_TRUE(y.resumed.wait()) << "Y's onFrame did not go on";
    ASSERT_TRUE(y.waitFor("remove returned")) << "Y never heard onRemove";
    ExpectSound(y, "Y");
    ExpectSound(x, "X");
    EXPECT_FALSE(y.removedBeforeResumed) << "Y heard onRemove while its onFrame was parked";
    EXPECT_FALSE(y.connectedAfter) << "the destroyed controller said it was connected";
    EXPECT_EQ(y.count("remove"), 1);
  });
}

}  // namespace
