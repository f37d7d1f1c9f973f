// The client's conversation with a scripted service on free ports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "ClientTestSupport.h"
#include "RecordingListener.h"
#include "client/ConfigMessageHandler.h"
#include "client/MonitorList.h"
#include "client/ResourceClient.h"
#include "tests/fixtures/FakeService.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using clienttest::RecordingListener;
using clienttest::RunWithin;
using clienttest::ThreadCount;
using clienttest::ThreadCountOnceAtMost;
using fixtures::FakeService;
using Clock = std::chrono::steady_clock;
using Request = Vorn::Message::Request;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Value ScreenSetting(double x0) {
  Value::Array list;
  for (double v : {x0, 100.0, -100.0, 400.0, 0.0, 0.0, 0.0, 300.0, 0.0}) list.emplace_back(v);
  return Value(list);
}

std::vector<std::string> Names(const Request& r) {
  return {r.event_request().events().begin(), r.event_request().events().end()};
}

class ClientProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Vorn::SetRequestTimeout(2000);
    Vorn::SetMonitorSource(
        std::make_unique<Vorn::FixtureMonitorSource>(std::vector<Vorn::MonitorRect>{{0, 0, 1920, 1080}}));
  }
  void TearDown() override {
    Vorn::SetMonitorSource(nullptr);
    Vorn::SetRequestTimeout(2000);
    Vorn::SetServicePorts(0, 0);
  }
};

TEST_F(ClientProtocolTest, ConnectsInWireOrderAndDeliversFramesNewestFirst) {
  FakeService service({{"screen_calibration0", ScreenSetting(0)}, {"x", Value(5)}});
  ASSERT_TRUE(service.ready());
  service.publishEvery(2);
  RecordingListener listener;
  int threadsWhileRunning = 0;
  {
    Vorn::Controller controller(listener);
    ASSERT_EQ(listener.log(), std::vector<std::string>{"init"});  // during construction
    ASSERT_TRUE(listener.waitFor("connect"));
    ASSERT_TRUE(service.waitForRequests(4));
    const std::vector<FakeService::Received> requests = service.received();
    // The subscription that authenticates, then the new session's own
    // subscription and configuration, before onConnect.
    ASSERT_EQ(service.types(), (std::vector<int>{200, 204, 204, 203}));
    EXPECT_EQ(requests[0].request.authenticate_request().version(), 2234u);
    EXPECT_FALSE(requests[0].request.has_session_id());
    const std::vector<std::string> kinds{"FingerPoints", "Motions", "PalmPoints"};
    EXPECT_EQ(Names(requests[1].request), kinds);
    EXPECT_TRUE(requests[1].request.event_request().subscribe());
    EXPECT_EQ(Names(requests[2].request), kinds);
    EXPECT_TRUE(requests[2].request.event_request().subscribe());
    EXPECT_EQ(requests[3].request.config_keys().keys_size(), 0);
    const uint32_t session = Vorn::SessionIdOf("localhost");
    EXPECT_NE(session, 0u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i].request.session_id(), session);

    // The fetched configuration and its screens are there by onConnect.
    EXPECT_EQ(controller.config().get("x").toInt(), 5);
    EXPECT_EQ(controller.screens().count(), 1);

    ASSERT_TRUE(listener.waitForFrames(5));
    const std::vector<int64_t> seen = listener.frameIds();
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
    EXPECT_GT(controller.frame(0).id(), controller.frame(1).id());
    EXPECT_EQ(controller.frame(60).id(), -1);

    // A configuration event updates settings and screens, and is not sent
    // back as a change of this client.
    service.publishConfig({{"x", Value(6)}, {"screen_calibration0", Value(Value::Array{Value(1.0)})}});
    const auto start = Clock::now();
    while (controller.screens().count() != 0 && MillisecondsSince(start) < 2000)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(controller.screens().count(), 0);
    EXPECT_EQ(controller.config().get("x").toInt(), 6);
    const size_t before = service.received().size();
    Vorn::Config config = controller.config();
    EXPECT_TRUE(config.save());
    EXPECT_EQ(service.received().size(), before);

    // A local change is sent by save, alone.
    EXPECT_TRUE(config.set("y", Value(3)));
    EXPECT_TRUE(config.save());
    const std::vector<FakeService::Received> after = service.received();
    ASSERT_EQ(after.size(), before + 1);
    ASSERT_EQ(after.back().request.type(), Request::REQUEST_SET_CONFIG);
    ASSERT_EQ(after.back().request.config_settings().settings_size(), 1);
    EXPECT_EQ(after.back().request.config_settings().settings(0).key(), "y");
    EXPECT_TRUE(config.save());  // nothing left to send
    EXPECT_EQ(service.received().size(), before + 1);

    EXPECT_EQ(controller.requestViewFrustum()[17], 3.0);
    threadsWhileRunning = ThreadCount();
  }
  EXPECT_EQ(listener.log().back(), "remove");
  // The command worker, event, dispatch and heartbeat threads are joined by
  // the time the last controller is gone.
  EXPECT_EQ(ThreadCountOnceAtMost(threadsWhileRunning - 4), threadsWhileRunning - 4);
}

TEST_F(ClientProtocolTest, KeepAliveAfter600FrameEvents) {
  FakeService service;
  ASSERT_TRUE(service.ready());
  RecordingListener listener;
  Vorn::Controller controller(listener);
  ASSERT_TRUE(listener.waitFor("connect"));
  ASSERT_TRUE(service.waitForRequests(4));
  service.publishFrames(599);
  ASSERT_TRUE(listener.waitForFrames(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(service.received().size(), 4u);
  service.publishFrames(1);
  ASSERT_TRUE(service.waitForRequests(5, 1000));
  const Request keepAlive = service.received()[4].request;
  EXPECT_EQ(keepAlive.type(), Request::REQUEST_KEEP_ALIVE);
  EXPECT_EQ(keepAlive.session_id(), Vorn::SessionIdOf("localhost"));
  EXPECT_EQ(listener.count("disconnect"), 0);
}

TEST_F(ClientProtocolTest, SilenceLosesTheSessionAndTheNextFrameRegainsIt) {
  FakeService service;
  ASSERT_TRUE(service.ready());
  service.publishEvery(2);
  RecordingListener listener;
  Vorn::Controller controller(listener);
  ASSERT_TRUE(listener.waitFor("connect"));
  ASSERT_TRUE(listener.waitForFrames(3));
  ASSERT_TRUE(service.waitForRequests(4));

  service.publishEvery(0);
  const auto silence = Clock::now();
  ASSERT_TRUE(listener.waitFor("disconnect", 1, 3000));
  const double lost = MillisecondsSince(silence);
  EXPECT_GE(lost, 450);
  EXPECT_LT(lost, 1500);
  EXPECT_EQ(Vorn::SessionIdOf("localhost"), 0u);
  const size_t framesAtLoss = listener.frameIds().size();

  // The first frame after the loss authenticates afresh; no keep-alive goes
  // out for the dropped session.
  service.publishEvery(2);
  ASSERT_TRUE(listener.waitFor("connect", 2));
  ASSERT_TRUE(service.waitForRequests(7));
  const std::vector<int> types = service.types();
  EXPECT_EQ(types[4], Request::REQUEST_AUTHENTICATE);
  // The new session subscribes again and fetches the configuration.
  EXPECT_EQ(std::vector<int>(types.begin() + 5, types.begin() + 7), (std::vector<int>{204, 203}));
  EXPECT_EQ(listener.log(), (std::vector<std::string>{"init", "connect", "disconnect", "connect"}));
  ASSERT_TRUE(listener.waitForFrames(framesAtLoss + 3));
}

TEST_F(ClientProtocolTest, ALateNoticeOfAnEarlierLossLeavesTheNewSessionDelivering) {
  // A loss is announced on the thread that saw it; another thread may have
  // made a new session by the time the notice is handled.
  FakeService service;
  ASSERT_TRUE(service.ready());
  service.publishEvery(2);
  RecordingListener listener;
  Vorn::Controller controller(listener);
  ASSERT_TRUE(listener.waitFor("connect"));
  ASSERT_TRUE(listener.waitForFrames(3));
  ASSERT_NE(Vorn::SessionIdOf("localhost"), 0u);
  Vorn::NotifySessionOf("localhost", false);
  // The session held is kept and announced frames go on.
  const size_t frames = listener.frameIds().size();
  ASSERT_TRUE(listener.waitForFrames(frames + 5, 2000));
  EXPECT_EQ(listener.count("disconnect"), 0);
  EXPECT_NE(Vorn::SessionIdOf("localhost"), 0u);
}

TEST_F(ClientProtocolTest, MissingReplyTimesOutWithoutBlockingFrames) {
  Vorn::SetRequestTimeout(600);
  FakeService service({{"x", Value(5)}});
  ASSERT_TRUE(service.ready());
  // Every 4 ms: the keep-alive after 600 events (2.4 s after the session
  // began) comes after the stalled service answers again. At 2 ms it could
  // land in the stall when the fetch went out late, and a keep-alive without
  // an answer rightly loses the session.
  service.publishEvery(4);
  service.delayNext(Request::REQUEST_GET_CONFIG, 1500);
  RecordingListener listener;
  Vorn::Controller controller(listener);
  ASSERT_TRUE(service.waitForRequests(3));
  const auto asked = Clock::now();
  // While the fetch waits for its reply, frames and screens answer at once.
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    controller.frame(0);
    controller.screens();
    EXPECT_LT(MillisecondsSince(start), 300);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(listener.waitFor("connect"));
  const double waited = MillisecondsSince(asked);
  EXPECT_GE(waited, 550);
  EXPECT_LT(waited, 1400);
  // The configuration did not come; once the service answers again the
  // request socket (reopened after the time-out) fetches it. A read while
  // another thread's fetch is still out gives what is there, so poll.
  const auto start = Clock::now();
  while (controller.config().get("x").toInt() != 5 && MillisecondsSince(start) < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(controller.config().get("x").toInt(), 5);
  EXPECT_EQ(listener.count("disconnect"), 0);
}

TEST_F(ClientProtocolTest, AFirstAuthenticationWithoutAnswerIsTriedAgainOnTheNextEvents) {
  // A service that answers too late at first, as one still starting does:
  // the link is left without a session while frame events already arrive.
  // It authenticates again a few events later, not after a keep-alive
  // period of 600 of them.
  Vorn::SetRequestTimeout(300);
  FakeService service;
  ASSERT_TRUE(service.ready());
  service.delayNext(Request::REQUEST_AUTHENTICATE, 800);
  service.publishEvery(10);
  RecordingListener listener;
  Vorn::Controller controller(listener);
  ASSERT_TRUE(listener.waitFor("connect", 1, 4000))
      << "connected after " << service.framesPublished() << " frame events";
  EXPECT_LT(service.framesPublished(), 300);
  EXPECT_TRUE(service.delayedReplySent());
  ASSERT_TRUE(listener.waitForFrames(3));
  EXPECT_EQ(listener.log().front(), "init");
  EXPECT_EQ(listener.count("connect"), 1);
  EXPECT_EQ(listener.count("disconnect"), 0);
  // The new session subscribes again.
  const uint32_t session = Vorn::SessionIdOf("localhost");
  EXPECT_NE(session, 0u);
  const auto subscribed = [&] {
    for (const FakeService::Received& r : service.received())
      if (r.request.type() == Request::REQUEST_EVENTS && r.request.session_id() == session) return true;
    return false;
  };
  const auto start = Clock::now();
  while (!subscribed() && MillisecondsSince(start) < 3000)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(subscribed());
}

TEST_F(ClientProtocolTest, NoServiceNeverBlocksTheCaller) {
  // The link's first request never gets its reply. A call that waited for
  // it, or an end that did, would take the whole time-out: each is held to
  // half of it, far above what making and ending a link takes on any machine.
  constexpr int kRequestTimeoutMs = 60000;
  Vorn::SetRequestTimeout(kRequestTimeoutMs);
  const std::vector<int> ports = fixtures::FreePorts(2);  // nobody listens there
  Vorn::SetServicePorts(ports[0], ports[1]);
  RecordingListener listener;
  auto start = Clock::now();
  {
    Vorn::Controller controller(listener);
    EXPECT_EQ(controller.frame(0).id(), -1);
    EXPECT_EQ(controller.screens().count(), 0);
    EXPECT_LT(MillisecondsSince(start), kRequestTimeoutMs / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    start = Clock::now();
  }
  EXPECT_LT(MillisecondsSince(start), kRequestTimeoutMs / 2);  // the request waiting for its reply ends at once
  EXPECT_EQ(listener.log(), (std::vector<std::string>{"init", "remove"}));
}

TEST_F(ClientProtocolTest, TwoControllersShareOneLink) {
  FakeService service;
  ASSERT_TRUE(service.ready());
  service.publishEvery(2);
  RecordingListener first, second;
  Vorn::Controller a(first);
  ASSERT_TRUE(first.waitFor("connect"));
  ASSERT_TRUE(service.waitForRequests(4));
  {
    Vorn::ControllerInternal b("localhost", second);
    b.addEventKinds({"Felines", "PalmPoints"});
    EXPECT_EQ(second.log(), (std::vector<std::string>{"init", "connect"}));  // added to a delivering link
    ASSERT_TRUE(second.waitForFrames(2));
    ASSERT_TRUE(service.waitForRequests(5));
    const Request subscribe = service.received()[4].request;
    EXPECT_EQ(Names(subscribe), std::vector<std::string>{"Felines"});
    EXPECT_TRUE(subscribe.event_request().subscribe());
  }
  EXPECT_EQ(second.log().back(), "remove");
  EXPECT_EQ(first.count("remove"), 0);
  ASSERT_TRUE(service.waitForRequests(6));
  const std::vector<FakeService::Received> requests = service.received();
  EXPECT_EQ(Names(requests[5].request), std::vector<std::string>{"Felines"});
  EXPECT_FALSE(requests[5].request.event_request().subscribe());
  // One session for both.
  int authentications = 0;
  for (int type : service.types()) authentications += type == Request::REQUEST_AUTHENTICATE;
  EXPECT_EQ(authentications, 1);
  const size_t framesBefore = first.frameIds().size();
  EXPECT_TRUE(first.waitForFrames(framesBefore + 2));
}

// A listener that destroys its own controller inside one of its callbacks.
class DestroyingListener : public Vorn::Listener {
 public:
  explicit DestroyingListener(std::string when) : when_(std::move(when)) {}

  void own(std::unique_ptr<Vorn::Controller> controller) {
    std::lock_guard<std::mutex> guard(lock_);
    controller_ = std::move(controller);
  }
  void onConnect(const Vorn::Controller&) override { note(connected_); }
  void onFrame(const Vorn::Controller&) override {
    if (when_ == "frame" && armed_) destroy();
  }
  void onDisconnect(const Vorn::Controller&) override {
    if (when_ == "disconnect" && armed_) destroy();
  }
  // The callbacks destroy the controller only from here on, once the test
  // has counted the threads of a running link.
  void arm() { armed_ = true; }
  void onRemove(const Vorn::Controller&) override { note(removed_); }

  bool waitFor(const bool& flag, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return flag; });
  }
  bool connected_ = false, removed_ = false, destroyed_ = false;

 private:
  void note(bool& flag) {
    std::lock_guard<std::mutex> guard(lock_);
    flag = true;
    changed_.notify_all();
  }
  void destroy() {
    std::unique_ptr<Vorn::Controller> controller;
    {
      std::lock_guard<std::mutex> guard(lock_);
      controller = std::move(controller_);
    }
    if (!controller) return;
    controller.reset();  // the last controller of the link
    note(destroyed_);
  }

  std::string when_;
  std::atomic<bool> armed_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::unique_ptr<Vorn::Controller> controller_;
};

TEST_F(ClientProtocolTest, TheLastControllerMayBeDestroyedInItsOwnCallbacks) {
  for (const char* when : {"frame", "disconnect"}) {
    SCOPED_TRACE(when);
    FakeService service;
    ASSERT_TRUE(service.ready());
    service.publishEvery(2);
    DestroyingListener listener(when);
    listener.own(std::make_unique<Vorn::Controller>(listener));
    ASSERT_TRUE(listener.waitFor(listener.connected_));
    const int threadsWhileRunning = ThreadCount();
    listener.arm();
    if (std::string(when) == "disconnect")
      service.publishEvery(0);  // silence: the heartbeat drops the session
    ASSERT_TRUE(listener.waitFor(listener.destroyed_)) << "the controller was not destroyed";
    EXPECT_TRUE(listener.waitFor(listener.removed_, 0));
    // The stop finishes on a thread of its own: the command worker, event,
    // dispatch and heartbeat threads go, and so does that thread. Unlike a
    // destructor's, it may still be under way here: it joins the event
    // thread, whose read waits up to kEventWaitMs for an event (all of it
    // while the service is silent), so the count waits for that read and
    // the kernel's listing lag, and as long again for a loaded machine (the
    // stop took 2 ms at the median, 19 ms at the most, under load): threads
    // that end seconds late fail it.
    constexpr int kStopEndsWithinMs =
        2 * (Vorn::ResourceClient::kEventWaitMs + clienttest::kThreadListingLagMs);
    EXPECT_EQ(ThreadCountOnceAtMost(threadsWhileRunning - 4, kStopEndsWithinMs), threadsWhileRunning - 4);
    // The link opens again for the next controller.
    service.publishEvery(2);
    RecordingListener again;
    Vorn::Controller controller(again);
    ASSERT_TRUE(again.waitFor("connect"));
    EXPECT_TRUE(again.waitForFrames(3));
  }
}

TEST_F(ClientProtocolTest, AnOwnerAssignedItsOwnCopyStaysOnItsLink) {
  FakeService service;
  ASSERT_TRUE(service.ready());
  service.publishEvery(2);
  RecordingListener listener;
  Vorn::Controller controller(listener);
  ASSERT_TRUE(listener.waitFor("connect"));
  {
    const Vorn::Controller copy(controller);
    controller = copy;
    Vorn::Controller& same = controller;
    controller = same;
    EXPECT_EQ(Vorn::InterfaceAccess::reference(controller), Vorn::InterfaceAccess::reference(copy));
  }  // a copy going away calls nothing
  EXPECT_EQ(listener.count("remove"), 0);
  const size_t seen = listener.frameIds().size();
  EXPECT_TRUE(listener.waitForFrames(seen + 3));
  EXPECT_TRUE(controller.isConnected());
}

TEST_F(ClientProtocolTest, AConfigurationEventDuringTheFirstFetchIsAppliedAfterIt) {
  FakeService service({{"x", Value(5)}, {"y", Value(1)}});
  ASSERT_TRUE(service.ready());
  service.publishEvery(2);
  service.delayNext(Request::REQUEST_GET_CONFIG, 800);  // answered with x = 5, late
  RecordingListener listener;
  Vorn::Controller controller(listener);
  const auto start = Clock::now();
  auto asked = [&] {
    for (int type : service.types())
      if (type == Request::REQUEST_GET_CONFIG) return true;
    return false;
  };
  while (!asked() && MillisecondsSince(start) < 3000)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(asked());
  service.publishConfig({{"x", Value(7)}});  // newer than the answer on its way
  ASSERT_TRUE(listener.waitFor("connect"));
  EXPECT_TRUE(service.delayedReplySent());
  EXPECT_EQ(controller.config().get("x").toInt(), 7);
  EXPECT_EQ(controller.config().get("y").toInt(), 1);
}

TEST_F(ClientProtocolTest, ASessionLostWhileARequestMakesOneLeavesTheCallsPaired) {
  // The subscription that authenticates waits for its reply longer than the
  // heartbeat's period, while no event comes: the heartbeat drops the new
  // session before the request has announced it. That session is never
  // announced; the events that follow make the one the listener hears of.
  FakeService service;
  ASSERT_TRUE(service.ready());
  service.delayNext(Request::REQUEST_EVENTS, 1200);
  RecordingListener listener;
  Vorn::Controller controller(listener);
  const auto start = Clock::now();
  while (!service.delayedReplySent() && MillisecondsSince(start) < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(service.delayedReplySent());
  service.publishEvery(2);
  ASSERT_TRUE(listener.waitFor("connect", 1, 5000));
  ASSERT_TRUE(listener.waitForFrames(3));
  const std::vector<std::string> log = listener.log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "init");
  for (size_t i = 1; i < log.size(); ++i)
    EXPECT_EQ(log[i], i % 2 == 1 ? "connect" : "disconnect") << "call " << i;
  // The new session is subscribed and has the configuration.
  int subscriptions = 0;
  for (int type : service.types()) subscriptions += type == Request::REQUEST_EVENTS;
  EXPECT_GE(subscriptions, 2);
}

TEST_F(ClientProtocolTest, KeysStayReadableWhileConfigurationEventsArrive) {
  FakeService service({{"x", Value(5)}});
  ASSERT_TRUE(service.ready());
  service.publishEvery(2);
  RecordingListener listener;
  Vorn::Controller controller(listener);
  ASSERT_TRUE(listener.waitFor("connect"));
  std::atomic<bool> done{false};
  std::thread events([&] {
    for (int i = 0; i < 300 && !done; ++i) {
      service.publishConfig({{"key" + std::to_string(i), Value(i)}});  // a new key each time
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  Vorn::ConfigHandler& handler = controller.config().handler();
  size_t most = 0;
  const auto start = Clock::now();
  while (MillisecondsSince(start) < 400) {
    const std::set<std::string>& keys = handler.keys();
    size_t n = 0;
    for (const std::string& key : keys) n += !key.empty();
    EXPECT_EQ(n, keys.size());
    most = std::max(most, n);
  }
  done = true;
  events.join();
  EXPECT_GT(most, 1u);
  EXPECT_EQ(handler.keys().count("x"), 1u);
}

TEST_F(ClientProtocolTest, WhatTheLinkKeepsFromConfigurationEventsIsBounded) {
  constexpr size_t kMaxKeys = Vorn::ConfigMessageHandler::kMaxKeys;
  FakeService service({{"x", Value(5)}});
  ASSERT_TRUE(service.ready());
  service.publishEvery(2);
  RecordingListener listener;
  Vorn::Controller controller(listener);
  ASSERT_TRUE(listener.waitFor("connect"));
  Vorn::Config config = controller.config();
  ASSERT_EQ(config.get("x").toInt(), 5);
  // A value too large to keep beside a change of a key already held (while
  // there is still room for new keys), then far more new keys than are kept.
  service.publishConfig(
      {{"big", Value(std::string(Vorn::ConfigMessageHandler::kMaxValueBytes + 1, 'a'))}, {"x", Value(6)}});
  auto start = Clock::now();
  while (config.get("x").toInt() != 6 && MillisecondsSince(start) < 3000)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Value::Object many;
  for (size_t i = 0; i < 3 * kMaxKeys; ++i) many["key" + std::to_string(i)] = Value(int(i));
  service.publishConfig(many);
  start = Clock::now();
  while (config.handler().keys().size() < kMaxKeys && MillisecondsSince(start) < 3000)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(config.get("x").toInt(), 6);
  EXPECT_EQ(config.handler().keys().size(), kMaxKeys);
  EXPECT_TRUE(config.get("big").isNull());
  // A program's own settings are not bounded.
  EXPECT_TRUE(config.set("mine", Value(1)));
  EXPECT_EQ(config.get("mine").toInt(), 1);
}

// Notes, as each onConnect begins, what the service had received by then
// and the session the link held.
class NotingListener : public RecordingListener {
 public:
  struct Seen {
    std::vector<FakeService::Received> received;
    uint32_t session;
  };
  explicit NotingListener(FakeService& service) : service_(service) {}
  void onConnect(const Vorn::Controller& controller) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      seen_.push_back({service_.received(), Vorn::SessionIdOf("localhost")});
    }
    RecordingListener::onConnect(controller);
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }

 private:
  FakeService& service_;
  std::mutex lock_;
  std::vector<Seen> seen_;
};

TEST_F(ClientProtocolTest, AListenerToldOfASessionFindsItSubscribedAndConfigured) {
  // The first session is made by the subscription itself; the second, after
  // a silence, by the keep-alive that the next event sends.
  FakeService service({{"x", Value(5)}});
  ASSERT_TRUE(service.ready());
  service.publishEvery(2);
  NotingListener listener(service);
  Vorn::Controller controller(listener);
  ASSERT_TRUE(listener.waitFor("connect"));
  service.publishEvery(0);
  ASSERT_TRUE(listener.waitFor("disconnect", 1, 3000));
  service.publishEvery(2);
  ASSERT_TRUE(listener.waitFor("connect", 2));
  const std::vector<NotingListener::Seen> seen = listener.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(seen[i].session, 0u);
    // After the session's authentication: its subscription of every kind,
    // then its configuration.
    const std::vector<FakeService::Received>& requests = seen[i].received;
    size_t made = requests.size();
    for (size_t k = 0; k < requests.size(); ++k)
      if (requests[k].request.type() == Request::REQUEST_AUTHENTICATE) made = k;
    ASSERT_LT(made, requests.size());
    bool subscribed = false, configured = false;
    for (size_t k = made + 1; k < requests.size(); ++k) {
      const Request& r = requests[k].request;
      if (r.session_id() != seen[i].session) continue;
      if (r.type() == Request::REQUEST_EVENTS && r.event_request().subscribe() &&
          Names(r) == std::vector<std::string>{"FingerPoints", "Motions", "PalmPoints"})
        subscribed = true;
      if (r.type() == Request::REQUEST_GET_CONFIG) configured = subscribed;
    }
    EXPECT_TRUE(subscribed);
    EXPECT_TRUE(configured);
  }
}

// In its onConnect, once the test's main thread is about to change the
// controllers of the link, makes a controller of its own.
class MakingListener : public Vorn::Listener {
 public:
  void onConnect(const Vorn::Controller&) override {
    std::unique_lock<std::mutex> guard(lock_);
    if (made_) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(guard, [&] { return changing_; });
    guard.unlock();
    // Lets the main thread get well into its change first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto controller = std::make_unique<Vorn::Controller>(inner);
    guard.lock();
    made_ = std::move(controller);
    changed_.notify_all();
  }
  void waitUntilEntered() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return entered_; });
  }
  void changing() {
    std::lock_guard<std::mutex> guard(lock_);
    changing_ = true;
    changed_.notify_all();
  }
  void waitUntilMade() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return made_ != nullptr; });
  }
  std::unique_ptr<Vorn::Controller> take() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::move(made_);
  }

  RecordingListener inner;  // the listener of the controller made inside

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false, changing_ = false;
  std::unique_ptr<Vorn::Controller> made_;
};

TEST_F(ClientProtocolTest, AControllerMadeInACallbackWhileAnotherThreadChangesControllersDoesNotHang) {
  for (const char* change : {"destroy", "make"}) {
    RunWithin(30, change, [change] {
      FakeService service;
      ASSERT_TRUE(service.ready());
      service.publishEvery(2);
      MakingListener maker;
      RecordingListener other;
      auto first = std::make_unique<Vorn::Controller>(maker);
      auto second = std::make_unique<Vorn::Controller>(other);
      maker.waitUntilEntered();
      maker.changing();
      std::unique_ptr<Vorn::Controller> third;
      RecordingListener late;
      if (std::string(change) == "destroy") {
        second.reset();
        // Once its destructor has returned, its listener hears nothing more.
        const std::vector<std::string> log = other.log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "remove");
        maker.waitUntilMade();
        ASSERT_TRUE(maker.inner.waitForFrames(3));
        EXPECT_EQ(other.log(), log);
        EXPECT_TRUE(other.frameIds().empty());
      } else {
        third = std::make_unique<Vorn::Controller>(late);
        maker.waitUntilMade();
        EXPECT_TRUE(late.waitFor("connect"));
        EXPECT_TRUE(late.waitForFrames(3));
        ASSERT_TRUE(maker.inner.waitForFrames(3));
      }
      EXPECT_EQ(maker.inner.log(), (std::vector<std::string>{"init", "connect"}));
      std::unique_ptr<Vorn::Controller> inside = maker.take();
      inside.reset();
      EXPECT_EQ(maker.inner.log().back(), "remove");
      third.reset();
      second.reset();
      first.reset();
    });
  }
}

// Its first onFrame stays inside until another listener's call has begun,
// or for `hold`; every call notes whether it came while that onFrame ran.
class OverlapProbe {
 public:
  explicit OverlapProbe(std::chrono::milliseconds hold) : hold_(hold) {}

  class Framed : public Vorn::Listener {
   public:
    explicit Framed(OverlapProbe& probe) : probe_(probe) {}
    void onInit(const Vorn::Controller&) override { probe_.note(false); }
    void onConnect(const Vorn::Controller&) override { probe_.note(false); }
    void onFrame(const Vorn::Controller&) override {
      std::unique_lock<std::mutex> guard(probe_.lock_);
      if (probe_.framed_) return;
      probe_.framed_ = probe_.inside_ = true;
      probe_.changed_.notify_all();
      probe_.changed_.wait_for(guard, probe_.hold_, [&] { return probe_.otherCalled_; });
      probe_.inside_ = false;
    }

   private:
    OverlapProbe& probe_;
  };
  class Other : public Vorn::Listener {
   public:
    explicit Other(OverlapProbe& probe) : probe_(probe) {}
    void onInit(const Vorn::Controller&) override { probe_.note(true); }
    void onConnect(const Vorn::Controller&) override { probe_.note(true); }

   private:
    OverlapProbe& probe_;
  };

  void waitUntilInsideAFrame() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return framed_; });
  }
  // Whether the framed listener was called again while its onFrame ran.
  bool framedOverlapped() {
    std::lock_guard<std::mutex> guard(lock_);
    return framedOverlapped_;
  }
  // Whether the other listener's first call came while that onFrame ran.
  bool otherCalledWhileInside() {
    std::lock_guard<std::mutex> guard(lock_);
    return otherCalled_ && otherCalledWhileInside_;
  }

 private:
  void note(bool other) {
    std::lock_guard<std::mutex> guard(lock_);
    if (other) {
      if (!otherCalled_) otherCalledWhileInside_ = inside_;
      otherCalled_ = true;
      changed_.notify_all();
    } else {
      framedOverlapped_ = framedOverlapped_ || inside_;
    }
  }

  const std::chrono::milliseconds hold_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool framed_ = false, inside_ = false, otherCalled_ = false, otherCalledWhileInside_ = false,
       framedOverlapped_ = false;
};

TEST_F(ClientProtocolTest, AListenerRunsOnOneThreadAtATimeAndNoOtherListenerWaitsForIt) {
  // While the dispatch thread runs one listener's onFrame, this thread adds
  // listeners. Another listener is called at once, whether it joins the same
  // controller or starts another; the same listener, added to another
  // controller, only once that onFrame has returned.
  for (const std::string added : {"another listener to the same controller", "another listener to a new controller",
                                  "the same listener to a new controller"}) {
    RunWithin(60, added, [added] {
      FakeService service;
      ASSERT_TRUE(service.ready());
      service.publishEvery(2);
      const bool same = added == "the same listener to a new controller";
      // The same listener: this thread waits out the onFrame, which a call
      // coming at once would overlap well within half a second.
      OverlapProbe probe(same ? std::chrono::milliseconds(500) : std::chrono::milliseconds(30000));
      OverlapProbe::Framed framed(probe);
      OverlapProbe::Other other(probe);
      Vorn::Controller controller(framed);
      probe.waitUntilInsideAFrame();
      std::unique_ptr<Vorn::Controller> second;
      if (added == "another listener to the same controller")
        controller.addListener(other);
      else
        second = std::make_unique<Vorn::Controller>(same ? static_cast<Vorn::Listener&>(framed) : other);
      if (!same) {
        EXPECT_TRUE(probe.otherCalledWhileInside()) << "it waited for the other listener's onFrame";
      }
      EXPECT_FALSE(probe.framedOverlapped());
    });
  }
}

// Notes, once told that its controller's destructor has returned, every call
// that still comes.
class WatchedListener : public RecordingListener {
 public:
  void onInit(const Vorn::Controller& c) override { note("init", c); }
  void onConnect(const Vorn::Controller& c) override { note("connect", c); }
  void onDisconnect(const Vorn::Controller& c) override { note("disconnect", c); }
  void onRemove(const Vorn::Controller& c) override { note("remove", c); }
  void onFrame(const Vorn::Controller& c) override { note("frame", c); }
  void controllerGone() { gone_ = true; }
  std::vector<std::string> late() {
    std::lock_guard<std::mutex> guard(lock_);
    return late_;
  }

 private:
  void note(const char* call, const Vorn::Controller& c) {
    if (gone_) {
      std::lock_guard<std::mutex> guard(lock_);
      late_.push_back(call);
      return;  // `c` is another controller now: not read
    }
    const std::string name = call;
    if (name == "init") RecordingListener::onInit(c);
    if (name == "connect") RecordingListener::onConnect(c);
    if (name == "disconnect") RecordingListener::onDisconnect(c);
    if (name == "remove") RecordingListener::onRemove(c);
    if (name == "frame") RecordingListener::onFrame(c);
  }
  std::atomic<bool> gone_{false};
  std::mutex lock_;
  std::vector<std::string> late_;
};

// In its first onFrame, destroys the controller in `storage` and makes a new
// one there, at the same address, with the listener `fresh`.
class ReplacingListener : public RecordingListener {
 public:
  ReplacingListener(void* storage, WatchedListener& old, RecordingListener& fresh)
      : storage_(storage), old_(old), fresh_(fresh) {}
  void onFrame(const Vorn::Controller& c) override {
    RecordingListener::onFrame(c);
    if (replaced_.exchange(true)) return;
    static_cast<Vorn::Controller*>(storage_)->~Controller();
    old_.controllerGone();
    new (storage_) Vorn::Controller(fresh_);
  }

 private:
  void* storage_;
  WatchedListener& old_;
  RecordingListener& fresh_;
  std::atomic<bool> replaced_{false};
};

TEST_F(ClientProtocolTest, NoListenerIsCalledAfterItsControllerWentThoughAnotherIsMadeAtItsAddress) {
  RunWithin(60, [] {
    FakeService service;
    ASSERT_TRUE(service.ready());
    service.publishEvery(2);
    // Both controllers in one block, the first first: the link calls its
    // controllers in the order of their addresses, so the first one's
    // onFrame replaces the second before the second's listeners of the
    // same frame are called.
    alignas(Vorn::Controller) unsigned char storage[2][sizeof(Vorn::Controller)];
    WatchedListener old;
    RecordingListener fresh;
    ReplacingListener replacing(storage[1], old, fresh);
    new (storage[0]) Vorn::Controller(replacing);
    new (storage[1]) Vorn::Controller(old);
    // Destroyed however the test ends: the first one first, so that the
    // second one no longer changes.
    struct Controllers {
      unsigned char (&storage)[2][sizeof(Vorn::Controller)];
      ~Controllers() {
        for (auto& place : storage) std::launder(reinterpret_cast<Vorn::Controller*>(place))->~Controller();
      }
    } destroyed{storage};
    ASSERT_TRUE(fresh.waitFor("connect", 1, 30000)) << "the controller made in the callback did not connect";
    ASSERT_TRUE(fresh.waitForFrames(3, 30000));
    const size_t seen = replacing.frameIds().size();
    ASSERT_TRUE(replacing.waitForFrames(seen + 3, 30000));
    EXPECT_EQ(old.late(), std::vector<std::string>{});
    ASSERT_FALSE(old.log().empty());
    EXPECT_EQ(old.log().back(), "remove");
    EXPECT_EQ(fresh.log(), (std::vector<std::string>{"init", "connect"}));
  });
}

// The only controller's listener: in its first onFrame destroys its own
// controller, the last of the link, and makes a new one with `fresh`.
class RestartingListener : public Vorn::Listener {
 public:
  explicit RestartingListener(RecordingListener& fresh) : fresh_(fresh) {}
  void own(std::unique_ptr<Vorn::Controller> controller) {
    std::lock_guard<std::mutex> guard(lock_);
    controller_ = std::move(controller);
  }
  void onFrame(const Vorn::Controller&) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (!controller_ || made_) return;
    controller_.reset();  // the link stops
    made_ = std::make_unique<Vorn::Controller>(fresh_);
  }
  std::unique_ptr<Vorn::Controller> take() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::move(made_);
  }

 private:
  RecordingListener& fresh_;
  std::mutex lock_;
  std::unique_ptr<Vorn::Controller> controller_, made_;
};

TEST_F(ClientProtocolTest, AControllerMadeWhileItsLinkStopsStartsOnceTheStopIsDone) {
  RunWithin(60, [] {
    FakeService service;
    ASSERT_TRUE(service.ready());
    service.publishEvery(2);
    RecordingListener fresh;
    RestartingListener restarting(fresh);
    restarting.own(std::make_unique<Vorn::Controller>(restarting));
    ASSERT_TRUE(fresh.waitFor("connect", 1, 30000)) << "the controller made while the link stopped never connected";
    ASSERT_TRUE(fresh.waitForFrames(3, 30000));
    EXPECT_EQ(fresh.log(), (std::vector<std::string>{"init", "connect"}));
    std::unique_ptr<Vorn::Controller> made = restarting.take();
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->isConnected());
    made.reset();
    EXPECT_EQ(fresh.log().back(), "remove");
  });
}

}  // namespace
