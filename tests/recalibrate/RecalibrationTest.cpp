// The main flow without a window: target positions, one frame's detection
// and observations, the passes with the device's controls, saving and
// reverting into the simulated device, and the ways the tool ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "capture/CameraFactory.h"
#include "capture/device/UVCIntCapture.h"
#include "capture/platform/sim/SimulatedDevice.h"
#include "recalibrate/Recalibration.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "tests/recalibrate/RecalibrateTestSupport.h"

namespace {

using namespace recaltest;

TEST(TargetPositionTest, MovesFromTheCentreToTheOuterPointNearTheEdges) {
  auto row = [](double x, double y) {
    return std::vector<DetectorPoint>{{x - 30, y}, {x, y + 1}, {x + 30, y + 2}};
  };
  struct Case {
    const char* what;
    double x0, x1, y;
    double expectX, expectY;
  };
  const Case cases[] = {
      // f = 0: the centre of the outer points.
      {"centred", 320, 320, 100, 320, 101},
      // mid (160, 201): f = -0.5, g = 0.75: 0.75 (130, 200) + 0.25 (160, 201).
      {"left half", 160, 160, 200, 137.5, 200.25},
      // mid 600: f = 0.875, g = 1 (capped): the right point.
      {"right edge", 600, 600, 50, 630, 52},
      // Each camera on its own, then the mean.
      {"cameras apart", 320, 160, 100, 0.5 * (320 + 137.5), 0.5 * (101 + 100.25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = TargetPosition(row(c.x0, c.y), row(c.x1, c.y), 640);
    EXPECT_NEAR(p[0], c.expectX, 1e-9);
    EXPECT_NEAR(p[1], c.expectY, 1e-9);
  }
  // Untracked points do not count: the outer tracked ones are used.
  std::vector<DetectorPoint> two = {{-1, -1}, {300, 100}, {340, 100}};
  const auto p = TargetPosition(two, two, 640);
  EXPECT_NEAR(p[0], 320, 1e-9);
}

// Renders frames of the mirror target for camera images.
struct Frames {
  TrueDevice device = MakeTrueDevice(4);
  scenegen::MirrorTargetScene scene{SceneOptions(device)};
  FastImage left, right;
  ~Frames() {
    left.Release();
    right.Release();
  }
  scenegen::MirrorFrameTruth Render(int frame) {
    scenegen::MirrorFrameTruth t;
    EXPECT_TRUE(scene.Render(frame, left, right, &t));
    return t;
  }
  // Paints over point j in the right image.
  void HideRight(const scenegen::MirrorFrameTruth& t, int j) {
    for (int y = int(t.raw[1][j][1]) - 8; y <= int(t.raw[1][j][1]) + 8; ++y)
      for (int x = int(t.raw[1][j][0]) - 8; x <= int(t.raw[1][j][0]) + 8; ++x)
        if (x >= 0 && y >= 0 && x < 640 && y < 480) right.data[y * 640 + x] = 4;
  }
};

TEST(RecalibrationTest, OneSolverAndOnePositionEntryPerCompleteFrame) {
  CalibViewer3 viewer;
  Recalibration tool(viewer);
  tool.InstallSolver(std::make_unique<CalibSolver>(4, 640, 480));
  Frames frames;
  int complete = 0;
  for (int frame = 0; frame < 40; ++frame) {
    const scenegen::MirrorFrameTruth t = frames.Render(frame);
    ASSERT_TRUE(t.visible);
    const bool hide = frame % 10 == 7;  // camera 1 loses a point now and then
    if (hide) frames.HideRight(t, frame % 3);
    const int made = tool.ProcessFrame(frames.left, frames.right);
    const auto cursor = viewer.Cursor();
    if (hide) {
      EXPECT_EQ(made, 0) << frame;
      EXPECT_EQ(cursor[0], -150);
      EXPECT_EQ(cursor[1], 0);
    } else {
      ASSERT_EQ(made, 3) << frame;
      ++complete;
      // The detected points are where the scene put them.
      for (int c = 0; c < 2; ++c)
        for (int j = 0; j < 3; ++j) {
          EXPECT_NEAR(tool.Points(c)[j].x, t.raw[c][j][0], 0.6) << frame;
          EXPECT_NEAR(tool.Points(c)[j].y, t.raw[c][j][1], 0.6) << frame;
        }
      const auto& position = tool.Positions().back();
      EXPECT_EQ(cursor[0], int32_t(position[0] * 1.5));
      EXPECT_EQ(cursor[1], int32_t(position[1] * 1.5));
    }
    EXPECT_EQ(tool.Positions().size(), std::size_t(complete));
    EXPECT_EQ(tool.Solver()->HistorySize(), std::size_t(complete));
  }
  // Observations are centred on the 640 x 480 image, in point order.
  const ObservationSet last = tool.Solver()->History().back();
  ASSERT_EQ(last.size(), 3u);
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(last[j].j, j);
    EXPECT_NEAR(last[j].x0 + 320.0, tool.Points(0)[j].x, 1e-3);
    EXPECT_NEAR(last[j].y1 + 240.0, tool.Points(1)[j].y, 1e-3);
  }
  // The coverage follows the positions.
  FastImage coverage = viewer.CopyCoverage();
  const auto& p = tool.Positions().back();
  EXPECT_EQ(coverage.data[int(p[1] * 1.5) * 960 + int(p[0] * 1.5)], 0);
  coverage.Release();
}

// The simulated device streaming the mirror target, opened as the tool
// opens it.
class DeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterConfigDefaults();
    forceVgaMode();
    SimulatedDeviceSettings settings;
    settings.framePeriodMs = 5;
    settings.deviceId = deviceId;
    GetSimulatedDevice().Reset(settings);
    GetSimulatedDevice().SetFrameSource(
        std::make_unique<scenegen::MirrorTargetSource>(SceneOptions(MakeTrueDevice(4))));
    SetConfigValue("camera_type", Value(std::string("UVCI")), false);
    SetConfigValue("uvcicamera_simulated", Value(true), false);
  }
  void TearDown() override {
    DestroyCamera();
    GetSimulatedDevice().SetFrameSource(nullptr);
    GetSimulatedDevice().Reset();
    RegisterConfigDefaults();
  }
  void OpenCamera() {
    ReloadCameraType();
    GetCamera();
    ASSERT_NE(PeekCamera(), nullptr);
    ASSERT_EQ(PeekCamera()->GetDeviceId(), deviceId);
  }
  // The simulated device holds `block` from now on, and is opened.
  void OpenDeviceHolding(const DeviceCalibration& block) {
    SimulatedDeviceSettings settings;
    settings.framePeriodMs = 5;
    settings.deviceId = deviceId;
    settings.calibration = block.Serialize();
    GetSimulatedDevice().Reset(settings);
    OpenCamera();
  }
  std::string deviceId = "RIG-05-S00042";
};

// The tool with a solver for a device of `revision`, its window's saves
// wired to it, as the program wires them.
struct SavingTool {
  explicit SavingTool(int revision) : tool(viewer) {
    tool.InstallSolver(std::make_unique<CalibSolver>(revision, 640, 480));
    viewer.SetSaveCallback([this] { return tool.onSave(); });
    viewer.SetAutoSaveCallback([this] { return tool.onAutoSave(); });
  }
  // Hands the solver the target's first 170 frames of `scene`.
  void Observe170(const scenegen::MirrorTargetScene& scene) {
    const Observed o = Observe(scene, 170, 0.1);
    for (std::size_t i = 0; i < o.sets.size(); ++i)
      tool.Solver()->AddObservation(o.sets[i], o.positions[i][0], o.positions[i][1]);
  }
  CalibViewer3 viewer;
  Recalibration tool;
};

TEST_F(DeviceTest, Every25thPassSendsTheControlsAgain) {
  OpenCamera();
  CameraBase<2>* camera = PeekCamera();
  camera->SetControl(kControlAutoExposure, 1, false);
  camera->SetControl(kControlContrast, 1, false);
  camera->SetControl(kControlGamma, 1, false);
  SimulatedDevice& device = GetSimulatedDevice();
  EXPECT_EQ(device.PropertyValue(VideoProperty::Contrast), 1);
  EXPECT_EQ(device.PropertyValue(VideoProperty::Gamma), 1);
  CalibViewer3 viewer;
  Recalibration tool(viewer);
  const int contrast = device.PropertySets(VideoProperty::Contrast);
  const int gamma = device.PropertySets(VideoProperty::Gamma);
  for (int pass = 1; pass <= 50; ++pass) {
    ASSERT_TRUE(tool.Pass());
    const int expected = pass / 25;
    ASSERT_EQ(device.PropertySets(VideoProperty::Contrast) - contrast, expected) << pass;
    ASSERT_EQ(device.PropertySets(VideoProperty::Gamma) - gamma, expected) << pass;
  }
  EXPECT_EQ(camera->GetAutoExposureMode(), 1);
  EXPECT_EQ(tool.PassCount(), 50);
  // The target was seen in frames from the device; how many of the 50 passes
  // find a frame waiting depends on the machine's load.
  EXPECT_GT(tool.Positions().size(), 0u);
}

TEST_F(DeviceTest, SaveWritesOnlyAValidResultAndRevertWritesTheEmptyBlock) {
  OpenCamera();
  CalibViewer3 viewer;
  Recalibration tool(viewer);
  SimulatedDevice& device = GetSimulatedDevice();
  // No solver, then a solver without a result: nothing is written.
  EXPECT_FALSE(tool.onSave().done);
  tool.InstallSolver(std::make_unique<CalibSolver>(4, 640, 480));
  const WriteOutcome early = tool.onSave();
  EXPECT_FALSE(early.done);
  EXPECT_FALSE(early.failure.empty());
  EXPECT_TRUE(device.CommittedBlocks().empty());

  const scenegen::MirrorTargetScene scene(SceneOptions(MakeTrueDevice(4)));
  const Observed o = Observe(scene, 40, 0.1);
  for (std::size_t i = 0; i < o.sets.size(); ++i)
    tool.Solver()->AddObservation(o.sets[i], o.positions[i][0], o.positions[i][1]);
  tool.Solver()->Pass();
  const CalibSolverResult result = tool.Solver()->GetResult();
  ASSERT_TRUE(result.calibration.valid);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(tool.onSave().done);
  EXPECT_TRUE(tool.onRevert().done);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Saved!\n"), std::string::npos);
  EXPECT_NE(out.find("Calibration reverted!\n"), std::string::npos);
  const auto blocks = device.CommittedBlocks();
  ASSERT_EQ(blocks.size(), 2u);
  const DeviceCalibration::Block expected = result.calibration.Serialize();
  EXPECT_TRUE(std::equal(blocks[0].begin(), blocks[0].end(), expected.begin()));
  EXPECT_TRUE(DeviceCalibration::Parse(blocks[0]).valid);
  for (uint8_t b : blocks[1]) ASSERT_EQ(b, 0);

  // A device that does not keep what is written: the save reports failure
  // and prints no "Saved!".
  device.SetIgnoreDataWrites(true);
  testing::internal::CaptureStdout();
  const WriteOutcome failed = tool.onSave();
  const std::string failedOut = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(failed.done);
  EXPECT_EQ(failedOut.find("Saved!"), std::string::npos);
  EXPECT_EQ(device.CommittedBlocks().size(), 2u);
}

// A device that holds a good calibration, and a short first pass that
// scores 80 with a result that is worse: the automatic save leaves the
// device's block in place, since the solver's full objective of the result
// is not below the block's on the same frames; the save by hand writes the
// result all the same.
TEST_F(DeviceTest, TheAutomaticSaveKeepsABlockThatFitsTheFramesBetter) {
  const TrueDevice truth = MakeTrueDevice(2);
  deviceId = "RIG-03-S00007";
  OpenDeviceHolding(truth.calibration);
  SavingTool saving(2);
  CalibViewer3& viewer = saving.viewer;
  Recalibration& tool = saving.tool;
  const scenegen::MirrorTargetScene scene(SceneOptions(truth, 1200));
  saving.Observe170(scene);
  double F = 0.0;
  const int score = tool.Solver()->Pass(&F);
  const BlockComparison comparison = tool.Solver()->LastComparison();
  const CalibSolverResult result = tool.Solver()->GetResult();
  const auto heldOut =
      HeldOutPoints(truth.calibration, 200, 2.0 * scene.NearDistance(), 2.0 * scene.FarDistance());
  const Quality held = Measure(truth.calibration, heldOut), solved = Measure(result.calibration, heldOut);
  std::printf(
      "first pass over 170 frames: score %d, objective %.3f against the device block's %.3f; depth error "
      "%.2f mm against %.2f mm\n",
      score, comparison.result, comparison.device, solved.depthError, held.depthError);
  EXPECT_GE(score, 80);  // the window would save by itself
  EXPECT_DOUBLE_EQ(comparison.result, F);
  EXPECT_GT(solved.depthError, held.depthError + 1.0);
  EXPECT_FALSE(comparison.ResultBetter());

  SimulatedDevice& device = GetSimulatedDevice();
  viewer.onScore(score);
  EXPECT_TRUE(device.CommittedBlocks().empty());
  EXPECT_EQ(viewer.Status(), "Not saved: the calibration in the device still fits these frames better.");
  EXPECT_EQ(viewer.LastAutoSaveScore(), 0);
  DeviceCalibration stored;
  PeekCamera()->ReadCalibration(stored);
  EXPECT_TRUE(std::ranges::equal(stored.Serialize(), truth.calibration.Serialize()));

  testing::internal::CaptureStdout();
  viewer.HandleKey('s');
  testing::internal::GetCapturedStdout();
  const auto blocks = device.CommittedBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(std::ranges::equal(blocks[0], result.calibration.Serialize()));
}

// The target's outer points triangulated by a block lie as far apart as
// the device's outer reference points only when the block judges the depth
// scale right; a block whose rows are off but whose depth is right, and a
// first pass over 170 frames that fits the frames far better but places the
// target too near or too far: the automatic save keeps the block and says
// why. Once the device holds a block that misjudges the depth scale more
// (the drifted one), the next pass's result is written.
TEST_F(DeviceTest, TheAutomaticSaveKeepsABlockThatJudgesTheDepthScaleBetter) {
  const TrueDevice truth = MakeTrueDevice(4);
  DeviceCalibration rowsOff = truth.calibration;
  rowsOff.camera[0][P::kCenterY] += 6.0f;
  rowsOff.BuildRotations();
  OpenDeviceHolding(rowsOff);
  SavingTool saving(4);
  CalibViewer3& viewer = saving.viewer;
  Recalibration& tool = saving.tool;
  const scenegen::MirrorTargetScene scene(SceneOptions(truth, 1200));
  saving.Observe170(scene);
  const int score = tool.Solver()->Pass();
  const BlockComparison comparison = tool.Solver()->LastComparison();
  const CalibSolverResult result = tool.Solver()->GetResult();
  const auto heldOut =
      HeldOutPoints(truth.calibration, 200, 2.0 * scene.NearDistance(), 2.0 * scene.FarDistance());
  const Quality held = Measure(rowsOff, heldOut), solved = Measure(result.calibration, heldOut);
  std::printf(
      "first pass over 170 frames: score %d, objective %.3f against %.3f, depth scale %.2f against %.2f mm; "
      "held out: rows %.2f against %.2f px, depth error %.2f against %.2f mm\n",
      score, comparison.result, comparison.device, comparison.resultDepthScale, comparison.deviceDepthScale,
      solved.rowMismatch, held.rowMismatch, solved.depthError, held.depthError);
  EXPECT_TRUE(comparison.ResultBetter());
  EXPECT_LT(solved.rowMismatch, held.rowMismatch);
  EXPECT_GT(solved.depthError, 5.0 * held.depthError);
  EXPECT_FALSE(comparison.DepthScaleNotWorse());

  // A score of 80 (what this pass scored is the spread of 170 frames'
  // positions; the guard does not depend on it).
  SimulatedDevice& device = GetSimulatedDevice();
  viewer.onScore(80);
  EXPECT_TRUE(device.CommittedBlocks().empty());
  EXPECT_EQ(viewer.Status(), "Not saved: the calibration in the device still judges the depth of these frames better.");
  EXPECT_EQ(viewer.LastAutoSaveScore(), 0);
  DeviceCalibration stored;
  PeekCamera()->ReadCalibration(stored);
  EXPECT_TRUE(std::ranges::equal(stored.Serialize(), rowsOff.Serialize()));

  // The device holds the drifted block instead, which misjudges the depth
  // scale more than the result: the same frames' next pass is written.
  const DeviceCalibration drifted = Perturbed(truth.calibration, 4);
  ASSERT_TRUE(PeekCamera()->WriteCalibration(drifted));
  tool.Solver()->SetDeviceBlock(drifted);
  const int next = tool.Solver()->Pass();
  const BlockComparison again = tool.Solver()->LastComparison();
  const CalibSolverResult written = tool.Solver()->GetResult();
  std::printf("next pass: score %d, depth scale %.2f against %.2f mm; depth error %.2f against %.2f mm\n", next,
              again.resultDepthScale, again.deviceDepthScale, Measure(written.calibration, heldOut).depthError,
              Measure(drifted, heldOut).depthError);
  ASSERT_TRUE(again.ResultBetter());
  ASSERT_TRUE(again.DepthScaleNotWorse());
  EXPECT_LT(Measure(written.calibration, heldOut).depthError, Measure(drifted, heldOut).depthError);
  testing::internal::CaptureStdout();
  viewer.onScore(80);
  testing::internal::GetCapturedStdout();
  const auto blocks = device.CommittedBlocks();
  ASSERT_EQ(blocks.size(), 2u);  // the drifted block, then the result
  EXPECT_TRUE(std::ranges::equal(blocks[1], written.calibration.Serialize()));
  EXPECT_EQ(viewer.Status().rfind("Saved! (at ", 0), 0u) << viewer.Status();
}

struct FakeLauncher : ProgramLauncher {
  int launches = 0;
  bool cameraGone = false;
  bool Launch() override {
    ++launches;
    cameraGone = PeekCamera() == nullptr;
    return true;
  }
};

TEST_F(DeviceTest, UnsupportedDeviceShowsTheMessageAndEndsAtTheEndOfInput) {
  deviceId = "ZQ-0001";
  SimulatedDeviceSettings settings;
  settings.deviceId = deviceId;
  GetSimulatedDevice().Reset(settings);
  setenv("VORN_SIMULATED_DEVICE", "1", 1);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  close(pipeFds[1]);  // the end of input
  FakeLauncher launcher;
  RecalibrateOptions options;
  options.launcher = &launcher;
  options.inputFd = pipeFds[0];
  bool released = false;
  options.cameraReleased = [&] { released = PeekCamera() == nullptr; };
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  const int code = RecalibrateMain(options);
  const std::string out = testing::internal::GetCapturedStdout();
  close(pipeFds[0]);
  unsetenv("VORN_SIMULATED_DEVICE");
  EXPECT_EQ(code, 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
  EXPECT_NE(out.find("Sorry, your device is part of a batch that is not yet supported by this tool.\n\n"
                     "It will be supported in SDK version 0.7.4. Thank you for your patience.\n\n"
                     "[ Press enter to exit ]\n\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(released);
  EXPECT_EQ(launcher.launches, 1);
  EXPECT_TRUE(launcher.cameraGone);
  // No controls were set on the device.
  EXPECT_EQ(GetSimulatedDevice().PropertySets(VideoProperty::Gamma), 0);
}

TEST_F(DeviceTest, AQuitRequestEndsTheWaitForADevice) {
  GetSimulatedDevice().Unplug();
  setenv("VORN_SIMULATED_DEVICE", "1", 1);
  FakeLauncher launcher;
  RecalibrateOptions options;
  options.launcher = &launcher;
  std::thread quitter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    RequestRecalibrationQuit();
  });
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  const int code = RecalibrateMain(options);
  testing::internal::GetCapturedStdout();
  quitter.join();
  unsetenv("VORN_SIMULATED_DEVICE");
  EXPECT_EQ(code, 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
  EXPECT_EQ(launcher.launches, 1);
  EXPECT_TRUE(launcher.cameraGone);
}

TEST_F(DeviceTest, ADeviceThatStopsStreamingDoesNotHoldUpTheQuit) {
  OpenCamera();
  CalibViewer3 viewer;
  Recalibration tool(viewer);
  tool.InstallSolver(std::make_unique<CalibSolver>(4, 640, 480));
  boost::thread worker([&tool] { tool.recalibrationWorker(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  GetSimulatedDevice().Unplug();  // no more frames
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  tool.onQuit();
  worker.interrupt();
  worker.join();
  // A device that stops streaming must not hold up the quit; the bound
  // leaves room for a loaded machine.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  EXPECT_EQ(tool.Solver(), nullptr);  // the worker deleted it
  EXPECT_GT(tool.PassCount(), 0);
  EXPECT_FALSE(tool.onSave().done);  // nothing left to save from
}

TEST_F(DeviceTest, AWindowThatCannotOpenEndsTheToolTheUsualWay) {
  setenv("VORN_SIMULATED_DEVICE", "1", 1);
  const char* display = std::getenv("DISPLAY");
  const std::string old = display ? display : "";
  setenv("DISPLAY", ":9999", 1);  // no such display
  FakeLauncher launcher;
  RecalibrateOptions options;
  options.launcher = &launcher;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = RecalibrateMain(options);
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  if (display) {
    setenv("DISPLAY", old.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  unsetenv("VORN_SIMULATED_DEVICE");
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("cannot open the display"), std::string::npos) << err;
  EXPECT_EQ(launcher.launches, 1);
  EXPECT_TRUE(launcher.cameraGone);
  // The controls were set for the device that was opened.
  EXPECT_EQ(GetSimulatedDevice().PropertyValue(VideoProperty::Contrast), 1);
}

}  // namespace
