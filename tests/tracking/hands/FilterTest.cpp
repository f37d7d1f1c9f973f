/*
 * Checks a rolling window that drops samples by count and by age, and a Kalman filter whose
 * process noise grows with its recent innovations. Each test builds its own object, so no state
 * passes between them. The filter tests depend on order: the first two updates initialise the
 * filter, and only later ones exercise the gain and noise.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "tracking/hands/AdaptiveKalman.h"
#include "tracking/hands/RollingWindow.h"

namespace {

const Eigen::Matrix3d kZero = Eigen::Matrix3d::Zero();

TEST(RollingWindowTest, KeepsTheLastSamplesByCountAndRestartsAfterClear) {
  RollingWindow<double, 5> w;
  // All samples share time 0.0, so only the capacity of 5 can push out 1 and 2.
  for (int k = 1; k <= 7; ++k) w.Add(k, 0.0);
  EXPECT_EQ(w.Count(), 5u);
  EXPECT_DOUBLE_EQ(w.Mean(), (3 + 4 + 5 + 6 + 7) / 5.0);
  w.Clear();
  w.Add(42.0, 0.0);
  EXPECT_EQ(w.Count(), 1u);
  EXPECT_DOUBLE_EQ(w.Mean(), 42.0);
}

TEST(RollingWindowTest, DropsByAgeOnlyWhenTimeAdvances) {
  RollingWindow<double, 10> w(1.0);
  w.Add(1.0, 10.0);
  w.Add(2.0, 10.5);
  w.Add(3.0, 9.0);  // older than the newest: nothing leaves
  EXPECT_EQ(w.Count(), 3u);
  w.Add(4.0, 10.5);  // not newer: nothing leaves either
  EXPECT_EQ(w.Count(), 4u);
  w.Add(5.0, 11.2);  // the sample of time 10.0 is now 1.2 old and leaves; 10.5 (0.7 old) stays
  EXPECT_EQ(w.Count(), 4u);
  // The 3.0 stamped 9.0 still counts although it is 2.2 old, because it was added after the 10.5
  // sample, which stays.
  EXPECT_DOUBLE_EQ(w.Sum(), 2.0 + 3.0 + 4.0 + 5.0);
}

TEST(AdaptiveKalmanTest, StartsFromItsFirstTwoMeasurements) {
  AdaptiveKalman<3, 0> f(1e-6, 0.0);
  EXPECT_FALSE(f.IsInitialized());
  EXPECT_EQ(f.Estimate(0), Eigen::Vector3d::Zero());
  f.Update(1, Eigen::Vector3d(1, 2, 3), kZero);
  EXPECT_FALSE(f.IsInitialized());
  EXPECT_EQ(f.Estimate(0), Eigen::Vector3d(1, 2, 3));
  f.Update(1, Eigen::Vector3d(4, 5, 6), kZero);
  EXPECT_TRUE(f.IsInitialized());
  EXPECT_EQ(f.Estimate(0), Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(f.Estimate(5), f.Estimate(0));
  // Applied, this would turn (4, 5, 6) into (9, 11, 13); the estimate must ignore it.
  f.Transform(Eigen::Matrix3d::Identity() * 2, Eigen::Vector3d(1, 1, 1));
  EXPECT_EQ(f.Estimate(0), Eigen::Vector3d(4, 5, 6));
  f.Reset();
  EXPECT_FALSE(f.IsInitialized());
  EXPECT_EQ(f.Estimate(0), Eigen::Vector3d::Zero());
}

TEST(AdaptiveKalmanTest, FixedGainHoldsAConstantAndApproachesAStepSlowly) {
  AdaptiveKalman<1, 0> f(1e-6, 0.0);
  using V = Eigen::Matrix<double, 1, 1>;
  for (int k = 0; k < 20; ++k) f.Update(1, V(5.0), V::Zero());
  EXPECT_DOUBLE_EQ(f.Estimate(0)[0], 5.0);
  double previous = 5.0;
  for (int k = 0; k < 50; ++k) {
    f.Update(1, V(6.0), V::Zero());
    // The slack accepts an unchanged estimate but no real fall.
    EXPECT_GT(f.Estimate(0)[0], previous - 1e-15);
    previous = f.Estimate(0)[0];
  }
  EXPECT_LT(previous, 6.0);
  EXPECT_GT(previous, 5.0);
}

TEST(AdaptiveKalmanTest, ProcessNoiseAddsRateTimesSumOfSquaredInnovations) {
  AdaptiveKalman<1, 0> f(1e-6, 0.5);
  using V = Eigen::Matrix<double, 1, 1>;
  f.Update(1, V(0.0), V::Zero());
  f.Update(1, V(0.0), V::Zero());
  f.Update(1, V(2.0), V::Zero());  // innovation 2: the window holds the zero sample and 4
  EXPECT_DOUBLE_EQ(f.ProcessNoise()(0, 0), 1e-6 + 0.5 * 4.0);
  // P' = 1 + Q, K = P' / (P' + 1), x = K * 2.
  const double p = 1.0 + 1e-6 + 2.0;
  // With p = 3.000001 the gain is about 0.75, so the estimate lands near 1.5.
  EXPECT_NEAR(f.Estimate(0)[0], 2.0 * p / (p + 1.0), 1e-12);
  // Feeding back the filter's own estimate makes each innovation zero; were the 4 still in the
  // window, the noise would exceed 2.
  for (int k = 0; k < 20; ++k) f.Update(1, f.Estimate(0), V::Zero());
  // After 15 quiet updates the big innovation has left the window.
  EXPECT_LT(f.ProcessNoise()(0, 0), 1e-3);
}

TEST(AdaptiveKalmanTest, IgnoresNonFiniteMeasurementsAndClonesItsState) {
  AdaptiveKalman<3, 0> f(1e-6, 0.1);
  f.Update(1, Eigen::Vector3d(1, 1, 1), kZero);
  f.Update(1, Eigen::Vector3d(2, 2, 2), kZero);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  f.Update(1, Eigen::Vector3d(nan, 0, 0), kZero);
  // One bad component rejects the whole vector, and rejected updates are not counted.
  f.Update(1, Eigen::Vector3d(0, inf, 0), kZero);
  EXPECT_EQ(f.Estimate(0), Eigen::Vector3d(2, 2, 2));
  EXPECT_EQ(f.UpdateCount(), 2);
  f.Update(1, Eigen::Vector3d(3, 3, 3), kZero);
  std::unique_ptr<FilterBase<3>> copy(f.Clone());
  EXPECT_EQ(copy->Estimate(0), f.Estimate(0));
  EXPECT_EQ(copy->Covariance(0), f.Covariance(0));
  // Equal results after the same further update show that the clone also carries the state behind
  // the gain, not just the estimate.
  copy->Update(1, Eigen::Vector3d(9, 9, 9), kZero);
  f.Update(1, Eigen::Vector3d(9, 9, 9), kZero);
  EXPECT_EQ(copy->Estimate(0), f.Estimate(0));
  EXPECT_TRUE(f.Estimate(0).allFinite());
}

}  // namespace
