#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <set>

#include "tests/fixtures/SyntheticScene.h"
#include "tests/tracking/hands/TrackingTestUtil.h"
#include "tracking/hands/HandTracker.h"

using namespace fixtures;

namespace {

constexpr int64_t kStart = 1000000;
constexpr int64_t kFrame = 17391;

bool Finite(const TrackedPointable& p) {
  return IsFinite(p.tipPosition) && IsFinite(p.direction) && IsFinite(p.tipVelocity) && std::isfinite(p.width) &&
         std::isfinite(p.length) && IsFinite(p.tipDisplacement);
}
bool Finite(const TrackedHand& h) {
  return IsFinite(h.palmPosition) && IsFinite(h.direction) && IsFinite(h.palmVelocity) && IsFinite(h.palmNormal) &&
         IsFinite(h.sphereCentre) && std::isfinite(h.sphereRadius) && IsFinite(h.palmDisplacement);
}
bool Finite(const HandTransform& m) {
  return IsFinite(m.translation) && IsFinite(m.translationStep) && m.rotation.allFinite() &&
         m.rotationStep.allFinite() && std::isfinite(m.scale) && std::isfinite(m.scaleStep);
}
// Every output of the tracker is a finite number.
::testing::AssertionResult AllFinite(const HandTracker& t) {
  for (const auto& p : t.Pointables())
    if (!Finite(p)) return ::testing::AssertionFailure() << "pointable " << p.id;
  for (const auto& h : t.Hands())
    if (!Finite(h)) return ::testing::AssertionFailure() << "hand " << h.id;
  if (!Finite(t.FrameTransform())) return ::testing::AssertionFailure() << "frame motion";
  for (const auto& m : t.HandTransforms())
    if (!Finite(m)) return ::testing::AssertionFailure() << "hand motion " << m.handId;
  return ::testing::AssertionSuccess();
}

class HandTrackerTest : public ::testing::Test {
 protected:
  std::unique_ptr<CurveCloud> cloud = std::make_unique<CurveCloud>();
  std::unique_ptr<HandTracker> tracker = std::make_unique<HandTracker>();
  SceneCamera camera;
  TrackerSettings settings;  // the defaults, independent of the process-wide values
  void SetUp() override { tracker->OverrideSettings(&settings); }
  void Frame(const std::vector<Body>& bodies, int64_t timestamp) {
    RenderScene(bodies, camera, cloud.get());
    ASSERT_TRUE(tracker->ProcessFrame(*cloud, timestamp));
  }
};

TEST_F(HandTrackerTest, TimeAndEmptyFrames) {
  ASSERT_TRUE(tracker->ProcessFrame(*cloud, 2500000));
  EXPECT_DOUBLE_EQ(tracker->CurrentTime(), 2.5);
  EXPECT_EQ(tracker->PointableCount(), 0);
  EXPECT_EQ(tracker->HandCount(), 0);
  EXPECT_TRUE(AllFinite(*tracker));
}

TEST_F(HandTrackerTest, ExclusionBoxIgnoresPointsOnlyWhileEnabled) {
  tracker->SetExclusionBox(Vec3(-50, 150, -50), Vec3(50, 250, 50));
  CurvePoint boundary[2] = {trackingtest::Disc(50, 250, -50, 0), trackingtest::Disc(51, 250, -50, 0)};
  tracker->ExcludePoints(2, boundary);
  EXPECT_EQ(boundary[0].label, -1);  // on the boundary: excluded
  EXPECT_EQ(boundary[1].label, 0);
  // A finger inside the box is tracked only while the box is off.
  struct Case {
    bool enabled;
    int chains;
  } cases[] = {{false, 1}, {true, 0}, {false, 1}};  // switched on, then off again
  for (const Case& c : cases) {
    tracker->EnableExclusionBox(c.enabled);
    EXPECT_EQ(tracker->IsExclusionBoxEnabled(), c.enabled);
    cloud->count = 0;
    for (int k = 0; k < 30; ++k) cloud->Append(trackingtest::Disc(0, 200, k, static_cast<float>(k)));
    ASSERT_TRUE(tracker->ProcessFrame(*cloud, kStart));
    EXPECT_EQ(tracker->Graph().ClosedCount(), c.chains);
  }
}

TEST_F(HandTrackerTest, HandIdOfAPointableFollowsItsComponent) {
  // A lone chain whose component makes no valid hand (four foci within reach).
  for (int k = 0; k < 7; ++k) cloud->Append(trackingtest::Disc(0, 200, 40.0 * k, static_cast<float>(6 * k)));
  ASSERT_TRUE(tracker->ProcessFrame(*cloud, kStart));
  ASSERT_EQ(tracker->PointableTracks().size(), 1u);
  EXPECT_EQ(tracker->HandTracks().size(), 0u);
  EXPECT_EQ(tracker->PointableTracks().front().handId, 0);
}

TEST_F(HandTrackerTest, TransformAngleRotatesAboutX) {
  tracker->SetTransformAngle(0.0);
  EXPECT_EQ(tracker->TrackingTransform(), Mat3::Identity());
  tracker->SetTransformAngle(90.0 * 3.1415926535898 / 180.0);
  EXPECT_NEAR((tracker->TrackingTransform() * Vec3(0, 1, 0) - Vec3(0, 0, 1)).norm(), 0.0, 1e-12);
  EXPECT_NEAR((AxisAngleMatrix(Vec3(0, 0, 1), std::numbers::pi / 2) * Eigen::Vector4d(1, 0, 0, 1) -
               Eigen::Vector4d(0, 1, 0, 1))
                  .norm(),
              0.0, 1e-12);
}

TEST(MotionTest, RotationVectorsAndMotionSteps) {
  const Mat3 r = RotationFromVector(Vec3(0, 0, 4.0));
  EXPECT_NEAR(r(0, 0), std::cos(3.141), 1e-12);
  EXPECT_NEAR(r(1, 0), std::sin(3.141), 1e-12);
  EXPECT_EQ(RotationFromVector(Vec3(1e-6, 0, 0)), Mat3::Identity());

  auto tracker = std::make_unique<HandTracker>();
  HandTransform rec;
  std::vector<HandTracker::MotionSample> none, one{{Vec3(0, 200, 0), Vec3(2, 0, 0)}};
  tracker->UpdateMotion(rec, one, none, 0.5);
  EXPECT_NEAR(rec.translationStep.x(), 1.0, 1e-12);
  EXPECT_DOUBLE_EQ(rec.scale, 1.0);  // ratio 1: ln(1) added
  tracker->UpdateMotion(rec, none, none, 0.8);
  EXPECT_NEAR(rec.translationStep.x(), 0.8, 1e-12);
  EXPECT_NEAR(rec.translation.x(), 1.8, 1e-12);
  // Two samples moving apart: the scale grows.
  std::vector<HandTracker::MotionSample> apart{{Vec3(-22, 200, 0), Vec3(-2, 0, 0)}, {Vec3(22, 200, 0), Vec3(2, 0, 0)}};
  tracker->UpdateMotion(rec, apart, apart, 0.5);
  EXPECT_GT(rec.scale, 1.0);
  // Coincident samples carry no rotation and keep everything finite.
  std::vector<HandTracker::MotionSample> same{{Vec3(0, 200, 0), Vec3(1, 0, 0)}, {Vec3(0, 200, 0), Vec3(1, 0, 0)}};
  tracker->UpdateMotion(rec, same, same, 0.5);
  EXPECT_TRUE(rec.rotation.allFinite());
  EXPECT_NEAR((rec.rotation * rec.rotation.transpose() - Mat3::Identity()).norm(), 0.0, 1e-9);
}

// A scene: hand and tool still, then moving for 60 frames, then still again.
struct SceneState {
  HandPose hand;
  Vec3 toolCentre;
};
SceneState SceneAt(int f) {
  SceneState s;
  const int moving = std::clamp(f - 60, 0, 60);
  s.hand.palmCentre = Vec3(60.0 - 1.2 * moving, 230.0 + 0.6 * moving, 50.0 - 0.3 * moving);
  s.hand.yaw = 0.004 * moving;
  s.toolCentre = Vec3(-110.0, 200.0, 10.0 - 0.5 * moving);
  return s;
}
std::vector<Body> Bodies(const SceneState& s) {
  return {MakeHand(s.hand), MakeTool(s.toolCentre, Vec3(-0.1, 0.0, -1.0))};
}

TEST_F(HandTrackerTest, SyntheticHandAndToolAreTrackedWithStableIds) {
  const int frames = 200;
  int handId = 0, firstShown = -1, toolId = 0;
  std::multiset<int> earlyHandIds;
  int fingerFrames = 0, warmFrames = 0, tipChecks = 0;
  std::set<int> fingerIds;
  for (int f = 0; f < frames; ++f) {
    const SceneState s = SceneAt(f);
    Frame(Bodies(s), kStart + f * kFrame);
    ASSERT_TRUE(AllFinite(*tracker)) << "frame " << f;
    EXPECT_EQ(tracker->Graph().ClosedCount() > 0, true);
    ASSERT_EQ(trackingtest::GraphFault(tracker->Graph()), "") << "frame " << f;
    EXPECT_FALSE(tracker->TakeFlipRequest()) << "frame " << f;
    if (tracker->HandCount() > 0) {
      ASSERT_EQ(tracker->HandCount(), 1) << "frame " << f;
      if (firstShown < 0) {
        firstShown = f;
        handId = tracker->Hands()[0].id;
      }
      EXPECT_EQ(tracker->Hands()[0].id, handId) << "frame " << f;
    } else {
      EXPECT_LT(firstShown, 0) << "hand lost in frame " << f;
    }
    if (f == 6) {
      // Before the hand is shown its fingers already carry its id.
      for (const TrackedPointable& p : tracker->Pointables())
        if (!p.tool) earlyHandIds.insert(p.handId);
    }
    int fingers = 0;
    for (const TrackedPointable& p : tracker->Pointables()) {
      if (p.tool) {
        if (!toolId) toolId = p.id;
        EXPECT_EQ(p.id, toolId) << "frame " << f;
        EXPECT_NE(p.handId, handId);
        continue;
      }
      if (firstShown >= 0 && p.handId == handId) {
        ++fingers;
        if (f >= 15) fingerIds.insert(p.id);
      }
    }
    for (std::size_t k = 1; k < tracker->Pointables().size(); ++k)
      EXPECT_LE(tracker->Pointables()[k - 1].tipPosition.z(), tracker->Pointables()[k].tipPosition.z());
    if (f >= 15) {
      ++warmFrames;
      if (fingers >= 4 && fingers <= 5) ++fingerFrames;
    }
    // On still stretches (well after a stop) the fingertips meet the truth
    // (within 5 mm; the thumb's, which leaves the palm's outline late, 7 mm).
    if ((f >= 40 && f < 60) || f >= 160) {
      const Body hand = MakeHand(s.hand);
      for (const TrackedPointable& p : tracker->Pointables()) {
        if (p.tool || p.handId != handId) continue;
        double best = 1e9, limit = 0.0;
        for (int k = 1; k <= 5; ++k) {
          const Limb& limb = hand.limbs[k];
          const double d =
              (TruthTip(limb, camera, scenegen::TipIsLastRow(limb, Planes(camera))) - p.tipPosition).norm();
          if (d < best) best = d, limit = k == 5 ? 7.0 : 5.0;
        }
        EXPECT_LT(best, limit) << "finger " << p.id << " frame " << f;
        ++tipChecks;
      }
      const Body tool = MakeTool(s.toolCentre, Vec3(-0.1, 0.0, -1.0));
      for (const TrackedPointable& p : tracker->Pointables())
        if (p.tool) {
          EXPECT_LT((TruthTip(tool.limbs[0], camera, false) - p.tipPosition).norm(), 5.0) << "frame " << f;
        }
    }
  }
  EXPECT_GE(earlyHandIds.count(handId), 4u);
  EXPECT_GE(firstShown, 8);
  EXPECT_LE(firstShown, 12);
  EXPECT_NE(toolId, 0);
  // Four fingers, and the thumb when it joins the hand's component: no id churn.
  EXPECT_GE(fingerIds.size(), 4u);
  EXPECT_LE(fingerIds.size(), 5u);
  EXPECT_GE(fingerFrames, 0.95 * warmFrames);
  EXPECT_GT(tipChecks, 100);
}

TEST_F(HandTrackerTest, UpsideDownHandRequestsAFlipAfterTwentyOneFrames) {
  HandPose pose;
  pose.upsideDown = true;
  int flips = 0, firstQualifying = -1, flipFrame = -1;
  for (int f = 0; f < 60; ++f) {
    Frame({MakeHand(pose)}, kStart + f * kFrame);
    if (tracker->UpsideDownCount() == 1 && firstQualifying < 0) firstQualifying = f;
    if (tracker->TakeFlipRequest()) {
      ++flips;
      if (flipFrame < 0) flipFrame = f;
    }
  }
  ASSERT_GE(firstQualifying, 0);
  EXPECT_EQ(flipFrame, firstQualifying + 20);  // the 21st consecutive frame
  EXPECT_EQ(flips, 2);                          // the count restarts after each request

  // One frame without the hand restarts the count.
  auto fresh = std::make_unique<HandTracker>();
  fresh->OverrideSettings(&settings);
  int f = 0;
  for (; fresh->UpsideDownCount() < 15; ++f) {
    RenderScene({MakeHand(pose)}, camera, cloud.get());
    fresh->ProcessFrame(*cloud, kStart + f * kFrame);
    ASSERT_LT(f, 60);
  }
  cloud->count = 0;
  fresh->ProcessFrame(*cloud, kStart + (f++) * kFrame);
  EXPECT_EQ(fresh->UpsideDownCount(), 0);
  for (int k = 0; k < 20; ++k) {
    RenderScene({MakeHand(pose)}, camera, cloud.get());
    fresh->ProcessFrame(*cloud, kStart + (f++) * kFrame);
    EXPECT_FALSE(fresh->TakeFlipRequest());
  }
  EXPECT_EQ(fresh->UpsideDownCount(), 20);
}

TEST_F(HandTrackerTest, RepeatedAndBackwardTimestampsStayFinite) {
  struct Case {
    const char* name;
    std::vector<int64_t> times;
  } cases[] = {
      {"repeated", {0, 1, 2, 3, 4, 5, 5, 5, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {"back in time", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 9, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    auto t = std::make_unique<HandTracker>();
    t->OverrideSettings(&settings);
    int k = 0;
    for (int64_t step : c.times) {
      const SceneState s = SceneAt(60 + k++);
      RenderScene(Bodies(s), camera, cloud.get());
      ASSERT_TRUE(t->ProcessFrame(*cloud, kStart + step * kFrame));
      ASSERT_TRUE(AllFinite(*t)) << c.name << " step " << k;
      for (const PointableTrack& p : t->PointableTracks())
        ASSERT_TRUE(IsFinite(p.tip) && IsFinite(p.velocity) && IsFinite(p.direction)) << c.name;
      for (const HandTrack& h : t->HandTracks()) ASSERT_TRUE(IsFinite(h.palmVelocity)) << c.name;
    }
    EXPECT_GT(t->PointableCount(), 0) << c.name;
  }
}

// A recording that loops: over its first 60 frames the hand slides 100 mm
// toward +x and the tool follows it, until the tool's tip stands where the
// thumb's tip began; both then hold still to the end (frame 114, 2 s). At
// the wrap the time jumps back by the recording's length and the scene is
// as it began.
struct LoopState {
  HandPose hand;
  Vec3 toolCentre;
};
LoopState LoopAt(int f) {
  const double m = std::clamp(f / 60.0, 0.0, 1.0);
  LoopState s;
  s.hand.palmCentre = Vec3(100.0 * m, 240.0, 40.0);
  s.toolCentre = Vec3(-185.0 + 115.0 * m, 240.0, 50.0);
  return s;
}
const Vec3 kLoopToolAxis = Vec3(-0.1, 0.0, -1.0);

TEST_F(HandTrackerTest, ALoopingRecordingKeepsToolAndFingersApartAfterTheJumpBack) {
  constexpr int kLength = 115;  // frames of the recording, 2 s
  // The truth of a frame: the tool's tip, and the fingertips and thumb tip.
  auto tips = [&](const LoopState& s) {
    std::vector<Vec3> digits;
    const Body hand = MakeHand(s.hand);
    for (int k = 1; k <= 5; ++k)
      digits.push_back(TruthTip(hand.limbs[k], camera, scenegen::TipIsLastRow(hand.limbs[k], Planes(camera))));
    const Body tool = MakeTool(s.toolCentre, kLoopToolAxis);
    return std::make_pair(TruthTip(tool.limbs[0], camera, false), digits);
  };
  // The scene is what it claims: at the end the tool's tip is near where the
  // thumb's began, and far from where its own began.
  const auto [toolStart, digitsStart] = tips(LoopAt(0));
  const auto [toolEnd, digitsEnd] = tips(LoopAt(kLength - 1));
  EXPECT_LT((toolEnd - digitsStart[4]).norm(), 40.0);
  EXPECT_GT((toolEnd - toolStart).norm(), 110.0);

  // Plays the recording twice; checks, in the last 30 frames of the first
  // pass and the first 60 frames after the wrap, that every reported
  // pointable is of the kind of the body whose tip it is at.
  int checkedFrames = 0, toolFrames = 0, wrongKinds = 0;
  for (int n = 0; n < kLength + 60; ++n) {
    const int f = n % kLength;
    const LoopState s = LoopAt(f);
    Frame({MakeHand(s.hand), MakeTool(s.toolCentre, kLoopToolAxis)}, kStart + f * kFrame);
    ASSERT_TRUE(AllFinite(*tracker)) << "frame " << n;
    if (n < kLength - 30) continue;
    ++checkedFrames;
    const auto [tool, digits] = tips(s);
    bool toolSeen = false;
    for (const TrackedPointable& p : tracker->Pointables()) {
      double nearestDigit = 1e9;
      for (const Vec3& d : digits) nearestDigit = std::min(nearestDigit, (d - p.tipPosition).norm());
      const bool atTool = (tool - p.tipPosition).norm() < nearestDigit;
      if (p.tool != atTool) {
        ++wrongKinds;
        ADD_FAILURE() << (n < kLength ? "before" : "after") << " the wrap, frame " << f << ": pointable " << p.id
                      << (p.tool ? " reported as a tool" : " reported as a finger") << " at the "
                      << (atTool ? "tool" : "hand");
      }
      if (p.tool && atTool) {
        toolSeen = true;
        EXPECT_LT((tool - p.tipPosition).norm(), 10.0) << "frame " << n;
      }
    }
    toolFrames += toolSeen;
  }
  EXPECT_EQ(wrongKinds, 0);
  // After the wrap a new tool track needs its first few updates to decide.
  EXPECT_GE(toolFrames, checkedFrames - 6);
}

TEST_F(HandTrackerTest, FlatAndDegenerateSectionsStayFinite) {
  // A hand whose sections are all flat (zero thickness), and one of points only.
  for (double thickness : {0.0, 1e-9}) {
    auto t = std::make_unique<HandTracker>();
    t->OverrideSettings(&settings);
    for (int f = 0; f < 30; ++f) {
      Body hand = MakeHand(HandPose());
      for (Limb& l : hand.limbs) l.r2 = thickness;
      RenderScene({hand}, camera, cloud.get());
      ASSERT_TRUE(t->ProcessFrame(*cloud, kStart + f * kFrame));
      ASSERT_TRUE(AllFinite(*t)) << thickness << " frame " << f;
      ASSERT_EQ(trackingtest::GraphFault(t->Graph()), "");
    }
  }
  // A hand lying exactly flat in a plane of constant height: coplanar foci.
  auto t = std::make_unique<HandTracker>();
  t->OverrideSettings(&settings);
  int shown = 0;
  for (int f = 0; f < 30; ++f) {
    RenderScene({MakeHand(HandPose())}, camera, cloud.get());
    ASSERT_TRUE(t->ProcessFrame(*cloud, kStart + f * kFrame));
    ASSERT_TRUE(AllFinite(*t)) << "frame " << f;
    shown += t->HandCount();
  }
  EXPECT_GT(shown, 0);
}

// The whole pipeline over random scenes and junk: consistent graphs and finite outputs.
TEST(HandTrackerInvariantTest, RandomScenesKeepEveryStageSound) {
  std::mt19937 rng(4321);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto cloud = std::make_unique<CurveCloud>();
  auto tracker = std::make_unique<HandTracker>();
  TrackerSettings settings;
  tracker->OverrideSettings(&settings);
  SceneCamera camera;
  int64_t time = kStart;
  int reportedHands = 0, reportedPointables = 0;
  for (int frame = 0; frame < 400; ++frame) {
    std::vector<Body> bodies;
    const int hands = static_cast<int>(u(rng) * 3);
    for (int h = 0; h < hands; ++h) {
      HandPose pose;
      pose.palmCentre = Vec3(150 - 300 * u(rng), 150 + 200 * u(rng), 80 - 60 * u(rng));
      pose.yaw = u(rng) * 2 * std::numbers::pi;
      pose.upsideDown = u(rng) < 0.3;
      pose.thumb = u(rng) < 0.7;
      bodies.push_back(MakeHand(pose));
    }
    if (u(rng) < 0.5) bodies.push_back(MakeTool(Vec3(-100 + 200 * u(rng), 150 + 200 * u(rng), 0),
                                                 Vec3(u(rng) - 0.5, u(rng) - 0.5, 1.0)));
    RenderScene(bodies, camera, cloud.get(), &rng, 0.5);
    const int junk = static_cast<int>(u(rng) * 60);
    for (int k = 0; k < junk; ++k) {
      CurvePoint p = trackingtest::Disc(-300 + 600 * u(rng), 400 * u(rng), -200 + 400 * u(rng),
                                        static_cast<float>(480 * u(rng)), 30 * u(rng));
      if (u(rng) < 0.2) p.axis_b = 2.0 * p.axis_a;
      cloud->Append(p);
    }
    // Keep the cloud ordered by row, as the reconstruction delivers it.
    std::stable_sort(cloud->points.begin(), cloud->points.begin() + cloud->count,
                     [](const CurvePoint& a, const CurvePoint& b) { return a.row < b.row; });
    time += u(rng) < 0.05 ? -kFrame * 3 : (u(rng) < 0.05 ? 0 : kFrame);
    ASSERT_TRUE(tracker->ProcessFrame(*cloud, time));
    ASSERT_EQ(trackingtest::GraphFault(tracker->Graph()), "") << "frame " << frame;
    ASSERT_TRUE(AllFinite(*tracker)) << "frame " << frame;
    for (const TrackedPointable& p : tracker->Pointables()) {
      ASSERT_GE(p.id, -1);
      ASSERT_LE(p.id, 98);
    }
    reportedHands += tracker->HandCount();
    reportedPointables += tracker->PointableCount();
  }
  EXPECT_EQ(tracker->FailedFrames(), 0);
  // The scenes are rich enough to reach every stage.
  EXPECT_GT(reportedHands, 20);
  EXPECT_GT(reportedPointables, 100);
}

}  // namespace
