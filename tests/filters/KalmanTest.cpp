/*
 * Drives the position and velocity filters through short measurement sequences whose results can
 * be worked out by hand. The position filter starts with its first measurement, the velocity
 * filter with its second; after that an Update with a positive time step predicts that many steps
 * and then corrects. Estimate and Covariance read a shared look-ahead that grows step by step, and
 * Transform has to move it together with the state. The filters keep a pointer to their process
 * model, so each test declares the model first and lets it outlive the filter.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cstdint>
#include <memory>

#include "viewer/filters/KalmanPosition.h"
#include "viewer/filters/KalmanVelocity.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using V1 = Eigen::Matrix<double, 1, 1>;

// Constant process noise that counts how often it is evaluated: one call per
// prediction step.
template <int M>
class CountingModel : public C2DynaUnc<M> {
 public:
  explicit CountingModel(double variance) : variance_(variance) {}
  typename C2DynaUnc<M>::Matrix ProcessCovariance(const typename C2DynaUnc<M>::State&) const override {
    ++calls;
    return variance_ * C2DynaUnc<M>::Matrix::Identity();
  }
  // Mutable because ProcessCovariance is const. Tests set it to zero just before the calls they
  // want to count.
  mutable int calls = 0;

 private:
  double variance_;
};

// Wraps a number as the 1x1 matrix that the one-dimensional filter takes for both measurement and
// covariance.
V1 S(double v) { return V1(v); }

TEST(ProcessModelTest, ConstantNoiseIsSigmaTimesIdentityOrZero) {
  const D0_Unc2Cov<3> model(0.25);
  EXPECT_EQ(model.ProcessCovariance(Vector3d(1, 2, 3)), 0.25 * Matrix3d::Identity());
  EXPECT_EQ(D0_Unc2Cov<3>(0.0).ProcessCovariance(Vector3d::Zero()), Matrix3d::Zero());
  // A negative variance counts as no noise; used as it is, it would put negative values on the
  // diagonal, which no covariance can have.
  EXPECT_EQ(D0_Unc2Cov<3>(-1.0).ProcessCovariance(Vector3d::Zero()), Matrix3d::Zero());
}

TEST(KalmanTest, NewFilterReportsZero) {
  D0_Unc2Cov<3> model(1.0);
  KalmanPosition<3> f(&model);
  EXPECT_FALSE(f.IsInitialized());
  EXPECT_EQ(f.Estimate(0), Vector3d::Zero());
  EXPECT_EQ(f.Covariance(0), Matrix3d::Zero());
  KalmanVelocity<1> v;
  EXPECT_EQ(v.Estimate(0)[0], 0.0);
  EXPECT_EQ(v.Covariance(0)(0, 0), 0.0);
}

TEST(KalmanTest, LookAheadCacheRunsEachStepOnceAndRestartsWhenShorter) {
  CountingModel<2> model(0.5);
  KalmanVelocity<1> f(&model);
  // Two measurements give the state (13, rate 3), so looking k steps ahead reads 13 + 3k: 16, 22
  // and 19 for k = 1, 3 and 2.
  f.Update(1, S(10.0), S(0.1));
  f.Update(1, S(13.0), S(0.1));  // rate 3 per step
  ASSERT_TRUE(f.IsInitialized());
  const double x = f.Estimate(0)[0];
  EXPECT_DOUBLE_EQ(x, 13.0);
  model.calls = 0;

  EXPECT_DOUBLE_EQ(f.Estimate(1)[0], 16.0);
  EXPECT_EQ(model.calls, 1);
  EXPECT_DOUBLE_EQ(f.Estimate(3)[0], 22.0);
  EXPECT_EQ(model.calls, 3);  // two more steps
  EXPECT_EQ(f.PredictedSteps(), 3);
  f.Covariance(3);
  // Asking for step 0 reads the current state and leaves the three cached steps in place, whereas
  // the negative step further down drops them.
  f.Estimate(0);
  EXPECT_EQ(model.calls, 3);  // nothing to compute
  EXPECT_EQ(f.PredictedSteps(), 3);
  // The cache holds only its furthest step and can't run backwards, so a shorter look-ahead starts
  // over: 3 + 2 = 5 calls.
  EXPECT_DOUBLE_EQ(f.Estimate(2)[0], 19.0);
  EXPECT_EQ(model.calls, 5);  // two steps again from the current state
  EXPECT_DOUBLE_EQ(f.Estimate(-1)[0], 13.0);
  EXPECT_EQ(model.calls, 5);
  EXPECT_EQ(f.PredictedSteps(), 0);
  EXPECT_EQ(f.PredictedState(), f.State());
}

TEST(KalmanTest, PositionCovarianceGrowsByTheNoiseOfEachStep) {
  D0_Unc2Cov<3> model(0.2);
  KalmanPosition<3> f(&model);
  const Matrix3d r = Vector3d(1, 2, 3).asDiagonal();
  f.Update(1, Vector3d(1, 2, 3), r);
  EXPECT_EQ(f.Covariance(0), r);
  // The 3 after the 5 forces a restart; without one the covariance would still hold five steps of
  // noise, r + 1.0 I, in place of r + 0.6 I.
  for (int k : {1, 2, 5, 3}) {
    EXPECT_EQ(f.Estimate(k), Vector3d(1, 2, 3));
    EXPECT_TRUE(f.Covariance(k).isApprox(r + 0.2 * k * Matrix3d::Identity(), 1e-14)) << k;
  }
}

TEST(KalmanTest, StartSymmetrisesTheMeasuredCovarianceOnlyWithANonDegenerateModel) {
  Matrix3d r = Matrix3d::Identity();
  r(0, 1) = 0.4;  // not symmetric
  D0_Unc2Cov<3> model(1.0);
  KalmanPosition<3> f(&model);
  f.Update(1, Vector3d(1, 1, 1), r);
  EXPECT_EQ(f.Covariance(0), (r + r.transpose()) / 2.0);

  // With zero or negative noise, or no model at all, the filter starts with zero covariance
  // whatever R was. It then regards its state as exact, which is why later measurements have no
  // pull on it.
  for (double sigma : {0.0, -1.0}) {
    D0_Unc2Cov<3> flat(sigma);
    KalmanPosition<3> g(&flat);
    g.Update(1, Vector3d(1, 1, 1), r);
    EXPECT_EQ(g.Covariance(0), Matrix3d::Zero());
  }
  KalmanPosition<3> none;
  none.Update(1, Vector3d(1, 1, 1), r);
  EXPECT_EQ(none.Covariance(0), Matrix3d::Zero());
}

TEST(KalmanTest, LaterCorrectionsAreNotSymmetrised) {
  D0_Unc2Cov<3> model(1.0);
  KalmanPosition<3> f(&model);
  f.Update(1, Vector3d::Zero(), Matrix3d::Identity());
  Matrix3d r = 2.0 * Matrix3d::Identity();
  r(0, 1) = 0.5;
  f.Update(1, Vector3d(3, 0, 0), r);
  // Predicted P = I + Q = 2 I, gain K = P (P + R)^-1, covariance (I - K) P.
  const Matrix3d p = 2.0 * Matrix3d::Identity();
  // Here p + r has 4 on the diagonal and 0.5 at (0, 1), so k has 0.5 on the diagonal and -0.0625
  // at (0, 1). The covariance becomes 1 on the diagonal with 0.125 at (0, 1) and 0 at (1, 0), and
  // the estimate is (1.5, 0, 0).
  const Matrix3d k = p * (p + r).inverse();
  EXPECT_TRUE(f.Covariance(0).isApprox((Matrix3d::Identity() - k) * p, 1e-14));
  EXPECT_GT(std::abs(f.Covariance(0)(0, 1) - f.Covariance(0)(1, 0)), 1e-3);
  EXPECT_TRUE(f.Estimate(0).isApprox(k * Vector3d(3, 0, 0), 1e-14));
}

TEST(KalmanTest, SingularSumTakesThePseudoMeasurementAndItsCovarianceAsTheyAre) {
  KalmanPosition<3> f;  // no model: P stays zero
  f.Update(1, Vector3d(1, 2, 3), Matrix3d::Identity());
  Matrix3d r = Matrix3d::Zero();
  // With P zero the sum is this matrix alone, which has no inverse, so no gain can be formed and
  // the measurement replaces the state.
  r(0, 1) = 1.0;  // det(P + S) = 0
  f.Update(1, Vector3d(7, 8, 9), r);
  EXPECT_EQ(f.Estimate(0), Vector3d(7, 8, 9));
  EXPECT_EQ(f.Covariance(0), r);
}

TEST(KalmanTest, WithoutProcessNoiseTheStateMovesOnlyByItsTransition) {
  for (double sigma : {0.0, -2.0}) {
    D0_Unc2Cov<2> model(sigma);
    KalmanVelocity<1> f(&model);
    f.Update(1, S(0.0), S(1.0));
    f.Update(1, S(1.0), S(1.0));  // (1, rate 1), covariance zero
    EXPECT_EQ(f.StateCovariance(), Eigen::Matrix2d::Zero());
    // Zero covariance means zero gain, so the measurements 10 and -10 are ignored: one step takes
    // the state from 1 to 2, the next two take it to 4.
    f.Update(1, S(10.0), S(1.0));
    f.Update(2, S(-10.0), S(1.0));
    EXPECT_DOUBLE_EQ(f.Estimate(0)[0], 4.0);  // 1 + 1 + 2 steps of rate 1
    EXPECT_DOUBLE_EQ(f.State()[1], 1.0);
  }
}

TEST(KalmanTest, ZeroOrNegativeTimeStepCorrectsWithoutPredicting) {
  CountingModel<3> model(1.0);
  KalmanPosition<3> f(&model);
  f.Update(1, Vector3d::Zero(), Matrix3d::Identity());
  // In the first pass p = I, so the gain is 1/2 and the estimate moves by 2. That leaves p = I /
  // 2, so the second pass has gain 1/3; a prediction in between would have raised p.
  for (int t : {0, -3}) {
    const Vector3d before = f.Estimate(0);
    const Matrix3d p = f.Covariance(0);
    model.calls = 0;
    f.Update(t, before + Vector3d(4, 0, 0), Matrix3d::Identity());
    EXPECT_EQ(model.calls, 0);
    const Matrix3d k = p * (p + Matrix3d::Identity()).inverse();
    EXPECT_TRUE(f.Estimate(0).isApprox(before + k * Vector3d(4, 0, 0), 1e-14));
  }
}

TEST(KalmanTest, TransformMovesStateCovarianceAndLookAhead) {
  CountingModel<6> model(0.1);
  KalmanVelocity<3> f(&model);
  f.Update(1, Vector3d(0, 0, 0), Matrix3d::Identity());
  f.Update(1, Vector3d(1, 0, 0), Matrix3d::Identity());
  f.Update(1, Vector3d(2, 0.1, 0), Matrix3d::Identity());
  const Vector3d ahead = f.Estimate(2);
  const Matrix3d aheadCovariance = f.Covariance(2);
  const Vector3d now = f.Estimate(0);
  const Matrix3d a = Eigen::AngleAxisd(0.8, Vector3d(0, 0, 1)).toRotationMatrix();
  const Vector3d b(5, -1, 2);
  model.calls = 0;
  // A shift does not change the spread, so the covariance maps as a * P * a^T without b. The
  // cached two-step prediction has to move too, or Estimate(2) would answer in the old
  // coordinates.
  f.Transform(a, b);
  EXPECT_EQ(f.PredictedSteps(), 2);
  EXPECT_TRUE(f.Estimate(0).isApprox(a * now + b, 1e-14));
  EXPECT_TRUE(f.Estimate(2).isApprox(a * ahead + b, 1e-14));
  EXPECT_TRUE(f.Covariance(2).isApprox(a * aheadCovariance * a.transpose(), 1e-14));
  EXPECT_EQ(model.calls, 0);  // read from the moved cache
}

TEST(KalmanTest, ClonesAreAlignedCopiesThatShareTheModel) {
  D0_Unc2Cov<6> model(0.3);
  KalmanVelocity<3> f(&model);
  f.Update(1, Vector3d(1, 2, 3), Matrix3d::Identity());
  f.Update(2, Vector3d(3, 2, 1), Matrix3d::Identity());
  // The caller owns the clone and deletes it through the base class.
  std::unique_ptr<FilterBase<3>> copy(f.Clone());
  // Eigen's vectorised fixed-size members assume 16-byte alignment, so a clone placed at a less
  // aligned address could crash on use.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copy.get()) % 16, 0u);
  EXPECT_EQ(copy->Estimate(4), f.Estimate(4));
  EXPECT_EQ(copy->Covariance(4), f.Covariance(4));
  // The clone holds the same model pointer, so the model must outlive both filters.
  EXPECT_EQ(static_cast<KalmanVelocity<3>*>(copy.get())->ProcessModel(), &model);
  D0_Unc2Cov<3> pm(1.0);
  KalmanPosition<3> p(&pm);
  std::unique_ptr<FilterBase<3>> pc(p.Clone());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pc.get()) % 16, 0u);
}

// ---------------------------------------------------------- position and velocity

class OpenPosition : public KalmanPosition<3> {
 public:
  using KalmanPosition<3>::KalmanPosition;
  using KalmanPosition<3>::StateCovarianceFromMeasurement;
};

// The using-declarations make these members public here, so a test can call them directly.
class OpenVelocity : public KalmanVelocity<1> {
 public:
  using KalmanVelocity<1>::KalmanVelocity;
  using KalmanVelocity<1>::StateCovarianceFromMeasurement;
  using KalmanVelocity<1>::StateFromMeasurement;
};

TEST(KalmanPositionTest, PseudoMeasurementCovarianceIsZeroBeforeTheFirstMeasurement) {
  D0_Unc2Cov<3> model(1.0);
  OpenPosition f(&model);
  EXPECT_EQ(f.StateCovarianceFromMeasurement(1, Matrix3d::Identity()), Matrix3d::Zero());
  f.Update(1, Vector3d(1, 1, 1), Matrix3d::Identity());
  EXPECT_EQ(f.StateCovarianceFromMeasurement(1, 2 * Matrix3d::Identity()), 2 * Matrix3d::Identity());
  // Reset returns the filter to its state before the first measurement as far as this covariance
  // goes: zero again, whatever R is passed.
  f.Reset();
  EXPECT_FALSE(f.IsInitialized());
  EXPECT_EQ(f.StateCovarianceFromMeasurement(1, Matrix3d::Identity()), Matrix3d::Zero());
}

TEST(KalmanVelocityTest, RateIsTheFiniteDifferenceOverTheTimeStep) {
  D0_Unc2Cov<2> model(1.0);
  OpenVelocity f(&model);
  f.Update(1, S(1.0), S(0.5));
  // The rate is (9 - 1) / 4 = 2. Its variance is 2R + Q because two measurements, each with
  // variance R, enter the difference; the time step of 4 does not scale it.
  f.Update(4, S(9.0), S(0.5));
  EXPECT_DOUBLE_EQ(f.LastRate()[0], 2.0);
  EXPECT_DOUBLE_EQ(f.State()[1], 2.0);
  EXPECT_TRUE(f.IsInitialized());
  // The second update still starts the filter: covariance [R, 0; 0, 2R + Q].
  const Eigen::Matrix2d p = f.StateCovariance();
  EXPECT_DOUBLE_EQ(p(0, 0), 0.5);
  EXPECT_DOUBLE_EQ(p(1, 1), 2 * 0.5 + 1.0);
  EXPECT_DOUBLE_EQ(p(0, 1), 0.0);
  EXPECT_DOUBLE_EQ(f.Estimate(3)[0], 9.0 + 3 * 2.0);
}

TEST(KalmanVelocityTest, ZeroTimeStepsNeitherCountNorChangeTheRate) {
  D0_Unc2Cov<2> model(1.0);
  OpenVelocity f(&model);
  f.Update(0, S(1.0), S(0.5));
  // A zero step can't be divided by, so the rate and the count stay as they are, but 5 still
  // becomes the last measurement; the next rate is therefore (9 - 5) / 2 = 2.
  f.Update(0, S(5.0), S(0.5));
  EXPECT_EQ(f.SampleCount(), 1);
  EXPECT_FALSE(f.IsInitialized());
  EXPECT_EQ(f.LastRate()[0], 0.0);
  EXPECT_EQ(f.LastMeasurement()[0], 5.0);
  f.Update(2, S(9.0), S(0.5));  // difference from the last point, 5
  EXPECT_DOUBLE_EQ(f.LastRate()[0], 2.0);
  EXPECT_TRUE(f.IsInitialized());
}

TEST(KalmanVelocityTest, ResetUncouplesTheRateUntilTwoNewMeasurements) {
  D0_Unc2Cov<2> model(1.0);
  KalmanVelocity<1> f(&model);
  f.Update(1, S(0.0), S(0.1));
  f.Update(1, S(2.0), S(0.1));
  ASSERT_DOUBLE_EQ(f.Estimate(1)[0], 4.0);
  f.Reset();
  // Reset keeps the look-ahead; a new step no longer moves the point.
  EXPECT_DOUBLE_EQ(f.Estimate(1)[0], 4.0);
  EXPECT_DOUBLE_EQ(f.Estimate(2)[0], 4.0);
  // The negative look-ahead drops the cached step taken before Reset, so the next one starts at
  // the current 2 and, without a rate, stays there.
  EXPECT_EQ(f.Estimate(-1)[0], 2.0);
  EXPECT_EQ(f.Estimate(1)[0], 2.0);
  // One measurement restarts the position only, so two steps ahead still reads 10; the second
  // brings back a rate of 1, giving 11 + 2 = 13.
  f.Update(1, S(10.0), S(0.1));
  EXPECT_EQ(f.Estimate(2)[0], 10.0);
  f.Update(1, S(11.0), S(0.1));
  EXPECT_DOUBLE_EQ(f.Estimate(2)[0], 13.0);
}

TEST(KalmanVelocityTest, TransformMovesTheStoredMeasurementAndRate) {
  D0_Unc2Cov<6> model(1.0);
  KalmanVelocity<3> f(&model);
  f.Update(1, Vector3d(1, 0, 0), Matrix3d::Identity());
  const Matrix3d a = Eigen::AngleAxisd(0.5 * 3.141592653589793, Vector3d::UnitZ()).toRotationMatrix();
  const Vector3d b(10, 0, 0);
  // The quarter turn takes (1, 0, 0) to (0, 1, 0), and the shift to (10, 1, 0). If the stored
  // measurement stayed behind, the next rate would come out as (9, 2, 0) instead of (0, 1, 0).
  f.Transform(a, b);
  EXPECT_TRUE(f.LastMeasurement().isApprox(Vector3d(10, 1, 0), 1e-14));
  // The next point, in the moved space, one unit further along the moved x axis.
  f.Update(1, Vector3d(10, 2, 0), Matrix3d::Identity());
  EXPECT_TRUE(f.LastRate().isApprox(Vector3d(0, 1, 0), 1e-14));
  // Scalar filters take a scale.
  KalmanVelocity<1> g;
  g.Update(1, S(2.0), S(1.0));
  g.Update(1, S(3.0), S(1.0));
  // The position becomes 3 * 10 + 1 = 31; the rate is a difference, so it takes the scale but not
  // the shift.
  g.Transform(S(10.0), S(1.0));
  EXPECT_DOUBLE_EQ(g.Estimate(0)[0], 31.0);
  EXPECT_DOUBLE_EQ(g.State()[1], 10.0);
  EXPECT_DOUBLE_EQ(g.LastMeasurement()[0], 31.0);
}

}  // namespace
