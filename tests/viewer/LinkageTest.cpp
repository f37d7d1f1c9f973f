// The stick figure of a joint chain: a ball per joint, a rod to each parent.
#include <gtest/gtest.h>

#include <memory>

#include "tests/fixtures/GeneratedHand.h"
#include "viewer/Linkage.h"
#include "viewer/handmodel/HandModel.h"
#include "viewer/handmodel/Joints.h"

namespace {

using Eigen::Vector3d;

// Moves a joint to absolute coordinates by committing the difference from its current values, so
// the starting values do not matter. With a bend of 0.1 and a target of 0.3, the step is 0.2.
void PlaceAt(JointModifier* joint, double bend, double flex, double dist) {
  const JointCoords now = joint->coords(0);
  JointCoords steps;
  steps[Bend] = {bend - now[Bend].value, 0};
  steps[Flex] = {flex - now[Flex].value, 0};
  steps[Dist] = {dist - now[Dist].value, 0};
  joint->setCoords(steps);
  joint->commitSteps();
}

TEST(LinkageTest, BallsAtJointsAndRodsOfTheParentDistances) {
  auto root = std::make_unique<JointModifier>();
  root->translateRoot(Vector3d(5, -3, 2));
  root->commitSteps();
  auto a = std::make_unique<JointModifier>(root.get());
  PlaceAt(a.get(), 0.3, -0.2, 12);
  auto b = std::make_unique<JointModifier>(a.get());
  PlaceAt(b.get(), -0.5, 0.4, 7);

  // The linkage gets raw pointers while the unique_ptrs above keep ownership, so the joints must
  // be alive whenever shapes are computed.
  LinkageGL linkage({root.get(), a.get(), b.get()});
  const LinkageShapes shapes = linkage.shapes(0);
  ASSERT_EQ(shapes.balls.size(), 3u);
  ASSERT_EQ(shapes.rods.size(), 2u);
  EXPECT_TRUE(shapes.balls[0].centre.isApprox(Vector3d(5, -3, 2)));
  EXPECT_EQ(shapes.balls[0].radius, 6);
  const double lengths[2] = {12, 7};
  // The root has no parent, so three joints give two rods, and rod k joins ball k + 1 to ball k.
  // Rod 0 runs from a to the root with length 12, rod 1 from b to a with length 7.
  for (int k = 0; k < 2; ++k) {
    const LinkageRod& rod = shapes.rods[k];
    const Vector3d joint = shapes.balls[k + 1].centre, parent = shapes.balls[k].centre;
    EXPECT_NEAR(rod.length, lengths[k], 1e-9);
    EXPECT_NEAR(rod.axis.norm(), 1, 1e-12);
    // The axis points from the joint toward its parent; the opposite sign would fail here although
    // length and centre still matched.
    EXPECT_TRUE((joint + rod.axis * rod.length).isApprox(parent, 1e-9));
    EXPECT_TRUE(rod.centre.isApprox((joint + parent) / 2, 1e-9));
    EXPECT_EQ(rod.radius, 3);
  }
  // Each child is destroyed before the parent it was built on; the root goes last, at the end of
  // the scope.
  b.reset();
  a.reset();
}

TEST(LinkageTest, DrawingDataResetsAndTheHandStartsEmpty) {
  KinematicHandGLInternal hand;
  EXPECT_TRUE(hand.joints().empty());
  EXPECT_TRUE(hand.shapes(0).balls.empty());
  EXPECT_FALSE(hand.drawModel);
  EXPECT_EQ(hand.selectedJoint, -1);
  EXPECT_EQ(hand.jointIndices[0], -1);
  // A list, a flag and a block entry are changed first, so the checks after the reset cannot pass
  // on initial values.
  hand.points.push_back(Vector3d::Ones());
  hand.flags[3] = true;
  hand.block[8] = 2;
  hand.reset();
  EXPECT_TRUE(hand.points.empty());
  EXPECT_FALSE(hand.flags[3]);
  EXPECT_EQ(hand.block[8], 0);
}

TEST(LinkageTest, HandDrawingDataShowsTheModelsFramesTheTrackedPalmAndTheFingerLines) {
  HandModel model;
  ASSERT_TRUE(readHandModelCsv(model, "Right", fixtures::HandModelFile()));
  // Borrowed pointers in model order; the model keeps ownership and must outlive them.
  std::vector<JointModifier*> joints;
  for (const auto& joint : model.joints) joints.push_back(joint.get());
  ASSERT_EQ(joints.size(), 21u);
  const auto at = [&](int k) { return Vector3d(joints[k]->frames(0)[POSE_POSITION].vector); };

  // The direction has length 2 on purpose: the unit axes and the palm line length expected below
  // hold only if it is normalised.
  const TrackedPalm palm{Vector3d(10, 20, 30), Vector3d(0, 0, -2), Vector3d(0, -1, 0)};
  std::array<std::optional<Vector3d>, 5> tips;
  tips[0] = Vector3d(1, 2, 3);
  tips[3] = Vector3d(4, 5, 6);
  KinematicHandGLInternal hand;
  fillHandDrawingData(hand, joints, palm, tips);
  // The wrist's and the middle knuckle's frames, with unit axes.
  for (const auto& [b, k] : {std::pair{0, 0}, std::pair{1, 9}}) {
    ASSERT_TRUE(hand.bases[b]) << b;
    EXPECT_TRUE(hand.bases[b]->origin.isApprox(at(k)));
    const JointPose pose = joints[k]->frames(0);
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(hand.bases[b]->axes.col(c).isApprox(pose[c].vector.normalized()));
  }
  // The tracked palm's frame: direction, normal and their cross product, unit.
  ASSERT_TRUE(hand.bases[2]);
  EXPECT_EQ(hand.bases[2]->origin, palm.position);
  Eigen::Matrix3d axes;
  // Eigen places the three vectors side by side as columns. The third is direction x normal, (0,
  // 0, -1) x (0, -1, 0) = (-1, 0, 0); swapping the factors would flip its sign.
  axes << Vector3d(0, 0, -1), Vector3d(0, -1, 0), Vector3d(-1, 0, 0);
  EXPECT_TRUE(hand.bases[2]->axes.isApprox(axes));
  // The palm line: from the palm along its direction, wrist-to-knuckle long.
  ASSERT_TRUE(hand.palmLine);
  EXPECT_EQ(hand.palmLine->from, palm.position);
  // For a wrist-to-knuckle distance of s the line ends at (10, 20, 30 - s).
  EXPECT_TRUE(hand.palmLine->to.isApprox(palm.position + (at(9) - at(0)).norm() * Vector3d(0, 0, -1)));
  // Finger lines from the fingertip joints (4, 8, 12, 16, 20) to the assigned tips only.
  ASSERT_TRUE(hand.fingerLines[0] && hand.fingerLines[3]);
  EXPECT_TRUE(hand.fingerLines[0]->from.isApprox(at(4)));
  EXPECT_EQ(hand.fingerLines[0]->to, Vector3d(1, 2, 3));
  // Tip slot k belongs to joint 4k + 4, so slot 3 starts at joint 16.
  EXPECT_TRUE(hand.fingerLines[3]->from.isApprox(at(16)));
  EXPECT_FALSE(hand.fingerLines[1] || hand.fingerLines[2] || hand.fingerLines[4]);

  // A palm without a direction gives no frame and no line; a partial model
  // gives no joint parts; reset empties everything.
  fillHandDrawingData(hand, joints, TrackedPalm{Vector3d::Zero(), Vector3d::Zero(), Vector3d(0, 1, 0)}, tips);
  // The same object is filled again, so parts that can no longer be computed must be cleared, not
  // left from the previous fill.
  EXPECT_FALSE(hand.bases[2] || hand.palmLine);
  EXPECT_TRUE(hand.bases[0] && hand.fingerLines[0]);
  // Ten joints still include 0 and 9, yet both joint frames must be absent: a partial list is not
  // used in part. The palm line goes too, as its length comes from the joints, while the palm's
  // own frame needs none.
  fillHandDrawingData(hand, {joints.begin(), joints.begin() + 10}, palm, tips);
  EXPECT_FALSE(hand.bases[0] || hand.bases[1] || hand.palmLine || hand.fingerLines[0]);
  EXPECT_TRUE(hand.bases[2]);
  hand.reset();
  EXPECT_FALSE(hand.bases[2]);
}

}  // namespace
