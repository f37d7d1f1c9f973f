// A finger pointing at the default screen, through the real service host and
// the client library's screen intersection, against where the generated
// finger's axis meets that screen. Built when the host program is part of
// the build.
#if defined(SERVICE_PROGRAM)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <thread>

#include "RecordingListener.h"
#include "Vorn/Vorn.h"
#include "client/Hooks.h"
#include "client/MonitorList.h"
#include "runtime/ConfigDefaults.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/ServiceProcess.h"
#include "tools/scenegen/GroundTruth.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/SceneRenderer.h"
#include "tools/scenegen/SceneWriter.h"

namespace {

using namespace std::chrono_literals;
using scenegen::Vec3;

constexpr int kIndex = 3;  // the index finger among a hand's truth fingers

// An upright hand held still, its index fingertip a little in front of the
// default screen (the plane z = -100, facing the user) and pointing at it.
scenegen::Scene PointingScene() {
  scenegen::Scene scene;
  scenegen::MakeScene("hand", {}, scene);  // the device, timing and noise of the named scenes
  scene.name = "pointing";
  scene.frameCount = 90;
  scene.trailer = {};  // every frame processed
  scenegen::SceneObject hand;
  hand.kind = scenegen::ObjectKind::kHand;
  scenegen::ObjectPose pose;
  pose.position = Vec3(40, 235, 30);
  hand.keys = {{0, pose}};
  scene.objects = {hand};
  return scene;
}

// How many frames of the recording's current loop the client holds, newest
// first, up to the length of its history. The service processes only the
// frames it has time for, so under load this is less than how far into the
// loop the newest frame's timestamp is; the tracks build up over the frames
// processed.
int FramesOfThisLoop(const Vorn::Controller& controller) {
  int n = 0;
  int64_t later = INT64_MAX;
  for (; n < 60; ++n) {
    const Vorn::Frame frame = controller.frame(n);
    if (!frame.isValid() || frame.timestamp() >= later) break;
    later = frame.timestamp();
  }
  return n;
}

TEST(ScreenPointingTest, AStillIndexFingerHitsTheDefaultScreenWhereItsAxisMeetsIt) {
  fixtures::TempDir dir;
  const std::string recording = (dir.path() / "pointing.bin").string();
  scenegen::SceneRenderer renderer(PointingScene());
  ASSERT_TRUE(renderer.Ok());
  std::string error;
  ASSERT_TRUE(scenegen::WriteDump(renderer, recording, scenegen::DefaultTruthPath(recording), error))
      << error;

  // Where the generated finger's axis meets the default screen's plane.
  scenegen::FrameTruth truth;
  ASSERT_TRUE(renderer.Truth(0, truth));
  ASSERT_EQ(truth.hands.size(), 1u);
  ASSERT_TRUE(truth.hands[0].inside);
  const scenegen::PointableTruth& finger = truth.hands[0].fingers[kIndex];
  const std::vector<double>& s = DefaultScreenCalibration();
  const Vec3 corner(s[0], s[1], s[2]), across(s[3], s[4], s[5]), up(s[6], s[7], s[8]);
  const Vec3 normal = across.cross(up).normalized();
  const double gap = (finger.tip - corner).dot(normal);
  ASSERT_GT(gap, 0.0) << "the tip is in front of the screen";
  ASSERT_LT(gap, 50.0);
  ASSERT_LT(finger.direction.dot(normal), -0.5) << "the finger points at the screen";
  const Vec3 expected = finger.tip + (gap / -finger.direction.dot(normal)) * finger.direction;
  const double u = (expected - corner).dot(across) / across.squaredNorm();
  const double v = (expected - corner).dot(up) / up.squaredNorm();
  ASSERT_TRUE(u > 0.1 && u < 0.9 && v > 0.1 && v < 0.9) << "well inside the screen";

  Vorn::SetMonitorSource(
      std::make_unique<Vorn::FixtureMonitorSource>(std::vector<Vorn::MonitorRect>{{0, 0, 1920, 1080}}));
  fixtures::TempDir work;
  fixtures::ServiceProcess service(SERVICE_PROGRAM, work.path(), recording);
  Vorn::SetServicePorts(service.CommandPort(), service.EventPort());
  // The controller's first requests are answered once the service processes
  // frames; otherwise it would try again only after 600 frame events.
  ASSERT_TRUE(service.WaitForOutput("Processing initialized", 60000ms)) << service.Output();
  {
    clienttest::RecordingListener listener;
    Vorn::Controller controller(listener);
    ASSERT_TRUE(listener.waitFor("connect", 1, 30000)) << "the service does not answer\n" << service.Output();
    Vorn::ScreenList screens = controller.screens();
    for (int i = 0; i < 100 && screens.count() == 0; ++i) {
      std::this_thread::sleep_for(50ms);
      screens = controller.screens();
    }
    ASSERT_EQ(screens.count(), 1);
    const Vorn::Screen screen = screens[0];
    ASSERT_EQ(screen.id(), 0);

    // Frames well into the recording (it loops, and every loop starts the
    // tracks afresh), in time and in frames processed: the index finger's
    // ray meets the screen where the generated axis does.
    const auto interval = renderer.GetScene().frameInterval, first = renderer.GetScene().firstTimestamp;
    int checked = 0;
    int64_t lastId = -1;
    double worst = 0.0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (checked < 20 && std::chrono::steady_clock::now() < end) {
      const Vorn::Frame frame = controller.frame(0);
      if (!frame.isValid() || frame.id() == lastId || (frame.timestamp() - first) / interval < 40 ||
          FramesOfThisLoop(controller) < 40 || controller.frame(0).id() != frame.id()) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      lastId = frame.id();
      const Vorn::PointableList pointables = frame.pointables();
      int nearest = -1;
      double best = 1e9;
      for (int i = 0; i < pointables.count(); ++i) {
        const Vorn::Vector t = pointables[i].tipPosition();
        const double d = (Vec3(t.x, t.y, t.z) - finger.tip).norm();
        if (d < best) best = d, nearest = i;
      }
      ASSERT_GE(nearest, 0) << "frame " << frame.id();
      ASSERT_LT(best, 10.0) << "frame " << frame.id() << ": the index fingertip is reported";
      const Vorn::Vector hit = screen.rayIntersection(pointables[nearest]);
      worst = std::max(worst, (Vec3(hit.x, hit.y, hit.z) - expected).norm());
      EXPECT_LT((Vec3(hit.x, hit.y, hit.z) - expected).norm(), 10.0)
          << "frame " << frame.id() << ": hit (" << hit.x << ", " << hit.y << ", " << hit.z << "), expected ("
          << expected.x() << ", " << expected.y() << ", " << expected.z() << ")";
      ++checked;
    }
    EXPECT_EQ(checked, 20);
    std::cout << "[ figures  ] farthest hit from the axis's: " << worst << " mm\n";
  }
  Vorn::SetServicePorts(0, 0);
  Vorn::SetMonitorSource(nullptr);
}

}  // namespace

#endif  // SERVICE_PROGRAM
