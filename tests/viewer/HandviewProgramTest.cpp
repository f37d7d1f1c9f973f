// Handview as a user meets it: the real program under a private X server
// (Mesa's software GL) against the real service host playing a generated
// recording, driven with xdotool and checked on screenshot pixels (+-2 per
// channel) and exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "tests/fixtures/ServiceProcess.h"
#include "tests/fixtures/XvfbDisplay.h"
#include "tests/viewer/HandviewTestSupport.h"

namespace {

using namespace viewertest;

const Pixel kGridMajor{29, 67, 172}, kGridMinor{19, 45, 115}, kVersion{230, 102, 77}, kHelp{77, 128, 204},
    kRates{51, 204, 102}, kViewVolume{255, 204, 77}, kLatencyBox{204, 255, 102},
    kPellBackground{240, 240, 240}, kPellGrid{140, 140, 140};

// Lit shapes and trails: pixels of the scene that are neither background,
// grid nor text.
bool SceneObject(const Pixel& p) {
  return !Shot::Near(p, {0, 0, 0}) && !Shot::Near(p, kGridMajor) && !Shot::Near(p, kGridMinor) &&
         !Shot::Near(p, kVersion) && !Shot::Near(p, {255, 255, 255});
}

class HandviewFixedPortTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    recordingDir_ = new fixtures::TempDir();
    recording_ = (recordingDir_->path() / "scene.bin").string();
    std::string error;
    if (!fixtures::WriteServiceRecording(recording_, error)) recording_.clear();
  }
  static void TearDownTestSuite() {
    delete recordingDir_;
    recordingDir_ = nullptr;
  }

  void SetUp() override {
    if (!display_.available()) GTEST_SKIP() << "no X server";
    ASSERT_FALSE(recording_.empty());
    fixtures::WaitForDisplay();
  }

  // The service playing the recording (90 frames) at 10 frames a second:
  // about nine seconds of hands and tools.
  void StartService() {
    service_ =
        std::make_unique<fixtures::ServiceProcess>(SERVICE_PROGRAM, dir_.path() / "service", recording_,
                                                   std::vector<std::string>{"--playback-rate", "10"});
  }

  std::unique_ptr<Program> StartViewer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
    if (service_)
      env.push_back("VORN_SERVICE_PORTS=" + std::to_string(service_->CommandPort()) + "," +
                    std::to_string(service_->EventPort()));
    env.insert(env.end(), extra.begin(), extra.end());
    fs::create_directories(dir_.path() / "viewer");
    auto p =
        std::make_unique<Program>(HANDVIEW_PROGRAM, dir_.path() / "viewer", env, dir_.path() / "viewer.txt");
    EXPECT_TRUE(p->started());
    return p;
  }

  // Takes screenshots until one shows what `shows` asks for, or the time is
  // up (the last one is returned either way). The recording loops and its
  // hands are lost for a moment at each wrap, so a check of the hands waits.
  static Shot WaitForShot(const std::function<bool(const Shot&)>& shows, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * kSlow);
    Shot shot;
    do {
      shot = Screenshot();
      if (shot.ok() && shows(shot)) return shot;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return shot;
  }

  // Waits until the scene shows at least `n` pixels of shapes (grid off).
  static Shot WaitForObjects(int n, double seconds) {
    return WaitForShot([n](const Shot& s) { return s.Count(SceneObject, 0, 0, kWidth, kHeight - 60) >= n; },
                       seconds);
  }

  static Shot After(const std::string& id, const std::string& keys,
                    std::chrono::milliseconds settle = 300ms) {
    Key(id, keys);
    std::this_thread::sleep_for(settle);
    return Screenshot();
  }

  fixtures::XvfbDisplay display_;
  fixtures::TempDir dir_;
  std::unique_ptr<fixtures::ServiceProcess> service_;
  static fixtures::TempDir* recordingDir_;
  static std::string recording_;
};

fixtures::TempDir* HandviewFixedPortTest::recordingDir_ = nullptr;
std::string HandviewFixedPortTest::recording_;

TEST_F(HandviewFixedPortTest, WindowDefaultsAndOverlayKeys) {
  StartService();
  auto viewer = StartViewer();
  const std::string id = FindWindow(*viewer, 10);
  ASSERT_FALSE(id.empty()) << viewer->Output();
  EXPECT_EQ(Geometry(id), "100,50 1280x800");
  EXPECT_NE(
      viewer->Output().find("Config file not found: " + (dir_.path() / "viewer" / "appconfig.json").string()),
      std::string::npos)
      << viewer->Output();

  Shot shot = DrawnScreenshot();
  ASSERT_TRUE(shot.ok());
  EXPECT_GT(shot.Count(kGridMajor), 2000);
  EXPECT_GT(shot.Count(kGridMinor), 2000);
  EXPECT_TRUE(Shot::Near(shot.At(2, 2), {0, 0, 0}));
  EXPECT_GT(shot.Count(kVersion, 0, kHeight - 60, 400, kHeight), 50);

  shot = After(id, "g");
  EXPECT_EQ(shot.Count(kGridMajor), 0);
  EXPECT_EQ(shot.Count(kGridMinor), 0);
  shot = After(id, "g j");
  EXPECT_TRUE(Shot::Near(shot.At(2, 2), kPellBackground));
  EXPECT_GT(shot.Count(kPellGrid), 2000);
  EXPECT_EQ(shot.Count(kGridMajor), 0);
  shot = After(id, "j h");
  EXPECT_GT(shot.Count(kHelp, 0, 60, 600, 520), 500);
  EXPECT_GT(shot.Count(kRates, 0, 0, 400, 50), 20);
  shot = After(id, "h");
  EXPECT_EQ(shot.Count(kHelp, 0, 60, 600, 520), 0);
  EXPECT_GT(shot.Count(kRates, 0, 0, 400, 50), 20);
  shot = After(id, "h");
  EXPECT_EQ(shot.Count(kRates, 0, 0, 400, 50), 0);

  // Tracking info: the view volume, the latency box in the bottom-right
  // corner and rows in the pointables' id colours.
  const Shot pointables = WaitForObjects(200, 10);
  EXPECT_GT(pointables.Count(SceneObject, 0, 0, kWidth, kHeight - 60), 200) << "no pointables drawn";
  shot = After(id, "l", 500ms);
  EXPECT_GT(shot.Count(kViewVolume), 100);
  EXPECT_GT(shot.Count(kLatencyBox, kWidth * 3 / 4 - 20, kHeight * 3 / 4 - 20, kWidth, kHeight), 300);
  const std::vector<Pixel> idColours = IdColourPixels();
  const auto isIdColour = [&](const Pixel& p) {
    return std::any_of(idColours.begin(), idColours.end(), [&](const Pixel& c) { return Shot::Near(p, c); });
  };
  const auto infoRow = [&](const Shot& s) { return s.Count(isIdColour, kWidth - 425, 45, kWidth - 40, 62); };
  if (infoRow(shot) <= 20) shot = WaitForShot([&](const Shot& s) { return infoRow(s) > 20; }, 5);
  EXPECT_GT(infoRow(shot), 20) << "no info row in an id colour";
  Key(id, "l");

  // Palm rings in the hands' id colours.
  Key(id, "g");
  const auto idColoured = [&](const Shot& s) { return s.Count(isIdColour, 0, 0, kWidth, kHeight - 60); };
  const int withoutRings = idColoured(WaitForObjects(200, 10));
  Key(id, "n");
  shot = WaitForShot([&](const Shot& s) { return idColoured(s) > withoutRings + 50; }, 5);
  EXPECT_GT(idColoured(shot), withoutRings + 50);
  Key(id, "n n");

  // Cylinders: the fingers' blue-grey and the tools' grey lit surfaces.
  const auto cylinderBlue = [](const Pixel& p) {
    return p[2] > 60 && p[2] > 2 * p[0] && std::abs(p[0] - p[1]) <= 3;
  };
  const int arrows = WaitForObjects(200, 10).Count(cylinderBlue);
  Key(id, "t");
  shot = WaitForShot([&](const Shot& s) { return s.Count(cylinderBlue) > arrows + 100; }, 5);
  EXPECT_GT(shot.Count(cylinderBlue), arrows + 100);
  Key(id, "t Escape");
  EXPECT_EQ(viewer->Wait(5 * kSlow), 0);
}

TEST_F(HandviewFixedPortTest, PausingFreezesThePictureAndCameraKeysMoveIt) {
  StartService();
  auto viewer = StartViewer();
  const std::string id = FindWindow(*viewer, 10);
  ASSERT_FALSE(id.empty()) << viewer->Output();
  ASSERT_TRUE(DrawnScreenshot().ok());
  WaitForObjects(200, 10);
  Key(id, "p");
  std::this_thread::sleep_for(300ms);
  const Shot paused = Screenshot();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Screenshot().Differences(paused), 0) << "the picture moved while paused";
  // Four view modes come back to the perspective picture.
  Shot shot = After(id, "v");
  EXPECT_GT(shot.Differences(paused), 1000);
  shot = After(id, "v v v");
  EXPECT_EQ(shot.Differences(paused), 0);
  // The trail styles: three different pictures, then the first again.
  const Shot style1 = After(id, "y"), style2 = After(id, "y"), style0 = After(id, "y");
  EXPECT_GT(style1.Differences(paused), 0);
  EXPECT_GT(style2.Differences(style1), 0);
  EXPECT_EQ(style0.Differences(paused), 0);

  // The grid's extent on screen, left to right.
  const auto gridSpan = [](const Shot& s) {
    int left = kWidth, right = -1;
    for (int y = 0; y < kHeight; y += 4)
      for (int x = 0; x < kWidth; ++x)
        if (Shot::Near(s.At(x, y), kGridMajor)) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
    return right - left;
  };
  const int span = gridSpan(paused);
  // The wheel zooms in: the grid grows.
  Shell("xdotool mousemove --sync " + std::to_string(kWindowX + 640) + " " + std::to_string(kWindowY + 400) +
        " click 4 click 4");
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(gridSpan(Screenshot()), span + 20);
  Shell("xdotool click 5 click 5");
  std::this_thread::sleep_for(300ms);
  // A left drag turns the camera.
  Shell("xdotool mousedown 1 mousemove_relative --sync 120 0 mouseup 1");
  std::this_thread::sleep_for(300ms);
  const Shot turned = Screenshot();
  EXPECT_GT(turned.Differences(paused), 1000);
  // Right Arrow starts a turn that goes on by itself; Left stops it.
  Key(id, "Right");
  const Shot a = After(id, "", 300ms);
  const Shot b = After(id, "", 300ms);
  EXPECT_GT(b.Differences(a), 1000);
  Key(id, "Left");
  // "s" fills the screen from its corner (no window manager runs here), with
  // the rates and the version line in view; "s" restores the window.
  Key(id, "s h");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Geometry(id), "0,0 1600x1000");
  const Shot full = fixtures::Screenshot();
  EXPECT_GT(full.Count(kVersion, 0, 1000 - 60, 400, 1000), 20);
  EXPECT_GT(full.Count(kRates, 0, 0, 400, 50), 20);
  Key(id, "s");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Geometry(id), "100,50 1280x800");
  Key(id, "Escape");
  EXPECT_EQ(viewer->Wait(5 * kSlow), 0);
}

TEST_F(HandviewFixedPortTest, ScreenOutlineAndLiveDesktop) {
  StartService();
  // A red strip along the screen's right edge, beside the viewer's window:
  // the right part of the desktop picture.
  ColourWindow red(1420, 0, 180, 1000, "red");
  auto viewer = StartViewer();
  const std::string id = FindWindow(*viewer, 10);
  ASSERT_FALSE(id.empty()) << viewer->Output();
  ASSERT_TRUE(DrawnScreenshot().ok());
  WaitForObjects(200, 10);
  Key(id, "g");
  const int plain = After(id, "", 300ms).Count({255, 255, 255}, 0, 0, kWidth, kHeight - 60);
  // Screens are drawn in pictures that follow a new frame: the most of a few.
  const auto most = [](const std::function<int(const Shot&)>& count) {
    int best = 0;
    for (int i = 0; i < 10; ++i) {
      best = std::max(best, count(Screenshot()));
      std::this_thread::sleep_for(50ms);
    }
    return best;
  };
  Key(id, "b");
  std::this_thread::sleep_for(300ms);
  // The default screen calibration's white outline.
  EXPECT_GT(most([](const Shot& s) {
              return s.Count({255, 255, 255}, 0, 0, kWidth, kHeight - 60);
            }),
            plain + 200);
  EXPECT_LT(most([](const Shot& s) { return s.Count({255, 0, 0}); }), 20);
  // The live desktop shows the red strip on the screen.
  Key(id, "d");
  std::this_thread::sleep_for(800ms);
  EXPECT_GT(most([](const Shot& s) { return s.Count({255, 0, 0}); }), 200);
  Key(id, "Escape");
  EXPECT_EQ(viewer->Wait(5 * kSlow), 0);
}

TEST_F(HandviewFixedPortTest, EscExitsCleanlyTwentyTimesWithCaptureOn) {
  StartService();
  for (int run = 0; run < 20; ++run) {
    auto viewer = StartViewer();
    const std::string id = FindWindow(*viewer, 20);
    ASSERT_FALSE(id.empty()) << "run " << run << (viewer->Exited() ? " ended: " : " shows no window: ")
                             << viewer->Output();
    Key(id, "b d");
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 37 * (run % 7)));
    Key(id, "Escape");
    ASSERT_EQ(viewer->Wait(10 * kSlow), 0) << "run " << run << ": " << viewer->Output();
  }
}

TEST_F(HandviewFixedPortTest, WindowCloseExitsWithZero) {
  StartService();
  auto viewer = StartViewer();
  const std::string id = FindWindow(*viewer, 10);
  ASSERT_FALSE(id.empty()) << viewer->Output();
  Key(id, "b d");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(SendCloseRequest(std::stoul(id)));
  EXPECT_EQ(viewer->Wait(10 * kSlow), 0) << viewer->Output();
}

TEST_F(HandviewFixedPortTest, ConfiguredHostIsTheOneConnectedTo) {
  StartService();
  fs::create_directories(dir_.path() / "viewer");
  // An address that answers nothing: no pointables.
  fixtures::WriteFile(dir_.path() / "viewer" / "appconfig.json",
                      R"({"configuration": {"server_connect_ip": "192.0.2.1"}})");
  {
    auto viewer = StartViewer();
    const std::string id = FindWindow(*viewer, 10);
    ASSERT_FALSE(id.empty()) << viewer->Output();
    ASSERT_TRUE(DrawnScreenshot().ok());
    Key(id, "g");
    std::this_thread::sleep_for(2s);
    EXPECT_LT(Screenshot().Count(SceneObject, 0, 0, kWidth, kHeight - 60), 20);
    Key(id, "Escape");
    EXPECT_EQ(viewer->Wait(5 * kSlow), 0);
    EXPECT_EQ(viewer->Output().find("Config file not found"), std::string::npos);
  }
  fixtures::WriteFile(dir_.path() / "viewer" / "appconfig.json",
                      R"({"configuration": {"server_connect_ip": "127.0.0.1"}})");
  auto viewer = StartViewer();
  const std::string id = FindWindow(*viewer, 10);
  ASSERT_FALSE(id.empty()) << viewer->Output();
  ASSERT_TRUE(DrawnScreenshot().ok());
  Key(id, "g");
  EXPECT_GT(WaitForObjects(200, 8).Count(SceneObject, 0, 0, kWidth, kHeight - 60), 200);
  Key(id, "Escape");
  EXPECT_EQ(viewer->Wait(5 * kSlow), 0);
}

}  // namespace
