#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

#include "viewer/filters/EulerFilter.h"
#include "viewer/filters/Geometry.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

// The trail's models: path, turn rate, velocity.
struct TrailModels {
  D0_Unc2Cov<12> path{0.25};
  D0_Unc2Cov<6> turn{0.0625};
  D0_Unc2Cov<3> velocity{0.125};
};

TEST(EulerFilterTest, FrameHandsTurnRateAndVelocityWithScaledCovariances) {
  Matrix3d frame;
  const Vector3d t(0.6, 0.8, 0), n(0, 0, 1);
  frame << t, n, t.cross(n);
  const Matrix3d r = Vector3d(0.5, 0.7, 0.9).asDiagonal();
  const auto m = EulerFilter::MeasurementsOfFrame(frame, 4.6, 0.012, 0.034, r);
  EXPECT_LT((m.turn - Vector3d(0.03, 0.02, 0)).norm(), 1e-15);
  EXPECT_TRUE(m.turnCovariance.isApprox(5.6 * Matrix3d::Identity(), 1e-15));
  EXPECT_LT((m.velocity - Vector3d(2.76, 3.68, 0)).norm(), 1e-14);
  EXPECT_TRUE(m.velocityCovariance.isApprox(1.4 * Matrix3d::Identity(), 1e-15));
}

// A filter whose three parts hold known states: the path's frame along x
// (normal +z, binormal -y) at the point (3, 0, 0), turn-rate estimates
// (0.01 (i + 1), 0.02, 0.03) and velocity estimates (5, 0.5, 0.25). No
// process noise, so the states are exactly what was measured.
class KnownEulerFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int k = 0; k < 4; ++k) e.PathFilter().Update(1, Vector3d(k, 0, 0), Matrix3d::Identity());
    e.TurnFilter().Update(1, Vector3d(0.0, 0.02, 0.03), Matrix3d::Identity());
    e.TurnFilter().Update(1, Vector3d(0.01, 0.02, 0.03), Matrix3d::Identity());
    e.VelocityFilter().Update(1, Vector3d(5, 0.5, 0.25), Matrix3d::Identity());
    ASSERT_TRUE(e.IsInitialized());
  }
  Vector3d TurnEstimate(int i) const { return {0.01 * (i + 1), 0.02, 0.03}; }

  EulerFilter e{nullptr, nullptr, nullptr};
  const Vector3d tangent{1, 0, 0}, normal{0, 0, 1}, binormal{0, -1, 0};
};

TEST_F(KnownEulerFilter, FirstPassTakesTheShapeFromTheUnturnedEstimates) {
  EXPECT_EQ(e.Estimate(0), Vector3d(3, 0, 0));
  KalmanFrenetFrame& path = e.PathFilter();
  EXPECT_DOUBLE_EQ(path.Speed(), 5.0);                                // T . v
  EXPECT_DOUBLE_EQ(path.Curvature(), binormal.dot(TurnEstimate(0)));  // B . w
  EXPECT_DOUBLE_EQ(path.Torsion(), 0.01);                             // T . w
  EXPECT_TRUE(e.StepRotation().isApprox(rotationFromVector(TurnEstimate(0)), 1e-15));
}

TEST_F(KnownEulerFilter, LaterPassesTurnTheEstimatesAndTheFrameAlongTheAccumulatedRotation) {
  const Vector3d ahead = e.Estimate(2);
  // The rotation accumulated over the three passes, each turn rate carried
  // along the turns before it.
  Matrix3d s = Matrix3d::Identity();
  for (int i = 0; i <= 2; ++i) s = rotationFromVector(s * TurnEstimate(i)) * s;
  EXPECT_TRUE(e.StepRotation().isApprox(s, 1e-14));
  // Turned estimates against the turned frame: the shape of the last pass is
  // that of the unturned ones against the unturned frame.
  KalmanFrenetFrame& path = e.PathFilter();
  EXPECT_NEAR(path.Speed(), 5.0, 1e-14);
  EXPECT_NEAR(path.Curvature(), binormal.dot(TurnEstimate(2)), 1e-14);
  EXPECT_NEAR(path.Torsion(), 0.03, 1e-14);
  // Each look-ahead step has its own transition: the point moves by the speed
  // along the tangent, and the frame turns as a curve of that step's
  // curvature and torsion over `speed` of path: about the Darboux vector
  // torsion T + curvature B, here (0.02 T + k1 B) with k1 = B . w1.
  const double k1 = binormal.dot(TurnEstimate(1));
  const Vector3d darboux = 0.02 * tangent + k1 * binormal;
  const Vector3d t1 = rotationFromVector(5.0 * darboux) * tangent;
  EXPECT_LT((ahead - (Vector3d(3, 0, 0) + 5.0 * tangent + 5.0 * t1)).norm(), 1e-12);
  // The tangent turned toward the normal by the curvature (dT/ds = k N).
  EXPECT_LT(std::fabs(t1.dot(normal) - std::sin(5.0 * darboux.norm()) * k1 / darboux.norm()), 1e-12);
  EXPECT_EQ(path.PredictedSteps(), 2);
  // Covariance reads the same curved prediction without a look-ahead of its own.
  EXPECT_EQ(e.Covariance(2), (path.PredictedCovariance().topLeftCorner<3, 3>()));
  EXPECT_EQ(path.PredictedSteps(), 2);
}

TEST_F(KnownEulerFilter, NegativeLookAheadRunsNoPass) {
  e.Estimate(3);
  EXPECT_EQ(e.Estimate(-1), Vector3d(3, 0, 0));
  EXPECT_EQ(e.StepRotation(), Matrix3d::Identity());
  e.Update(-1, Vector3d(9, 9, 9), Matrix3d::Identity());
  EXPECT_EQ(e.StepRotation(), Matrix3d::Identity());
}

TEST_F(KnownEulerFilter, UpdateLooksAheadEvenRightAfterAReset) {
  const Vector3d w = e.TurnFilter().Estimate(0);
  e.Reset();
  EXPECT_FALSE(e.IsInitialized());
  e.Update(2, Vector3d(1, 1, 1), Matrix3d::Identity());
  // The reset turn filter no longer couples its rate: three passes of the same turn.
  const Matrix3d q = rotationFromVector(w);
  EXPECT_TRUE(e.StepRotation().isApprox(q * q * q, 1e-14));
}

TEST(EulerFilterTest, StartsWithThePathAndIsInitialisedFromTheFifthUpdate) {
  TrailModels models;
  EulerFilter e(&models.path, &models.turn, &models.velocity);
  const Matrix3d r = 0.5 * Matrix3d::Identity();
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(e.IsInitialized(), k >= 5) << k;
    e.Update(1, Vector3d(50 * std::cos(0.2 * k), 50 * std::sin(0.2 * k), 3.0 * k), r);
    // The turn and velocity filters take their first measurement with the
    // path's first frame (its fourth update).
    EXPECT_EQ(e.VelocityFilter().IsInitialized(), k >= 3) << k;
  }
  EXPECT_TRUE(e.IsInitialized());
  std::unique_ptr<FilterBase<3>> copy(e.Clone());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copy.get()) % 16, 0u);
  EXPECT_EQ(copy->Estimate(5), e.Estimate(5));
}

// A curve of radius 50 about an axis tilted away from the coordinate axes,
// advanced by 0.1 rad and `rise` mm along the axis per step: a circle for a
// rise of 0, else a helix.
struct TiltedCurve {
  double rise = 0.0;
  Vector3d centre{20, 180, -30};
  Matrix3d axes = Eigen::AngleAxisd(0.7, Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  Vector3d At(double k) const {
    return centre + axes * Vector3d(50 * std::cos(0.1 * k), 50 * std::sin(0.1 * k), rise * k);
  }
  // Signed distance from the plane of the circle through At(k)'s height.
  double OutOfPlane(const Vector3d& p, double k) const {
    return (p - centre).dot(axes.col(2)) - rise * k;
  }
};

// Feeds 60 noise-free points of the curve and returns the filter.
EulerFilter FedAlong(const TiltedCurve& curve, const TrailModels& models) {
  EulerFilter e(&models.path, &models.turn, &models.velocity);
  for (int k = 0; k < 60; ++k) e.Update(1, curve.At(k), 0.5 * Matrix3d::Identity());
  return e;
}

TEST(EulerFilterTest, LookAheadOnACircleFollowsTheCircleInItsPlane) {
  const TiltedCurve circle;
  TrailModels models;
  EulerFilter e = FedAlong(circle, models);
  ASSERT_TRUE(e.IsInitialized());
  // The true point k steps past the last one (k = 59), against the bound.
  const struct {
    int steps;
    double bound;
  } cases[] = {{5, 1.5}, {10, 4.5}, {19, 12.0}};
  for (const auto& c : cases) {
    const Vector3d ahead = e.Estimate(c.steps);
    EXPECT_LT((ahead - circle.At(59 + c.steps)).norm(), c.bound) << c.steps << " steps";
  }
  for (int k = 1; k < 20; ++k) EXPECT_LT(std::fabs(circle.OutOfPlane(e.Estimate(k), 0)), 0.1) << k << " steps";
  // A straight line along the last chord falls well off the circle.
  const Vector3d straight = circle.At(59) + 19 * (circle.At(59) - circle.At(58));
  EXPECT_GT((straight - circle.At(78)).norm(), 60.0);
}

TEST(EulerFilterTest, LookAheadOnAHelixClimbsWithIt) {
  TiltedCurve helix;
  helix.rise = 1.5;
  TrailModels models;
  EulerFilter e = FedAlong(helix, models);
  ASSERT_TRUE(e.IsInitialized());
  EXPECT_LT((e.Estimate(19) - helix.At(78)).norm(), 12.0);
  // It rises along the axis as the helix does.
  EXPECT_NEAR(helix.OutOfPlane(e.Estimate(19), 59 + 19), 0.0, 3.0);
}

TEST(EulerFilterTest, LooksStraightAheadOnStraightLinesInEveryDirection) {
  // 5 mm a step along each axis both ways and along two tilted lines, the
  // second in steps exact in binary.
  const Vector3d cases[] = {{5, 0, 0},  {-5, 0, 0}, {0, 5, 0}, {0, -5, 0}, {0, 0, 5}, {0, 0, -5},
                            5.0 * Vector3d(1, 2, 3).normalized(), {2.5, -1.25, 5}};
  for (const Vector3d& step : cases) {
    TrailModels models;
    EulerFilter e(&models.path, &models.turn, &models.velocity);
    const Vector3d start(20, 180, -30);
    for (int k = 0; k < 40; ++k) {
      const Vector3d tip = start + k * step;
      e.Update(1, tip, 0.5 * Matrix3d::Identity());
      if (!e.IsInitialized()) continue;
      // The smoothed tip is the last one, and n steps ahead lies n steps on.
      for (int ahead : {0, 1, 5, 19})
        EXPECT_LT((e.Estimate(ahead) - (tip + ahead * step)).norm(), 1e-6)
            << step.transpose() << " at " << k << ", " << ahead << " ahead";
    }
  }
}

TEST(EulerFilterTest, AfterAStillStartLooksStraightAheadFromTheSixthMovingFrameOn) {
  // Four frames at one point, then 5 mm a step along each axis both ways.
  const Vector3d cases[] = {{5, 0, 0}, {-5, 0, 0}, {0, 5, 0}, {0, -5, 0}, {0, 0, 5}, {0, 0, -5}};
  for (const Vector3d& step : cases) {
    TrailModels models;
    EulerFilter e(&models.path, &models.turn, &models.velocity);
    const Matrix3d r = 0.5 * Matrix3d::Identity();
    const Vector3d start(20, 180, -30);
    for (int k = 0; k < 4; ++k) e.Update(1, start, r);
    for (int moved = 1; moved <= 40; ++moved) {
      e.Update(1, start + moved * step, r);
      if (moved < 6) continue;
      ASSERT_TRUE(e.IsInitialized()) << step.transpose() << " at " << moved;
      // Five steps ahead lies five steps further along the line.
      const Vector3d truth = start + (moved + 5) * step;
      EXPECT_LT((e.Estimate(5) - truth).norm(), 2.0) << step.transpose() << " at moving frame " << moved;
    }
  }
}

TEST(EulerFilterTest, PredictsANoisyHelixFiveStepsAheadBetterThanAnyStraightLine) {
  TrailModels models;
  EulerFilter e(&models.path, &models.turn, &models.velocity);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.05);
  // Radius 50, 0.1 rad and 1.5 mm per step: curvature and torsion both non-zero.
  // The look-ahead takes both from second and third differences of the
  // points, so it is made for light noise: at 0.2 mm it is about as far off
  // as the tangent line five steps ahead.
  auto helix = [](int k) { return Vector3d(50 * std::cos(0.1 * k), 50 * std::sin(0.1 * k), 1.5 * k); };
  // The best a straight line can do: from the true point along the true tangent.
  auto tangentLine = [&](int k, int ahead) -> Vector3d {
    return {50 * std::cos(0.1 * k) - ahead * 5 * std::sin(0.1 * k),
            50 * std::sin(0.1 * k) + ahead * 5 * std::cos(0.1 * k), 1.5 * (k + ahead)};
  };
  double predictedError = 0.0, straightError = 0.0;
  int count = 0;
  for (int k = 0; k < 120; ++k) {
    const Vector3d measured = helix(k) + Vector3d(noise(rng), noise(rng), noise(rng));
    e.Update(1, measured, 0.5 * Matrix3d::Identity());
    if (k >= 30) {
      predictedError += (e.Estimate(5) - helix(k + 5)).norm();
      straightError += (tangentLine(k, 5) - helix(k + 5)).norm();
      ++count;
    }
  }
  predictedError /= count;
  straightError /= count;
  EXPECT_LT(predictedError, 3.0) << predictedError;
  EXPECT_LT(predictedError, 0.5 * straightError) << predictedError << " vs " << straightError;
}

TEST(EulerFilterTest, TransformTurnsTheRatesWithoutMovingThem) {
  TrailModels models;
  EulerFilter e(&models.path, &models.turn, &models.velocity);
  for (int k = 0; k < 7; ++k) e.Update(1, Vector3d(k, 0.1 * k * k, 0), 0.5 * Matrix3d::Identity());
  const Vector3d v = e.VelocityFilter().Estimate(0);
  const Vector3d point = e.PathFilter().Estimate(0);
  const Matrix3d a = Eigen::AngleAxisd(0.3, Vector3d::UnitZ()).toRotationMatrix();
  e.Transform(a, Vector3d(100, 0, 0));
  EXPECT_TRUE(e.VelocityFilter().Estimate(0).isApprox(a * v, 1e-14));
  EXPECT_EQ(e.PathFilter().Estimate(0), point);
}

}  // namespace
