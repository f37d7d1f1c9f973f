#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "tests/fixtures/GeneratedHand.h"
#include "tests/viewer/HandModelRuns.h"
#include "viewer/handmodel/HandModelFitting.h"

namespace {

using Eigen::Vector3d;
using fixtures::GenerateHand;
using fixtures::HandPose;
using handruns::kViewCentre;
using handruns::Measure;
using handruns::Motion;
using handruns::OutrightFits;
using handruns::PalmErrors;

// The errors of the model as the file places it, before any fitting.
PalmErrors AtStart(const fixtures::GeneratedHand& truth) {
  const auto start = GenerateHand(HandPose{}, fixtures::HeavySegments(), Vector3d::Zero());
  return handruns::Compare(start.joints, start.rootAxes, truth);
}

// The hand 40 mm and 20 degrees from the model's start, fingers bent.
HandPose StillPose() { return handruns::PoseAt(Motion::Still, 0, 0.2); }

class HandModelConvergenceTest : public ::testing::TestWithParam<bool> {
 protected:
  HandModelConvergenceTest() : fitter(log) { fitter.setModelFile(fixtures::HandModelFile()); }
  fixtures::SegmentShape Shape() const {
    return GetParam() ? fixtures::HeavySegments() : fixtures::LightSegments();
  }

  std::ostringstream log;
  HandModelFitter fitter;
};

// Jumps of 150 mm along each axis, both ways, from the still pose.
const Vector3d kJumps[] = {{150, 0, 0}, {-150, 0, 0}, {0, 150, 0}, {0, -150, 0}, {0, 0, 150}, {0, 0, -150}};

HandPose Jumped(const Vector3d& jump) {
  HandPose pose = StillPose();
  pose.translation += jump;
  return pose;
}

// A jump leaves the pulls large, measured from where the pass found the
// model, and the next pass catches up (the first fit was the initialising
// one). The jumps here leave the frame fit's search around joint 9 enough
// of the hand to keep W above 280000; where it holds too little of it, the
// frame counts as settled and the frame fit and the pulls follow the hand
// alone (the test below).
TEST_P(HandModelConvergenceTest, AJumpStartsTheCatchUpFit) {
  if (!GetParam()) GTEST_SKIP() << "the catch-up runs only while the frame is not settled (W above 280000)";
  for (const Vector3d& jump : {kJumps[1], kJumps[2], kJumps[5]}) {
    std::ostringstream jumpLog;
    HandModelFitter jumping(jumpLog);
    jumping.setModelFile(fixtures::HandModelFile());
    const auto still = GenerateHand(StillPose(), Shape(), kViewCentre);
    for (int frame = 0; frame < 10; ++frame)
      ASSERT_EQ(jumping.stepHandModel(still.hands, still.segments, kViewCentre), 1);
    ASSERT_EQ(OutrightFits(jumpLog.str()), 1u) << "only the initialising fit so far";
    const auto moved = GenerateHand(Jumped(jump), Shape(), kViewCentre);
    for (int frame = 0; frame < 3; ++frame) jumping.stepHandModel(moved.hands, moved.segments, kViewCentre);
    EXPECT_GE(OutrightFits(jumpLog.str()), 2u) << jump.transpose();
  }
}

// A frame fit that finds no segments around the model ends the pass before
// the pulls: no joint gets one. The pulls' size is still measured, so a hand
// that left the model far behind starts the catch-up in the next pass.
TEST_P(HandModelConvergenceTest, AFailedFrameFitEndsThePassBeforeThePulls) {
  const auto still = GenerateHand(StillPose(), Shape(), kViewCentre);
  for (int frame = 0; frame < 5; ++frame) fitter.stepHandModel(still.hands, still.segments, kViewCentre);
  const auto gone = GenerateHand(Jumped(Vector3d(0, 400, 0)), Shape(), kViewCentre);
  fitter.stepHandModel(gone.hands, gone.segments, kViewCentre);
  for (int j = 0; j < 21; ++j) EXPECT_EQ(fitter.model().Get_Joint(j)->requestCount(), 0) << j;
  // Every fingertip is 400 mm from its finger: at least 5 x 400^2 / 21.
  EXPECT_GT(fitter.meanForceMag, 5.0 * 400.0 * 400.0 / 21.0);
  ASSERT_EQ(OutrightFits(log.str()), 1u);
  fitter.stepHandModel(gone.hands, gone.segments, kViewCentre);
  EXPECT_EQ(OutrightFits(log.str()), 2u);
}

// A still hand is held: the fingertips end nearer than after the first
// (initialising) frame, and joint 9 and the palm's normal nearer than the
// model's start. With the light segments (W at most 280000) the frame counts
// as settled: no Twist step, so the segment pulls hold the palm's roll.
TEST_P(HandModelConvergenceTest, AStillHandIsHeld) {
  const auto truth = GenerateHand(StillPose(), Shape(), kViewCentre);
  const PalmErrors start = AtStart(truth);
  ASSERT_EQ(fitter.stepHandModel(truth.hands, truth.segments, kViewCentre), 1);
  const PalmErrors first = Measure(fitter, truth);
  for (int frame = 1; frame < 200; ++frame) fitter.stepHandModel(truth.hands, truth.segments, kViewCentre);
  const PalmErrors last = Measure(fitter, truth);
  EXPECT_LE(last.tips, first.tips / 2.0);
  EXPECT_LT(last.middleKnuckle, start.middleKnuckle);
  EXPECT_LT(last.normal, start.normal);
}

// The palm, measured in every frame from the 150th against the generated
// hand's own geometry: the middle knuckle's (joint 9) distance from the
// hand's and the angle between the root's third axis (the palm's normal)
// and the hand's. With the heavy segments (W above 400000) within 2 mm and
// 1 degree, still (below), moving or turning. With the light ones (W at
// most 280000) the frame counts as settled and gets no Twist step, so the
// pulls alone hold the palm's roll about its first axis: within 4 mm and 12
// degrees of a still hand with flat fingers (the model table's own bend),
// within 6 mm and 9 degrees of a moving one; a turning hand's roll is not
// followed. The root's first axis and the palm's normal turn about each
// other's axis as the knuckles' sideways Flex trades against the root's
// turn, so the first axis is held only to 10 degrees; the root's frame
// stays right-handed, the fingertips within 2 mm. Without the frame fit the
// palm ends 9 mm and 11 degrees off a still hand and loses a moving one;
// with its normal turned over, the model turns upside down.
TEST_P(HandModelConvergenceTest, ThePalmIsHeldOnTheHand) {
  const struct {
    Motion motion;
    double curl;
    double knuckle, normal;
  } heavyCases[] = {{Motion::Moving, 0.2, 2.0, 1.0}, {Motion::Turning, 0.2, 2.0, 1.0}},
    lightCases[] = {{Motion::Still, 0.0, 4.0, 12.0}, {Motion::Moving, 0.2, 6.0, 9.0}};
  for (const auto& c : GetParam() ? heavyCases : lightCases) {
    std::ostringstream followLog;
    const auto errors = handruns::FollowHand({c.motion, Shape(), c.curl, 600}, followLog);
    const PalmErrors e = handruns::Worst(errors, 150, 600);
    const std::string name = std::string(handruns::MotionName(c.motion)) + " curl " + std::to_string(c.curl);
    EXPECT_LT(e.middleKnuckle, c.knuckle) << name;
    EXPECT_LT(e.normal, c.normal) << name;
    EXPECT_LT(e.firstAxis, 10.0) << name;
    EXPECT_TRUE(e.rightHanded) << name;
    EXPECT_LT(e.tips, 2.0) << name;
  }
}

// A still hand with its fingers curled, over 2,000 frames. With the heavy
// segments the palm is held within 2 mm and 1 degree over the first 600
// frames; then the finger joints creep along their segments (which reach
// past the joints), and the middle knuckle drifts, still within 3 mm by the
// 2,000th frame. With the light ones within 4 mm and 6 degrees, and the
// pulls bring the palm's roll back: within 1 degree from the 1,800th frame.
TEST_P(HandModelConvergenceTest, AStillHandIsHeldOver2000Frames) {
  const bool heavy = GetParam();
  std::ostringstream followLog;
  const auto errors = handruns::FollowHand({Motion::Still, Shape(), 0.2, 2000}, followLog);
  const PalmErrors first = handruns::Worst(errors, 150, 600), all = handruns::Worst(errors, 150, 2000);
  EXPECT_LT(first.middleKnuckle, heavy ? 2.0 : 4.0);
  EXPECT_LT(first.normal, heavy ? 1.0 : 6.0);
  EXPECT_LT(all.middleKnuckle, heavy ? 3.0 : 4.0);
  EXPECT_LT(handruns::Worst(errors, heavy ? 150 : 1800, 2000).normal, 1.0);
  EXPECT_LT(all.firstAxis, 10.0);
  EXPECT_TRUE(all.rightHanded);
  EXPECT_LT(all.tips, 2.0);
}

// After a jump the model follows the hand: 40 frames later its fingertips
// and joint 9 are within a few millimetres of the jumped hand's.
TEST_P(HandModelConvergenceTest, TheModelFollowsAJump) {
  for (const Vector3d& jump : kJumps) {
    std::ostringstream jumpLog;
    HandModelFitter jumping(jumpLog);
    jumping.setModelFile(fixtures::HandModelFile());
    const auto still = GenerateHand(StillPose(), Shape(), kViewCentre);
    for (int frame = 0; frame < 10; ++frame) jumping.stepHandModel(still.hands, still.segments, kViewCentre);
    const auto moved = GenerateHand(Jumped(jump), Shape(), kViewCentre);
    ASSERT_GT(Measure(jumping, moved).tips, 140.0);
    for (int frame = 0; frame < 40; ++frame) jumping.stepHandModel(moved.hands, moved.segments, kViewCentre);
    const PalmErrors after = Measure(jumping, moved);
    EXPECT_LT(after.tips, 3.0) << jump.transpose();
    EXPECT_LT(after.middleKnuckle, 5.0) << jump.transpose();
  }
}

// A model turned palm-over on a still hand (the root turned half a turn
// about its first axis) is caught up in the fifth pass in a row in which its
// third axis points away from the tracked palm normal, which the palm facing
// the device makes point clearly downward, and is back on the hand soon
// after. The light segments keep the frame settled, so the pulls' size
// starts no catch-up (with heavy ones the fingertips, now far from the
// hand's, start one at once).
TEST(HandModelGlitchTest, APalmTurnedOverIsCaughtUp) {
  std::ostringstream log;
  HandModelFitter fitter(log);
  fitter.setModelFile(fixtures::HandModelFile());
  const auto truth = GenerateHand(StillPose(), fixtures::LightSegments(), kViewCentre);
  for (int frame = 0; frame < 200; ++frame) fitter.stepHandModel(truth.hands, truth.segments, kViewCentre);
  ASSERT_EQ(OutrightFits(log.str()), 1u);
  JointModifier* root = fitter.model().Get_Joint(0);
  const Vector3d first = root->frames(0)[POSE_FIRST_AXIS].vector;
  root->rotateRoot(fixtures::AxisRotation(first, 180.0));
  ASSERT_GT(Measure(fitter, truth).normal, 170.0);
  for (int pass = 1; pass <= 4; ++pass) fitter.stepHandModel(truth.hands, truth.segments, kViewCentre);
  EXPECT_EQ(OutrightFits(log.str()), 1u);
  fitter.stepHandModel(truth.hands, truth.segments, kViewCentre);
  EXPECT_EQ(OutrightFits(log.str()), 2u);
  for (int frame = 0; frame < 300; ++frame) fitter.stepHandModel(truth.hands, truth.segments, kViewCentre);
  const PalmErrors after = Measure(fitter, truth);
  EXPECT_LT(after.normal, 5.0);
  EXPECT_LT(after.middleKnuckle, 5.0);
  EXPECT_LT(after.tips, 2.0);
}

// A short glitch: a still hand, its palm facing the device, held for 300
// clean frames, then 30 frames with 20 mm of noise on the fingertips and
// segment centres, then 500 clean frames. The tracked palm normal is the
// tracker's, from the frame as seen: turned toward the device, during the
// glitch from the jittered segments. The seeds are ones whose noise turns
// the model palm-over: the frame fit alone, taking the measured normal's
// side from the model's own, then holds it there (heavy: 178.6 degrees, the
// fingertips 74 mm off; light: 130 degrees), with pulls far too small to
// start the catch-up. With the palm facing the device its tracked normal
// tells the side, and the model returns to the hand: its normal within 5
// degrees of the hand's (the light segments' pulls alone hold the palm's
// roll, 3.6 degrees off before the glitch).
TEST(HandModelGlitchTest, ThePalmReturnsAfterAGlitch) {
  const struct {
    const char* name;
    fixtures::SegmentShape shape;
    unsigned seed;
  } cases[] = {{"heavy", fixtures::HeavySegments(), 37}, {"light", fixtures::LightSegments(), 9}};
  for (const auto& c : cases) {
    handruns::Glitch glitch;
    glitch.shape = c.shape;
    glitch.seed = c.seed;
    std::ostringstream log;
    const auto errors = handruns::FollowThroughGlitch(glitch, log);
    ASSERT_EQ(errors.size(), 830u);
    ASSERT_LT(handruns::Worst(errors, 150, 300).normal, 5.0) << c.name << ": held before the glitch";
    const PalmErrors end = errors.back();
    EXPECT_LT(end.normal, 5.0) << c.name;
    EXPECT_TRUE(end.rightHanded) << c.name;
    EXPECT_LT(end.middleKnuckle, 5.0) << c.name;
    EXPECT_LT(end.tips, 2.0) << c.name;
  }
}

// A hand held edge-on over the device (handruns::EdgeOn), where the
// tracker's palm normal, turned toward the device, lies level and flips from
// one side of the palm to the other: held with a 1 mm tremor, or swaying 20
// degrees each way about edge-on. The normal then does not say which way
// the palm lies, and the model keeps the side it has: over 1000 frames no
// more than one catch-up besides the initialising fit, and its palm holds
// still on the hand, the normal as the hand's axes see it within 1 degree
// rms of its mean direction from the 150th frame on. (Turning the model
// onto the tracked normal whenever they disagree made 11 catch-ups in
// each, and the swaying hand's model turned over and back: 117 degrees
// rms.) The side is not checked: where the segment plane lies level the
// curled fingers tip the palm 9 degrees up, so the held hand's model, which
// takes the palm as facing the device, lies palm-over on it from the start.
TEST(HandModelGlitchTest, AnEdgeOnHandIsNotTurnedOver) {
  const struct {
    const char* name;
    double sway, tremor;
  } cases[] = {{"held with a tremor", 0.0, 1.0}, {"swaying", 20.0, 0.0}};
  for (const auto& c : cases) {
    handruns::EdgeOn run;
    run.sway = c.sway;
    run.tremor = c.tremor;
    const auto level =
        GenerateHand(handruns::Rolled(run.curl, handruns::EdgeOnRoll(run)), run.shape, kViewCentre);
    ASSERT_LT(std::abs(level.hands.at(0).palmNormal.y()), 0.01)
        << c.name << ": the tracked normal lies level";
    std::ostringstream log;
    const auto errors = handruns::FollowEdgeOn(run, log);
    ASSERT_EQ(errors.size(), 1000u);
    EXPECT_LE(OutrightFits(log.str()), 2u) << c.name << ": the initialising fit and at most one catch-up";
    EXPECT_LT(handruns::NormalSway(errors, 150, 1000), 1.0) << c.name;
    EXPECT_TRUE(handruns::Worst(errors, 0, 1000).rightHanded) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(PlaneWeight, HandModelConvergenceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "HeavyW" : "LightW"; });

}  // namespace
