/*
 * Checks the conversion between pairs of bases and plane angles in both directions.
 * planeAnglesBetween reduces a measured and a reference basis to an antisymmetric angle matrix,
 * and rotationFromPlaneAngles turns such a matrix, with the same reference, back into a rotation.
 * The round trip is compared on orthonormalised bases, since the inputs may be skewed. Fixed seeds
 * make a failing case repeatable.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <random>

#include "viewer/filters/Geometry.h"
#include "viewer/handmodel/PlaneAngles.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

// Four independent normal values give a quaternion with no preferred direction. It is normalised
// because the matrix conversion yields a rotation only for unit quaternions.
Matrix3d RandomRotation(std::mt19937& rng) {
  std::normal_distribution<double> n;
  return Eigen::Quaterniond(n(rng), n(rng), n(rng), n(rng)).normalized().toRotationMatrix();
}

// A random basis of positive determinant, not orthonormal.
Matrix3d RandomBasis(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  Matrix3d m = RandomRotation(rng);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) += u(rng);
  // Negating one column flips the sign of the determinant, which keeps mirror images out of the
  // random cases.
  if (m.determinant() < 0) m.col(0) = -m.col(0);
  return m;
}

TEST(PlaneAnglesTest, ZeroAnglesGiveTheIdentity) {
  std::mt19937 rng(1);
  for (int k = 0; k < 20; ++k)
    EXPECT_TRUE(rotationFromPlaneAngles(Matrix3d::Zero(), RandomBasis(rng)).isIdentity(1e-15));
}

TEST(PlaneAnglesTest, SingleXYAngleTurnsTheThirdVectorTowardTheSecond) {
  const double t = 0.6;
  const Matrix3d r = rotationFromPlaneAngles(planeAngleMatrix(t, 0, 0), Matrix3d::Identity());
  // The expected image of Z is (0, sin 0.6, cos 0.6), about (0, 0.565, 0.825), while X stays
  // fixed.
  EXPECT_TRUE(
      (r * Vector3d::UnitZ()).isApprox(std::cos(t) * Vector3d::UnitZ() + std::sin(t) * Vector3d::UnitY()));
  EXPECT_TRUE((r * Vector3d::UnitX()).isApprox(Vector3d::UnitX()));
  // From a pose: (u x v, u, v) with u the second axis and v the third.
  const JointPose start = startBasisPose();
  const Matrix3d s = basisFromModelAngles(start, t, 0, 0);
  const Vector3d u = start[POSE_SECOND_AXIS].vector, v = start[POSE_THIRD_AXIS].vector;
  EXPECT_TRUE((s * v).isApprox(std::cos(t) * v + std::sin(t) * u));
}

TEST(PlaneAnglesTest, AngleMatrixHoldsTheFileAngles) {
  const Matrix3d a = planeAngleMatrix(1, 2, 3);  // XY, YZ, ZX
  EXPECT_EQ(a(1, 2), 1);
  EXPECT_EQ(a(0, 1), 2);
  EXPECT_EQ(a(2, 0), 3);
  // Antisymmetry also fixes the other half: a(2, 1) is -1 and the diagonal is zero.
  EXPECT_EQ(a.transpose(), -a);
}

TEST(PlaneAnglesTest, MirrorImagesGiveNoAngles) {
  std::mt19937 rng(2);
  const Matrix3d r = RandomRotation(rng);
  Matrix3d mirror = r;
  // One negated column makes the determinant -1, and no rotation links the two bases. The expected
  // result is exactly zero.
  mirror.col(1) = -mirror.col(1);
  EXPECT_EQ(planeAnglesBetween(mirror, r), Matrix3d::Zero());
}

TEST(PlaneAnglesTest, StartBasisHasNoCoordinateAngles) {
  const Vector3d a = coordAnglesFromFrame(startBasisPose());
  EXPECT_TRUE(a.allFinite());
  EXPECT_LT(a.norm(), 1e-7);
}

TEST(PlaneAnglesTest, AnglesBetweenTwoBasesTurnTheReferenceOntoTheMeasured) {
  std::mt19937 rng(3);
  for (int k = 0; k < 2000; ++k) {
    // The remainders mix the cases: odd k has a skewed reference, multiples of 3 a measured basis
    // that is a rotated reference, and multiples of 5 two equal bases, overriding the rest. So k =
    // 9 rotates a skewed reference and k = 15 compares it with itself.
    const Matrix3d reference = k % 2 ? RandomBasis(rng) : RandomRotation(rng);
    Matrix3d measured = k % 3 ? RandomBasis(rng) : Matrix3d(RandomRotation(rng) * reference);
    if (k % 5 == 0) measured = reference;
    const Matrix3d angles = planeAnglesBetween(measured, reference);
    ASSERT_TRUE(angles.allFinite()) << k;
    const Matrix3d turn = rotationFromPlaneAngles(angles, reference);
    // A rotation cannot change skew or lengths, so only the orthonormalised bases can be expected
    // to coincide.
    const Matrix3d onto = turn * orthonormalizeBasis(reference);
    EXPECT_LT((onto - orthonormalizeBasis(measured)).cwiseAbs().maxCoeff(), 1e-7) << k;
  }
}

TEST(PlaneAnglesTest, ExactlyAlignedBasesGiveFiniteAngles) {
  // Orthonormalised copies of a basis can put a cosine of one just above 1.
  std::mt19937 rng(4);
  for (int k = 0; k < 2000; ++k) {
    const Matrix3d b = RandomBasis(rng);
    const Matrix3d a = planeAnglesBetween(b, b);
    ASSERT_TRUE(a.allFinite()) << k;
    // Near a cosine of 1 an error e becomes an angle of about sqrt(2e): 1e-16 already gives
    // 1.4e-8, so a tolerance near machine precision would fail.
    EXPECT_LT(a.cwiseAbs().maxCoeff(), 1e-7);
  }
}

}  // namespace
