// Handview as a user meets it: the real program under a private X server
// (Mesa's software GL) against the real service host playing a generated
// recording, driven with xdotool and checked on screenshot pixels (+-2 per
// channel) and exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <source_location>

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

  // Takes screenshots until one shows what `shows` asks for (`what`). When
  // none does in time, the wait fails at the caller's line and the screen as
  // it is comes back, for the checks that follow. The recording loops and
  // its hands are lost for a moment at each wrap, so a check of the hands
  // waits.
  static Shot WaitForShot(const std::function<bool(const Shot&)>& shows, double seconds, const std::string& what,
                          std::source_location where = std::source_location::current()) {
    return fixtures::ShotShowing(shows, seconds * kSlow, kWindow, what, where);
  }

  // Waits until the scene shows at least `n` pixels of shapes (grid off).
  static Shot WaitForObjects(int n, double seconds, std::source_location where = std::source_location::current()) {
    return WaitForShot([n](const Shot& s) { return s.Count(SceneObject, 0, 0, kWidth, kHeight - 60) >= n; },
                       seconds, std::to_string(n) + " pixels of shapes", where);
  }

  // Presses `keys` and waits for the first picture that shows `shows` (a
  // key's change shows in the next picture, which a busy machine delays),
  // as WaitForShot.
  static Shot Press(const std::string& id, const std::string& keys, const std::function<bool(const Shot&)>& shows,
                    std::source_location where = std::source_location::current()) {
    Key(id, keys, where);
    return WaitForShot(shows, 10, "the change of the keys \"" + keys + "\"", where);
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

  shot = Press(id, "g", [](const Shot& s) { return s.Count(kGridMajor) == 0; });
  EXPECT_EQ(shot.Count(kGridMajor), 0);
  EXPECT_EQ(shot.Count(kGridMinor), 0);
  shot = Press(id, "g j", [](const Shot& s) { return Shot::Near(s.At(2, 2), kPellBackground); });
  EXPECT_TRUE(Shot::Near(shot.At(2, 2), kPellBackground));
  EXPECT_GT(shot.Count(kPellGrid), 2000);
  EXPECT_EQ(shot.Count(kGridMajor), 0);
  shot = Press(id, "j h", [](const Shot& s) { return s.Count(kHelp, 0, 60, 600, 520) > 500; });
  EXPECT_GT(shot.Count(kHelp, 0, 60, 600, 520), 500);
  EXPECT_GT(shot.Count(kRates, 0, 0, 400, 50), 20);
  shot = Press(id, "h", [](const Shot& s) { return s.Count(kHelp, 0, 60, 600, 520) == 0; });
  EXPECT_EQ(shot.Count(kHelp, 0, 60, 600, 520), 0);
  EXPECT_GT(shot.Count(kRates, 0, 0, 400, 50), 20);
  shot = Press(id, "h", [](const Shot& s) { return s.Count(kRates, 0, 0, 400, 50) == 0; });
  EXPECT_EQ(shot.Count(kRates, 0, 0, 400, 50), 0);

  // Tracking info: the view volume, the latency box in the bottom-right
  // corner and rows in the pointables' id colours.
  const Shot pointables = WaitForObjects(200, 10);
  EXPECT_GT(pointables.Count(SceneObject, 0, 0, kWidth, kHeight - 60), 200) << "no pointables drawn";
  shot = Press(id, "l", [](const Shot& s) {
    return s.Count(kViewVolume) > 100 &&
           s.Count(kLatencyBox, kWidth * 3 / 4 - 20, kHeight * 3 / 4 - 20, kWidth, kHeight) > 300;
  });
  EXPECT_GT(shot.Count(kViewVolume), 100);
  EXPECT_GT(shot.Count(kLatencyBox, kWidth * 3 / 4 - 20, kHeight * 3 / 4 - 20, kWidth, kHeight), 300);
  const std::vector<Pixel> idColours = IdColourPixels();
  const auto isIdColour = [&](const Pixel& p) {
    return std::any_of(idColours.begin(), idColours.end(), [&](const Pixel& c) { return Shot::Near(p, c); });
  };
  const auto infoRow = [&](const Shot& s) { return s.Count(isIdColour, kWidth - 425, 45, kWidth - 40, 62); };
  if (infoRow(shot) <= 20) shot = WaitForShot([&](const Shot& s) { return infoRow(s) > 20; }, 5, "an info row");
  EXPECT_GT(infoRow(shot), 20) << "no info row in an id colour";
  Key(id, "l");

  // Palm rings in the hands' id colours.
  Key(id, "g");
  const auto idColoured = [&](const Shot& s) { return s.Count(isIdColour, 0, 0, kWidth, kHeight - 60); };
  const int withoutRings = idColoured(WaitForObjects(200, 10));
  Key(id, "n");
  shot = WaitForShot([&](const Shot& s) { return idColoured(s) > withoutRings + 50; }, 5, "the palm rings");
  EXPECT_GT(idColoured(shot), withoutRings + 50);
  Key(id, "n n");

  // Cylinders: the fingers' blue-grey and the tools' grey lit surfaces.
  const auto cylinderBlue = [](const Pixel& p) {
    return p[2] > 60 && p[2] > 2 * p[0] && std::abs(p[0] - p[1]) <= 3;
  };
  const int arrows = WaitForObjects(200, 10).Count(cylinderBlue);
  Key(id, "t");
  shot = WaitForShot([&](const Shot& s) { return s.Count(cylinderBlue) > arrows + 100; }, 5, "the cylinders");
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
  const Shot paused = StillPicture(1s, 10);
  // Frames go on arriving at 10 a second: a second of them leaves it still.
  ASSERT_TRUE(paused.ok()) << "the picture moved while paused";
  // Four view modes come back to the perspective picture.
  Shot shot = Press(id, "v", [&](const Shot& s) { return s.Differences(paused) > 1000; });
  EXPECT_GT(shot.Differences(paused), 1000);
  shot = Press(id, "v v v", [&](const Shot& s) { return s.Differences(paused) == 0; });
  EXPECT_EQ(shot.Differences(paused), 0);
  // The trail styles: three different pictures, then the first again.
  const Shot style1 = Press(id, "y", [&](const Shot& s) { return s.Differences(paused) > 0; });
  EXPECT_GT(style1.Differences(paused), 0);
  const Shot style2 = Press(id, "y", [&](const Shot& s) { return s.Differences(style1) > 0; });
  EXPECT_GT(style2.Differences(style1), 0);
  const Shot style0 = Press(id, "y", [&](const Shot& s) { return s.Differences(paused) == 0; });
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
  const int zoomed =
      gridSpan(WaitForShot([&](const Shot& s) { return gridSpan(s) > span + 20; }, 10, "the grid zoomed in"));
  EXPECT_GT(zoomed, span + 20);
  // And out: it shrinks again.
  Shell("xdotool click 5 click 5");
  EXPECT_LT(
      gridSpan(WaitForShot([&](const Shot& s) { return gridSpan(s) < zoomed - 20; }, 10, "the grid zoomed out")),
      zoomed - 20);
  // A left drag turns the camera.
  Shell("xdotool mousedown 1 mousemove_relative --sync 120 0 mouseup 1");
  const Shot turned = WaitForShot([&](const Shot& s) { return s.Differences(paused) > 1000; }, 10, "a turned camera");
  EXPECT_GT(turned.Differences(paused), 1000);
  // Right Arrow starts a turn that goes on by itself: the picture keeps
  // changing with no further input; Left stops it.
  const Shot a = Press(id, "Right", [&](const Shot& s) { return s.Differences(turned) > 1000; });
  const Shot b = WaitForShot([&](const Shot& s) { return s.Differences(a) > 1000; }, 10, "the turn going on");
  EXPECT_GT(b.Differences(a), 1000);
  Key(id, "Left");
  // "s" fills the screen from its corner (no window manager runs here), with
  // the rates and the version line in view; "s" restores the window.
  Key(id, "s h");
  EXPECT_TRUE(fixtures::WaitFor([&] { return Geometry(id) == "0,0 1600x1000"; }, 10)) << Geometry(id);
  const Shot full = fixtures::ShotShowing(
      [](const Shot& s) {
        return s.Count(kVersion, 0, 1000 - 60, 400, 1000) > 20 && s.Count(kRates, 0, 0, 400, 50) > 20;
      },
      10 * kSlow, {}, "the version line and the rates on the full screen");
  EXPECT_GT(full.Count(kVersion, 0, 1000 - 60, 400, 1000), 20);
  EXPECT_GT(full.Count(kRates, 0, 0, 400, 50), 20);
  Key(id, "s");
  EXPECT_TRUE(fixtures::WaitFor([&] { return Geometry(id) == "100,50 1280x800"; }, 10)) << Geometry(id);
  Key(id, "Escape");
  EXPECT_EQ(viewer->Wait(5 * kSlow), 0);
}

TEST_F(HandviewFixedPortTest, ScreenOutlineAndLiveDesktop) {
  StartService();
  // A red strip along the screen's right edge, beside the viewer's window:
  // the right part of the desktop picture.
  ColourWindow strip(1420, 0, 180, 1000, "red");
  auto viewer = StartViewer();
  const std::string id = FindWindow(*viewer, 10);
  ASSERT_FALSE(id.empty()) << viewer->Output();
  ASSERT_TRUE(DrawnScreenshot().ok());
  WaitForObjects(200, 10);
  const auto white = [](const Shot& s) { return s.Count({255, 255, 255}, 0, 0, kWidth, kHeight - 60); };
  const auto red = [](const Shot& s) { return s.Count({255, 0, 0}); };
  const int plain = white(Press(id, "g", [](const Shot& s) { return s.Count(kGridMajor) == 0; }));
  // Screens are drawn only in pictures that follow a new frame, and a run of
  // pictures can go without one: the waits take screenshots until one shows.
  // The default screen calibration's white outline, without the desktop.
  const Shot outline = Press(id, "b", [&](const Shot& s) { return white(s) > plain + 200; });
  EXPECT_GT(white(outline), plain + 200);
  EXPECT_LT(red(outline), 20);
  // The live desktop shows the red strip on the screen.
  EXPECT_GT(red(Press(id, "d", [&](const Shot& s) { return red(s) > 200; })), 200);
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
