// Generated recordings served by the controller in this process (dump
// camera, processing thread, pipeline, flips applied as the service applies
// them): how often the processing turns its images round over a recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "capture/CameraFactory.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/Logging.h"
#include "service/Controller.h"
#include "tests/fixtures/Fixtures.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/SceneRenderer.h"
#include "tools/scenegen/SceneWriter.h"

namespace {

using namespace std::chrono_literals;

struct FlipCase {
  const char* name;
  int flips;
};

class SceneFlipTest : public testing::TestWithParam<FlipCase> {
 protected:
  void SetUp() override {
    RegisterConfigDefaults();
    SetConfigValue("debug_output_mode", Value(std::string("none")), false);
    SetConfigValue("websockets_enabled", Value(false), false);
    LinkInit();
    RegisterServiceLinks(0, 0, 0);
    StartLogging();
  }
  void TearDown() override {
    SetCameraCreatedHook(nullptr);
    DestroyCamera();
    StopLogging();
  }
  fixtures::TempDir dir;
};

// The upside-down device's recording is turned round once, by the start-up
// motion test; after that its hand looks upright and the tracker's vote
// stays quiet. The upright recording is never turned.
TEST_P(SceneFlipTest, TheRecordingIsTurnedRoundOnlyWhenTheDeviceIsUpsideDown) {
  const FlipCase& k = GetParam();
  scenegen::Scene scene;
  ASSERT_TRUE(scenegen::MakeScene(k.name, {}, scene));
  scenegen::SceneRenderer renderer(scene);
  ASSERT_TRUE(renderer.Ok());
  const std::string path = (dir / (std::string(k.name) + ".bin")).string();
  std::string error;
  ASSERT_TRUE(scenegen::WriteDump(renderer, path, scenegen::DefaultTruthPath(path), error)) << error;

  SetConfigValue("camera_type", Value(std::string("DUMP")), false);
  SetConfigValue("camera_specification_0", Value(path), false);
  // Every frame is processed, however busy the machine: the votes that turn
  // the images round are counted over the whole recording, not over the
  // frames a slow machine had time for.
  SetCameraCreatedHook([](CameraBase<2>& camera) {
    camera.SetControl(0, 100, true);
    camera.SetEveryFrame(true);
  });
  ReloadCameraType();
  auto controller = std::make_unique<Controller>();
  std::thread runner([&] { controller->Run(); });
  // Each flip is seen: the flag is polled far more often than frames come.
  MeanCut* processing = controller->GetProcessing();
  int flips = 0, tracked = 0;
  bool swapped = false;
  // Until the whole recording is tracked, or no frame was for 30 s.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (processing->Swapped() != swapped) {
      swapped = !swapped;
      ++flips;
    }
    const int handled = controller->GetPipeline()->LastHandledFrame();
    if (handled != tracked) end = std::chrono::steady_clock::now() + 30s;
    tracked = handled;
    if (processing->FrameCounter() >= scene.frameCount - 1 && tracked >= scene.frameCount - 1) break;
    std::this_thread::sleep_for(200us);
  }
  controller->RequestStop();
  runner.join();
  controller.reset();
  EXPECT_GE(tracked, scene.frameCount - 1) << "the whole recording was tracked";
  EXPECT_EQ(flips, k.flips);
}

INSTANTIATE_TEST_SUITE_P(Scenes, SceneFlipTest,
                         testing::Values(FlipCase{"device-upside-down", 1}, FlipCase{"hand-normal-mode", 0}),
                         [](const testing::TestParamInfo<FlipCase>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
