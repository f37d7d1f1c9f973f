// The link server against real request clients over loopback: sessions,
// versions, subscriptions and their bits, settings requests, the view volume,
// expiry, and clients that send what is no request.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <set>

#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/Json.h"
#include "runtime/UserInterfaceLink.h"
#include "service/Controller.h"
#include "service/LinkServer.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/service/ServiceTestSupport.h"

namespace {

using namespace servicetest;

// Gives each test a new server and one connected client. The server is driven from the test's own
// thread, so a request is answered only while Ask or the test itself calls it. Tests that need a
// second connection create another RequestClient and pass it to Ask or Login.
class LinkServerTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterConfigDefaults();
    LinkInit();
    // With the ports left to the system, tests do not collide with a service that is already
    // running. The client is created only once the server is open.
    RegisterServiceLinks(0, 0, 0);  // ports of the system's choice
    server_ = std::make_unique<LinkServer>();
    ASSERT_TRUE(server_->Open());
    client_ = std::make_unique<RequestClient>();
    ASSERT_TRUE(client_->ok());
  }
  // Taken down in the reverse order of SetUp, so the client closes while its server still exists.
  void TearDown() override {
    client_.reset();
    server_.reset();
  }

  // One request through the server, pumped on this thread.
  Message Ask(const Message& request, RequestClient* client = nullptr) {
    Message reply;
    // The callback lets the server work while the client waits; without it the exchange would run
    // into its five seconds. A failure is recorded with EXPECT because gtest's fatal assertions
    // cannot be used in a function that returns a value. The reply is then returned as it stands.
    EXPECT_TRUE((client ? client : client_.get())->Exchange(request, reply, 5000ms, [this] { Pump(); }));
    return reply;
  }
  // Request handling without advancing the session clock.
  void Pump() {
    // ServiceRequests moves the cycle counter on, and how often Exchange pumps depends on timing.
    // Putting the counter back keeps those calls from ageing sessions, so expiry tests can count
    // cycles exactly.
    const uint32_t cycle = server_->Cycle();
    server_->ServiceRequests();
    server_->SetCycle(cycle);
  }
  // Uses the newest version the server accepts and returns the id that later requests must carry.
  // Each call opens a further session, also on a connection that already has one.
  uint32_t Login(RequestClient* client = nullptr) {
    const Message reply = Ask(Authenticate(2234), client);
    EXPECT_EQ(reply.response().type(), Response::RESPONSE_AUTHENTICATE);
    return reply.response().authenticate_response().session_id();
  }

  std::unique_ptr<LinkServer> server_;
  std::unique_ptr<RequestClient> client_;
};

// Counts the update checks the link server asks the tray program for.
struct UpdateCheckCounter : UserInterfaceLink {
  void OnCheckForUpdates() override { ++checks; }
  void OnUpdatingFirmware() override {}
  void OnFinishedFirmware() override {}
  void OnResumeApp() override {}
  void OnEnterRobustMode() override {}
  void OnExitRobustMode() override {}
  void OnDeviceUnplugged() override {}
  void OnDevicePluggedIn() override {}
  void OnAutoDumpSaved(const std::string&) override {}
  std::atomic<int> checks{0};
};

// The cases sit on both sides of each limit: 700 and 701, 2234 and 2235. A refusal for being too
// old asks for no update check; one for being too new asks for exactly one.
TEST_F(LinkServerTest, AuthenticationAcceptsVersions701To2234Only) {
  struct Case {
    uint32_t version;
    bool session;
    int updateChecks;  // a client newer than the service asks for an update check
  } cases[] = {{0, false, 0}, {700, false, 0}, {701, true, 0}, {2234, true, 0}, {2235, false, 1}, {90000, false, 1}};
  UpdateCheckCounter gui;
  ASSERT_TRUE(RegisterUserInterfaceLink(&gui));
  for (const Case& c : cases) {
    gui.checks = 0;
    const Message reply = Ask(Authenticate(c.version));
    EXPECT_EQ(gui.checks, c.updateChecks) << c.version;
    ASSERT_EQ(reply.type(), Message::MESSAGE_RESPONSE) << c.version;
    const Response& r = reply.response();
    // The reply states the service's own version even when the client is refused.
    EXPECT_EQ(r.authenticate_response().version(), 2234u) << c.version;
    if (c.session) {
      EXPECT_EQ(r.type(), Response::RESPONSE_AUTHENTICATE);
      EXPECT_EQ(r.status(), 0);
      EXPECT_NE(r.authenticate_response().session_id(), 0u);
      EXPECT_TRUE(server_->HasSession(r.authenticate_response().session_id()));
    } else {
      EXPECT_EQ(r.type(), Response::RESPONSE_NO_SESSION) << c.version;
      EXPECT_EQ(r.status(), -1);
      EXPECT_FALSE(r.authenticate_response().has_session_id());
    }
  }
  // The registration was given the address of a local object, so it is cleared before that object
  // goes away.
  ClearUserInterfaceLink();
  // Only versions 701 and 2234 left a session behind. Both came over the same connection, so a new
  // login does not replace the earlier one.
  EXPECT_EQ(server_->SessionCount(), 2u);

  // Without the authentication payload: no session.
  const Message bare = Ask(MakeRequest(Request::REQUEST_AUTHENTICATE, 0));
  EXPECT_EQ(bare.response().type(), Response::RESPONSE_NO_SESSION);
  EXPECT_EQ(server_->SessionCount(), 2u);
}

TEST_F(LinkServerTest, SessionIdsAreDistinctAndAClaimedIdIsNeverAdopted) {
  std::set<uint32_t> ids;
  // The set drops duplicates, so 50 entries mean that no id was handed out twice.
  for (int i = 0; i < 50; ++i) ids.insert(Login());
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.count(0u), 0u);

  // An authentication that names a session id it was never given.
  Message claim = Authenticate(100);  // refused version: no new session
  // With a session id filled in, the refusal has type RESPONSE_AUTHENTICATE and a status other
  // than 0. The refused versions in the test above, sent without an id, got RESPONSE_NO_SESSION. A
  // client therefore has to look at the status as well as the type.
  claim.mutable_request()->set_session_id(12345);
  const Message reply = Ask(claim);
  EXPECT_EQ(reply.response().type(), Response::RESPONSE_AUTHENTICATE);
  EXPECT_NE(reply.response().status(), 0);
  EXPECT_FALSE(server_->HasSession(12345));
  const Message use = Ask(MakeRequest(Request::REQUEST_KEEP_ALIVE, 12345));
  EXPECT_EQ(use.response().type(), Response::RESPONSE_NO_SESSION);
}

// A new session id must be neither 0 nor in use. Each source here returns only such a value, so no
// draw can succeed and the server has to give up after a fixed number of attempts.
TEST_F(LinkServerTest, ARandomSourceThatKeepsFailingFailsTheAuthentication) {
  const uint32_t taken = Login();
  struct Case {
    const char* what;
    std::function<uint32_t()> source;
  } cases[] = {
      {"failing", [] { return 0u; }},
      {"only an id in use", [taken] { return taken; }},
  };
  for (const Case& c : cases) {
    // Counted anew for each case. The count must equal kSessionIdAttempts, which shows both that
    // the server retries and that it stops.
    std::atomic<int> draws{0};
    server_->SetRandomSource([&] {
      ++draws;
      return c.source();
    });
    const Message reply = Ask(Authenticate(2234));
    EXPECT_EQ(reply.response().type(), Response::RESPONSE_NO_SESSION) << c.what;
    EXPECT_NE(reply.response().status(), 0) << c.what;
    EXPECT_FALSE(reply.response().authenticate_response().has_session_id()) << c.what;
    EXPECT_EQ(draws, LinkServer::kSessionIdAttempts) << c.what;
    // The one session is the login from the start of the test; the failed attempts leave nothing
    // behind.
    EXPECT_EQ(server_->SessionCount(), 1u) << c.what;
  }
  // The last source refers to variables of the finished loop, so it must be replaced before the
  // next login. With an empty function set, logins succeed again.
  server_->SetRandomSource({});
  EXPECT_NE(Login(), 0u);
}

TEST_F(LinkServerTest, RequestsNeedAKnownSession) {
  const uint32_t session = Login();
  const Request::RequestType types[] = {Request::REQUEST_KEEP_ALIVE, Request::REQUEST_SET_CONFIG,
                                        Request::REQUEST_GET_CONFIG, Request::REQUEST_EVENTS,
                                        Request::REQUEST_VIEW_FRUSTUM};
  for (Request::RequestType type : types) {
    // Only one session is open, so the id after it is as unknown as 0.
    for (uint32_t id : {0u, session + 1}) {
      const Message reply = Ask(MakeRequest(type, id));
      EXPECT_EQ(reply.response().type(), Response::RESPONSE_NO_SESSION) << type << " " << id;
      EXPECT_EQ(reply.response().status(), -1);
    }
    const Message reply = Ask(MakeRequest(type, session));
    // For these five types the number of the reply type is that of the request plus 100. The
    // status is not checked, because the requests carry no payload and some fail for that reason.
    EXPECT_EQ(int(reply.response().type()), int(type) + 100) << type;
  }
  EXPECT_EQ(server_->SessionCount(), 1u);
}

// A kind's bit is set while at least one session subscribes to it. PalmPoints goes from one
// subscriber to two, back to one and then to none, and its bit disappears only at the last step.
TEST_F(LinkServerTest, SubscriptionsAreCountedPerSessionAndSetTheBits) {
  RequestClient other;
  const uint32_t a = Login(), b = Login(&other);

  // PalmPoints is named twice and counted once, but the reply repeats it as often as it was asked
  // for. The unknown kind is left out of the reply and does not make the request fail.
  Message reply = Ask(Subscribe(a, {"PalmPoints", "PalmPoints", "NoSuchKind", "Motions"}));
  EXPECT_EQ(reply.response().type(), Response::RESPONSE_EVENTS);
  EXPECT_EQ(reply.response().status(), 0);
  // Refers into reply, so it must be read before reply is assigned again below.
  const auto& listed = reply.response().event_response().events();
  EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.end()),
            (std::vector<std::string>{"PalmPoints", "PalmPoints", "Motions"}));
  EXPECT_TRUE(reply.response().event_response().subscribe());
  EXPECT_EQ(server_->SubscriberCount("PalmPoints"), 1);
  EXPECT_EQ(server_->SubscriptionBits(), kPalmPointsBit | kMotionsBit);

  Ask(Subscribe(b, {"PalmPoints", "Bones"}), &other);
  EXPECT_EQ(server_->SubscriberCount("PalmPoints"), 2);
  EXPECT_EQ(server_->SubscriptionBits(), kPalmPointsBit | kMotionsBit | kBonesBit);

  // Unsubscribing a kind the session never held changes no count but is listed.
  reply = Ask(Subscribe(a, {"Bones", "PalmPoints"}, false));
  EXPECT_EQ(reply.response().event_response().events_size(), 2);
  EXPECT_FALSE(reply.response().event_response().subscribe());
  EXPECT_EQ(server_->SubscriberCount("Bones"), 1);
  EXPECT_EQ(server_->SubscriberCount("PalmPoints"), 1);
  Ask(Subscribe(b, {"PalmPoints", "Bones"}, false), &other);
  // Motions is still held by the first session, which never gave it up.
  EXPECT_EQ(server_->SubscriptionBits(), kMotionsBit);

  // An events request without its payload succeeds in nothing.
  reply = Ask(MakeRequest(Request::REQUEST_EVENTS, a));
  EXPECT_EQ(reply.response().type(), Response::RESPONSE_EVENTS);
  EXPECT_EQ(reply.response().status(), -1);
}

TEST_F(LinkServerTest, SilentSessionsExpireAfter1200CyclesAndTakeTheirSubscriptions) {
  const uint32_t silent = Login();
  RequestClient other;
  const uint32_t talker = Login(&other);
  Ask(Subscribe(silent, {"FingerPoints"}));
  Ask(Subscribe(talker, {"PalmPoints"}), &other);
  EXPECT_EQ(server_->SubscriptionBits(), kFingerPointsBit | kPalmPointsBit);

  // One request every 1199 cycles keeps a session; 1200 silent ones end it.
  for (int round = 0; round < 2; ++round) {
    // Calling ServiceRequests directly lets the clock run, unlike Pump. The silent session sits
    // through 2398 cycles in the two rounds and passes the limit. The other is heard from after
    // 1199 each time, and its count starts again.
    for (int i = 0; i < 1199; ++i) server_->ServiceRequests();
    Ask(MakeRequest(Request::REQUEST_KEEP_ALIVE, talker), &other);
  }
  EXPECT_FALSE(server_->HasSession(silent));
  EXPECT_TRUE(server_->HasSession(talker));
  // The server itself drops the subscriptions of an expired session; no unsubscribe request was
  // sent.
  EXPECT_EQ(server_->SubscriberCount("FingerPoints"), 0);
  EXPECT_EQ(server_->SubscriptionBits(), kPalmPointsBit);
  const Message reply = Ask(MakeRequest(Request::REQUEST_KEEP_ALIVE, silent));
  EXPECT_EQ(reply.response().type(), Response::RESPONSE_NO_SESSION);
}

TEST_F(LinkServerTest, TheCycleCounterWrapsWithoutExpiringLiveSessions) {
  // The counter starts five steps below its maximum, so it wraps during the 20 calls. The age of a
  // session has to be a wrapping unsigned difference: 20 steps from 4294967290 lead to 14, and 14
  // minus 4294967290 is 20 again in 32 bits. A plain comparison would take the session for expired
  // or never expire it.
  server_->SetCycle(UINT32_MAX - 5);
  const uint32_t session = Login();
  for (int i = 0; i < 20; ++i) server_->ServiceRequests();
  EXPECT_TRUE(server_->HasSession(session));
  // Makes sure the counter really wrapped; otherwise the check before it would prove little.
  EXPECT_LT(server_->Cycle(), 100u);
  for (int i = 0; i < 1200; ++i) server_->ServiceRequests();
  EXPECT_FALSE(server_->HasSession(session));
}

TEST_F(LinkServerTest, SettingsAreChangedSavedAndReadBack) {
  fixtures::TempDir dir;
  const std::string file = (dir / "config.json").string();
  RegisterConfigFile(file, "configuration");
  const uint32_t session = Login();

  // One setting that clients may change, one that does not exist and two that are refused. A
  // single accepted key is enough for status 0, and the reply names just the keys that took
  // effect.
  Value::Object change{{"interaction_center_y", Value(250)},
                       {"no_such_setting", Value(1)},
                       {"camera_type", Value(std::string("BMP"))},
                       {"bmpcamera_path", Value(std::string("/etc"))}};
  Message reply = Ask(SetConfig(session, change));
  EXPECT_EQ(reply.response().type(), Response::RESPONSE_SET_CONFIG);
  EXPECT_EQ(reply.response().status(), 0);
  const auto& keys = reply.response().config_keys().keys();
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), std::vector<std::string>{"interaction_center_y"});
  int y = 0;
  LoadAttribute("interaction_center_y", y);
  EXPECT_EQ(y, 250);
  std::string type;
  LoadAttribute("camera_type", type);
  // The refused key must leave the value in memory alone, and further down it must be missing from
  // the file too.
  EXPECT_EQ(type, "UVCI");
  FlushConfigSaves();  // the file is written by the store's writer thread
  const Value saved = Value::parse(fixtures::ReadFile(file));
  EXPECT_EQ(saved.get("configuration").get("interaction_center_y").toInt(), 250);
  EXPECT_TRUE(saved.get("configuration").get("camera_type").isNull());

  // Only refused keys: status -1, no keys, nothing saved.
  std::filesystem::remove(file);
  reply = Ask(SetConfig(session, {{"vorn_user_directory", Value(std::string("/tmp"))},
                                  {kLinkKeySeedSetting, Value(7)},
                                  {kLinkBindInterfaceSetting, Value(std::string("0.0.0.0"))},
                                  {"auto_send_bug_reports", Value(true)},
                                  {"web_service_url", Value(std::string("http://127.0.0.1:1/"))},
                                  {"web_service_ca_file", Value(std::string("/tmp/ca.pem"))},
                                  {"web_service_timeout_ms", Value(1)}}));
  EXPECT_EQ(reply.response().type(), Response::RESPONSE_SET_CONFIG);
  EXPECT_EQ(reply.response().status(), -1);
  EXPECT_EQ(reply.response().config_keys().keys_size(), 0);
  // Waits for the writer thread, so that a save still pending could not slip past the check for
  // the file.
  FlushConfigSaves();
  EXPECT_FALSE(std::filesystem::exists(file));
  std::string url;
  LoadAttribute("web_service_url", url);
  EXPECT_EQ(url, "https://service.vornex.example/");
  // Starts as true, so the false expected below can only come from the stored setting.
  bool autoSend = true;
  LoadAttribute("auto_send_bug_reports", autoSend);
  EXPECT_FALSE(autoSend);

  // Named keys; an unknown one is left out.
  reply = Ask(GetConfig(session, {"interaction_center_y", "nope", kLinkKeySeedSetting}));
  EXPECT_EQ(reply.response().type(), Response::RESPONSE_GET_CONFIG);
  EXPECT_EQ(reply.response().status(), 0);
  Value::Object got = SettingsOf(reply.response().config_settings());
  // Checked before the lookup below, since operator[] would add an entry for a missing key. Asking
  // for the key seed by name leaves it out just like an unknown name, and the status is still 0.
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got["interaction_center_y"].toInt(), 250);

  // No keys: every setting but the secret ones.
  reply = Ask(GetConfig(session, {}));
  EXPECT_EQ(reply.response().status(), 0);
  got = SettingsOf(reply.response().config_settings());
  Value::Object all;
  GetAllConfigValues(all);
  EXPECT_GT(got.size(), 100u);
  EXPECT_EQ(got.count(kLinkKeySeedSetting), 0u);
  EXPECT_EQ(got.count("camera_mode"), 1u);
  // Compared with the store's own copy as text, to show that the setting came through the message
  // unchanged.
  EXPECT_EQ(got["screen_calibration0"].toString(), all["screen_calibration0"].toString());
}

TEST_F(LinkServerTest, SavesLeaveThePipelineThreadAndComeTogether) {
  fixtures::TempDir dir;
  const std::string file = (dir / "config.json").string();
  RegisterConfigFile(file, "configuration");
  const uint32_t session = Login();
  // Saves still pending from before would otherwise be counted among those of this test.
  FlushConfigSaves();
  const uint64_t before = GetConfigStore().SavesWritten();
  // Many accepted requests in a row: the writer coalesces them, and the last
  // value is what the file holds once the saves are flushed.
  for (int i = 1; i <= 40; ++i) {
    // Each round stores a different value, from 101 to 140, so the file shows which save came
    // last.
    const Message reply = Ask(SetConfig(session, {{"interaction_center_y", Value(100 + i)}}));
    ASSERT_EQ(reply.response().status(), 0);
  }
  FlushConfigSaves();
  const uint64_t writes = GetConfigStore().SavesWritten() - before;
  // How many requests share a write depends on the timing of the writer thread. Only the limits
  // are certain: at least one write, and no more than one per request.
  EXPECT_GE(writes, 1u);
  EXPECT_LE(writes, 40u);
  const Value saved = Value::parse(fixtures::ReadFile(file));
  EXPECT_EQ(saved.get("configuration").get("interaction_center_y").toInt(), 140);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST_F(LinkServerTest, TheViewFrustumIsAnsweredInItsOrder) {
  ViewFrustumRecord record;
  // Gives 0.5 to 17.5, all different and exact as floats, so any mix-up of order shows as a wrong
  // number.
  for (int i = 0; i < 18; ++i) record[i] = i + 0.5;
  server_->SetViewFrustum(record);
  const Message reply = Ask(MakeRequest(Request::REQUEST_VIEW_FRUSTUM, Login()));
  ASSERT_EQ(reply.response().type(), Response::RESPONSE_VIEW_FRUSTUM);
  EXPECT_EQ(reply.response().status(), 0);
  const Vorn::Message::ViewFrustum& f = reply.response().view_frustum();
  // The record holds six points of three numbers each: the apex at 0 to 2, the four corners at 3
  // to 14 and the axis at 15 to 17.
  const Vorn::Message::Vector* v[6] = {&f.apex(), &f.corner_1(), &f.corner_2(), &f.corner_3(), &f.corner_4(), &f.axis()};
  for (int i = 0; i < 6; ++i) {
    EXPECT_FLOAT_EQ(v[i]->x(), record[3 * i]);
    EXPECT_FLOAT_EQ(v[i]->y(), record[3 * i + 1]);
    EXPECT_FLOAT_EQ(v[i]->z(), record[3 * i + 2]);
    EXPECT_FALSE(v[i]->has_w());
  }
}

TEST_F(LinkServerTest, EveryRequestGetsOneReplyAlsoWhenItIsNoRequest) {
  const uint32_t session = Login();
  // Garbage bytes, a response envelope, and an envelope without a request.
  Message response;
  response.set_type(Message::MESSAGE_RESPONSE);
  response.mutable_response()->set_type(Response::RESPONSE_KEEP_ALIVE);
  response.mutable_response()->set_status(0);
  Message empty;
  empty.set_type(Message::MESSAGE_REQUEST);
  std::string bytes[3] = {"\xff\xff\xff\x01garbage", "", ""};
  SerializeMessageToString(response, bytes[1]);
  SerializeMessageToString(empty, bytes[2]);
  for (const std::string& b : bytes) {
    // Sent on the raw handle, because Exchange takes a Message and the first entry is not built
    // from one. The return value must equal the size, so the whole text went out.
    ASSERT_EQ(LinkSendOn(client_->handle(), b.data(), int32_t(b.size()), false), int32_t(b.size()));
    Message reply;
    // A client waits for a reply to whatever it sends, so even unusable input must be answered.
    // Such a reply has no response part, which sets it apart from a refusal.
    ASSERT_TRUE(client_->Receive(reply, 5000ms, [this] { Pump(); }));
    EXPECT_FALSE(reply.has_response());
  }
  // The socket still answers the next request.
  const Message reply = Ask(MakeRequest(Request::REQUEST_KEEP_ALIVE, session));
  EXPECT_EQ(reply.response().type(), Response::RESPONSE_KEEP_ALIVE);
}

TEST_F(LinkServerTest, AFloodOfAuthenticationsIsCapped) {
  // Handed straight to the request handler, without the socket, to fill the session table quickly.
  // Each of these must still be accepted, up to and including the last free place.
  for (size_t i = 0; i < LinkServer::kMaxSessions; ++i) {
    Message reply;
    Vorn::Message::Message request = Authenticate(2234);
    ASSERT_TRUE(server_->HandleRequest(request, &reply));
  }
  EXPECT_EQ(server_->SessionCount(), LinkServer::kMaxSessions);
  // At the limit a valid version gets the same reply type as a refused one, and no older session
  // is pushed out to make room.
  const Message refused = Ask(Authenticate(2234));
  EXPECT_EQ(refused.response().type(), Response::RESPONSE_NO_SESSION);
  EXPECT_EQ(server_->SessionCount(), LinkServer::kMaxSessions);
  // Once the flood's sessions have expired, clients get sessions again.
  for (uint32_t i = 0; i <= LinkServer::kSessionTimeout; ++i) server_->ServiceRequests();
  EXPECT_EQ(server_->SessionCount(), 0u);
  EXPECT_NE(Login(), 0u);
}

}  // namespace
