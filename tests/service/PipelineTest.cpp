// The pipeline driven directly: the test plays the processing thread's side
// of "ProcessPipelineLink" (start report, one notice per frame after each
// go-ahead) over a cloud it renders itself, and listens as link clients.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>

#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/FilteringSettings.h"
#include "runtime/Logging.h"
#include "service/Controller.h"
#include "service/Pipeline.h"
#include "tests/fixtures/SyntheticScene.h"
#include "tests/service/ServiceTestSupport.h"

namespace {

using namespace servicetest;

class PipelineTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterConfigDefaults();
    SetConfigValue("debug_output_mode", Value(std::string("none")), false);
    SetConfigValue("websockets_enabled", Value(false), false);
    LinkInit();
    RegisterServiceLinks(0, 0, 0);
    StartLogging();
    shared_ = std::make_unique<CurveCloud>();
    processLink_ = LinkOpen(BaseProcessing::kPipelineLink, kLinkPair);
    ASSERT_NE(processLink_, nullptr);
    pipeline_ = std::make_unique<Pipeline>();
    pipeline_->SetSharedCloud(shared_.get());
  }
  void TearDown() override {
    pipeline_.reset();
    LinkClose(processLink_);
    StopLogging();
  }

  void Start(int32_t status = 1) {
    ASSERT_TRUE(pipeline_->Start());
    SendFrameNotice(processLink_, status, 0, 0.0);
  }
  // Waits for the pipeline's go-ahead, then announces frame `counter`.
  bool Frame(int32_t counter) {
    FrameNotice n;
    const auto end = std::chrono::steady_clock::now() + 5s;
    if (!WaitLinkReceive(processLink_, &n, kFrameNoticeSize,
                         [&] { return std::chrono::steady_clock::now() > end; }))
      return false;
    bool more = false;
    while (LinkReceiveOn(processLink_, &n, kFrameNoticeSize, false, more) >= 0) {
    }
    SendFrameNotice(processLink_, 1, counter, 1000.0 * counter + 0.75);
    ++frames_;
    return true;
  }
  // Frames until `done` holds (at most `limit`).
  bool FramesUntil(const std::function<bool()>& done, int limit = 2000) {
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      if (!Frame(frames_ + 1)) return false;
    }
    return done();
  }
  // Waits until the pipeline has finished every frame announced so far.
  void Settle() {
    for (int i = 0; i < 5000 && pipeline_->LastHandledFrame() != frames_; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pipeline_->LastHandledFrame(), frames_);
  }
  // Stops the pipeline well inside a wait: the thread is joined within 100 ms.
  void ExpectQuickStop() {
    std::this_thread::sleep_for(200ms);
    const auto before = std::chrono::steady_clock::now();
    pipeline_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
  }
  // A request answered while frames go on.
  Message Ask(RequestClient& client, const Message& request) {
    Message reply;
    EXPECT_TRUE(client.Exchange(request, reply, 10000ms, [this] { Frame(frames_ + 1); }));
    return reply;
  }
  // The scene: a hand and, beside it, a tool.
  void RenderHandAndTool() {
    fixtures::HandPose pose;
    fixtures::SceneCamera cam;
    const std::vector<fixtures::Body> bodies = {
        fixtures::MakeHand(pose), fixtures::MakeTool(Vec3(150.0, 220.0, 0.0), Vec3(0.0, 0.3, 1.0).normalized())};
    std::lock_guard<CurveCloud> lock(*shared_);
    fixtures::RenderScene(bodies, cam, shared_.get());
  }

  std::unique_ptr<CurveCloud> shared_;
  LinkHandle processLink_ = nullptr;
  std::unique_ptr<Pipeline> pipeline_;
  int32_t frames_ = 0;
};

TEST_F(PipelineTest, TheFirstFrameAfterAResetAnswersNoRequests) {
  Start();
  RequestClient client;
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(FramesUntil([&] { return pipeline_->Initialised() == 1; }));
  Settle();
  pipeline_->Reset();
  EXPECT_EQ(pipeline_->Initialised(), -1);
  Message reply;
  ASSERT_TRUE(WriteLinkMessage(*PolledStreams(client.handle()), Authenticate(2234)));
  std::this_thread::sleep_for(50ms);  // the request is queued at the service
  ASSERT_TRUE(Frame(frames_ + 1));
  for (int i = 0; i < 5000 && pipeline_->Initialised() != 1; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pipeline_->Initialised(), 1);
  EXPECT_FALSE(client.Receive(reply, 200ms));  // that frame answered nothing
  ASSERT_TRUE(client.Receive(reply, 5000ms, [this] { Frame(frames_ + 1); }));
  EXPECT_EQ(reply.response().type(), Response::RESPONSE_AUTHENTICATE);
}

TEST_F(PipelineTest, FramesGoOutWithoutSubscribersHoldingIdAndTimestamp) {
  Start();
  EventClient events;
  ASSERT_TRUE(events.ok());
  Message event;
  ASSERT_TRUE(events.NextEvent(400, event, 10000ms, [this] { Frame(frames_ + 1); }));
  const Vorn::Message::Frame& f = event.event().frame();
  EXPECT_GT(f.id(), 0);
  EXPECT_EQ(f.timestamp(), 1000 * f.id());  // the notice's microseconds, truncated
  EXPECT_EQ(f.hands_size() + f.pointables_size() + f.spheres_size(), 0);
  EXPECT_FALSE(f.has_translation() || f.has_exclusion_box() || f.has_profiling_statistics());
}

TEST_F(PipelineTest, AFailedStartEndsThePipelineThread) {
  std::ostringstream log;
  StopLogging();
  ASSERT_TRUE(SetConfigValue("debug_output_mode", Value(std::string("custom")), false));
  ASSERT_TRUE(SetConfigValue("print_timestamps_in_log", Value(false), false));
  ReadLogSettings();
  SetCustomLogStream(&log);
  StartLogging();
  ASSERT_TRUE(pipeline_->Start());
  // The failed start report (it waits for the pipeline's end of the link),
  // and right behind it a frame notice that a running pipeline would handle;
  // that send does not wait, as the pipeline's end goes away with its thread.
  SendFrameNotice(processLink_, 0, 0, 0.0);
  LinkSetTimeoutsOn(processLink_, -1, 0);
  SendFrameNotice(processLink_, 1, 1, 1000.0);
  RequestClient client;
  Message reply;
  ASSERT_TRUE(WriteLinkMessage(*PolledStreams(client.handle()), Authenticate(2234)));
  EXPECT_FALSE(client.Receive(reply, 300ms));
  EXPECT_EQ(pipeline_->Initialised(), -1);
  EXPECT_EQ(pipeline_->LastHandledFrame(), 0);  // the notice was not handled
  pipeline_.reset();
  StopLogging();
  SetCustomLogStream(nullptr);
  RegisterConfigDefaults();
  ReadLogSettings();
  EXPECT_NE(log.str().find("[Critical] [EC_PROC_ERROR1] Error initializing device\n"), std::string::npos) << log.str();
}

// The pipeline thread sleeps on its link while it waits for the start report
// or for the next frame; a stop wakes it, whichever wait it is in.
TEST_F(PipelineTest, AStopEndsThePipelineThreadWaitingForTheStartReportWithinATenthOfASecond) {
  ASSERT_TRUE(pipeline_->Start());
  ExpectQuickStop();
}

TEST_F(PipelineTest, AStopEndsThePipelineThreadWaitingForAFrameWithinATenthOfASecond) {
  Start();
  ASSERT_TRUE(FramesUntil([&] { return pipeline_->Initialised() == 1; }));
  Settle();
  ExpectQuickStop();
}

TEST_F(PipelineTest, SettingChangesBetweenFramesAreAnnouncedOnceWithTheirLastValues) {
  Start();
  EventClient events;
  Message event;
  ASSERT_TRUE(events.NextEvent(400, event, 10000ms, [this] { Frame(frames_ + 1); }));  // connected
  Settle();
  SetConfigValue("interaction_center_x", Value(5), false);
  SetConfigValue("interaction_center_x", Value(7), false);
  SetConfigValue("interaction_center_z", Value(9), true);
  SetConfigValue(kLinkKeySeedSetting, Value(1234), false);
  ASSERT_TRUE(events.NextEvent(403, event, 10000ms, [this] { Frame(frames_ + 1); }));
  Value::Object values = SettingsOf(event.event().config_settings());
  EXPECT_EQ(values.size(), 2u);  // the link key is never announced
  EXPECT_EQ(values["interaction_center_x"].toInt(), 7);
  EXPECT_EQ(values["interaction_center_z"].toInt(), 9);
  // Nothing further changed: no second announcement.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Frame(frames_ + 1));
  EXPECT_FALSE(events.NextEvent(403, event, 300ms));
}

TEST_F(PipelineTest, SecretSettingsNeverLeaveTheService) {
  Start();
  RequestClient client;
  EventClient events;
  Message event;
  ASSERT_TRUE(events.NextEvent(400, event, 10000ms, [this] { Frame(frames_ + 1); }));  // connected
  client.session = Ask(client, Authenticate(2234)).response().authenticate_response().session_id();
  ASSERT_NE(client.session, 0u);
  const char* secrets[] = {"link_key_seed", "device_auth_constant", "device_auth_message_bytes"};
  int round = 0;
  for (const char* key : secrets) {
    SCOPED_TRACE(key);
    Value stored;
    ASSERT_TRUE(LoadAttribute(key, stored));  // a registered setting
    // Event 403: the secret changes together with an ordinary setting.
    Settle();
    ASSERT_TRUE(SetConfigValue(key, Value(4321 + round), false));
    ASSERT_TRUE(SetConfigValue("interaction_center_x", Value(100 + round), false));
    ++round;
    ASSERT_TRUE(events.NextEvent(403, event, 10000ms, [this] { Frame(frames_ + 1); }));
    Value::Object announced = SettingsOf(event.event().config_settings());
    EXPECT_EQ(announced.count(key), 0u);
    EXPECT_EQ(announced.count("interaction_center_x"), 1u);
    // Request 203 without keys: every setting but the secrets.
    Message reply = Ask(client, GetConfig(client.session, {}));
    ASSERT_EQ(reply.response().status(), 0);
    Value::Object all = SettingsOf(reply.response().config_settings());
    EXPECT_GT(all.size(), 100u);
    EXPECT_EQ(all.count(key), 0u);
    // Request 203 naming the secret.
    reply = Ask(client, GetConfig(client.session, {key, "interaction_center_x"}));
    Value::Object named = SettingsOf(reply.response().config_settings());
    EXPECT_EQ(named.count(key), 0u);
    EXPECT_EQ(named.count("interaction_center_x"), 1u);
    reply = Ask(client, GetConfig(client.session, {key}));
    EXPECT_EQ(reply.response().status(), -1);
    EXPECT_FALSE(reply.response().has_config_settings());
  }
}

TEST_F(PipelineTest, FrameEventsCarryThePartsTheSubscribersAskedFor) {
  Start();
  RenderHandAndTool();
  RequestClient client;
  EventClient events;
  ASSERT_TRUE(FramesUntil([&] { return pipeline_->HandCount() > 0 && pipeline_->PointableCount() >= 5; }, 200));
  client.session = Ask(client, Authenticate(2234)).response().authenticate_response().session_id();
  ASSERT_NE(client.session, 0u);

  struct Case {
    std::vector<std::string> kinds;
    bool hands, handMotion, pointables, motion, profiling, spheres;
  } cases[] = {
      {{"Motions"}, false, false, false, true, false, false},
      {{"PalmPoints"}, true, false, false, false, false, false},
      {{"PalmPoints", "Motions"}, true, true, false, true, false, false},
      {{"FingerPoints", "ProfilingStatistics"}, false, false, true, false, true, false},
      {{"Felines", "Bones", "EdgePoints", "Deinotheriums", "ExclusionBox"}, false, false, false, false, false, true},
  };
  std::vector<std::string> held;
  for (const Case& c : cases) {
    if (!held.empty()) Ask(client, Subscribe(client.session, held, false));
    ASSERT_EQ(Ask(client, Subscribe(client.session, c.kinds)).response().status(), 0);
    held = c.kinds;
    // A frame filled after the subscription took effect.
    Message event;
    const int32_t after = frames_ + 1;
    do {
      ASSERT_TRUE(events.NextEvent(400, event, 10000ms, [this] { Frame(frames_ + 1); }));
    } while (event.event().frame().id() <= after);
    const Vorn::Message::Frame& f = event.event().frame();
    const std::string what = c.kinds.front();
    EXPECT_EQ(f.hands_size() > 0, c.hands) << what;
    EXPECT_EQ(f.pointables_size() > 0, c.pointables) << what;
    EXPECT_EQ(f.has_translation() && f.has_rotation() && f.has_scale(), c.motion) << what;
    EXPECT_EQ(f.has_profiling_statistics(), c.profiling) << what;
    EXPECT_EQ(f.spheres_size() > 0, c.spheres) << what;
    EXPECT_FALSE(f.has_exclusion_box()) << what;  // the box is not enabled
    for (const Vorn::Message::Hand& h : f.hands()) {
      EXPECT_EQ(h.has_translation() && h.has_rotation() && h.has_scale(), c.handMotion) << what;
      EXPECT_TRUE(h.has_palm() && h.has_palm_normal() && h.has_sphere());
      EXPECT_GT(h.id(), 0);
    }
    int tools = 0;
    for (const Vorn::Message::Pointable& p : f.pointables()) {
      EXPECT_TRUE(p.has_tip() && p.has_hand_id());
      EXPECT_GT(p.length(), 0.0f);
      tools += p.type() == Vorn::Message::Pointable::POINTABLE_TOOL;
    }
    if (c.pointables) {
      EXPECT_EQ(tools, 1);
    }
  }
}

TEST_F(PipelineTest, ResetRestartsTheFirstFrameAndTakesTheExclusionBoxSettingAsItIs) {
  SetConfigValue("exclusion_box_enabled", Value(true), false);
  SetConfigValue("exclusion_box_center_y", Value(100), false);
  SetConfigValue("exclusion_box_size_y", Value(20), false);
  Start();
  ASSERT_TRUE(FramesUntil([&] { return pipeline_->Initialised() == 1; }));
  Vec3 min, max;
  pipeline_->Tracker().GetExclusionBox(&min, &max);
  EXPECT_TRUE(pipeline_->Tracker().IsExclusionBoxEnabled());
  EXPECT_DOUBLE_EQ(min.y(), 90.0);
  EXPECT_DOUBLE_EQ(max.y(), 110.0);

  // Switched off: the reset switches the box off (hands inside it count again).
  SetConfigValue("exclusion_box_enabled", Value(false), false);
  SetConfigValue("exclusion_box_center_y", Value(300), false);
  Settle();
  pipeline_->Reset();
  EXPECT_EQ(pipeline_->Initialised(), -1);
  EXPECT_FALSE(pipeline_->Tracker().IsExclusionBoxEnabled());
  // The reset owes the processing thread a go-ahead.
  ASSERT_TRUE(FramesUntil([&] { return pipeline_->Initialised() == 1; }, 5));
  EXPECT_FALSE(pipeline_->Tracker().IsExclusionBoxEnabled());

  // Switched on again: the next reset takes the box of that moment.
  SetConfigValue("exclusion_box_enabled", Value(true), false);
  Settle();
  pipeline_->Reset();
  EXPECT_TRUE(pipeline_->Tracker().IsExclusionBoxEnabled());
  pipeline_->Tracker().GetExclusionBox(&min, &max);
  EXPECT_DOUBLE_EQ(min.y(), 290.0);
  EXPECT_DOUBLE_EQ(max.y(), 310.0);
  ASSERT_TRUE(FramesUntil([&] { return pipeline_->Initialised() == 1; }, 5));
}

TEST_F(PipelineTest, SmoothingSettingsAreReloadedWithTheFirstFrameAfterAReset) {
  Start();
  ASSERT_TRUE(FramesUntil([&] { return pipeline_->Initialised() == 1; }));
  const double before = GetPointableFilterSettings().positionSmoothNear;
  SetConfigValue("filtering_position_smooth_min", Value(before / 2.0), false);
  Settle();
  // Not at the reset itself, which another thread calls while the pipeline
  // may still be tracking, but on the pipeline thread with the next frame.
  pipeline_->Reset();
  EXPECT_DOUBLE_EQ(GetPointableFilterSettings().positionSmoothNear, before);
  ASSERT_TRUE(FramesUntil([&] { return pipeline_->Initialised() == 1; }, 5));
  EXPECT_DOUBLE_EQ(GetPointableFilterSettings().positionSmoothNear, before / 2.0);
}

TEST_F(PipelineTest, ASilentSessionIsLostAfter1200Frames) {
  Start();
  RequestClient silent, talker;
  silent.session = Ask(silent, Authenticate(2234)).response().authenticate_response().session_id();
  talker.session = Ask(talker, Authenticate(2234)).response().authenticate_response().session_id();
  ASSERT_TRUE(pipeline_->Links().HasSession(silent.session));
  for (int i = 0; i < 1300; ++i) {
    ASSERT_TRUE(Frame(frames_ + 1));
    if (i % 600 == 0) Ask(talker, MakeRequest(Request::REQUEST_KEEP_ALIVE, talker.session));
  }
  EXPECT_FALSE(pipeline_->Links().HasSession(silent.session));
  EXPECT_TRUE(pipeline_->Links().HasSession(talker.session));
  const Message reply = Ask(silent, MakeRequest(Request::REQUEST_KEEP_ALIVE, silent.session));
  EXPECT_EQ(reply.response().type(), Response::RESPONSE_NO_SESSION);
}

TEST_F(PipelineTest, CapturedFramesHoldHandsPointablesMotionAndStatistics) {
  Start();
  RenderHandAndTool();
  ASSERT_TRUE(FramesUntil([&] { return pipeline_->HandCount() > 0; }, 200));
  pipeline_->SetFrameCapture(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Frame(frames_ + 1));
  ASSERT_TRUE(FramesUntil([&] { return pipeline_->CapturedFrames().size() >= 3; }, 5));
  Settle();
  // A frame in flight when capture goes off: the pipeline is held after it
  // read the switch and before it adds the frame, while capture goes off and
  // the list is cleared. It must not add the frame when it goes on.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, open = false;
    void Open() {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
      changed.notify_all();
    }
  };
  const auto gate = std::make_shared<Gate>();
  pipeline_->SetCaptureHook([gate] {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->held = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->open; });
  });
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->Open(); }
  } opener{gate};
  ASSERT_TRUE(Frame(frames_ + 1));
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, 5s, [&] { return gate->held; })) << "no frame came to be captured";
  }
  pipeline_->SetFrameCapture(false);
  const std::vector<Vorn::Message::Frame> captured = pipeline_->CapturedFrames();
  ASSERT_GE(captured.size(), 3u);
  const Vorn::Message::Frame& f = captured.front();
  EXPECT_GT(f.hands_size(), 0);
  EXPECT_GT(f.pointables_size(), 0);
  EXPECT_TRUE(f.has_translation() && f.has_profiling_statistics());
  EXPECT_TRUE(f.hands(0).has_translation());
  EXPECT_EQ(f.spheres_size(), 0);
  pipeline_->ClearCapturedFrames();
  gate->Open();
  Settle();
  EXPECT_TRUE(pipeline_->CapturedFrames().empty()) << "the frame in flight was added after capture went off";
  pipeline_->SetCaptureHook({});
}

}  // namespace
