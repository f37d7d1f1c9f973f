// The viewer with its hand model switched on (the test-only program) and the
// installed viewer, both fed a generated hand by the scripted fake service
// under a private X server: the model's grey balls and rods show over the
// hand only with the switch on and the model file found. Against the
// service host, which fills no basis records, the model stays where its
// file places it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>

#include "tests/fixtures/FakeService.h"
#include "tests/fixtures/GeneratedHandFrame.h"
#include "tests/fixtures/ServiceProcess.h"
#include "tests/fixtures/XvfbDisplay.h"
#include "tests/viewer/HandviewTestSupport.h"
#include "viewer/Camera.h"

namespace {

using namespace viewertest;
using Frame = Vorn::Message::Frame;

// The viewer's interaction centre: frame positions minus this are model positions.
const Eigen::Vector3d kViewCentre(0, 200, 0);

// The model's balls (0.4 grey) and rods (0.7 grey) under white light: grey
// pixels, neither black nor white. Finger arrows and the grid have colour.
bool Grey(const Pixel& p) {
  const int lo = std::min({p[0], p[1], p[2]}), hi = std::max({p[0], p[1], p[2]});
  return hi - lo <= 8 && lo >= 25 && hi <= 235;
}

// A grey pixel amid grey ones: the model's balls and rods, not the grey
// smoothed edge of a thin line. (x, y) at least a pixel inside the window.
bool SolidGrey(const Shot& shot, int x, int y) {
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (!Grey(shot.At(x + dx, y + dy))) return false;
  return true;
}

struct Box {
  int x0, y0, x1, y1;
};

// The window box around the generated hand's joints, seen through the
// viewer's start camera (perspective, the scene's centre at the look-at
// point), widened by `margin` pixels.
Box HandBox(const fixtures::GeneratedHand& hand, int margin) {
  Camera camera(0);
  camera.reshape(kWidth, kHeight);
  camera.updateCamera(0);
  const ViewGeometry view = camera.viewGeometry();
  Box box{kWidth, kHeight, 0, 0};
  for (const Eigen::Vector3d& joint : hand.joints) {
    const Eigen::Vector4d clip = view.projection * view.modelview * joint.homogeneous();
    const double x = (clip.x() / clip.w() + 1) / 2 * kWidth, y = (1 - clip.y() / clip.w()) / 2 * kHeight;
    box.x0 = std::min(box.x0, int(x) - margin);
    box.y0 = std::min(box.y0, int(y) - margin);
    box.x1 = std::max(box.x1, int(x) + margin);
    box.y1 = std::max(box.y1, int(y) + margin);
  }
  return {std::max(box.x0, 0), std::max(box.y0, 0), std::min(box.x1, kWidth), std::min(box.y1, kHeight)};
}

struct ViewerRun {
  Shot shot;
  std::string output;
  int exitCode = -1;
};

class HandviewHandModelTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!display_.available()) GTEST_SKIP() << "no X server";
    fixtures::WaitForDisplay();
    fixtures::HandPose pose;
    pose.rotation = fixtures::AxisRotation(Eigen::Vector3d(1, 1, 0), 20.0);
    pose.translation = Eigen::Vector3d(40, 0, 0);
    pose.curl = 0.2;
    hand_ = fixtures::GenerateHand(pose, fixtures::HeavySegments(), kViewCentre);
    ASSERT_EQ(hand_.hands.size(), 1u);
    service_ = std::make_unique<fixtures::FakeService>();
    ASSERT_TRUE(service_->ready());
    service_->setFrameScript([hand = hand_](int64_t, Frame& f) { fixtures::AddGeneratedHand(hand, f); });
    service_->publishEvery(15);
  }

  // Runs `program` in a folder of its own with `dataDir` as the data folder,
  // takes a screenshot once the model had time to settle, then presses Esc.
  ViewerRun RunViewer(const std::string& program, const fs::path& dataDir, const std::string& name) {
    const fs::path cwd = dir_.path() / name;
    fs::create_directories(cwd);
    ViewerRun run;
    Program viewer(program, cwd,
                   {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", "VORN_SERVICE_PORTS=" + service_->ports(),
                    "VORN_DATA_DIR=" + dataDir.string()},
                   dir_.path() / (name + ".txt"));
    EXPECT_TRUE(viewer.started());
    const std::string id = FindWindow(viewer, 10);
    EXPECT_FALSE(id.empty()) << viewer.Output();
    if (id.empty()) return run;
    EXPECT_TRUE(DrawnScreenshot().ok());
    std::this_thread::sleep_for(std::chrono::duration<double>(1.0 * kSlow));
    run.shot = Screenshot();
    Key(id, "Escape");
    run.exitCode = viewer.Wait(5 * kSlow);
    run.output = viewer.Output();
    return run;
  }

  fixtures::XvfbDisplay display_;
  fixtures::TempDir dir_;
  std::unique_ptr<fixtures::FakeService> service_;
  fixtures::GeneratedHand hand_;
};

TEST_F(HandviewHandModelTest, TheModelIsDrawnOverTheHandOnlyWhenSwitchedOnAndLoaded) {
  const Box box = HandBox(hand_, 40);
  ASSERT_LT(box.x0, box.x1);
  ASSERT_LT(box.y0, box.y1);
  const fs::path data = fixtures::SourceDir() / "data", empty = dir_.path() / "empty";
  fs::create_directories(empty);

  const ViewerRun on = RunViewer(HAND_MODEL_VIEWER_PROGRAM, data, "on");
  const ViewerRun off = RunViewer(HANDVIEW_PROGRAM, data, "off");
  const ViewerRun missing = RunViewer(HAND_MODEL_VIEWER_PROGRAM, empty, "missing");
  ASSERT_TRUE(on.shot.ok() && off.shot.ok() && missing.shot.ok());

  EXPECT_EQ(on.exitCode, 0) << on.output;
  EXPECT_NE(on.output.find("INFO: Using hand model: FanHandModel.csv\n"), std::string::npos) << on.output;
  const int onGrey = on.shot.Count(Grey, box.x0, box.y0, box.x1, box.y1);
  const int offGrey = off.shot.Count(Grey, box.x0, box.y0, box.x1, box.y1);
  const int missingGrey = missing.shot.Count(Grey, box.x0, box.y0, box.x1, box.y1);
  // 21 balls of radius 6 and 20 rods of radius 3 cover well over a thousand
  // pixels at about 2.4 pixels per millimetre.
  EXPECT_GT(onGrey, 1000) << "box " << box.x0 << "," << box.y0 << " - " << box.x1 << "," << box.y1;
  EXPECT_GT(on.shot.Differences(off.shot, box.x0, box.y0, box.x1, box.y1), onGrey / 2);
  // Outside the hand's box the model draws nothing.
  EXPECT_LT(on.shot.Count(Grey, 0, 0, kWidth, box.y0) + on.shot.Count(Grey, 0, box.y1, kWidth, kHeight - 60),
            50);

  // The installed viewer: the switch is off, no model and no model lines.
  EXPECT_EQ(off.exitCode, 0) << off.output;
  EXPECT_LT(offGrey, 50);
  EXPECT_EQ(off.output.find("hand model"), std::string::npos) << off.output;

  // The file absent from the working folder and the data folder.
  EXPECT_EQ(missing.exitCode, 0) << missing.output;
  EXPECT_NE(missing.output.find("ERROR: No joints in hand model from: FanHandModel.csv\n"), std::string::npos)
      << missing.output;
  EXPECT_EQ(missing.output.find("INFO: Using hand model"), std::string::npos);
  EXPECT_LT(missingGrey, 50);
  // The fake fills basis records: the initialising fit turns the model onto them.
  EXPECT_NE(on.output.find("Hand_Rotation:"), std::string::npos) << on.output;
}

// Against the service host playing a generated recording. The service fills
// no basis records, so the model loads with the first five-finger hand, but
// its initialising fit finds no segments to fit a plane to and leaves it as
// the model file places it (palm down around the view centre), and every
// later frame fit finds none either: the model holds still there whatever
// the hand does.
TEST_F(HandviewHandModelTest, AgainstTheServiceHostTheModelStaysWhereTheFilePlacesIt) {
  const fs::path dir = dir_.path() / "host";
  const fs::path recording = dir / "scene.bin";
  fs::create_directories(dir);
  std::string error;
  ASSERT_TRUE(fixtures::WriteServiceRecording(recording.string(), error)) << error;
  fixtures::ServiceProcess host(SERVICE_PROGRAM, dir / "service", recording.string(),
                                {"--playback-rate", "10"});
  const auto filePlaced =
      fixtures::GenerateHand(fixtures::HandPose{}, fixtures::HeavySegments(), kViewCentre);
  const Box box = HandBox(filePlaced, 40);

  fs::create_directories(dir / "viewer");
  Program viewer(
      HAND_MODEL_VIEWER_PROGRAM, dir / "viewer",
      {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
       "VORN_SERVICE_PORTS=" + std::to_string(host.CommandPort()) + "," + std::to_string(host.EventPort()),
       "VORN_DATA_DIR=" + (fixtures::SourceDir() / "data").string()},
      dir / "viewer.txt");
  ASSERT_TRUE(viewer.started());
  const std::string id = FindWindow(viewer, 10);
  ASSERT_FALSE(id.empty()) << viewer.Output();
  // The model shows once a five-finger hand has come, and while a hand is
  // in the frame (the recording loops, and the tracker can lose the hand
  // for a frame or two): wait for its balls, both times.
  const auto modelShows = [&](const Shot& shot) {
    return shot.Count(Grey, box.x0, box.y0, box.x1, box.y1) > 1000;
  };
  const Shot first = fixtures::WaitForShot(modelShows, 10 * kSlow, kWindow);
  std::this_thread::sleep_for(std::chrono::duration<double>(1.5 * kSlow));
  const Shot later = fixtures::WaitForShot(modelShows, 5 * kSlow, kWindow);
  Key(id, "Escape");
  const int exitCode = viewer.Wait(5 * kSlow);
  const std::string output = viewer.Output();
  ASSERT_TRUE(first.ok() && later.ok());

  EXPECT_EQ(exitCode, 0) << output;
  EXPECT_NE(output.find("INFO: Using hand model: FanHandModel.csv\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Used finger-fit"), std::string::npos) << output;
  EXPECT_EQ(output.find("Hand_Rotation:"), std::string::npos) << output;  // no plane, no turn
  const int grey = later.Count(Grey, box.x0, box.y0, box.x1, box.y1);
  EXPECT_GT(grey, 1000) << "box " << box.x0 << "," << box.y0 << " - " << box.x1 << "," << box.y1;
  // Nothing of the model outside its box: no solid grey there (the grey
  // edges of the hand's own thin white lines are not solid).
  const auto solidGrey = [&later](int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = std::max(y0, 1); y < std::min(y1, kHeight - 1); ++y)
      for (int x = std::max(x0, 1); x < std::min(x1, kWidth - 1); ++x) n += SolidGrey(later, x, y);
    return n;
  };
  EXPECT_LT(solidGrey(0, 0, kWidth, box.y0) + solidGrey(0, box.y1, kWidth, kHeight - 60), 50);
  // Held still: the model's solid grey is the same a second and a half
  // later (the hand's fingers, drawn in colour, and its thin lines, white
  // with grey edges, move on meanwhile, and so do the yellow and cyan lines
  // drawn over the model from it to the hand: pixels within 3 of theirs in
  // either shot are left out).
  const auto extra = [](const Pixel& p) {
    const bool yellow = p[0] > 120 && p[1] > 110 && p[2] < p[1] - 60;
    const bool cyan = p[0] < p[1] - 60 && p[1] > 110 && p[2] > 110;
    return yellow || cyan;
  };
  const auto nearExtra = [&](int x, int y) {
    for (int dy = -3; dy <= 3; ++dy)
      for (int dx = -3; dx <= 3; ++dx) {
        const int u = std::clamp(x + dx, 0, kWidth - 1), v = std::clamp(y + dy, 0, kHeight - 1);
        if (extra(first.At(u, v)) || extra(later.At(u, v))) return true;
      }
    return false;
  };
  int moved = 0;
  for (int y = std::max(box.y0, 1); y < std::min(box.y1, kHeight - 1); ++y)
    for (int x = std::max(box.x0, 1); x < std::min(box.x1, kWidth - 1); ++x)
      moved += SolidGrey(first, x, y) != SolidGrey(later, x, y) && !nearExtra(x, y);
  EXPECT_LT(moved, grey / 20);
}

// A model point in window pixels, through the viewer's start camera.
Eigen::Vector2d ToWindow(const Eigen::Vector3d& p) {
  Camera camera(0);
  camera.reshape(kWidth, kHeight);
  camera.updateCamera(0);
  const ViewGeometry view = camera.viewGeometry();
  const Eigen::Vector4d clip = view.projection * view.modelview * p.homogeneous();
  return {(clip.x() / clip.w() + 1) / 2 * kWidth, (1 - clip.y() / clip.w()) / 2 * kHeight};
}

// Distance in pixels from (x, y) to the window segment a-b.
double PixelsFromSegment(int x, int y, const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
  const Eigen::Vector2d p(x + 0.5, y + 0.5), d = b - a;
  const double t = d.squaredNorm() > 0 ? std::clamp((p - a).dot(d) / d.squaredNorm(), 0.0, 1.0) : 0.0;
  return (p - (a + t * d)).norm();
}

// The drawing's extras, with fingertips served 40 mm off the palm's side of
// the generated hand, farther than the model's fingers bend back: the three
// frames (wrist, middle knuckle, the tracked palm), the tracked palm's axis
// in cyan, and a yellow line from each model fingertip to its tracked tip.
TEST_F(HandviewHandModelTest, TheExtrasShowTheFramesThePalmAxisAndTheFingerLines) {
  fixtures::GeneratedHand served = hand_;
  const Eigen::Vector3d normal = hand_.rootAxes.col(2).normalized();
  for (ModelFinger& f : served.hands.front().fingers) f.tip -= 40 * normal;
  service_->setFrameScript([hand = served](int64_t, Frame& f) { fixtures::AddGeneratedHand(hand, f); });
  const ViewerRun on = RunViewer(HAND_MODEL_VIEWER_PROGRAM, fixtures::SourceDir() / "data", "extras");
  ASSERT_TRUE(on.shot.ok());
  EXPECT_EQ(on.exitCode, 0) << on.output;

  // The scene's palm: the centre of its palm segments, pointing from the
  // wrist to the middle knuckle; its axis is drawn as long as that.
  Eigen::Vector3d palm;
  ASSERT_TRUE(fixtures::GeneratedPalmCentre(served, palm));
  palm -= kViewCentre;
  const Eigen::Vector3d axis = hand_.joints[9] - hand_.joints[0];
  const Eigen::Vector2d axisFrom = ToWindow(palm), axisTo = ToWindow(palm + axis);
  const Pixel cyan{0, 255, 255}, yellow{255, 230, 51};
  int cyanPixels = 0, cyanOnAxis = 0, yellowPixels = 0, yellowOnLines = 0;
  std::array<int, 3> axisColours{};  // red, green, blue near the three frames' origins
  std::array<double, 5> yellowAtTip{1e9, 1e9, 1e9, 1e9, 1e9};  // nearest yellow to each served tip
  const Eigen::Vector2d origins[3] = {ToWindow(hand_.joints[0]), ToWindow(hand_.joints[9]), ToWindow(palm)};
  for (int y = 0; y < kHeight - 60; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const Pixel p = on.shot.At(x, y);
      if (Shot::Near(p, cyan)) {
        ++cyanPixels;
        cyanOnAxis += PixelsFromSegment(x, y, axisFrom, axisTo) < 10;  // a line 16 pixels wide
      }
      if (Shot::Near(p, yellow)) {
        ++yellowPixels;
        // From the model's fingertip, bent toward the served tip from the
        // scene's, to the served tip.
        bool onLine = false;
        for (size_t f = 0; f < 5; ++f) {
          const Eigen::Vector2d served2d = ToWindow(served.hands[0].fingers[f].tip - kViewCentre);
          const int tip = HandModelFitter::fingertipJoints[f];
          onLine = onLine || PixelsFromSegment(x, y, ToWindow(hand_.joints[tip]), served2d) < 25;
          yellowAtTip[f] = std::min(yellowAtTip[f], (Eigen::Vector2d(x + 0.5, y + 0.5) - served2d).norm());
        }
        yellowOnLines += onLine;
      }
      const Pixel pure[3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
      for (int c = 0; c < 3; ++c)
        if (Shot::Near(p, pure[c]))
          for (const Eigen::Vector2d& o : origins)
            if ((Eigen::Vector2d(x + 0.5, y + 0.5) - o).norm() < 60) {
              ++axisColours[c];
              break;
            }
    }
  EXPECT_GT(cyanPixels, 300);
  EXPECT_GT(cyanOnAxis, cyanPixels * 9 / 10) << cyanPixels;
  EXPECT_GT(yellowPixels, 40);
  EXPECT_GT(yellowOnLines, yellowPixels * 9 / 10) << yellowPixels;
  // Lines end at the served tips (those that no finger or arrow hides).
  EXPECT_GE(std::count_if(yellowAtTip.begin(), yellowAtTip.end(), [](double d) { return d < 4; }), 2);
  for (int c = 0; c < 3; ++c) EXPECT_GT(axisColours[c], 10) << "axis colour " << c;
}

}  // namespace
