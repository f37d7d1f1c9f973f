#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>
#include <string>

#include "tests/fixtures/GeneratedHand.h"
#include "viewer/handmodel/HandModelFitting.h"

namespace {

using Eigen::Vector3d;
using fixtures::GenerateHand;
using fixtures::HandPose;

const Vector3d kViewCentre(10.0, 200.0, -20.0);
const std::string kFitLine = "\nInitialize or catch-up handModel with meanForceMag = ";

struct Errors {
  double tips, middleKnuckle,
      thirdAxis;  // mean tip distance, joint 9 distance, angle of the root's third axis
};

// Errors of joint positions and root axes against the truth.
Errors Between(const std::array<Vector3d, 21>& joints, const Eigen::Matrix3d& rootAxes,
               const fixtures::GeneratedHand& truth) {
  Errors e{0.0, 0.0, 0.0};
  for (int tip : HandModelFitter::fingertipJoints) e.tips += (joints[tip] - truth.joints[tip]).norm() / 5.0;
  e.middleKnuckle = (joints[9] - truth.joints[9]).norm();
  const Vector3d a3 = rootAxes.col(2).normalized();
  e.thirdAxis = std::acos(std::clamp(a3.dot(truth.rootAxes.col(2).normalized()), -1.0, 1.0));
  return e;
}

Errors Measure(HandModelFitter& fitter, const fixtures::GeneratedHand& truth) {
  std::array<Vector3d, 21> joints;
  for (int j = 0; j < 21; ++j) joints[j] = fitter.model().Get_Joint(j)->frames(0)[POSE_POSITION].vector;
  const JointPose root = fitter.model().Get_Joint(0)->frames(0);
  Eigen::Matrix3d axes;
  axes << root[0].vector, root[1].vector, root[2].vector;
  return Between(joints, axes, truth);
}

// The errors of the model as the file places it, before any fitting.
Errors AtStart(const fixtures::GeneratedHand& truth) {
  const auto start = GenerateHand(HandPose{}, fixtures::HeavySegments(), Vector3d::Zero());
  return Between(start.joints, start.rootAxes, truth);
}

// The hand 40 mm and 20 degrees from the model's start, fingers bent.
HandPose StillPose() {
  HandPose pose;
  pose.rotation = fixtures::AxisRotation(Vector3d(1, 1, 0), 20.0);
  pose.translation = Vector3d(40.0, 0.0, 0.0);
  pose.curl = 0.2;
  return pose;
}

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

std::size_t CatchUpFits(const std::string& log) {
  std::size_t count = 0;
  for (std::size_t at = log.find(kFitLine); at != std::string::npos; at = log.find(kFitLine, at + 1)) ++count;
  return count;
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
    ASSERT_EQ(CatchUpFits(jumpLog.str()), 1u) << "only the initialising fit so far";
    const auto moved = GenerateHand(Jumped(jump), Shape(), kViewCentre);
    for (int frame = 0; frame < 3; ++frame) jumping.stepHandModel(moved.hands, moved.segments, kViewCentre);
    EXPECT_GE(CatchUpFits(jumpLog.str()), 2u) << jump.transpose();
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
  ASSERT_EQ(CatchUpFits(log.str()), 1u);
  fitter.stepHandModel(gone.hands, gone.segments, kViewCentre);
  EXPECT_EQ(CatchUpFits(log.str()), 2u);
}

// A still hand is held: the fingertips end nearer than after the first
// (initialising) frame, and joint 9 and the palm's normal nearer than the
// model's start. With the light segments (W at most 280000) the frame counts
// as settled: no Twist step, so the segment pulls hold the palm's roll.
TEST_P(HandModelConvergenceTest, AStillHandIsHeld) {
  const auto truth = GenerateHand(StillPose(), Shape(), kViewCentre);
  const Errors start = AtStart(truth);
  ASSERT_EQ(fitter.stepHandModel(truth.hands, truth.segments, kViewCentre), 1);
  const Errors first = Measure(fitter, truth);
  for (int frame = 1; frame < 200; ++frame) fitter.stepHandModel(truth.hands, truth.segments, kViewCentre);
  const Errors last = Measure(fitter, truth);
  EXPECT_LE(last.tips, first.tips / 2.0);
  EXPECT_LT(last.middleKnuckle, start.middleKnuckle);
  EXPECT_LT(last.thirdAxis, start.thirdAxis);
}

// The hand's palm, measured against the generated hand's own geometry:
// joint 9's distance from the hand's middle knuckle and the angle between
// the root's third axis (the palm's normal) and the hand's, the worst over
// the frames after the model settled. The root's frame must stay right-handed
// with its first axis toward the fingers (the knuckles' sideways Flex and the
// root's turn about the normal trade against each other, so that axis is
// held only to 10 degrees).
struct PalmErrors {
  double middleKnuckle = 0.0;  // mm
  double normal = 0.0;         // degrees
  double firstAxis = 0.0;      // degrees
  double tips = 0.0;           // mean fingertip distance, mm
  bool rightHanded = true;
};

double Degrees(const Vector3d& a, const Vector3d& b) {
  return std::acos(std::clamp(a.normalized().dot(b.normalized()), -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

// A hand that turns and moves: 5 to 35 degrees about a slanted axis and up
// to 10 about the vertical one, 30 mm to the side, 15 up and down and 20
// along z, within a few hundred frames.
HandPose MovingPose(int frame) {
  const double t = 2.0 * std::numbers::pi * frame;
  HandPose pose = StillPose();
  pose.rotation = fixtures::AxisRotation(Vector3d(1, 1, 0), 20.0 + 15.0 * std::sin(t / 300.0)) *
                  fixtures::AxisRotation(Vector3d(0, 1, 0), 10.0 * std::sin(t / 450.0));
  pose.translation = Vector3d(40.0 + 30.0 * std::sin(t / 200.0), 15.0 * std::sin(t / 350.0),
                              20.0 * std::cos(t / 250.0) - 20.0);
  return pose;
}

PalmErrors FollowPalm(HandModelFitter& fitter, const fixtures::SegmentShape& shape, bool moving, int settle,
                      int frames) {
  PalmErrors worst;
  for (int frame = 0; frame < frames; ++frame) {
    const auto truth = GenerateHand(moving ? MovingPose(frame) : StillPose(), shape, kViewCentre);
    fitter.stepHandModel(truth.hands, truth.segments, kViewCentre);
    if (frame < settle) continue;
    const JointPose root = fitter.model().Get_Joint(0)->frames(0);
    const Vector3d joint9 = fitter.model().Get_Joint(9)->frames(0)[POSE_POSITION].vector;
    worst.middleKnuckle = std::max(worst.middleKnuckle, (joint9 - truth.joints[9]).norm());
    worst.normal = std::max(worst.normal, Degrees(root[2].vector, truth.rootAxes.col(2)));
    worst.firstAxis = std::max(worst.firstAxis, Degrees(root[0].vector, truth.rootAxes.col(0)));
    worst.rightHanded = worst.rightHanded && root[0].vector.cross(root[1].vector).dot(root[2].vector) > 0.0;
    double tips = 0.0;
    for (int tip : HandModelFitter::fingertipJoints)
      tips +=
          (fitter.model().Get_Joint(tip)->frames(0)[POSE_POSITION].vector - truth.joints[tip]).norm() / 5.0;
    worst.tips = std::max(worst.tips, tips);
  }
  return worst;
}

// The frame fit holds the palm on the hand, still and moving. With the
// heavy segments (W above 400000) within 2 mm and 1.5 degrees. With the
// light ones (W at most 280000) the frame counts as settled and gets no
// Twist step, so the pulls alone hold the palm's roll about its first axis:
// within 5 mm and 6 degrees. Without the frame fit the palm ends 9 mm and
// 11 degrees off a still hand and loses a moving one; with its normal
// turned over, the model turns upside down.
TEST_P(HandModelConvergenceTest, ThePalmIsHeldOnTheHand) {
  const double knuckleBound = GetParam() ? 2.0 : 5.0, normalBound = GetParam() ? 1.5 : 6.0;
  for (const bool moving : {false, true}) {
    std::ostringstream followLog;
    HandModelFitter following(followLog);
    following.setModelFile(fixtures::HandModelFile());
    const PalmErrors e = moving ? FollowPalm(following, Shape(), true, 200, 600)
                                : FollowPalm(following, Shape(), false, 150, 400);
    const char* name = moving ? "moving" : "still";
    EXPECT_LT(e.middleKnuckle, knuckleBound) << name;
    EXPECT_LT(e.normal, normalBound) << name;
    EXPECT_LT(e.firstAxis, 10.0) << name;
    EXPECT_TRUE(e.rightHanded) << name;
    EXPECT_LT(e.tips, 2.0) << name;
  }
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
    const Errors after = Measure(jumping, moved);
    EXPECT_LT(after.tips, 3.0) << jump.transpose();
    EXPECT_LT(after.middleKnuckle, 5.0) << jump.transpose();
  }
}

INSTANTIATE_TEST_SUITE_P(PlaneWeight, HandModelConvergenceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "HeavyW" : "LightW"; });

}  // namespace
