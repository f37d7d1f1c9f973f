#include <gtest/gtest.h>

#include <algorithm>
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

// After a jump the model follows the hand: its fingertips end within a few
// millimetres of the jumped hand's, and joint 9 within 40 mm (a still hand
// leaves it 15 to 25 mm off: the segments' plane is not quite the palm's).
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
    EXPECT_LT(after.tips, 8.0) << jump.transpose();
    EXPECT_LT(after.middleKnuckle, 40.0) << jump.transpose();
  }
}

INSTANTIATE_TEST_SUITE_P(PlaneWeight, HandModelConvergenceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "HeavyW" : "LightW"; });

}  // namespace
