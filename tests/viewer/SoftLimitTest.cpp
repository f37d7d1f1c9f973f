#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "viewer/handmodel/SoftLimit.h"

namespace {

// The closed forms as written for the term, without any safeguard: small
// steps, values within 0.0001 of a limit, and the root of the quadratic.
double Formula(double U, double L, double v, double d) {
  const double k = (1 + std::sqrt(3.0)) * 0.0001;
  if (-0.05 < d && d < 0.05) {
    if (v - L < 0.0001) {
      const double e = v - L;
      if (d < 0) return e * e / ((d - k) * (d - k)) - e / (d - k);
      const double f = U - L + d;
      return (2 * (U - L) / (f * f) - 1 / (d + 0.0002)) * e + (U - L) / f;
    }
    if (U - v < 0.0001) {
      const double e = v - U;
      if (d > 0) return e * e / ((d + k) * (d + k)) - e / (d + k);
      const double g = d - (U - L);
      return (-2 * (U - L) / (g * g) - 1 / (d - 0.0002)) * e + (U - L) / (U - L - d);
    }
    return 0.5 + d * (1 / (v - L) - 1 / (U - v)) / 8 - d * d / (8 * (v - L) * (U - v));
  }
  const double u = d * U * L - (U + L) * v * v + 2 * v * U * L;
  const double b = 2 * v * v - d * U - d * L - 2 * U * L;
  const double t = d - 2 * v + U + L;
  const double x = (-0.001 < t && t < 0.001)
                       ? -u / b - u * u * t / (b * b * b) - 2 * u * u * u * t * t / std::pow(b, 5)
                       : (-b + std::sqrt(b * b - 4 * t * u)) / (2 * t);
  return (x - v) / d;
}

TEST(JointSoftLimitTermTest, WrongOrderOrValuesOutsideGiveZero) {
  EXPECT_EQ(jointSoftLimitTerm(1.0, 1.0, 1.0, 0.01), 0.0);
  EXPECT_EQ(jointSoftLimitTerm(-1.0, 1.0, 0.0, 0.01), 0.0);
  EXPECT_EQ(jointSoftLimitTerm(1.0, -1.0, 1.5, -0.01), 0.0);
  EXPECT_EQ(jointSoftLimitTerm(1.0, -1.0, -1.5, 0.01), 0.0);
}

TEST(JointSoftLimitTermTest, BranchEdges) {
  // The middle of a wide interval without a step takes half.
  EXPECT_EQ(jointSoftLimitTerm(1.0, -1.0, 0.0, 0.0), 0.5);
  // On [-1, 1] at 0 the quadratic is d x^2 + 2 x - d = 0; a step of exactly
  // 0.05 takes its root, 0.0499 the small-step form 0.5 - d^2 / 8.
  const double root = (-2 + std::sqrt(4 + 4 * 0.05 * 0.05)) / (2 * 0.05);
  EXPECT_NEAR(jointSoftLimitTerm(1.0, -1.0, 0.0, 0.05), root / 0.05, 1e-15);
  EXPECT_NEAR(jointSoftLimitTerm(1.0, -1.0, 0.0, 0.0499), 0.5 - 0.0499 * 0.0499 / 8, 1e-15);
  EXPECT_NEAR(jointSoftLimitTerm(1.0, -1.0, 0.0, -0.05), root / 0.05, 1e-15);
  // A unit step from the middle of [-1, 1] reaches sqrt(2) - 1.
  EXPECT_NEAR(jointSoftLimitTerm(1.0, -1.0, 0.0, 1.0), std::sqrt(2.0) - 1, 1e-15);
  // Exactly on the lower limit pulling outward: nothing.
  EXPECT_EQ(jointSoftLimitTerm(1.0, 0.0, 0.0, -0.01), 0.0);
  // Near-limit forms where they hold.
  for (double d : {-0.01, 0.01}) {
    EXPECT_NEAR(jointSoftLimitTerm(1.0, 0.0, 0.00005, d), Formula(1.0, 0.0, 0.00005, d), 1e-15) << d;
    EXPECT_NEAR(jointSoftLimitTerm(1.0, 0.0, 1.0 - 0.00005, d), Formula(1.0, 0.0, 1.0 - 0.00005, d), 1e-15)
        << d;
  }
  // A nearly symmetric step takes the series root (|t| < 0.001): on [0, 2] at
  // 1.0002 with step 0.1, t = 0.0996.
  EXPECT_NEAR(jointSoftLimitTerm(2.0, 0.0, 1.05, 0.1), Formula(2.0, 0.0, 1.05, 0.1), 1e-14);
}

TEST(JointSoftLimitTermTest, NarrowIntervalsNeverLeaveTheInterval) {
  // Cancellation in the root formula on an interval of 3e-8.
  const double U = -2.5829076959719415, L = -2.582907728814916, v = -2.582907711494175,
               d = -0.09014762215009407;
  EXPECT_TRUE(std::isnan(Formula(U, L, v, d)));
  const double term = jointSoftLimitTerm(U, L, v, d);
  EXPECT_GE(term, 0.0);
  EXPECT_LE(term, 1.0);
  EXPECT_GE(v + term * d, L);
  // The small-step form on a narrow interval near a limit: far above 1.
  EXPECT_GT(Formula(0.05, 0.0, 0.001, 0.04), 1.0);
  EXPECT_EQ(jointSoftLimitTerm(0.05, 0.0, 0.001, 0.04), 1.0);
}

TEST(JointSoftLimitTermTest, KeepsValuesInsideAndFollowsTheFormulasWhereTheyHold) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int matched = 0, mended = 0;
  for (int k = 0; k < 200000; ++k) {
    const double L = -3 + 6 * unit(rng);
    const double width = std::pow(10.0, -9 + 9.5 * unit(rng));  // 1e-9 .. 3
    const double U = L + width;
    const double v = L + unit(rng) * width;
    const double d = (unit(rng) < 0.5 ? -1 : 1) * std::pow(10.0, -4 + 4.5 * unit(rng));
    const double term = jointSoftLimitTerm(U, L, v, d);
    ASSERT_GE(term, 0.0);
    ASSERT_LE(term, 1.0);
    ASSERT_GE(v + term * d, L) << U << " " << L << " " << v << " " << d;
    ASSERT_LE(v + term * d, U) << U << " " << L << " " << v << " " << d;
    const double raw = Formula(U, L, v, d);
    if (raw >= 0 && raw <= 1 && v + raw * d >= L && v + raw * d <= U) {
      ASSERT_NEAR(term, raw, 1e-12);
      ++matched;
    } else {
      ++mended;
    }
  }
  EXPECT_GT(matched, 100000);
  EXPECT_GT(mended, 1000);
}

}  // namespace
