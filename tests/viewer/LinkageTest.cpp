// The stick figure of a joint chain: a ball per joint, a rod to each parent.
#include <gtest/gtest.h>

#include <memory>

#include "viewer/Linkage.h"
#include "viewer/handmodel/Joints.h"

namespace {

using Eigen::Vector3d;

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

  LinkageGL linkage({root.get(), a.get(), b.get()});
  const LinkageShapes shapes = linkage.shapes(0);
  ASSERT_EQ(shapes.balls.size(), 3u);
  ASSERT_EQ(shapes.rods.size(), 2u);
  EXPECT_TRUE(shapes.balls[0].centre.isApprox(Vector3d(5, -3, 2)));
  EXPECT_EQ(shapes.balls[0].radius, 6);
  const double lengths[2] = {12, 7};
  for (int k = 0; k < 2; ++k) {
    const LinkageRod& rod = shapes.rods[k];
    const Vector3d joint = shapes.balls[k + 1].centre, parent = shapes.balls[k].centre;
    EXPECT_NEAR(rod.length, lengths[k], 1e-9);
    EXPECT_NEAR(rod.axis.norm(), 1, 1e-12);
    EXPECT_TRUE((joint + rod.axis * rod.length).isApprox(parent, 1e-9));
    EXPECT_TRUE(rod.centre.isApprox((joint + parent) / 2, 1e-9));
    EXPECT_EQ(rod.radius, 3);
  }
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
  hand.points.push_back(Vector3d::Ones());
  hand.flags[3] = true;
  hand.block[8] = 2;
  hand.reset();
  EXPECT_TRUE(hand.points.empty());
  EXPECT_FALSE(hand.flags[3]);
  EXPECT_EQ(hand.block[8], 0);
}

}  // namespace
