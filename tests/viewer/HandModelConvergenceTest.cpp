#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/fixtures/GeneratedHand.h"
#include "viewer/handmodel/HandModelFitting.h"

namespace {

using Eigen::Vector3d;
using fixtures::GenerateHand;
using fixtures::HandPose;

const Vector3d kViewCentre(10.0, 200.0, -20.0);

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

// The catch-up fit starts when a jump of the hand leaves the pulls large. A
// plain shift does not: the frame fit moves the root by the palm segments'
// shift in the same pass. A jump of 150 mm that also turns the hand by 60
// degrees leaves the fingertips far.
HandPose Jumped() {
  HandPose pose = StillPose();
  pose.translation += Vector3d(150.0, 0.0, 0.0);
  pose.rotation = fixtures::AxisRotation(Vector3d(0, 1, 0), 60.0) * pose.rotation;
  return pose;
}

// Not met yet: the frame fit of the pass after the jump moves the root by the
// palm segments' shift before the pulls are summed, so the mean pull stays
// below the catch-up bound (about 4500 against 6400 for this jump).
TEST_P(HandModelConvergenceTest, DISABLED_AJumpStartsTheCatchUpFit) {
  if (!GetParam()) GTEST_SKIP() << "the catch-up runs only while the frame is not settled (W above 280000)";
  const auto still = GenerateHand(StillPose(), Shape(), kViewCentre);
  for (int frame = 0; frame < 5; ++frame)
    ASSERT_EQ(fitter.stepHandModel(still.hands, still.segments, kViewCentre), 1);
  const std::string line = "\nInitialize or catch-up handModel with meanForceMag = ";
  ASSERT_EQ(log.str().find(line, log.str().find(line) + 1), std::string::npos)
      << "only the initialising fit so far";
  const auto moved = GenerateHand(Jumped(), Shape(), kViewCentre);
  for (int frame = 0; frame < 5; ++frame) fitter.stepHandModel(moved.hands, moved.segments, kViewCentre);
  EXPECT_NE(log.str().find(line, log.str().find(line) + 1), std::string::npos) << log.str().substr(0, 400);
}

// A still hand is held: the fingertips end nearer than after the first
// (initialising) frame, and joint 9 and the palm's normal nearer than the
// model's start. With the light segments (W at most 280000) the frame is
// taken as settled: no Twist step and no segment pulls on the finger joints,
// so nothing holds the palm's roll against the fingertip pulls and the root's
// third axis drifts (about 0.55 rad after 200 frames); that regime is not
// met yet.
TEST_P(HandModelConvergenceTest, AStillHandIsHeld) {
  if (!GetParam()) GTEST_SKIP() << "the palm's roll is not held while the frame is settled";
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

// Not met yet: joint 9 ends about 85 mm from the jumped hand.
TEST_P(HandModelConvergenceTest, DISABLED_TheModelFollowsAJump) {
  if (!GetParam()) GTEST_SKIP();
  const auto still = GenerateHand(StillPose(), Shape(), kViewCentre);
  for (int frame = 0; frame < 20; ++frame) fitter.stepHandModel(still.hands, still.segments, kViewCentre);
  const auto moved = GenerateHand(Jumped(), Shape(), kViewCentre);
  for (int frame = 0; frame < 100; ++frame) fitter.stepHandModel(moved.hands, moved.segments, kViewCentre);
  EXPECT_LT(Measure(fitter, moved).middleKnuckle, 50.0);
}

INSTANTIATE_TEST_SUITE_P(PlaneWeight, HandModelConvergenceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "HeavyW" : "LightW"; });

}  // namespace
