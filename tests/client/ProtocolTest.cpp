// The client's conversation with a scripted service on the fixed ports.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "ClientTestSupport.h"
#include "FakeService.h"
#include "RecordingListener.h"
#include "client/MonitorList.h"

namespace {

using clienttest::FakeService;
using clienttest::RecordingListener;
using Clock = std::chrono::steady_clock;
using Request = Vorn::Message::Request;

int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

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

class ClientProtocolFixedPort : public ::testing::Test {
 protected:
  void SetUp() override {
    Vorn::SetRequestTimeout(2000);
    Vorn::SetMonitorSource(std::make_unique<Vorn::FixtureMonitorSource>(
        std::vector<Vorn::MonitorRect>{{0, 0, 1920, 1080}}));
  }
  void TearDown() override {
    Vorn::SetMonitorSource(nullptr);
    Vorn::SetRequestTimeout(2000);
  }
};

TEST_F(ClientProtocolFixedPort, ConnectsInWireOrderAndDeliversFramesNewestFirst) {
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
    ASSERT_EQ(service.types(), (std::vector<int>{200, 204, 203, 204}));
    EXPECT_EQ(requests[0].request.authenticate_request().version(), 2234u);
    EXPECT_FALSE(requests[0].request.has_session_id());
    const std::vector<std::string> kinds{"FingerPoints", "Motions", "PalmPoints"};
    EXPECT_EQ(Names(requests[1].request), kinds);
    EXPECT_TRUE(requests[1].request.event_request().subscribe());
    EXPECT_EQ(requests[2].request.config_keys().keys_size(), 0);
    EXPECT_EQ(Names(requests[3].request), kinds);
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
  EXPECT_EQ(ThreadCount(), threadsWhileRunning - 4);
}

TEST_F(ClientProtocolFixedPort, KeepAliveAfter600FrameEvents) {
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

TEST_F(ClientProtocolFixedPort, SilenceLosesTheSessionAndTheNextFrameRegainsIt) {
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
  // The new session subscribes again (command worker) and fetches the
  // configuration (the thread that authenticated), in either order.
  EXPECT_EQ(std::multiset<int>(types.begin() + 5, types.begin() + 7), (std::multiset<int>{203, 204}));
  EXPECT_EQ(listener.log(), (std::vector<std::string>{"init", "connect", "disconnect", "connect"}));
  ASSERT_TRUE(listener.waitForFrames(framesAtLoss + 3));
}

TEST_F(ClientProtocolFixedPort, MissingReplyTimesOutWithoutBlockingFrames) {
  Vorn::SetRequestTimeout(600);
  FakeService service({{"x", Value(5)}});
  ASSERT_TRUE(service.ready());
  service.publishEvery(2);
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

TEST_F(ClientProtocolFixedPort, NoServiceNeverBlocksTheCaller) {
  // Far longer than any call below may take: a call that waited for a
  // request would show.
  Vorn::SetRequestTimeout(1500);
  RecordingListener listener;
  auto start = Clock::now();
  {
    Vorn::Controller controller(listener);
    EXPECT_EQ(controller.frame(0).id(), -1);
    EXPECT_EQ(controller.screens().count(), 0);
    EXPECT_LT(MillisecondsSince(start), 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    start = Clock::now();
  }
  EXPECT_LT(MillisecondsSince(start), 3000);  // a waiting request ends within its time-out
  EXPECT_EQ(listener.log(), (std::vector<std::string>{"init", "remove"}));
}

TEST_F(ClientProtocolFixedPort, TwoControllersShareOneLink) {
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

}  // namespace
