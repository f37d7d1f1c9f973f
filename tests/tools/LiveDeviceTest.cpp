// The live device end to end: the simulated device streams a rendered scene
// and holds the scene's calibration; the camera factory builds the device
// camera, the calibration is loaded from the device, and the processing
// thread and the tracker find the scene's hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "capture/CalibrationLoading.h"
#include "capture/CameraFactory.h"
#include "capture/device/UVCIntCapture.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/LinkTable.h"
#include "runtime/Logging.h"
#include "tests/fixtures/PipelineStandIn.h"
#include "tests/tools/SceneTestSupport.h"
#include "tools/scenegen/SceneFrameSource.h"
#include "tracking/hands/HandTracker.h"
#include "tracking/stereo/MeanCut.h"
#include "tracking/stereo/StereoTriangulator.h"
#include "tracking/hands/TrackSettings.h"

namespace {

using namespace std::chrono_literals;

// The test works on state shared by the whole process: configuration, links, the camera, the
// calibration cache and the simulated device. TearDown therefore puts the device and the
// configuration back and drops the camera and the cached calibration, so that a later test in the
// same program does not inherit them.
class LiveDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterConfigDefaults();
    LinkInit();
    LinkRegister("", kLinkTransportInProcess, BaseProcessing::kPipelineLink, kLinkPatternPair, -1);
    LinkRegister("", kLinkTransportInProcess, BaseProcessing::kViewerLink, kLinkPatternPair, -1);
    SetConfigValue("debug_output_mode", Value(std::string("none")), false);
    StartLogging();
  }
  void TearDown() override {
    // The camera goes before the device's frame source does, so it is no longer streaming when the
    // source is removed.
    DestroyCamera();
    ResetDeviceCalibrationCache();
    GetSimulatedDevice().SetFrameSource(nullptr);
    GetSimulatedDevice().Reset();
    StopLogging();
    RegisterConfigDefaults();
  }
};

TEST_F(LiveDeviceTest, FramesFlowFromTheDeviceToTheTracker) {
  scenegen::SceneOptions options;
  options.frames = 60;
  auto source = std::make_unique<scenegen::SceneFrameSource>(scenetest::Named("hand", options));
  ASSERT_TRUE(source->Renderer().Ok());
  // The device settings come from the rig that renders the images, so the calibration it holds
  // fits them. They are read here because `source` is null once it has been moved into the device.
  SimulatedDeviceSettings device = scenegen::SimulatedDeviceSettingsFor(source->Renderer().Rig());
  device.framePeriodMs = 10;
  GetSimulatedDevice().Reset(device);
  GetSimulatedDevice().SetFrameSource(std::move(source));

  SetConfigValue("camera_type", Value(std::string("UVCI")), false);
  SetConfigValue("uvcicamera_simulated", Value(true), false);
  ReloadCameraType();
  CameraBase<2>* camera = GetCamera();  // returns once the device is connected
  ASSERT_NE(dynamic_cast<UVCIntCapture*>(camera), nullptr);
  EXPECT_EQ(camera->GetDeviceId(), "RIG-05-S00001");
  EXPECT_EQ(GetCameraInfo().device_id, "RIG-05-S00001");
  ASSERT_TRUE(LoadCameraCalibration());  // from the device's registers

  StereoTriangulator triangulator;
  triangulator.SetCameras(&GetCameraCalibration(0).Model(), &GetCameraCalibration(1).Model());
  auto tracker = std::make_unique<HandTracker>();
  TrackerSettings settings;
  tracker->OverrideSettings(&settings);
  // The pipeline's callback writes the counters while the test's thread waits, so both sides take
  // this lock.
  std::mutex mutex;
  int frames = 0, withHand = 0;
  {
    // Declared before the pipeline, which uses its curve cloud: at the end of the block the
    // pipeline is destroyed first, then the processing.
    auto processing = std::make_unique<MeanCut>(nullptr, &triangulator);
    fixtures::PipelineStandIn pipeline(BaseProcessing::kPipelineLink, processing->GetCurveCloud(), 0ms,
                                       [&](const CurveCloud& cloud, double timestamp) {
                                         auto copy = std::make_unique<CurveCloud>();
                                         cloud.CopyTo(*copy);
                                         // In a lambda this assertion leaves only the callback, so
                                         // a frame that fails here is marked as a failure and not
                                         // counted.
                                         ASSERT_TRUE(tracker->ProcessFrame(*copy, int64_t(timestamp)));
                                         std::lock_guard<std::mutex> lock(mutex);
                                         ++frames;
                                         // The condition adds 1 or 0: a frame with one hand and
                                         // three pointables adds nothing.
                                         withHand += tracker->HandCount() == 1 && tracker->Pointables().size() >= 4;
                                       });
    ASSERT_TRUE(pipeline.linked());
    processing->Start();
    ASSERT_TRUE(pipeline.WaitForNotices(61, 60s));
  }
  std::lock_guard<std::mutex> lock(mutex);
  // The device may deliver more than 60 frames before the block ends, so the hand check is a share
  // of them: 64 frames need at least 32 with the hand.
  EXPECT_GE(frames, 60);
  // After the tracker's warm-up, the hand and its fingers are found.
  EXPECT_GE(withHand, frames / 2) << withHand << " of " << frames;
}

}  // namespace
