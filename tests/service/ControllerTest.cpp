// The controller in this process: its start when processing fails, its
// "ControllerLink" commands (over loopback), dump toggling and camera-mode
// changes.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "capture/CameraFactory.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/Logging.h"
#include "service/Controller.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/service/ServiceTestSupport.h"

namespace {

using namespace std::chrono_literals;

class ControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterConfigDefaults();
    SetConfigValue("debug_output_mode", Value(std::string("none")), false);
    SetConfigValue("websockets_enabled", Value(false), false);
    LinkInit();
    RegisterServiceLinks(0, 0, 0);
    StartLogging();
    ReloadCameraType();
    // A live camera type whose device never answers: its start fails.
    InstallCamera(new UnavailableCapture("UVCI", 640, 240));
    controller_ = std::make_unique<Controller>();
    controller_->SetExitHandler([this] { ++exits_; });
  }
  void TearDown() override {
    controller_->RequestStop();
    if (runner_.joinable()) runner_.join();
    controller_.reset();
    SetCameraCreatedHook({});  // after the processing thread, which reads it
    DestroyCamera();
    StopLogging();
  }
  void RunInBackground() {
    runner_ = std::thread([this] { controller_->Run(); });
  }
  // Sends one command message (the command part, then the text part unless
  // `text` is null) and gives the loop time to read it.
  void Send(const std::string& first, const char* text) {
    LinkHandle push = LinkOpen(Controller::kControllerLink, kLinkPush);
    ASSERT_NE(push, nullptr);
    LinkSendOn(push, first.data(), int32_t(first.size()), text != nullptr);
    if (text != nullptr) LinkSendOn(push, text, int32_t(std::strlen(text)), false);
    std::this_thread::sleep_for(400ms);
    LinkClose(push);
  }
  static std::string CommandPart(int32_t command) {
    std::string part(8, '\0');
    for (int i = 0; i < 4; ++i) part[4 + i] = char(uint32_t(command) >> (8 * i));
    return part;
  }

  std::unique_ptr<Controller> controller_;
  std::thread runner_;
  std::atomic<int> exits_{0};
};

TEST_F(ControllerTest, AFailedProcessingStartLeavesTheStateFailed) {
  EXPECT_EQ(controller_->GetState(), kControllerStarting);
  RunInBackground();
  for (int i = 0; i < 100 && controller_->GetState() == kControllerStarting; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(controller_->GetState(), kControllerFailed);
  EXPECT_EQ(controller_->GetPipeline()->Initialised(), -1);
  EXPECT_EQ(controller_->GetDeviceId(), "");
}

TEST_F(ControllerTest, WithoutACalibrationProcessingNeverStartsButCommandsAreServed) {
  DestroyCamera();
  SetConfigValue("camera_type", Value(std::string("DUMP")), false);
  SetConfigValue("camera_specification_0", Value(std::string("no-such-recording.bin")), false);
  RunInBackground();
  for (int i = 0; i < 100 && controller_->GetState() == kControllerStarting; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(controller_->GetState(), kControllerFailed);
  EXPECT_EQ(controller_->GetPipeline()->Initialised(), -1);  // never started
  std::this_thread::sleep_for(200ms);                        // the loop has opened its link
  Send(CommandPart(4), nullptr);
  EXPECT_EQ(exits_.load(), 1);
}

TEST_F(ControllerTest, CommandsAreReadFromTheirPartsAndOthersIgnored) {
  RunInBackground();
  std::this_thread::sleep_for(200ms);  // the loop has opened its link
  DumpWriter* dump = controller_->GetDumpWriter();
  const int32_t before = dump->GetMode();

  Send(CommandPart(4).substr(0, 7), nullptr);  // too short: no command
  Send(CommandPart(4) + "x", "");              // too long: no command
  Send(CommandPart(9), "whatever");            // unknown command
  Send(CommandPart(0), "VGA");                 // upper case: no mode change
  EXPECT_EQ(exits_.load(), 0);
  EXPECT_EQ(GetCameraMode(), CameraMode::HVGA);

  Send(CommandPart(1), nullptr);  // no text part: handled with an empty text
  EXPECT_EQ(dump->GetMode(), kDumpModeFrames);
  Send(CommandPart(1), "");
  EXPECT_EQ(dump->GetMode(), before);

  Send(CommandPart(4), nullptr);
  EXPECT_EQ(exits_.load(), 1);
}

TEST_F(ControllerTest, CameraModeChangesResetThePipelineOnlyForANewMode) {
  // A running service on the bundled recording (made in the current mode, HVGA).
  DestroyCamera();
  SetConfigValue("camera_type", Value(std::string("DUMP")), false);
  SetConfigValue("camera_specification_0", Value((fixtures::SourceDir() / "data" / "sample.bin").string()),
                 false);
  ReloadCameraType();
  RunInBackground();
  for (int i = 0; i < 600 && controller_->GetState() != kControllerRunning; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(controller_->GetState(), kControllerRunning);
  Pipeline* pipeline = controller_->GetPipeline();
  ASSERT_EQ(pipeline->Initialised(), 1);
  // Waits until the pipeline has handled `n` more frames.
  auto framesGoOn = [&](int n) {
    const int32_t from = pipeline->LastHandledFrame();
    for (int i = 0; i < 600 && pipeline->LastHandledFrame() < from + n; ++i)
      std::this_thread::sleep_for(50ms);
    return pipeline->LastHandledFrame() >= from + n;
  };
  ASSERT_TRUE(framesGoOn(3));
  EXPECT_EQ(pipeline->Initialisations(), 1);

  // The current mode: no pause, no reset, the same camera goes on.
  CameraBase<2>* camera = PeekCamera();
  controller_->SetCameraMode(CameraMode::HVGA, false);
  EXPECT_EQ(pipeline->Initialised(), 1);
  EXPECT_EQ(PeekCamera(), camera);
  EXPECT_FALSE(controller_->GetProcessing()->Paused());
  ASSERT_TRUE(framesGoOn(5));
  EXPECT_EQ(pipeline->Initialisations(), 1);

  // A new mode: the pipeline starts afresh (its first frame initialises it
  // again), and frames flow on.
  controller_->SetCameraMode(CameraMode::VGA, false);
  EXPECT_EQ(GetCameraMode(), CameraMode::VGA);
  EXPECT_FALSE(controller_->GetProcessing()->Paused());  // resumed
  ASSERT_TRUE(framesGoOn(5));
  EXPECT_EQ(pipeline->Initialised(), 1);
  EXPECT_EQ(pipeline->Initialisations(), 2);
}

TEST_F(ControllerTest, TwentyCameraModeChangesInARowKeepProcessingAlive) {
  // The bundled recording at 2 frames per second: every camera the service
  // builds gets that rate, as the service host's hook does it, and a
  // recording plays in whatever mode it was made, so frames come in both
  // modes. A slow source keeps the processing thread waiting in the camera
  // most of the time, where a mode change used to end it.
  DestroyCamera();
  SetConfigValue("camera_type", Value(std::string("DUMP")), false);
  SetConfigValue("camera_specification_0", Value((fixtures::SourceDir() / "data" / "sample.bin").string()),
                 false);
  ReloadCameraType();
  SetCameraCreatedHook([](CameraBase<2>& camera) { camera.SetControl(kControlPlaybackRate, 2, true); });
  RunInBackground();
  for (int i = 0; i < 600 && controller_->GetState() != kControllerRunning; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(controller_->GetState(), kControllerRunning);
  Pipeline* pipeline = controller_->GetPipeline();
  MeanCut* processing = controller_->GetProcessing();
  auto within = [](std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(within(30s, [&] { return pipeline->Initialisations() == 1; }));
  for (int change = 0; change < 20; ++change) {
    const CameraMode mode = change % 2 == 0 ? CameraMode::VGA : CameraMode::HVGA;
    controller_->SetCameraMode(mode, false);
    ASSERT_EQ(GetCameraMode(), mode);
    // The first frame after the change has gone through processing and the
    // pipeline (which starts afresh with it). The limit only ends a failing
    // run: a frame comes within about a second (longer under the sanitizers).
    ASSERT_TRUE(within(30s, [&] { return pipeline->Initialisations() == change + 2; }))
        << "no frame after change " << change << "; processing "
        << (processing->StopRequested() ? "has ended" : "still runs");
    EXPECT_FALSE(processing->StopRequested());
    CameraBase<2>* camera = PeekCamera();
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->GetControl(kControlPlaybackRate), 2) << "change " << change;
  }
  // And frames go on after the last change.
  const int32_t last = pipeline->LastHandledFrame();
  EXPECT_TRUE(within(30s, [&] { return pipeline->LastHandledFrame() > last + 1; }));
}

TEST_F(ControllerTest, CameraModeChangesFromTwoThreadsComeOneAfterTheOther) {
  // A playback camera, so that no change waits for a device.
  SetConfigValue("camera_type", Value(std::string("BMP")), false);
  ReloadCameraType();
  std::thread other([this] { controller_->SetCameraMode(CameraMode::HHVGA, false); });
  controller_->SetCameraMode(CameraMode::VGA, false);
  other.join();
  const CameraMode last = GetCameraMode();
  EXPECT_TRUE(last == CameraMode::VGA || last == CameraMode::HHVGA);
  EXPECT_EQ(GetImageGeometry().imageHeight, last == CameraMode::VGA ? 480 : 120);
}

TEST_F(ControllerTest, RecordingTogglesTheDumpAndTheFrameCaptureAndAnEmptyPathOnlyStops) {
  DumpWriter* dump = controller_->GetDumpWriter();
  const int32_t before = dump->GetMode();
  fixtures::TempDir folder;
  const std::string path = (folder / "Bug_test.bin").string();
  controller_->ToggleRecording(path);
  EXPECT_EQ(dump->GetMode(), kDumpModeFrames);
  EXPECT_TRUE(controller_->GetPipeline()->FrameCapture());
  controller_->ToggleRecording("");
  EXPECT_EQ(dump->GetMode(), before);
  EXPECT_FALSE(controller_->GetPipeline()->FrameCapture());

  // A recording that ended by another way (the command loop's toggle, say):
  // stopping it again starts nothing.
  controller_->ToggleRecording(path);
  dump->RestorePreviousMode();
  controller_->ToggleRecording("");
  EXPECT_NE(dump->GetMode(), kDumpModeFrames) << "no unnamed dump in the working folder";
  EXPECT_FALSE(controller_->GetPipeline()->FrameCapture());
  controller_->ToggleRecording("");
  EXPECT_NE(dump->GetMode(), kDumpModeFrames);
}

}  // namespace
