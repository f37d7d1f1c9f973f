// The service host end to end on a generated recording, as real clients over
// loopback on ports of its own (free ones, so that a service running on the
// machine's standard ports does not matter): authentication, subscriptions, frame
// events against the recording's ground truth, settings saved to the user's
// config.json and announced, the whole configuration, the view volume, a
// WebSocket client, hostile clients that must not disturb the others, and
// the end by "ControllerLink" command 4.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "service/Controller.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/ServiceProcess.h"
#include "tests/fixtures/WebSocketClient.h"
#include "tests/service/BrowserTestSupport.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/service/TruthCheck.h"
#include "tools/scenegen/GroundTruth.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/SceneRenderer.h"
#include "tools/scenegen/SceneWriter.h"

namespace {

using namespace servicetest;
using fixtures::ServiceProcess;
namespace fs = std::filesystem;

class ServiceHostTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterConfigDefaults();
    LinkInit();
    dir_ = new fixtures::TempDir();
    recording_ = (dir_->path() / "scene.bin").string();
    std::string error;
    ASSERT_TRUE(fixtures::WriteServiceRecording(recording_, error)) << error;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    work_ = std::make_unique<fixtures::TempDir>();
    // The working folder's configuration, which the host loads first.
    fixtures::WriteFile(work_->path() / "config.json", "{\"configuration\":{\"interaction_center_x\":11}}");
    service_ = std::make_unique<ServiceProcess>(SERVICE_PROGRAM, work_->path(), recording_, Arguments());
    // The client side's links, on the service's ports.
    RegisterServiceLinks(service_->CommandPort(), service_->EventPort(), service_->ControllerPort());
    client_ = std::make_unique<RequestClient>();
    ASSERT_TRUE(client_->ok());
    Message reply;
    ASSERT_TRUE(client_->Exchange(Authenticate(2234), reply, 30000ms)) << "the service does not answer\n"
                                                                       << service_->Output();
    client_->session = reply.response().authenticate_response().session_id();
    ASSERT_NE(client_->session, 0u);
  }
  void TearDown() override {
    client_.reset();
    service_.reset();
  }
  // The host's options beyond the recording and the ports.
  virtual std::vector<std::string> Arguments() const { return {"--playback-rate", "100"}; }
  Message Ask(const Message& request, RequestClient* client = nullptr) {
    Message reply;
    EXPECT_TRUE((client ? client : client_.get())->Exchange(request, reply));
    return reply;
  }
  // Sends a command on "ControllerLink".
  static void Command(int32_t command, const std::string& text, bool withText = true) {
    ASSERT_TRUE(SendControllerCommand(command, text, withText));
  }

  static fixtures::TempDir* dir_;
  static std::string recording_;
  std::unique_ptr<fixtures::TempDir> work_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<RequestClient> client_;
};

fixtures::TempDir* ServiceHostTest::dir_ = nullptr;
std::string ServiceHostTest::recording_;

// The recording at a rate the processing keeps up with: frames it skips
// widen the hand's steps between the frames it tracks. ThreadSanitizer's
// slowdown leaves it far below the usual 100 frames per second.
class ServiceHostTrackingTest : public ServiceHostTest {
 protected:
  std::vector<std::string> Arguments() const override {
#if defined(__SANITIZE_THREAD__)
    return {"--playback-rate", "10"};
#else
    return ServiceHostTest::Arguments();
#endif
  }
};

TEST_F(ServiceHostTrackingTest, ClientsAuthenticateSubscribeAndReceiveTheRecordingsHandsAndPointables) {
  // Versions outside the range get no session.
  for (uint32_t version : {700u, 2235u}) {
    const Message reply = Ask(Authenticate(version));
    EXPECT_EQ(reply.response().type(), Response::RESPONSE_NO_SESSION) << version;
    EXPECT_EQ(reply.response().authenticate_response().version(), 2234u);
  }
  EventClient events;
  ASSERT_EQ(Ask(Subscribe(client_->session, {"PalmPoints", "FingerPoints"})).response().status(), 0);

  Value header;
  std::vector<scenegen::FrameTruth> truth;
  std::string error;
  ASSERT_TRUE(scenegen::ReadTruthFile(scenegen::DefaultTruthPath(recording_), header, truth, error)) << error;
  std::map<int64_t, const scenegen::FrameTruth*> byTime;
  for (const auto& t : truth) byTime[t.timestamp] = &t;

  int judged = 0, complete = 0, skips = 0;
  int previous = -1;
  Message event;
  for (int n = 0; n < 150; ++n) {
    ASSERT_TRUE(events.NextEvent(400, event, 10000ms));
    const Vorn::Message::Frame& f = event.event().frame();
    const auto found = byTime.find(f.timestamp());
    ASSERT_NE(found, byTime.end()) << f.timestamp();
    const scenegen::FrameTruth& t = *found->second;
    skips += previous >= 0 && t.frame != previous + 1 && t.frame != 0;
    previous = t.frame;
    if (n < 30 || t.frame < 10) continue;  // tracks settle
    const bool all = ShowsTruth(f, t);
    ++judged;
    complete += all;
  }
  EXPECT_GT(judged, 60);
  EXPECT_GE(complete, judged * 9 / 10) << complete << " of " << judged << ", " << skips << " skips";
}

TEST_F(ServiceHostTest, SettingsAreSavedToTheUsersFileAnnouncedAndReadBack) {
  EventClient events;
  Message event;
  ASSERT_TRUE(events.NextEvent(400, event));  // connected
  Message reply = Ask(SetConfig(client_->session, {{"interaction_center_y", Value(321)}}));
  EXPECT_EQ(reply.response().type(), Response::RESPONSE_SET_CONFIG);
  EXPECT_EQ(reply.response().status(), 0);
  ASSERT_TRUE(events.NextEvent(403, event));
  EXPECT_EQ(SettingsOf(event.event().config_settings())["interaction_center_y"].toInt(), 321);
  const fs::path file = work_->path() / "data" / "Vornex" / "config.json";
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);  // written by the writer thread
  const Value saved = Value::parse(fixtures::ReadFile(file));
  EXPECT_EQ(saved.get("configuration").get("interaction_center_y").toInt(), 321);

  // The whole configuration: the working folder's file and the change.
  reply = Ask(GetConfig(client_->session, {}));
  EXPECT_EQ(reply.response().status(), 0);
  Value::Object all = SettingsOf(reply.response().config_settings());
  EXPECT_GT(all.size(), 100u);
  EXPECT_EQ(all["interaction_center_x"].toInt(), 11);
  EXPECT_EQ(all["interaction_center_y"].toInt(), 321);
  EXPECT_EQ(all.count(kLinkKeySeedSetting), 0u);

  reply = Ask(MakeRequest(Request::REQUEST_VIEW_FRUSTUM, client_->session));
  ASSERT_EQ(reply.response().type(), Response::RESPONSE_VIEW_FRUSTUM);
  const Vorn::Message::ViewFrustum& v = reply.response().view_frustum();
  EXPECT_GT(v.apex().y(), 0.0f);
  EXPECT_FLOAT_EQ(v.corner_1().y(), v.apex().y() + 500.0f);
  EXPECT_FLOAT_EQ(v.corner_1().x() - v.apex().x(), v.apex().x() - v.corner_2().x());
  EXPECT_FLOAT_EQ(v.corner_1().z(), -v.corner_3().z());
  EXPECT_EQ(v.axis().z(), 1.0f);
}

TEST_F(ServiceHostTest, AWebSocketClientIsGreetedAndGetsFrames) {
  fixtures::WebSocketClient ws;
  ASSERT_TRUE(ws.Connect(service_->WebSocketPort()));
  std::string text;
  ASSERT_EQ(ws.Read(text), fixtures::WebSocketClient::Result::Text);
  EXPECT_EQ(text, "{\"version\":1}");
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(ws.Read(text), fixtures::WebSocketClient::Result::Text);
    EXPECT_EQ(text.rfind("{\"hands\":[", 0), 0u) << text;
  }
}

TEST_F(ServiceHostTest, APageInHeadlessChromiumCountsTheServicesFrames) {
  if (::access(browsertest::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is missing (scripts/setup installs it)";
  const int frames = 30;
  fixtures::WriteFile(work_->path() / "page.html", browsertest::Page(service_->WebSocketPort(), frames));
  browsertest::BrowserProcess browser(browsertest::HeadlessCommand((work_->path() / "page.html").string(),
                                                                   (work_->path() / "profile").string()));
  ASSERT_TRUE(browser.started());
  std::string seen;
  const bool greeted = browser.WaitForLine("\"greeting ", std::chrono::seconds(60), seen);
  const bool counted = greeted && browser.WaitForLine("\"counted " + std::to_string(frames) + " frames\"",
                                                      std::chrono::seconds(60), seen);
  EXPECT_TRUE(greeted) << seen;
  EXPECT_NE(seen.find("\"greeting {\"version\":1}\""), std::string::npos) << seen;
  EXPECT_TRUE(counted) << seen;
  EXPECT_EQ(seen.find("bad frame"), std::string::npos) << seen;
}

TEST_F(ServiceHostTest, HostileClientsLeaveTheServiceServingTheOthers) {
  EventClient events;
  // Raw bytes that are no link protocol at all.
  for (int i = 0; i < 5; ++i) {
    fixtures::WebSocketClient raw;
    if (raw.Connect(service_->CommandPort(), "127.0.0.1", false)) raw.SendRaw(std::string(4096, char(0xA5 + i)));
  }
  // Garbage messages, a part larger than any message may be, and a flood of
  // authentications from clients that never read their answers.
  RequestClient garbage, oversized;
  LinkSendOn(garbage.handle(), "\x08\x64\xff\xff", 4, false);
  const std::string big(0x20000 * 2, 'x');
  LinkSendOn(oversized.handle(), big.data(), int32_t(big.size()), false);
  LinkHandle flood = LinkOpen("CommandLink", kLinkXReq);
  ASSERT_NE(flood, nullptr);
  std::string auth;
  SerializeMessageToString(Authenticate(2234), auth);
  for (int i = 0; i < 3000; ++i) {
    LinkSendOn(flood, "", 0, true);  // the request envelope's delimiter
    LinkSendOn(flood, auth.data(), int32_t(auth.size()), false);
  }
  Message reply;
  EXPECT_TRUE(garbage.Receive(reply));
  EXPECT_TRUE(oversized.Receive(reply));
  EXPECT_FALSE(reply.has_response());
  // The well-behaved client is still served, and frames still flow.
  reply = Ask(MakeRequest(Request::REQUEST_KEEP_ALIVE, client_->session));
  EXPECT_EQ(reply.response().type(), Response::RESPONSE_KEEP_ALIVE);
  Message event;
  EXPECT_TRUE(events.NextEvent(400, event));
  // A WebSocket client that never reads.
  fixtures::WebSocketClient stalled;
  ASSERT_TRUE(stalled.Connect(service_->WebSocketPort(), "127.0.0.1", true, 4096));
  std::this_thread::sleep_for(1500ms);
  fixtures::WebSocketClient reader;
  ASSERT_TRUE(reader.Connect(service_->WebSocketPort()));
  std::string text;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(reader.Read(text), fixtures::WebSocketClient::Result::Text);
  LinkClose(flood);
  EXPECT_TRUE(service_->Running());
}

TEST_F(ServiceHostTest, ControllerLinkCommandsAreReadAndCommand4EndsTheService) {
  Command(7, "", false);              // unknown, without a text part
  Command(0, "VGA");                  // only the lower-case names count
  Command(1, std::string(5000, 'a'));  // a text longer than allowed
  Command(1, "");
  EXPECT_TRUE(service_->Running());
  EXPECT_EQ(Ask(MakeRequest(Request::REQUEST_KEEP_ALIVE, client_->session)).response().type(),
            Response::RESPONSE_KEEP_ALIVE);
  // A setting saved right before the end is in the user's file.
  const Message reply = Ask(SetConfig(client_->session, {{"interaction_center_z", Value(77)}}));
  EXPECT_EQ(reply.response().status(), 0);
  Command(4, "");
  EXPECT_EQ(service_->WaitExit(20000ms), 0);
  const Value saved = Value::parse(fixtures::ReadFile(work_->path() / "data" / "Vornex" / "config.json"));
  EXPECT_EQ(saved.get("configuration").get("interaction_center_z").toInt(), 77);
}

// The recording at 2 frames per second, the slowest rate at which client
// library sessions stay alive.
class ServiceHostSlowTest : public ServiceHostTest {
 protected:
  std::vector<std::string> Arguments() const override { return {"--playback-rate", "2"}; }
};

TEST_F(ServiceHostSlowTest, CameraModeChangesOverControllerLinkKeepFramesComing) {
  EventClient events;
  Message event;
  ASSERT_TRUE(events.NextEvent(400, event, 20000ms)) << service_->Output();
  int64_t last = event.event().frame().timestamp();
  for (const char* mode : {"vga", "hvga"}) {
    Command(0, mode);
    // The new camera plays the recording from its start: a frame older than
    // the last one before the change comes from it; then frames go on.
    bool restarted = false;
    for (int i = 0; i < 20 && !restarted; ++i) {
      ASSERT_TRUE(events.NextEvent(400, event, 20000ms)) << "no frame after \"" << mode << "\"\n"
                                                         << service_->Output();
      restarted = event.event().frame().timestamp() < last;
      last = event.event().frame().timestamp();
    }
    ASSERT_TRUE(restarted) << mode;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(events.NextEvent(400, event, 20000ms)) << "frames stop after \"" << mode << "\"\n"
                                                         << service_->Output();
      EXPECT_GT(event.event().frame().timestamp(), last);
      last = event.event().frame().timestamp();
    }
  }
  EXPECT_TRUE(service_->Running());
}

}  // namespace
