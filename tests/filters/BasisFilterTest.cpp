/*
 * Feeds known rotations to the basis filter and to the joint filter sets, then compares the rates,
 * bases and covariances they return with values worked out by hand. A 3x3 basis passes in and out
 * as nine numbers in column order, so each 3x3 diagonal block of a measurement covariance belongs
 * to one basis vector. The state adds a rotation rate as a fourth block of three. A rate needs two
 * bases, so the tests feed a first one, or rely on the start basis of a set, before they read it.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <numbers>

#include "viewer/filters/Geometry.h"
#include "viewer/filters/JointFilterSets.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using Vector9 = Eigen::Matrix<double, 9, 1>;
using Matrix9 = Eigen::Matrix<double, 9, 9>;
constexpr double kPi = std::numbers::pi;

// Eigen stores matrices by column unless told otherwise, so entries 0 to 2 are column 0. The maps
// back to Matrix3d below rely on the same order.
Vector9 Values(const Matrix3d& m) { return Eigen::Map<const Vector9>(m.data()); }
Matrix3d Rx(double a) { return Eigen::AngleAxisd(a, Vector3d::UnitX()).toRotationMatrix(); }
Matrix3d Rz(double a) { return Eigen::AngleAxisd(a, Vector3d::UnitZ()).toRotationMatrix(); }
const Matrix9 kR = 0.01 * Matrix9::Identity();

// Re-exports the covariance helper so that a test can call it without running an update.
class OpenBasis : public KalmanBasis3D {
 public:
  using KalmanBasis3D::KalmanBasis3D;
  using KalmanBasis3D::StateCovarianceFromMeasurement;
};

TEST(KalmanBasis3DTest, RateIsTheMeasuredTurnPerStep) {
  for (int t : {1, 2}) {
    D0_Unc2Cov<12> model(1.0);
    KalmanBasis3D f(&model);
    f.Update(1, Values(Rx(0.5)), kR);
    EXPECT_EQ(f.SampleCount(), 1);
    EXPECT_EQ(f.Rate(), Vector3d::Zero());
    // The extra turn multiplies from the left, so new times old transposed is Rz(0.1) and the rate
    // lies along the fixed z axis, untouched by Rx(0.5). Over two steps the same turn gives 0.05
    // per step.
    f.Update(t, Values(Rz(0.1) * Rx(0.5)), kR);
    EXPECT_TRUE(f.IsInitialized());
    EXPECT_LT((f.Rate() - Vector3d(0, 0, 0.1 / t)).norm(), 1e-12) << t;
    EXPECT_TRUE(f.Basis().isApprox(Rz(0.1) * Rx(0.5), 1e-12));
  }
}

TEST(KalmanBasis3DTest, ExpectedTurnsBeyondHalfARevolutionAddWholeTurnsAlongThePreviousRate) {
  struct Case {
    Matrix3d second;  // gives the previous rate (the turn from the identity)
    Matrix3d turn;    // measured over two steps
    Vector3d rate;
  };
  const Case cases[] = {
      // Rate 3 about z; over 2 steps 6 rad are expected (more than pi past a whole
      // turn count of 0), the 3 rad measured are taken as 3 + 2 pi.
      {Rz(3.0), Rz(3.0), Vector3d(0, 0, (3.0 + 2 * kPi) / 2)},
      // Rate 3 about x, a turn of 0.5 about z measured: the whole turn goes along x.
      {Rx(3.0), Rz(0.5), Vector3d(kPi, 0, 0.25)},
      // Rate 1 about z: 2 rad expected, no whole turn added.
      {Rz(1.0), Rz(2.0), Vector3d(0, 0, 1.0)},
  };
  for (const Case& c : cases) {
    KalmanBasis3D f;
    f.Update(1, Values(Matrix3d::Identity()), kR);
    f.Update(1, Values(c.second), kR);
    // For the second case 6 rad are expected about x, so 2 pi along x joins the measured (0, 0,
    // 0.5); halved over two steps this is (pi, 0, 0.25).
    f.Update(2, Values(c.turn * c.second), kR);
    EXPECT_LT((f.LastRate() - c.rate).norm(), 1e-12) << f.LastRate().transpose();
  }
}

TEST(KalmanBasis3DTest, PseudoMeasurementCovarianceAveragesTheDiagonalBlocks) {
  OpenBasis f;
  Matrix9 r = Matrix9::Zero();
  r.block<3, 3>(0, 0) = Vector3d(1, 2, 3).asDiagonal();  // trace 6
  Matrix3d b;
  b << 4, 1, 0, 1, 5, 0, 0, 0, 6;  // trace 15
  r.block<3, 3>(3, 3) = b;
  r.block<3, 3>(6, 6) = 3 * Matrix3d::Identity();  // trace 9
  r.block<3, 3>(0, 3) = Matrix3d::Constant(7.0);   // off-diagonal blocks play no part
  const auto s = f.StateCovarianceFromMeasurement(1, r);
  // Each column's block becomes a third of its trace times the identity: 6 / 3 = 2, 15 / 3 = 5 and
  // 9 / 3 = 3. The off-diagonal ones in b vanish here.
  EXPECT_EQ(Matrix3d(s.block<3, 3>(0, 0)), Matrix3d(2 * Matrix3d::Identity()));
  EXPECT_EQ(Matrix3d(s.block<3, 3>(3, 3)), Matrix3d(5 * Matrix3d::Identity()));
  EXPECT_EQ(Matrix3d(s.block<3, 3>(6, 6)), Matrix3d(3 * Matrix3d::Identity()));
  // The rate block sums the full blocks without averaging: its diagonal is (8, 10, 12) and the
  // off-diagonal ones of b remain.
  const Matrix3d rateBlock = r.block<3, 3>(0, 0) + b + 3 * Matrix3d::Identity();
  EXPECT_EQ(Matrix3d(s.block<3, 3>(9, 9)), rateBlock);
  EXPECT_EQ(Matrix3d(s.block<3, 3>(0, 3)), Matrix3d::Zero());
  // The length of the time step does not scale this covariance.
  EXPECT_EQ(f.StateCovarianceFromMeasurement(5, r), s);
}

TEST(KalmanBasis3DTest, PredictionTurnsEachColumnByTheRate) {
  D0_Unc2Cov<12> model(1.0);
  KalmanBasis3D f(&model);
  for (int k = 0; k < 4; ++k) f.Update(1, Values(Rz(0.2 * k) * Rx(0.3)), 1e-4 * Matrix9::Identity());
  const Vector3d w = f.Rate();
  EXPECT_LT((w - Vector3d(0, 0, 0.2)).norm(), 1e-3);
  // Assigning to a Matrix3d copies the nine values within the same expression, so the map is not
  // used after the result of Estimate may be gone.
  const Matrix3d ahead = Eigen::Map<const Matrix3d>(f.Estimate(2).data());
  EXPECT_TRUE(ahead.isApprox(rotationFromVector(w) * rotationFromVector(w) * f.Basis(), 1e-12));
}

TEST(KalmanBasis3DTest, TransformTurnsEveryBlockByTheRotationOfTheColumns) {
  D0_Unc2Cov<12> model(1.0);
  KalmanBasis3D f(&model);
  for (int k = 0; k < 3; ++k) f.Update(1, Values(Rz(0.2 * k)), kR);
  const auto state = f.State();
  const auto covariance = f.StateCovariance();
  const Matrix3d r = Eigen::AngleAxisd(0.7, Vector3d(1, 1, 0).normalized()).toRotationMatrix();
  Matrix9 a = Matrix9::Zero();
  for (int k = 0; k < 3; ++k) a.block<3, 3>(3 * k, 3 * k) = r;
  // The offset of 5 must leave no trace, since directions do not shift; the expected state below
  // has no term for it.
  f.Transform(a, Vector9::Constant(5.0));
  Eigen::Matrix<double, 12, 12> g = Eigen::Matrix<double, 12, 12>::Zero();
  // Four blocks, not three: the rate is a vector in the same space and turns with the columns.
  for (int k = 0; k < 4; ++k) g.block<3, 3>(3 * k, 3 * k) = r;
  EXPECT_TRUE(f.State().isApprox(g * state, 1e-12));
  EXPECT_TRUE(f.StateCovariance().isApprox(g * covariance * g.transpose(), 1e-12));
}

TEST(KalmanBasis3DTest, ReflectionsStayReflectionsAndSingularMeasurementsStillGiveABasis) {
  KalmanBasis3D f;
  Matrix3d mirror = Rz(0.4);
  mirror.col(2) = -mirror.col(2);
  // The scaled mirror has determinant -27. Expecting -1 demands that the scale goes while the
  // handedness stays.
  f.Update(1, Values(3.0 * mirror), kR);
  EXPECT_NEAR(f.Basis().determinant(), -1.0, 1e-12);
  KalmanBasis3D g;
  Matrix3d flat = Matrix3d::Identity();
  flat(2, 2) = 0.0;
  g.Update(1, Values(flat), kR);
  // With rank 2 the third direction has no measured sign, so only orthonormality is required.
  EXPECT_TRUE((g.Basis().transpose() * g.Basis()).isIdentity(1e-12));
}

TEST(JointFilterSetsTest, BasisFilterStartsFromTheStartBasis) {
  BasisPositionFilters set;
  Matrix3d start;
  // The comma initializer places these vectors side by side as columns.
  start << Vector3d(0, 0, -1), Vector3d(0, -1, 0), Vector3d(-1, 0, 0);
  EXPECT_TRUE(Eigen::Map<const Matrix3d>(set.basisFilter.Estimate(0).data()).isApprox(start, 1e-15));
  EXPECT_EQ(BasisPositionFilters::StartBasis(), start);
  EXPECT_EQ(set.basisFilter.Covariance(0), Matrix9::Zero());
  EXPECT_FALSE(set.basisFilter.IsInitialized());
  // The start basis already counts as a sample although the filter is not initialized, which is
  // why a single update below yields a rate.
  EXPECT_EQ(set.basisFilter.SampleCount(), 1);
  EXPECT_FALSE(set.positionFilter.IsInitialized());
  EXPECT_EQ(set.basisModel.sigma, 10.0);
  EXPECT_EQ(set.positionModel.sigma, 0.01);
  EXPECT_EQ(set.basisFilter.ProcessModel(), &set.basisModel);
  EXPECT_EQ(set.positionFilter.ProcessModel(), &set.positionModel);
  // The next measured basis starts it again and sets its rate.
  set.basisFilter.Update(1, Values(Rz(0.1) * start), Matrix9::Zero());
  EXPECT_TRUE(set.basisFilter.IsInitialized());
  EXPECT_LT((set.basisFilter.Rate() - Vector3d(0, 0, 0.1)).norm(), 1e-12);
  set.Reset();
  EXPECT_TRUE(Eigen::Map<const Matrix3d>(set.basisFilter.Estimate(0).data()).isApprox(start, 1e-15));
  EXPECT_FALSE(set.basisFilter.IsInitialized());
}

TEST(JointFilterSetsTest, CoordinateFiltersShareOneModel) {
  CoordVelocityFilters set;
  EXPECT_EQ(set.coordModel.sigma, 10.0);
  for (auto& f : set.coordFilters) {
    EXPECT_EQ(f.ProcessModel(), &set.coordModel);
    f.Update(1, Eigen::Matrix<double, 1, 1>(1.0), Eigen::Matrix<double, 1, 1>(0.0));
  }
  // Changed after the updates: with zero measurement covariance, one step ahead must show the new
  // sigma in each filter, which a private copy of the model would not.
  set.coordModel.sigma = 3.0;
  for (auto& f : set.coordFilters) EXPECT_DOUBLE_EQ(f.Covariance(1)(0, 0), 3.0);
}

}  // namespace
