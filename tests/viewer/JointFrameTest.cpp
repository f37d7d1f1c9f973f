/*
 * Checks the joint mathematics of the hand model on plain values, without building a joint tree:
 * coordinate limits, rotations in an axis plane, and frames that pair a vector with its
 * covariance. The limit tests run a table of cases through one function each and print the name of
 * a failing case. The frame tests compare with matrices worked out by hand, then compose a pose
 * from coordinates and a parent pose and measure it against that same parent, which has to give
 * the coordinates back. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "viewer/filters/Geometry.h"
#include "viewer/handmodel/JointFrame.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
constexpr double kPi = std::numbers::pi;

// applyCoordLimit adds the step to the coordinate and writes what the limit refused back into the
// step, so both arguments are checked. Clamped above, 0.9 + 0.3 = 1.2 stops at 1.0 and leaves 0.2;
// periodic, 3.0 + 0.5 = 3.5 wraps to about -2.78 and leaves nothing.
TEST(CoordLimitTest, ApplyingAStepUnderEachMode) {
  struct Case {
    const char* name;
    Coord start, step;
    CoordLimit limit;
    Coord end, left;
  };
  // Equal ends hold the value there even in clamped mode, fixed mode holds the middle of the
  // range, (0 + 1) / 2 = 0.5, and a minimum above the maximum switches the limit off.
  const Case cases[] = {
      {"periodic past +pi",
       {3.0, 0.1},
       {0.5, 0.2},
       {-kPi, kPi, LIMIT_PERIODIC},
       {3.5 - 2 * kPi, 0.3},
       {0, 0}},
      {"periodic past -pi",
       {-3.0, 0.1},
       {-0.5, 0.2},
       {-kPi, kPi, LIMIT_PERIODIC},
       {2 * kPi - 3.5, 0.3},
       {0, 0}},
      {"clamped above", {0.9, 0.4}, {0.3, 0.2}, {0.0, 1.0, LIMIT_CLAMPED}, {1.0, 0.3}, {0.2, 0.1}},
      {"clamped below", {0.1, 0.4}, {-0.5, 0.2}, {0.0, 1.0, LIMIT_CLAMPED}, {0.0, 0.3}, {-0.4, 0.1}},
      {"clamped inside", {0.5, 0.4}, {0.3, 0.2}, {0.0, 1.0, LIMIT_CLAMPED}, {0.8, 0.6}, {0, 0}},
      {"fixed", {0.1, 0.4}, {0.7, 0.2}, {0.5, 0.5, LIMIT_CLAMPED}, {0.5, 0.0}, {0.3, -0.2}},
      {"fixed mode", {0.1, 0.4}, {0.7, 0.2}, {0.0, 1.0, LIMIT_FIXED}, {0.5, 0.0}, {0.3, -0.2}},
      {"free mode", {0.1, 0.4}, {7.0, 0.2}, {0.0, 1.0, LIMIT_FREE}, {7.1, 0.6}, {0, 0}},
      {"reversed limits", {0.1, 0.4}, {7.0, 0.2}, {1.0, 0.0, LIMIT_CLAMPED}, {7.1, 0.6}, {0, 0}},
      {"default Dist", {2.0, 0.0}, {3.0, 0.1}, {0.0, 0.0, LIMIT_FREE}, {5.0, 0.1}, {0, 0}},
  };
  for (const Case& c : cases) {
    Coord v = c.start, step = c.step;
    applyCoordLimit(v, step, c.limit);
    EXPECT_NEAR(v.value, c.end.value, 1e-12) << c.name;
    EXPECT_NEAR(v.variance, c.end.variance, 1e-12) << c.name;
    EXPECT_NEAR(step.value, c.left.value, 1e-12) << c.name;
    EXPECT_NEAR(step.variance, c.left.variance, 1e-12) << c.name;
  }
}

// With no step involved, a clamped value outside its range moves to the nearer bound and keeps
// half its variance (0.4 becomes 0.2), a fixed one loses its variance, and one already inside
// keeps both. Equal ends win over the periodic mode.
TEST(CoordLimitTest, LimitingACoordinateUnderEachMode) {
  struct Case {
    const char* name;
    Coord start;
    CoordLimit limit;
    Coord end;
  };
  const Case cases[] = {
      {"free", {7.0, 0.4}, {0.0, 1.0, LIMIT_FREE}, {7.0, 0.4}},
      {"reversed", {7.0, 0.4}, {1.0, 0.0, LIMIT_FIXED}, {7.0, 0.4}},
      {"fixed", {7.0, 0.4}, {0.0, 1.0, LIMIT_FIXED}, {0.5, 0.0}},
      {"equal ends", {7.0, 0.4}, {2.0, 2.0, LIMIT_PERIODIC}, {2.0, 0.0}},
      {"periodic", {4.0, 0.4}, {-kPi, kPi, LIMIT_PERIODIC}, {4.0 - 2 * kPi, 0.4}},
      {"periodic below", {-7.0, 0.4}, {-kPi, kPi, LIMIT_PERIODIC}, {-7.0 + 2 * kPi, 0.4}},
      {"clamped below", {-0.2, 0.4}, {0.0, 1.0, LIMIT_CLAMPED}, {0.0, 0.2}},
      {"clamped above", {1.3, 0.4}, {0.0, 1.0, LIMIT_CLAMPED}, {1.0, 0.2}},
      {"clamped inside", {0.3, 0.4}, {0.0, 1.0, LIMIT_CLAMPED}, {0.3, 0.4}},
  };
  for (const Case& c : cases) {
    Coord v = c.start;
    limitCoord(v, c.limit);
    EXPECT_NEAR(v.value, c.end.value, 1e-12) << c.name;
    EXPECT_NEAR(v.variance, c.end.variance, 1e-12) << c.name;
  }
}

TEST(JointPlaneRotationTest, IsTheTransposeOfTheAxisPlaneRotation) {
  const double t = 0.35;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(jointPlaneRotation(t, i, j), rotationInAxisPlane(t, i, j).transpose()) << i << j;
  // These pin the turning direction: the transpose check above would also pass if both functions
  // turned the other way.
  EXPECT_DOUBLE_EQ(jointPlaneRotation(t, 0, 1)(0, 1), std::sin(t));
  EXPECT_DOUBLE_EQ(jointPlaneRotation(t, 1, 2)(1, 2), std::sin(t));
  EXPECT_DOUBLE_EQ(jointPlaneRotation(t, 2, 0)(0, 2), std::sin(t));
}

TEST(JointFrameTest, RotatingAddsTheAngleVarianceAlongTheQuarterTurnedVector) {
  const double t = 0.4, variance = 0.09;
  JointFrame f;
  f.vector = Vector3d(0.3, -0.5, 0.8);
  Matrix3d c;
  c << 2, 0.3, 0.1, 0.3, 1, -0.2, 0.1, -0.2, 0.5;
  f.covariance = c;
  // R(t; 0, 1): cos on the diagonal of the plane, +sin at row 0, column 1.
  auto r = [](double a) {
    Matrix3d m = Matrix3d::Identity();
    m(0, 0) = m(1, 1) = std::cos(a);
    m(0, 1) = std::sin(a);
    m(1, 0) = -std::sin(a);
    return m;
  };
  // The vector turned a quarter turn further in the same plane. r leaves the third axis alone, so
  // w keeps the 0.8 there.
  const Vector3d w = r(t + kPi / 2) * f.vector;
  JointFrame g = f;
  rotateFrameInAxisPlane(g, {t, variance}, 0, 1);
  EXPECT_TRUE(g.vector.isApprox(r(t) * f.vector, 1e-15));
  EXPECT_TRUE(
      Matrix3d(g.covariance).isApprox(r(t) * c * r(t).transpose() + variance * w * w.transpose(), 1e-14));
  // Stored row by row.
  EXPECT_EQ(g.covariance.data()[1], g.covariance(0, 1));
}

TEST(JointFrameTest, ExactFramesStayUnitWithCovarianceAcrossThem) {
  JointFrame f;
  f.vector = Vector3d(0.3, -0.5, 0.8).normalized();
  // This covariance also reaches along the vector, so the rotation has to remove that part for the
  // products below to vanish.
  f.covariance = 0.1 * Matrix3d::Identity();
  f.exact = true;
  rotateFrameInAxisPlane(f, {0.7, 0.2}, 2, 0);
  EXPECT_NEAR(f.vector.norm(), 1.0, 1e-15);
  EXPECT_LT((f.covariance * f.vector).norm(), 1e-15);
  EXPECT_LT((f.vector.transpose() * f.covariance).norm(), 1e-15);
  scaleFrame(f, 3.0);
  EXPECT_NEAR(f.vector.norm(), 1.0, 1e-15);
}

TEST(JointFrameTest, ZeroVectorsGiveZeroUnitFramesWithoutNaN) {
  JointFrame zero;
  zero.covariance = Matrix3d::Identity();
  // A zero vector has no direction; it has to stay zero, since dividing by its length would spread
  // NaN into every pose built on it.
  const JointFrame u = unitFrame(zero);
  EXPECT_EQ(u.vector, Vector3d::Zero());
  EXPECT_TRUE(u.covariance.allFinite());
  // A degenerate parent pose (two equal axes) still gives finite frames and coordinates.
  JointPose parent = startBasisPose();
  parent[POSE_THIRD_AXIS] = parent[POSE_SECOND_AXIS];
  JointCoords c{};
  c[Flex].value = 0.3;
  c[Dist].value = 10;
  const JointPose pose = composeJointPose(c, parent);
  for (const JointFrame& f : pose) {
    EXPECT_TRUE(f.vector.allFinite());
    EXPECT_TRUE(f.covariance.allFinite());
  }
  for (const Coord& m : measureJointCoords(pose, parent)) {
    EXPECT_TRUE(std::isfinite(m.value));
    EXPECT_TRUE(std::isfinite(m.variance));
  }
}

TEST(JointFrameTest, MeasuringAComposedPoseGivesItsCoordinates) {
  std::mt19937 rng(9);
  // Angles within a quarter turn of zero and a positive Dist keep the coordinates of a pose
  // unambiguous, so measuring can return the very numbers that went in.
  std::uniform_real_distribution<double> angle(-kPi / 2, kPi / 2), dist(0.5, 50), var(0.0, 0.01);
  JointPose parent = startBasisPose();
  for (int k = 0; k < 200; ++k) {
    JointCoords c;
    for (int i = Bend; i <= Flex; ++i) c[i] = {angle(rng), var(rng)};
    c[Dist] = {dist(rng), var(rng)};
    const JointPose pose = composeJointPose(c, parent);
    const JointCoords m = measureJointCoords(pose, parent);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(m[i].value, c[i].value, 1e-9) << k << " " << i;
    // A child's first two axes and second and third axes are perpendicular unit vectors.
    EXPECT_NEAR(pose[0].vector.dot(pose[1].vector), 0.0, 1e-12);
    EXPECT_NEAR(pose[1].vector.dot(pose[2].vector), 0.0, 1e-12);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(pose[i].vector.norm(), 1.0, 1e-12);
    parent = pose;  // the next one hangs below this one
  }
}

}  // namespace
