#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "tests/fixtures/GeneratedHand.h"
#include "viewer/handmodel/HandModelFitting.h"

namespace {

using Eigen::Vector3d;

class FitForcesTest : public ::testing::Test {
 protected:
  FitForcesTest() : fitter(log) {}
  void LoadShipped() {
    ASSERT_TRUE(readHandModelCsv(fitter.model(), "Right", fixtures::HandModelFile()));
    ASSERT_EQ(fitter.model().size(), 21);
  }
  Vector3d Position(int joint) { return fitter.model().Get_Joint(joint)->frames(0)[POSE_POSITION].vector; }
  ModelHand HandAtModelTips(const std::vector<int>& fingers, const Vector3d& offset, int firstId = 1) {
    ModelHand hand;
    for (int f : fingers)
      hand.fingers.push_back(
          {Position(HandModelFitter::fingertipJoints[f]) + offset, Vector3d(0, 0, -1), firstId + f});
    return hand;
  }

  std::ostringstream log;
  HandModelFitter fitter;
};

TEST_F(FitForcesTest, ForceLaws) {
  const Vector3d x(1, 0, 0);
  EXPECT_NEAR(fingertipForce(100.0 * x).norm(), 20.0 * (1.0 - std::exp(-5.0)), 1e-12);
  EXPECT_TRUE(fingertipForce(100.0 * x).normalized().isApprox(x));
  EXPECT_NEAR(segmentForce(10.0 * x).norm(), 20.0 * (1.0 - std::exp(-0.5)) * std::exp(-1.0), 1e-12);
  // Below 0.001 in length an offset is used as it is.
  const Vector3d tiny(0.0005, 0.0002, 0.0);
  EXPECT_EQ(fingertipForce(tiny), tiny);
  EXPECT_EQ(segmentForce(tiny), tiny);
  EXPECT_EQ(segmentForce(Vector3d::Zero()), Vector3d::Zero());
}

// Two roots, each with one bone: along -z at x = 0, y = 0, and along -y at
// x = h, z = -10; their closest points are (0, 0, -10) and (h, 0, -10).
TEST_F(FitForcesTest, SeparateBonesPushesOnlyBonesCloserThan10) {
  for (const double h : {2.0, 5.0, 10.5, 12.0}) {
    std::ostringstream quiet;
    HandModelFitter f(quiet);
    std::ostringstream table;
    table << "Name,Base_Name,X_Position,Y_Position,Z_Position,Flex,Dist\n"
          << "R1,,0,0,0,0,0\nC1,R1,,,,0,20\n"
          << "R2,," << h << ",10,-10,0,0\nC2,R2,,,,1.5707963267948966,20\n";
    std::istringstream in(table.str());
    ASSERT_TRUE(readHandModelCsv(f.model(), "T", in));
    const auto pos = [&](int j) { return f.model().Get_Joint(j)->frames(0)[POSE_POSITION].vector; };
    ASSERT_TRUE(pos(1).isApprox(Vector3d(0, 0, -20), 1e-9)) << pos(1).transpose();
    ASSERT_TRUE(pos(3).isApprox(Vector3d(h, -10, -10), 1e-9)) << pos(3).transpose();
    f.pushBonesApart();
    // Only the two children are pulled, each once, and only below h = 10; the
    // pulls reach their roots.
    const int pulls = h < 10.0 ? 1 : 0;
    EXPECT_EQ(f.model().Get_Joint(1)->requestCount(), pulls) << h;
    EXPECT_EQ(f.model().Get_Joint(3)->requestCount(), pulls) << h;
    EXPECT_EQ(f.model().Get_Joint(0)->requestCount(), pulls) << h;
    EXPECT_EQ(f.model().Get_Joint(2)->requestCount(), pulls) << h;
    if (h < 10.0) {
      // v = (10 - h) / h x (onA - onB) = (h - 10, 0, 0): half of it on each child,
      // in opposite directions; across both bones it turns the two roots.
      const Vector3d turn1 = f.model().Get_Joint(0)->pendingRootRotation();
      const Vector3d turn2 = f.model().Get_Joint(2)->pendingRootRotation();
      EXPECT_GT(turn1.norm(), 0.0);
      EXPECT_TRUE(turn1.isApprox(-turn2, 1e-9) || turn1.normalized().dot(turn2.normalized()) < 0.0)
          << turn1.transpose() << " / " << turn2.transpose();
    }
    f.commitPass();
    EXPECT_EQ(f.model().Get_Joint(1)->requestCount(), 0);
  }
}

TEST_F(FitForcesTest, FingertipsAssignTheNearestHand) {
  LoadShipped();
  const Vector3d near(3, 0, 0), far(40, 0, 0);
  const struct {
    const char* name;
    std::vector<ModelHand> hands;
    int chosenHand, fingerCount;
    double force;  // the summed squared offsets of the assigned tips
  } cases[] = {
      {"one hand of five", {HandAtModelTips({0, 1, 2, 3, 4}, near)}, 0, 5, 5 * near.squaredNorm()},
      {"three fingers", {HandAtModelTips({0, 2, 4}, near)}, 0, 3, 3 * near.squaredNorm()},
      {"the nearer of two hands",
       {HandAtModelTips({0, 1, 2, 3, 4}, far, 11), HandAtModelTips({0, 1, 2, 3, 4}, near)},
       1,
       5,
       5 * near.squaredNorm()},
      {"a hand without fingers wins", {HandAtModelTips({0, 1, 2, 3, 4}, near), ModelHand{}}, 1, 0, 0.0},
  };
  for (const auto& c : cases) {
    fitter.assignFingertips(c.hands);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fitter.chosenHandFingerCount, c.fingerCount) << c.name;
    EXPECT_NEAR(fitter.meanForceMag, c.force, 1e-6) << c.name;
    const ModelHand& chosen = c.hands[static_cast<std::size_t>(c.chosenHand)];
    for (std::size_t k = 0; k < 5; ++k) {
      // Model finger k matches the tracked finger made at its own tip.
      int expectedId = -1;
      for (const ModelFinger& finger : chosen.fingers)
        if ((finger.tip - Position(HandModelFitter::fingertipJoints[k])).norm() < 41.0 &&
            finger.id % 10 == static_cast<int>(k) + 1)
          expectedId = finger.id;
      EXPECT_EQ(fitter.assignedFingers[k].second, expectedId) << c.name << " finger " << k;
      EXPECT_EQ(fitter.assignedFingers[k].first, expectedId < 0 ? -1 : c.chosenHand) << c.name;
      EXPECT_EQ(fitter.modelFingerToTracked[k] >= 0, expectedId >= 0) << c.name;
    }
    // The pulls stay pending (no commit): the tips stay where the cases were made.
  }
}

TEST_F(FitForcesTest, WithoutSegmentsTheForceIsTheFingertipSumOver21) {
  LoadShipped();
  const Vector3d offset(0, 4, 0);
  fitter.assignFingertips({HandAtModelTips({0, 1, 2, 3, 4}, offset)});
  fitter.pullToSegments({});
  EXPECT_NEAR(fitter.meanForceMag, 5.0 * 16.0 / 21.0, 1e-9);
}

TEST_F(FitForcesTest, SegmentsPullJointsOfUnassignedFingers) {
  LoadShipped();
  // A palm segment 2 below joint 0 and a segment of finger id 7 across the
  // middle fingertip, 3 above it; no finger is assigned.
  ModelSegment palm;
  palm.centre = Position(0) + Vector3d(0, -2, 0);
  palm.a1 = Vector3d(4, 0, 0);
  palm.a2 = Vector3d(0, 0, 1);
  palm.id = 0;
  ModelSegment onTip;
  onTip.centre = Position(12) + Vector3d(0, 3, 0);
  onTip.a1 = Vector3d(10, 0, 0);
  onTip.a2 = Vector3d(0, 0, 2);
  onTip.id = 7;
  ModelSegment flat = onTip;  // no length: no candidate
  flat.a1.setZero();
  flat.a2.setZero();
  flat.centre = Position(8);
  fitter.palmAxis = Vector3d(0, 0, -1);
  fitter.assignFingertips({});
  fitter.pullToSegments({palm, onTip, flat});
  // The root's offset is the palm centre's: 2; the middle tip's the closest
  // point on the segment: 3 (across the palm axis, kept whole). Every other
  // joint's nearest candidate is no nearer than these.
  EXPECT_GT(fitter.model().Get_Joint(12)->requestCount(), 0);
  EXPECT_GT(fitter.meanForceMag, (4.0 + 9.0) / 21.0 - 1e-9);
}

}  // namespace
