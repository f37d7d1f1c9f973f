// The processing thread with MeanCut, a scripted camera and a stand-in for
// the pipeline: the frame trailer, the pacing protocol on
// "ProcessPipelineLink" with clouds that stay intact until copied, frames
// that are not processed, a missing device, a failing camera read, pausing,
// flips and forced robust mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/CameraFactory.h"
#include "capture/calibration/CameraCalibration.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/LinkStreams.h"
#include "runtime/LinkTable.h"
#include "runtime/Logging.h"
#include "runtime/UserInterfaceLink.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/GlLeakCheck.h"
#include "tests/fixtures/PipelineStandIn.h"
#include "tests/fixtures/StereoRender.h"
#include "tests/fixtures/StuckThread.h"
#include "tests/fixtures/TestTime.h"
#include "tests/fixtures/XvfbDisplay.h"
#include "tests/tracking/stereo/WindowClose.h"
#include "tracking/stereo/ImageViewer.h"
#include "tracking/stereo/MeanCut.h"

#include <X11/keysym.h>

using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 640, kHeight = 240;

// A camera that plays a list of stereo frames (left image, then right) on
// its own thread, over and over: the first after `lead`, then one every
// `pace`. Push i shows frame i % n with the timestamp 1000 (i + 1). A frame
// that arrives while the consumer is busy is missed, as with a device.
class ScriptedCamera : public CameraBase<2> {
 public:
  struct Frame {
    std::vector<uint8_t> raw;
  };
  ScriptedCamera(std::vector<Frame> frames, std::chrono::milliseconds pace, bool opens = true,
                 std::string device_id = "", std::chrono::milliseconds lead = std::chrono::milliseconds(0))
      : CameraBase<2>(kWidth, kHeight, kPixelHalves),
        frames_(std::move(frames)),
        pace_(pace),
        lead_(lead),
        opens_(opens) {
    deviceId_ = std::move(device_id);
  }
  ~ScriptedCamera() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Open() override {
    ++open_calls_;
    if (!opens_) return false;
    if (!thread_.joinable()) {
      thread_ = std::thread([this] {
        for (auto waited = 0ms; waited < lead_ && !stop_; waited += 1ms) std::this_thread::sleep_for(1ms);
        for (int64_t i = 0; !frames_.empty() && !stop_; ++i) {
          for (auto waited = 0ms; waited < pace_ && !stop_; waited += 1ms) std::this_thread::sleep_for(1ms);
          if (stop_) return;
          OnFrameArrived(frames_[size_t(i) % frames_.size()].raw.data(), 1000 * (i + 1));
          ++sent_;
        }
      });
    }
    return true;
  }
  int sent() const { return sent_.load(); }
  int open_calls() const { return open_calls_.load(); }

 private:
  std::vector<Frame> frames_;
  std::chrono::milliseconds pace_;
  std::chrono::milliseconds lead_;
  bool opens_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::atomic<int> open_calls_{0};
  std::thread thread_;
};

std::vector<fixtures::Capsule> HandScene(double dx) {
  const double h = 160.0;
  return {{{-32 + dx, h, -5}, {-33 + dx, h + 5, 45}, 7.5}, {{-11 + dx, h, -5}, {-11 + dx, h + 5, 60}, 8},
          {{10 + dx, h, -5}, {11 + dx, h + 5, 65}, 8},     {{31 + dx, h, -5}, {34 + dx, h + 5, 55}, 7},
          {{-28 + dx, h, -45}, {-66 + dx, h + 10, -5}, 9}, {{dx, h + 5, -70}, {dx, h + 5, -25}, 32}};
}

// Everything the processing object needs around it: settings, links,
// logging, the process-wide calibrations (identity maps) and a triangulator.
class ProcessingTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterConfigDefaults();
    LinkInit();
    LinkRegister("", kLinkTransportInProcess, BaseProcessing::kPipelineLink, kLinkPatternPair, -1);
    LinkRegister("", kLinkTransportInProcess, BaseProcessing::kViewerLink, kLinkPatternPair, -1);
    SetConfigValue("debug_output_mode", Value(std::string("none")), false);
    StartLogging();
    GetCaptureGlobals().cameraType = "DUMP";  // playback: no device id needed
    models_ = fixtures::MakeStereoPair(640, 480, 300.0, -40.0, 320.0, 320.0, 240.0, 480 / kHeight, 1);
    FastFloatImage mx, my;
    fixtures::IdentityMaps(640, 480, mx, my);
    for (int i = 0; i < 2; ++i) {
      GetCameraCalibration(i).SetMaps(mx, my);
      GetCameraCalibration(i).Model() = i == 0 ? models_.first : models_.second;
    }
    mx.Release();
    my.Release();
    triangulator_.SetCameras(&GetCameraCalibration(0).Model(), &GetCameraCalibration(1).Model());
  }
  void TearDown() override {
    DestroyCamera();
    StopLogging();
    fixtures::TeardownWatchdog::Disarm();
  }

  // One frame of the scene with the trailer bytes b0..b4 at the end of the
  // left image.
  ScriptedCamera::Frame MakeFrame(const std::vector<fixtures::Capsule>& scene,
                                  std::array<uint8_t, 5> trailer = {0, 0, 0, 0, 0}) {
    FastImage l, r;
    fixtures::RenderCapsules(models_.first, scene, l);
    fixtures::RenderCapsules(models_.second, scene, r);
    ScriptedCamera::Frame f;
    constexpr size_t kImage = size_t(kWidth) * kHeight;
    f.raw.resize(2 * kImage);
    std::memcpy(f.raw.data(), l.data, kImage);
    std::memcpy(f.raw.data() + kImage, r.data, kImage);
    for (size_t i = 0; i < 5; ++i) f.raw[kImage - 5 + i] = trailer[i];
    l.Release();
    r.Release();
    return f;
  }

  // Four frames of a hand moving sideways, for the debug viewer's tests.
  std::vector<ScriptedCamera::Frame> MovingHandFrames() {
    std::vector<ScriptedCamera::Frame> frames;
    for (int k = 0; k < 4; ++k) frames.push_back(MakeFrame(HandScene(-10.0 + 5 * k)));
    return frames;
  }
  // Processing with the debug viewer switched on.
  std::unique_ptr<MeanCut> ProcessingWithViewer() {
    auto processing = std::make_unique<MeanCut>(nullptr, &triangulator_);
    SkipLeakCheckAfterGlWindow();
    processing->SetImageViewerOn(true);
    return processing;
  }
  // How long a wait for the processing thread or the debug viewer may take:
  // far above any machine's pace. In lockstep with the viewer a frame is
  // announced only once the viewer has drawn it, which with software GL
  // under a sanitizer on a busy machine can take seconds a frame. A test
  // that chains such waits ends them all within the test's time for its
  // waits (fixtures::kTestWaits), inside ctest's time-out with room for the
  // teardown.
  static constexpr std::chrono::seconds kStallBound{120};

  // Waits for notice `n` (`what` says what it stands for) while the
  // processing thread runs and answers. A thread that was stopped, or that
  // ended by itself, stalls or deadlocks with the viewer, fails the wait
  // with a line naming the notice, at once or after kStallBound (sooner
  // when the test's waits are spent); the teardown, which has to end that
  // thread, is then bounded too.
  static testing::AssertionResult NoticeArrives(const fixtures::PipelineStandIn& pipeline,
                                                const BaseProcessing& processing, size_t n,
                                                const std::string& what) {
    const auto began = std::chrono::steady_clock::now();
    const auto end = fixtures::WaitEnd(kStallBound);
    const size_t before = pipeline.notices().size();
    size_t seen = before;
    auto last = began;  // when the last notice of this wait came
    for (;;) {
      // The stop is read before the notices, so that a notice sent just
      // before it is still counted.
      const bool stopped = processing.StopRequested();
      const size_t got = pipeline.notices().size();
      if (got >= n) return testing::AssertionSuccess();
      const auto now = std::chrono::steady_clock::now();
      if (got > seen) {
        seen = got;
        last = now;
      }
      if (stopped || now > end) {
        char during[96] = "none during the wait";
        if (got > before)
          std::snprintf(during, sizeof during, "%zu of them during the wait, the last of them %.1f s before it ended",
                        got - before, std::chrono::duration<double>(now - last).count());
        const std::string why = "notice " + std::to_string(n) + " (" + what + ") did not come " +
                                fixtures::WaitedFor(began) + ": " + std::to_string(got) + " had come, " + during +
                                "; the processing thread " + (stopped ? "was stopped" : "still ran");
        fixtures::TeardownWatchdog::Arm(why);
        return testing::AssertionFailure() << why;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  // Waits for the debug viewer's thread to end after a close (a viewer that
  // ignored the close fails the test instead of holding it).
  static testing::AssertionResult ViewerEnds() {
    const auto began = std::chrono::steady_clock::now();
    const auto end = fixtures::WaitEnd(kStallBound);
    while (ImageViewer::ThreadAlive()) {
      if (std::chrono::steady_clock::now() > end) {
        const std::string why = "the debug viewer's thread did not end on its close: still running " +
                                fixtures::WaitedFor(began);
        fixtures::TeardownWatchdog::Arm(why);
        return testing::AssertionFailure() << why;
      }
      std::this_thread::sleep_for(20ms);
    }
    return testing::AssertionSuccess();
  }

  std::pair<CameraModel, CameraModel> models_;
  StereoTriangulator triangulator_;
};

// Stops the debug viewer when the test ends, also after a failure: a viewer
// left running would outlive the test's display.
struct ViewerStop {
  ~ViewerStop() { ImageViewer::StopAndWait(10000); }
};

// Records the robust-mode notifications.
struct CountingUi : UserInterfaceLink {
  void OnCheckForUpdates() override {}
  void OnUpdatingFirmware() override {}
  void OnFinishedFirmware() override {}
  void OnResumeApp() override {}
  void OnEnterRobustMode() override { ++entered; }
  void OnExitRobustMode() override { ++left; }
  void OnDeviceUnplugged() override {}
  void OnDevicePluggedIn() override {}
  void OnAutoDumpSaved(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    dumps.push_back(path);
  }
  std::atomic<int> entered{0}, left{0};
  std::mutex mutex;
  std::vector<std::string> dumps;
};

// A processing object whose robust-mode clock and ambient-light verdict the
// test sets, with its log client open as the thread would have it.
class ScriptedProcessing : public MeanCut {
 public:
  struct Verdict : BackgroundAnalyzer {
    bool IsBackgroundClear() const override { return clear; }
    bool clear = true;
  };
  ScriptedProcessing(DumpWriter* dump_writer, StereoTriangulator* triangulator)
      : MeanCut(dump_writer, triangulator) {
    auto verdict = std::make_unique<Verdict>();
    verdict_ = verdict.get();
    background_ = std::move(verdict);
    OpenLogClient(log_client_);
  }
  std::chrono::steady_clock::time_point Now() const override { return now; }
  Verdict& verdict() { return *verdict_; }
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();

 private:
  Verdict* verdict_ = nullptr;
};

// Log lines written to a stream while the object lives (the log thread
// restarted with output "custom"); Text() once logging has stopped.
class CapturedLog {
 public:
  CapturedLog() {
    StopLogging();
    SetConfigValue("debug_output_mode", Value(std::string("custom")), false);
    SetConfigValue("print_timestamps_in_log", Value(false), false);
    ReadLogSettings();
    SetCustomLogStream(&stream_);
    StartLogging();
  }
  ~CapturedLog() { Stop(); }
  std::string Text() {
    Stop();
    return stream_.str();
  }

 private:
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    StopLogging();
    SetCustomLogStream(nullptr);
    SetConfigValue("debug_output_mode", Value(std::string("none")), false);
    ReadLogSettings();
    StartLogging();
  }
  std::ostringstream stream_;
  bool stopped_ = false;
};

}  // namespace

TEST(FrameTrailerTest, Decode) {
  struct Case {
    uint8_t b[5];
    int32_t a, b_value, c;
  };
  const Case cases[] = {
      {{0x0A, 0x03, 0x15, 0x1F, 0x1F}, 163, 191, 31},
      {{0x00, 0x00, 0x10, 0x00, 0x00}, 1, 0, 0},  // the second term of A
      {{0x00, 0x02, 0x00, 0x00, 0x00}, 2, 0, 0},
      {{0xF0, 0xF0, 0xE0, 0xE0, 0xE0}, 0, 0, 0},  // only the low bits count
  };
  for (const Case& c : cases) {
    FastImage image(16, 2);
    std::copy(c.b, c.b + 5, image.data + 32 - 5);
    const FrameTrailer t = FrameTrailer::Decode(image);
    EXPECT_EQ(t.a, c.a);
    EXPECT_EQ(t.b, c.b_value);
    EXPECT_EQ(t.c, c.c);
    image.Release();
  }
}

TEST_F(ProcessingTest, EveryAnnouncedCloudIsTheFramesOwnAndCopiedOnce) {
  // Six different hand positions; the stand-in takes its time before each
  // copy, so the processing thread is always ready to run ahead.
  constexpr int kScenes = 6;
  std::vector<ScriptedCamera::Frame> frames;
  for (int k = 0; k < kScenes; ++k) frames.push_back(MakeFrame(HandScene(-25.0 + 10.0 * k)));
  // The cloud each scene must give, made the same way outside the thread.
  std::vector<uint64_t> expected;
  {
    auto ref_cloud = std::make_unique<CurveCloud>();
    EdgeExtractor extractor;
    CurveReconstructor reconstructor;
    reconstructor.SetTriangulator(&triangulator_);
    reconstructor.SetCloud(ref_cloud.get());
    reconstructor.LoadGapSettings(false);
    FastFloatImage mx, my, ix, iy;
    fixtures::IdentityMaps(640, 480, mx, my);
    InvertWarpMaps(mx, my, ix, iy);
    auto ls = std::make_unique<EdgePointSet>(), rs = std::make_unique<EdgePointSet>();
    for (const auto& f : frames) {
      FastImage l = FastImage::Wrap(const_cast<uint8_t*>(f.raw.data()), kWidth, kHeight);
      FastImage r = FastImage::Wrap(const_cast<uint8_t*>(f.raw.data()) + kWidth * kHeight, kWidth, kHeight);
      ASSERT_TRUE(extractor.Run(l, r, 0, {&ix, &iy}, {&ix, &iy}, 640, 480, *ls, *rs));
      reconstructor.Reconstruct(*ls, *rs, true);
      ASSERT_GT(ref_cloud->count, 100);
      expected.push_back(fixtures::CloudDigest(*ref_cloud));
    }
    for (auto* m : {&mx, &my, &ix, &iy}) m->Release();
  }

  InstallCamera(new ScriptedCamera(frames, 10ms));
  {
    auto processing = std::make_unique<MeanCut>(nullptr, &triangulator_);
    fixtures::PipelineStandIn pipeline(BaseProcessing::kPipelineLink, processing->GetCurveCloud(), 25ms);
    ASSERT_TRUE(pipeline.linked());
    processing->Start();
    ASSERT_TRUE(pipeline.WaitForNotices(1 + 2 * kScenes));
    const auto notices = pipeline.notices();
    // The first notice says a source is there; it announces no frame.
    EXPECT_EQ(notices[0].status, 1);
    EXPECT_EQ(notices[0].timestamp, 0.0);
    EXPECT_EQ(processing->IsInitialised(), 1);
    // Each frame once, in order, with the cloud made from its own images.
    for (size_t i = 1; i < notices.size(); ++i) {
      const auto& n = notices[i];
      if (i > 1) {
        EXPECT_GT(n.counter, notices[i - 1].counter) << i;
      }
      const int scene = (int64_t(n.timestamp) / 1000 - 1) % kScenes;
      EXPECT_EQ(n.digest, expected[scene])
          << "notice " << i << ", scene " << scene << " (" << n.points << " points)";
    }
  }
}

TEST_F(ProcessingTest, NormalModeAnnouncesOnlyTrackingFrames) {
  // Trailer A = 1 (lights on for robust mode) and A = 2 alternate.
  std::vector<ScriptedCamera::Frame> frames;
  for (int k = 0; k < 6; ++k) {
    const uint8_t a = k % 2 == 0 ? 2 : 1;
    frames.push_back(MakeFrame(HandScene(0), {0, a, 0, 0, 0}));
  }
  InstallCamera(new ScriptedCamera(frames, 20ms));
  auto processing = std::make_unique<MeanCut>(nullptr, &triangulator_);
  processing->SetAutomaticSwitching(false);
  processing->SetProcessingMode(kProcessingNormal);
  fixtures::PipelineStandIn pipeline(BaseProcessing::kPipelineLink, processing->GetCurveCloud());
  processing->Start();
  ASSERT_TRUE(pipeline.WaitForNotices(4));
  // Only frames with A = 2 (even pushes: timestamps 1000, 3000, ...) are announced.
  const auto notices = pipeline.notices();
  for (size_t i = 1; i < notices.size(); ++i) EXPECT_EQ(int64_t(notices[i].timestamp) % 2000, 1000) << i;
}

TEST_F(ProcessingTest, LiveCameraWithoutDeviceAnnouncesFailureAndEnds) {
  GetCaptureGlobals().cameraType = "UVCI";
  InstallCamera(new ScriptedCamera({}, 10ms, true, ""));
  auto processing = std::make_unique<MeanCut>(nullptr, &triangulator_);
  fixtures::PipelineStandIn pipeline(BaseProcessing::kPipelineLink, processing->GetCurveCloud());
  processing->Start();
  ASSERT_TRUE(pipeline.WaitForNotices(1));
  std::this_thread::sleep_for(100ms);
  const auto notices = pipeline.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].status, 0);
  EXPECT_EQ(processing->IsInitialised(), 0);
}

TEST_F(ProcessingTest, FailedCameraReadAnnouncesNothingStale) {
  std::vector<ScriptedCamera::Frame> frames = {MakeFrame(HandScene(0)), MakeFrame(HandScene(5))};
  InstallCamera(new ScriptedCamera(frames, 20ms));
  auto processing = std::make_unique<MeanCut>(nullptr, &triangulator_);
  fixtures::PipelineStandIn pipeline(BaseProcessing::kPipelineLink, processing->GetCurveCloud());
  processing->Start();
  ASSERT_TRUE(pipeline.WaitForNotices(3));
  // The camera is replaced (as a mode change does, while paused) by one
  // that cannot start: the thread ends without another notice.
  processing->Pause();
  std::this_thread::sleep_for(300ms);
  InstallCamera(new ScriptedCamera({}, 10ms, false));
  processing->Resume();
  const size_t announced = pipeline.notices().size();
  for (int i = 0; i < 200 && !processing->StopRequested(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(processing->StopRequested());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pipeline.notices().size(), announced);
}

TEST_F(ProcessingTest, PausedStepsSleepAndTouchNothing) {
  auto* camera = new ScriptedCamera({}, 10ms);
  InstallCamera(camera);
  auto processing = std::make_unique<MeanCut>(nullptr, &triangulator_);
  processing->Pause();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(processing->ProcessStep());
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(elapsed, 95ms);
  EXPECT_LT(elapsed, 500ms);
  EXPECT_EQ(camera->open_calls(), 0);
}

TEST_F(ProcessingTest, FlipTwiceRestoresImagesAndMaps) {
  // Maps that differ between the cameras and have no symmetry, so that a
  // flip that forgot to exchange, turn or reflect them would show.
  for (int i = 0; i < 2; ++i) {
    FastFloatImage mx, my;
    fixtures::IdentityMaps(640, 480, mx, my);
    for (uint32_t r = 0; r < mx.height; ++r) {
      for (uint32_t c = 0; c < mx.width; ++c) {
        mx.data[r * mx.width + c] += float(3 * i + 2) + 0.004f * float(r) + 0.5f * std::sin(float(c) / 40.0f);
        my.data[r * my.width + c] += float(2 * i + 1) - 0.003f * float(c) + 0.4f * std::cos(float(r) / 30.0f);
      }
    }
    GetCameraCalibration(i).SetMaps(mx, my);
    mx.Release();
    my.Release();
  }
  const std::vector<ScriptedCamera::Frame> frames = {MakeFrame(HandScene(-10.0))};
  const uint8_t* raw_left = frames[0].raw.data();
  const uint8_t* raw_right = raw_left + kWidth * kHeight;
  // The hand shows in both images (a flip of a dark picture proves nothing).
  for (const uint8_t* image : {raw_left, raw_right}) {
    EXPECT_GT(std::count_if(image, image + kWidth * kHeight, [](uint8_t v) { return v > 100; }), 2000);
  }
  InstallCamera(new ScriptedCamera(frames, 30ms));
  auto processing = std::make_unique<MeanCut>(nullptr, &triangulator_);
  processing->PrepareWarpMaps();
  using MapOf = const FastFloatImage& (BaseProcessing::*)(int) const;
  const MapOf kinds[4] = {&BaseProcessing::MapX, &BaseProcessing::MapY, &BaseProcessing::InverseX,
                          &BaseProcessing::InverseY};
  // The maps as they are: [kind][camera].
  std::vector<float> before[4][2];
  for (int k = 0; k < 4; ++k) {
    for (int cam = 0; cam < 2; ++cam) {
      const FastFloatImage& m = (processing.get()->*kinds[k])(cam);
      ASSERT_GT(m.width * m.height, 0u);
      before[k][cam].assign(m.data, m.data + m.width * m.height);
    }
  }
  // Counts the pixels where `image` differs from `expected(x, y)`; an image
  // of another size fails, and counts as wholly different.
  auto mismatches = [](const FastImage& image, const std::function<uint8_t(int, int)>& expected) {
    if (image.data == nullptr || image.width != uint32_t(kWidth) || image.height != uint32_t(kHeight)) {
      ADD_FAILURE() << "an image of " << image.width << "x" << image.height << ", not " << kWidth << "x" << kHeight;
      return kWidth * kHeight;
    }
    int n = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) n += image.data[y * kWidth + x] != expected(x, y);
    return n;
  };
  auto as_is = [&](const uint8_t* raw) { return [raw](int x, int y) { return raw[y * kWidth + x]; }; };
  auto turned = [&](const uint8_t* raw) {
    return [raw](int x, int y) { return raw[(kHeight - 1 - y) * kWidth + (kWidth - 1 - x)]; };
  };

  // Frame 1 as it is.
  ASSERT_TRUE(processing->ProcessStep());
  EXPECT_EQ(mismatches(processing->LeftImage(), as_is(raw_left)), 0);
  EXPECT_EQ(mismatches(processing->RightImage(), as_is(raw_right)), 0);

  // Flipped: the cameras exchange and each image turns by 180 degrees; each
  // map becomes the other camera's, turned, its positions reflected.
  processing->ApplyFlip();
  EXPECT_TRUE(processing->Swapped());
  ASSERT_TRUE(processing->ProcessStep());
  EXPECT_EQ(mismatches(processing->LeftImage(), turned(raw_right)), 0);
  EXPECT_EQ(mismatches(processing->RightImage(), turned(raw_left)), 0);
  for (int k = 0; k < 4; ++k) {
    for (int cam = 0; cam < 2; ++cam) {
      const FastFloatImage& m = (processing.get()->*kinds[k])(cam);
      const int w = int(m.width), h = int(m.height);
      const float top = float(k % 2 == 0 ? w - 1 : h - 1);
      const std::vector<float>& other = before[k][1 - cam];
      ASSERT_EQ(size_t(w) * h, other.size()) << "map kind " << k << ", camera " << cam;
      int off = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const float want = top - other[size_t(h - 1 - y) * w + (w - 1 - x)];
          const float got = m.data[size_t(y) * w + x];
          if (std::isnan(want) ? !std::isnan(got) : !(std::fabs(got - want) <= 1e-3f)) ++off;
        }
      }
      EXPECT_EQ(off, 0) << "map kind " << k << ", camera " << cam;
    }
  }

  // Flipped back: maps and images as before.
  processing->ApplyFlip();
  EXPECT_FALSE(processing->Swapped());
  ASSERT_TRUE(processing->ProcessStep());
  EXPECT_EQ(mismatches(processing->LeftImage(), as_is(raw_left)), 0);
  EXPECT_EQ(mismatches(processing->RightImage(), as_is(raw_right)), 0);
  for (int k = 0; k < 4; ++k) {
    for (int cam = 0; cam < 2; ++cam) {
      const FastFloatImage& m = (processing.get()->*kinds[k])(cam);
      ASSERT_EQ(size_t(m.width) * m.height, before[k][cam].size()) << "map kind " << k << ", camera " << cam;
      int off = 0;
      for (size_t i = 0; i < before[k][cam].size(); ++i) {
        const float want = before[k][cam][i], got = m.data[i];
        if (std::isnan(want) ? !std::isnan(got) : !(std::fabs(got - want) <= 1e-3f)) ++off;
      }
      EXPECT_EQ(off, 0) << "map kind " << k << ", camera " << cam;
    }
  }
}

TEST_F(ProcessingTest, ForcedRobustModeTwiceNotifiesOnce) {
  CountingUi ui;
  RegisterUserInterfaceLink(&ui);
  InstallCamera(new ScriptedCamera({}, 10ms));
  {
    auto processing = std::make_unique<MeanCut>(nullptr, &triangulator_);
    processing->SetAutomaticSwitching(false);
    processing->SetProcessingMode(kProcessingRobust);
    processing->SetProcessingMode(kProcessingRobust);
    EXPECT_EQ(ui.entered.load(), 1);
    int interval = 0;
    LoadAttribute("led_pulse_interval", interval);
    EXPECT_EQ(interval, 2);
    processing->SetProcessingMode(kProcessingNormal);
    EXPECT_EQ(ui.left.load(), 1);
    LoadAttribute("led_pulse_interval", interval);
    EXPECT_EQ(interval, 127);
    EXPECT_EQ(processing->Reconstructor().MinGap(), 0.1f);
  }
  ClearUserInterfaceLink();
}

TEST_F(ProcessingTest, RobustModeSwitchingHoldsItsTimesLogsAndDumpsOneFrame) {
  CapturedLog log;
  CountingUi ui;
  RegisterUserInterfaceLink(&ui);
  fixtures::TempDir dir;
  SetConfigValue("vorn_user_directory", Value((dir.path() / "robust").string()), false);
  InstallCamera(new ScriptedCamera({MakeFrame(HandScene(0))}, 10ms));
  DumpWriter dump;
  const int32_t dump_mode = dump.GetMode();
  {
    ScriptedProcessing processing(&dump, &triangulator_);
    processing.PrepareWarpMaps();
    ASSERT_TRUE(processing.ProcessStep());  // a frame for the automatic dump
    const auto t0 = processing.now;
    auto at = [&](std::chrono::milliseconds t) {
      processing.now = t0 + t;
      processing.UpdateRobustMode();
      return processing.Mode();
    };
    processing.SetProcessingMode(kProcessingNormal);
    processing.verdict().clear = false;
    // Normal mode holds for 2 s after it began, however bright it is.
    EXPECT_EQ(at(1900ms), kProcessingNormal);
    processing.GetCurveCloud()->count = 17;
    EXPECT_EQ(at(2100ms), kProcessingRobust);
    EXPECT_EQ(ui.entered.load(), 1);
    EXPECT_EQ(processing.GetCurveCloud()->count, 0);  // nothing stale reaches the pipeline
    EXPECT_EQ(dump.GetMode(), kDumpModeAuto);
    // Robust mode holds for 30 s, even when the light is fine at once.
    processing.verdict().clear = true;
    EXPECT_EQ(at(2100ms + 29900ms), kProcessingRobust);
    EXPECT_EQ(at(2100ms + 30100ms), kProcessingNormal);
    EXPECT_EQ(ui.left.load(), 1);
    // And normal mode holds its 2 s again.
    processing.verdict().clear = false;
    EXPECT_EQ(at(2100ms + 30100ms + 1900ms), kProcessingNormal);
  }
  // The automatic dump: one frame, written at the next update, announced,
  // and the writer back in its earlier mode.
  dump.Update();
  EXPECT_EQ(dump.GetMode(), dump_mode);
  {
    std::lock_guard<std::mutex> lock(ui.mutex);
    ASSERT_EQ(ui.dumps.size(), 1u);
    EXPECT_EQ(std::filesystem::path(ui.dumps[0]).parent_path(), dir.path());
    EXPECT_EQ(std::filesystem::path(ui.dumps[0]).filename().string().rfind("robust-", 0), 0u) << ui.dumps[0];
    EXPECT_GT(std::filesystem::file_size(ui.dumps[0]), 100u);
  }
  ClearUserInterfaceLink();
  const std::string text = log.Text();
  const size_t enter = text.find("[Warning] Pipeline enters robust mode.\n");
  const size_t leave = text.find("[Info] Pipeline exits robust mode.\n");
  EXPECT_NE(enter, std::string::npos) << text;
  EXPECT_NE(leave, std::string::npos) << text;
  EXPECT_LT(enter, leave);
}

TEST_F(ProcessingTest, APausedThreadGoesOnWithTheCameraThatReplacedItsOwn) {
  // A slow source (2 frames per second): the thread is most likely waiting
  // in the camera when the pause comes. Each time the camera is destroyed
  // and replaced while the thread is parked, as a camera-mode change does;
  // the thread takes frames from the new camera and never ends.
  const std::vector<ScriptedCamera::Frame> frames = {MakeFrame(HandScene(0)), MakeFrame(HandScene(4))};
  InstallCamera(new ScriptedCamera(frames, 500ms));
  auto processing = std::make_unique<MeanCut>(nullptr, &triangulator_);
  fixtures::PipelineStandIn pipeline(BaseProcessing::kPipelineLink, processing->GetCurveCloud());
  processing->Start();
  ASSERT_TRUE(pipeline.WaitForNotices(2));
  for (int round = 0; round < 5; ++round) {
    processing->Pause();
    DestroyCamera();
    auto* camera = new ScriptedCamera(frames, round % 2 == 0 ? 20ms : 500ms);
    InstallCamera(camera);
    processing->Resume();
    // Frames come from the new camera and are announced.
    for (int i = 0; i < 1000 && camera->sent() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(camera->sent(), 0) << "round " << round;
    ASSERT_TRUE(pipeline.WaitForNotices(pipeline.notices().size() + 1)) << "round " << round;
    EXPECT_FALSE(processing->StopRequested()) << "round " << round;
  }
}

TEST_F(ProcessingTest, DestroyingAWaitingProcessingObjectEndsItsThreadFirst) {
  // The thread waits in the camera for a frame that never comes; destroying
  // the object stops it, joins it and only then releases the camera.
  InstallCamera(new ScriptedCamera({}, 10ms));
  auto processing = std::make_unique<MeanCut>(nullptr, &triangulator_);
  fixtures::PipelineStandIn pipeline(BaseProcessing::kPipelineLink, processing->GetCurveCloud());
  processing->Start();
  ASSERT_TRUE(pipeline.WaitForNotices(1));
  std::this_thread::sleep_for(50ms);
  processing.reset();
  EXPECT_EQ(PeekCamera(), nullptr);
}

TEST_F(ProcessingTest, APauseOrAStopEndsTheWaitForAGoAhead) {
  // The pipeline takes the start report and then never lets a frame
  // through: the thread sleeps on the link, waiting for the go-ahead of its
  // first processed frame. That wait has no period, so once the thread
  // sleeps in it, only the wake of a pause or a stop ends it: without the
  // wake, Pause and the destructor would never return. The pause and the
  // stop come only once the thread is in that wait (WaitingForGoAhead).
  // Each call gets 30 s, far above any machine's pace; one that has not
  // returned by then fails the test, which then ends the test program (the
  // stuck thread holds the object). (How soon the wake ends a wait is
  // measured by bench_links.)
  constexpr auto kBound = 30s;
  InstallCamera(new ScriptedCamera({MakeFrame(HandScene(0))}, 10ms));
  auto processing = std::make_unique<MeanCut>(nullptr, &triangulator_);
  LinkHandle link = LinkOpen(BaseProcessing::kPipelineLink, kLinkPair);
  ASSERT_NE(link, nullptr);
  processing->Start();
  FrameNotice report;
  const auto reportEnd = fixtures::WaitEnd(kStallBound);
  ASSERT_TRUE(WaitLinkReceive(link, &report, kFrameNoticeSize,
                              [&] { return std::chrono::steady_clock::now() > reportEnd; }))
      << "no start report from the processing thread";
  // Until the thread sleeps in the wait for its first frame's go-ahead.
  const auto inWait = [&](const char* when) {
    const auto began = std::chrono::steady_clock::now();
    const auto end = fixtures::WaitEnd(kStallBound);
    while (!processing->WaitingForGoAhead()) {
      if (std::chrono::steady_clock::now() > end)
        return testing::AssertionFailure() << "the thread never waited for a go-ahead " << when << " "
                                           << fixtures::WaitedFor(began);
      std::this_thread::sleep_for(1ms);
    }
    return testing::AssertionSuccess();
  };
  ASSERT_TRUE(inWait("after its start"));
  if (!fixtures::ReturnsWithin(kBound, [&] { processing->Pause(); })) {
    ADD_FAILURE() << "Pause did not return within 30 s: the pause did not wake the wait for a go-ahead";
    fixtures::EndStuckTest("Pause is stuck in the processing thread's wait for a go-ahead");
  }
  EXPECT_FALSE(processing->WaitingForGoAhead());
  processing->Resume();
  ASSERT_TRUE(inWait("after the pause"));
  if (!fixtures::ReturnsWithin(kBound, [&] { processing.reset(); })) {
    ADD_FAILURE() << "the destructor did not return within 30 s: the stop did not wake the wait for a go-ahead";
    fixtures::EndStuckTest("the destructor is stuck in the processing thread's wait for a go-ahead");
  }
  int32_t status = 0, counter = 0;
  double timestamp = 0;
  EXPECT_LT(TryReceiveFrameNotice(link, status, counter, timestamp), 0);  // no frame went through
  LinkClose(link);
}

TEST_F(ProcessingTest, APipelineThatWentAwayNeverHoldsTheThread) {
  // The pipeline hands out a go-ahead and goes away before the frame it
  // lets through is announced: that notice has nobody to go to, and
  // destroying the object must still end its thread.
  InstallCamera(new ScriptedCamera({MakeFrame(HandScene(0))}, 100ms));
  auto processing = std::make_unique<MeanCut>(nullptr, &triangulator_);
  LinkHandle link = LinkOpen(BaseProcessing::kPipelineLink, kLinkPair);
  ASSERT_NE(link, nullptr);
  auto receive = [&] {
    int32_t status = 0, counter = 0;
    double timestamp = 0;
    for (int i = 0; i < 2500; ++i) {
      if (TryReceiveFrameNotice(link, status, counter, timestamp) >= 0) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };
  processing->Start();
  ASSERT_TRUE(receive());  // the status notice
  SendFrameNotice(link, 0, 0, 0.0);
  ASSERT_TRUE(receive());  // the first frame
  SendFrameNotice(link, 0, 0, 0.0);
  std::this_thread::sleep_for(20ms);
  LinkClose(link);
  std::this_thread::sleep_for(300ms);  // the next frame is processed meanwhile
  const auto start = std::chrono::steady_clock::now();
  processing.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ProcessingTest, DebugViewerRunsInLockstep) {
  fixtures::XvfbDisplay x;
  if (!x.available()) GTEST_SKIP() << "no X server could be started";
  ViewerStop stop;
  const std::vector<ScriptedCamera::Frame> frames = MovingHandFrames();
  // The window takes a while to open before the first frame is drawn.
  InstallCamera(new ScriptedCamera(frames, 30ms, true, "", 500ms));
  {
    auto processing = ProcessingWithViewer();
    fixtures::PipelineStandIn pipeline(BaseProcessing::kPipelineLink, processing->GetCurveCloud());
    processing->Start();
    ASSERT_TRUE(NoticeArrives(pipeline, *processing, 5, "the fourth frame drawn by the viewer"));
    processing->Pause();  // no frame after the one checked below
    std::this_thread::sleep_for(300ms);
    // The viewer drew each frame before the frame was announced.
    EXPECT_EQ(ImageViewer::FrameCounter(), pipeline.notices().back().counter);
    EXPECT_TRUE(ImageViewer::Running());
    EXPECT_GT(ImageViewer::LeftEdges().count, 100);
    EXPECT_EQ(ImageViewer::LeftEdges().count, processing->LeftEdges().count);
  }
  EXPECT_TRUE(ImageViewer::StopAndWait(10000));
}

TEST_F(ProcessingTest, ClosingTheDebugViewerKeepsTrackingAndTeardownWorking) {
  fixtures::XvfbDisplay x;
  if (!x.available()) GTEST_SKIP() << "no X server could be started";
  ViewerStop stop;
  const std::vector<ScriptedCamera::Frame> frames = MovingHandFrames();
  InstallCamera(new ScriptedCamera(frames, 30ms, true, "", 500ms));
  {
    auto processing = ProcessingWithViewer();
    fixtures::PipelineStandIn pipeline(BaseProcessing::kPipelineLink, processing->GetCurveCloud());
    processing->Start();
    ASSERT_TRUE(NoticeArrives(pipeline, *processing, 4, "the third frame drawn by the viewer"));
    ASSERT_TRUE(ImageViewer::Running());
    // The user closes the window: the viewer ends, and frames go on without it.
    bool asked = false;
    for (int i = 0; i < 100 && !asked; ++i) {
      asked = RequestWindowClose("Image Viewer");
      if (!asked) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(asked);
    ASSERT_TRUE(ViewerEnds());
    const size_t closed_at = pipeline.notices().size();
    EXPECT_TRUE(NoticeArrives(pipeline, *processing, closed_at + 10, "the tenth frame after the viewer closed"));
    EXPECT_FALSE(processing->StopRequested());
    // Teardown (the object's destructor) ends the thread promptly.
  }
  EXPECT_EQ(PeekCamera(), nullptr);
}

TEST_F(ProcessingTest, ADebugViewerClosedWhilePausedHoldsNoLaterProcessing) {
  fixtures::XvfbDisplay x;
  if (!x.available()) GTEST_SKIP() << "no X server could be started";
  ViewerStop stop;
  const std::vector<ScriptedCamera::Frame> frames = MovingHandFrames();
  InstallCamera(new ScriptedCamera(frames, 30ms, true, "", 500ms));
  // Distinct clouds among the notices after the first `from`: with fresh
  // images each of the four scenes gives its own.
  auto distinct = [](const std::vector<fixtures::PipelineFrame>& notices, size_t from) {
    std::set<uint64_t> digests;
    for (size_t i = from; i < notices.size(); ++i) digests.insert(notices[i].digest);
    return digests.size();
  };
  {
    auto processing = ProcessingWithViewer();
    fixtures::PipelineStandIn pipeline(BaseProcessing::kPipelineLink, processing->GetCurveCloud());
    processing->Start();
    ASSERT_TRUE(NoticeArrives(pipeline, *processing, 4, "the third frame drawn by the viewer"));
    // The user pauses the viewer ("p") and then closes its window.
    bool pressed = false;
    for (int i = 0; i < 100 && !pressed; ++i) {
      pressed = PressWindowKey("Image Viewer", XK_p);
      if (!pressed) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(pressed);
    const auto pauseAsked = std::chrono::steady_clock::now();
    const auto pauseEnd = fixtures::WaitEnd(60s);
    while (!ImageViewer::Paused() && std::chrono::steady_clock::now() < pauseEnd) std::this_thread::sleep_for(10ms);
    if (!ImageViewer::Paused()) {
      const std::string why = "the viewer did not pause on \"p\" " + fixtures::WaitedFor(pauseAsked);
      fixtures::TeardownWatchdog::Arm(why);
      FAIL() << why;
    }
    ASSERT_TRUE(RequestWindowClose("Image Viewer"));
    ASSERT_TRUE(ViewerEnds());
    EXPECT_FALSE(ImageViewer::Paused());
    // The same thread goes on with the camera's new images.
    const size_t closed_at = pipeline.notices().size();
    ASSERT_TRUE(NoticeArrives(pipeline, *processing, closed_at + 8, "the eighth frame after the paused viewer closed"));
    EXPECT_GE(distinct(pipeline.notices(), closed_at), 3u);
  }
  // And so does a processing thread made after the viewer ended (on links
  // declared afresh, as the service declares them once for its processing).
  LinkRegister("", kLinkTransportInProcess, BaseProcessing::kPipelineLink, kLinkPatternPair, -1);
  LinkRegister("", kLinkTransportInProcess, BaseProcessing::kViewerLink, kLinkPatternPair, -1);
  InstallCamera(new ScriptedCamera(frames, 30ms));
  auto processing = std::make_unique<MeanCut>(nullptr, &triangulator_);
  fixtures::PipelineStandIn pipeline(BaseProcessing::kPipelineLink, processing->GetCurveCloud());
  processing->Start();
  ASSERT_TRUE(pipeline.WaitForNotices(9));
  EXPECT_GE(distinct(pipeline.notices(), 1), 3u);
  EXPECT_GT(pipeline.notices().back().points, 100);
}

TEST_F(ProcessingTest, WithoutAnXDisplayTheViewerIsRefusedAndProcessingGoesOn) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old != nullptr ? old : "";
  setenv("DISPLAY", ":32767", 1);  // no server there
  InstallCamera(new ScriptedCamera({MakeFrame(HandScene(0))}, 20ms));
  {
    auto processing = std::make_unique<MeanCut>(nullptr, &triangulator_);
    processing->SetImageViewerOn(true);
    fixtures::PipelineStandIn pipeline(BaseProcessing::kPipelineLink, processing->GetCurveCloud());
    processing->Start();
    EXPECT_TRUE(pipeline.WaitForNotices(5));
    EXPECT_FALSE(ImageViewer::ThreadAlive());
  }
  EXPECT_FALSE(ImageViewer::Start());
  if (old != nullptr) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}
