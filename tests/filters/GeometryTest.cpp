/*
 * Checks rotation, projection and closest-point helpers against references built another way:
 * Eigen's angle-axis rotations, finite differences, or coordinates small enough to work out by
 * hand. Inputs at which a formula would divide by zero or lose its direction, such as zero
 * vectors, half turns and parallel lines, get cases of their own that fix the fallback result. The
 * random cases seed their generator with a constant, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <numbers>
#include <random>

#include "viewer/filters/Geometry.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
constexpr double kPi = std::numbers::pi;

// AngleAxisd expects a unit axis; an axis such as (1, 2, 3), passed on unscaled, would give a
// matrix that is not a rotation.
Matrix3d AxisRotation(double angle, const Vector3d& axis) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// Three independent normal values have no preferred direction, so the result is uniform over the
// sphere. Draws shorter than 1e-3 are repeated to keep the division by the length well
// conditioned.
Vector3d RandomUnit(std::mt19937& rng) {
  std::normal_distribution<double> normal;
  Vector3d v;
  do {
    v = Vector3d(normal(rng), normal(rng), normal(rng));
  } while (v.norm() < 1e-3);
  return v.normalized();
}

TEST(RotationFromVectorTest, LargeAndZeroVectorsGiveTheIdentity) {
  // The next test still expects a real turn at a squared length of 900, so the cutoff that gives
  // the identity lies above that and at or below 1400.
  EXPECT_EQ(rotationFromVector(Vector3d(10, 20, 30)), Matrix3d::Identity());  // |v|^2 = 1400
  EXPECT_EQ(rotationFromVector(Vector3d::Zero()), Matrix3d::Identity());
}

TEST(RotationFromVectorTest, SeriesAndClosedFormBothMatchTheRotationNearTheirBoundary) {
  const Vector3d axis = Vector3d(1, -2, 0.5).normalized();
  // The values are squared angles. Two of them lie a relative 1e-9 either side of 0.001, so a jump
  // between the two formulas would show; 900 is a turn of 30 rad, several times round.
  for (double t : {0.001 * (1 - 1e-9), 0.001, 0.001 * (1 + 1e-9), 1e-8, 0.5, 900.0}) {
    const double angle = std::sqrt(t);
    const Matrix3d r = rotationFromVector(angle * axis);
    EXPECT_TRUE(r.isApprox(AxisRotation(angle, axis), 1e-12)) << t;
    EXPECT_LT((r - AxisRotation(angle, axis)).cwiseAbs().maxCoeff(), 1e-12) << t;
  }
}

TEST(RotationAngleTest, InvertsRotationFromVectorBelowAHalfTurn) {
  std::mt19937 rng(11);
  // Beyond pi the same matrix also describes a shorter turn about the opposite axis, so v could
  // not be recovered; the range stops just below.
  std::uniform_real_distribution<double> angle(1e-7, kPi - 1e-4);
  for (int k = 0; k < 500; ++k) {
    const Vector3d v = angle(rng) * RandomUnit(rng);
    const Vector3d back = rotationAngle(rotationFromVector(v));
    EXPECT_LT((back - v).norm(), 1e-8) << v.transpose();
  }
  // Tiny angles take the series of the rotation vector.
  const Vector3d tiny(1e-9, -2e-9, 3e-9);
  // At an angle near 3.7e-9 the cosine differs from 1 by about 7e-18 and rounds to 1, so the angle
  // can't come from the trace and must come from the off-diagonal entries.
  EXPECT_LT((rotationAngle(rotationFromVector(tiny)) - tiny).norm(), 1e-18);
}

TEST(RotationAngleTest, HalfTurnsAboutAnyAxisGivePiTimesTheAxis) {
  std::mt19937 rng(12);
  for (int k = 0; k < 500; ++k) {
    const Vector3d e = RandomUnit(rng);
    // This matrix keeps e and negates everything perpendicular to it; for e = z it is diag(-1, -1,
    // 1). It is symmetric, so the difference of opposite entries, the usual source of the axis, is
    // zero.
    const Matrix3d half = 2.0 * e * e.transpose() - Matrix3d::Identity();
    const Vector3d v = rotationAngle(half);
    // Turning by pi about e and about -e is the same rotation, so either sign is accepted.
    const Vector3d expected = v.dot(e) >= 0.0 ? Vector3d(kPi * e) : Vector3d(-kPi * e);
    EXPECT_LT((v - expected).norm(), 1e-7) << e.transpose();
    // The same turn built the other way, and one whose cosine rounds just below -1.
    EXPECT_NEAR(rotationAngle(AxisRotation(kPi, e)).norm(), kPi, 1e-7);
    EXPECT_NEAR(rotationAngle(half * (1.0 + 1e-12)).norm(), kPi, 1e-6);
  }
  // Nearly a half turn keeps the direction of the turn.
  const Vector3d e = Vector3d(0.3, -0.4, 0.5).normalized();
  const Vector3d v = rotationAngle(AxisRotation(kPi - 1e-8, e));
  EXPECT_LT((v - (kPi - 1e-8) * e).norm(), 1e-6);
}

TEST(RotationAngleTest, CosinesClearlyOutsideTheRangeGiveZero) {
  Matrix3d r = Matrix3d::Identity();
  // The cosine is (trace - 1) / 2, here 1.25 and below -3.5. These give zero, while the -1 - 5e-13
  // of the half-turn test still counts as a half turn.
  r(0, 0) = 1.5;  // trace 3.5
  EXPECT_EQ(rotationAngle(r), Vector3d::Zero());
  EXPECT_EQ(rotationAngle(-2.0 * Matrix3d::Identity()), Vector3d::Zero());  // trace -6
}

TEST(NearestRotationTest, KeepsRotationsAndReflectionsAndRemovesScale) {
  const Matrix3d r = AxisRotation(0.7, Vector3d(1, 2, 3));
  EXPECT_TRUE(nearestRotation(2.5 * r).isApprox(r, 1e-12));
  // Flipping one column makes the determinant -1. The result stays a reflection, so a caller that
  // needs a proper rotation has to check the determinant itself.
  Matrix3d mirror = r;
  mirror.col(1) = -mirror.col(1);
  const Matrix3d m = nearestRotation(mirror * 0.5);
  EXPECT_NEAR(m.determinant(), -1.0, 1e-12);
  EXPECT_TRUE(m.isApprox(mirror, 1e-12));
  Matrix3d noisy = r;
  noisy(0, 1) += 1e-3;
  const Matrix3d q = nearestRotation(noisy);
  EXPECT_TRUE((q.transpose() * q).isIdentity(1e-12));
  // r is orthogonal and 1e-3 from noisy, so the nearest orthogonal matrix is no further from noisy
  // than that; the two distances add up to at most 2e-3.
  EXPECT_LT((q - r).norm(), 2e-3);
}

TEST(ProjectionTest, ProjectsOntoADirectionAndGivesZeroForNone) {
  EXPECT_TRUE(projectOnto(Vector3d(3, 4, 5), Vector3d(0, 2, 0)).isApprox(Vector3d(0, 4, 0)));
  EXPECT_EQ(projectOnto(Vector3d(3, 4, 5), Vector3d::Zero()), Vector3d::Zero());
  EXPECT_EQ(unitOrZero(Vector3d::Zero()), Vector3d::Zero());
}

TEST(OrthonormalizeBasisTest, KeepsAZeroColumnZeroAndOrthonormalisesInOrder) {
  Matrix3d m;
  m << Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0);
  EXPECT_EQ(orthonormalizeBasis(m), m);
  m << Vector3d(2, 0, 0), Vector3d(1, 3, 0), Vector3d(5, 5, -4);
  // Each column loses its parts along the earlier ones: (1, 3, 0) leaves (0, 3, 0), and (5, 5, -4)
  // leaves (0, 0, -4). The sign survives, so the basis may be left-handed.
  EXPECT_TRUE(orthonormalizeBasis(m).isApprox(Matrix3d(Eigen::Vector3d(1, 1, -1).asDiagonal()), 1e-15));
  m << Vector3d(1, 1, 0), Vector3d(2, 2, 0), Vector3d(0, 0, 1);  // second column has nothing left
  const Matrix3d b = orthonormalizeBasis(m);
  EXPECT_EQ(b.col(1), Vector3d::Zero());
  EXPECT_TRUE(b.col(2).isApprox(Vector3d(0, 0, 1)));
}

TEST(SkewMatrixTest, IsTheCrossProduct) {
  const Vector3d v(1, -2, 3), w(-4, 5, 0.5);
  EXPECT_TRUE((skewMatrix(v) * w).isApprox(v.cross(w)));
  EXPECT_EQ(skewMatrix(v).transpose(), -skewMatrix(v));
}

TEST(RotationInAxisPlaneTest, SixPairsTurnAboutTheThirdAxis) {
  const double t = 0.3;
  struct Case {
    int i, j;
    Vector3d axis;
    double angle;
  };
  // Swapping i and j changes nothing for axes 0, 1 and 1, 2, but reverses the turn for 0, 2.
  const Case cases[] = {
      {0, 1, Vector3d::UnitZ(), t}, {1, 0, Vector3d::UnitZ(), t}, {1, 2, Vector3d::UnitX(), t},
      {2, 1, Vector3d::UnitX(), t}, {0, 2, Vector3d::UnitY(), t}, {2, 0, Vector3d::UnitY(), -t},
  };
  for (const Case& c : cases) {
    const Matrix3d r = rotationInAxisPlane(t, c.i, c.j);
    EXPECT_TRUE(r.isApprox(AxisRotation(c.angle, c.axis), 1e-15)) << c.i << "," << c.j;
  }
  EXPECT_TRUE((rotationInAxisPlane(t, 0, 2) * rotationInAxisPlane(t, 2, 0)).isIdentity(1e-15));
  EXPECT_EQ(rotationInAxisPlane(t, 0, 1), rotationInAxisPlane(t, 1, 0));
  EXPECT_EQ(rotationInAxisPlane(t, 1, 1), Matrix3d::Identity());
}

TEST(RotationInPlaneTest, TurnsTowardThePerpendicularPartAndKeepsTheNormal) {
  const Vector3d a(2, 0, 0), b(5, 3, 0);  // perpendicular part of b along +y
  const double t = 0.4;
  const Matrix3d r = rotationInPlane(a, b, t);
  EXPECT_TRUE((r * Vector3d::UnitX()).isApprox(Vector3d(std::cos(t), std::sin(t), 0)));
  EXPECT_TRUE((r * Vector3d::UnitZ()).isApprox(Vector3d::UnitZ()));
  EXPECT_TRUE((r.transpose() * r).isIdentity(1e-15));
  EXPECT_EQ(rotationInPlane(Vector3d::Zero(), b, t), Matrix3d::Identity());
  EXPECT_EQ(rotationInPlane(a, Vector3d(-3, 0, 0), t), Matrix3d::Identity());
}

TEST(CatmullRomTest, RunsFromP1ToP2WithTheCentralTangents) {
  const Vector3d p0(0, 0, 0), p1(1, 2, 0), p2(3, 3, 1), p3(4, 0, 2);
  EXPECT_TRUE(catmullRom(p0, p1, p2, p3, 0.0).isApprox(p1));
  EXPECT_TRUE(catmullRom(p0, p1, p2, p3, 1.0).isApprox(p2));
  const double h = 1e-6;
  // The differences evaluate the curve at -h and 1 + h, so the parameter must not be clamped to
  // [0, 1].
  const Vector3d start = (catmullRom(p0, p1, p2, p3, h) - catmullRom(p0, p1, p2, p3, -h)) / (2 * h);
  const Vector3d end = (catmullRom(p0, p1, p2, p3, 1 + h) - catmullRom(p0, p1, p2, p3, 1 - h)) / (2 * h);
  EXPECT_LT((start - (p2 - p0) / 2).norm(), 1e-6);
  EXPECT_LT((end - (p3 - p1) / 2).norm(), 1e-6);
  // Evenly spaced points on a line: the curve is the line at constant speed.
  const Vector3d d(1, 1, -2);
  EXPECT_TRUE(catmullRom(Vector3d::Zero(), d, 2 * d, 3 * d, 0.25).isApprox(1.25 * d));
}

TEST(ClosestPointTest, OnASegment) {
  const Vector3d a(0, 0, 0), b(4, 0, 0);
  Vector3d x;
  ASSERT_TRUE(closestPointOnSegment(a, b, Vector3d(6, 2, 0), x));
  EXPECT_EQ(x, b);
  ASSERT_TRUE(closestPointOnSegment(a, b, Vector3d(-1, 2, 0), x));
  EXPECT_EQ(x, a);
  ASSERT_TRUE(closestPointOnSegment(a, b, Vector3d(1, 2, 3), x));
  EXPECT_TRUE(x.isApprox(Vector3d(1, 0, 0)));
  // A segment of no length returns false but still writes x, replacing the (1, 0, 0) of the
  // previous call.
  EXPECT_FALSE(closestPointOnSegment(a, a, Vector3d(1, 2, 3), x));
  EXPECT_EQ(x, Vector3d::Zero());
}

TEST(ClosestPointTest, OnLines) {
  Vector3d x, y;
  ASSERT_TRUE(
      closestPointsOnLines(Vector3d::Zero(), Vector3d(2, 0, 0), Vector3d(2, -3, 4), Vector3d(0, 1, 0), x, y));
  EXPECT_TRUE(x.isApprox(Vector3d(2, 0, 0)));
  EXPECT_TRUE(y.isApprox(Vector3d(2, 0, 4)));
  // The directions are parallel, since (2, 4, 6) is twice (1, 2, 3), so no pair is unique; the
  // given points come back with false.
  EXPECT_FALSE(
      closestPointsOnLines(Vector3d(1, 1, 1), Vector3d(1, 2, 3), Vector3d(0, 5, 0), Vector3d(2, 4, 6), x, y));
  EXPECT_EQ(x, Vector3d(1, 1, 1));
  EXPECT_EQ(y, Vector3d(0, 5, 0));
}

TEST(ClosestPointTest, OnSegments) {
  struct Case {
    Vector3d a0, a1, b0, b1, onA, onB;
    bool ok;
  };
  const Case cases[] = {
      // Crossing inside both.
      {{-1, 0, 0}, {1, 0, 0}, {0, -1, 2}, {0, 1, 2}, {0, 0, 0}, {0, 0, 2}, true},
      // The line point of B lies before its start: B's start, then the closest point of A to it.
      {{-1, 0, 0}, {1, 0, 0}, {0.5, 2, 1}, {0.5, 5, 1}, {0.5, 0, 0}, {0.5, 2, 1}, true},
      // Both line points outside: each segment's nearer end.
      {{1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {0, 2, 0}, {1, 0, 0}, {0, 1, 0}, true},
      {{1, 0, 0}, {2, 0, 0}, {0, -1, 0}, {0, -2, 0}, {1, 0, 0}, {0, -1, 0}, true},
      // Parallel: the start points.
      {{0, 0, 0}, {1, 0, 0}, {3, 1, 0}, {5, 1, 0}, {0, 0, 0}, {3, 1, 0}, false},
  };
  for (const Case& c : cases) {
    Vector3d x, y;
    // The points are compared even when the result is false, because the parallel case still has
    // to deliver both start points.
    EXPECT_EQ(closestPointsOnSegments(c.a0, c.a1, c.b0, c.b1, x, y), c.ok);
    EXPECT_LT((x - c.onA).norm(), 1e-12) << x.transpose();
    EXPECT_LT((y - c.onB).norm(), 1e-12) << y.transpose();
  }
}

}  // namespace
