#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <vector>

#include "viewer/filters/KalmanFrenetFrame.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

const Matrix3d kR = 0.01 * Matrix3d::Identity();

Vector3d Tangent(const KalmanFrenetFrame& f) { return f.State().segment<3>(3); }
Vector3d Normal(const KalmanFrenetFrame& f) { return f.State().segment<3>(6); }
Vector3d Binormal(const KalmanFrenetFrame& f) { return f.State().segment<3>(9); }

// A helix of radius 50 about the z axis, advanced by 0.2 rad and 3 units per step.
Vector3d Helix(int k) { return {50.0 * std::cos(0.2 * k), 50.0 * std::sin(0.2 * k), 3.0 * k}; }

TEST(KalmanFrenetFrameTest, FirstThreeMeasurementsReturnTheStartFrame) {
  D0_Unc2Cov<12> model(1.0);
  KalmanFrenetFrame f(&model);
  for (int k = 0; k < 3; ++k) {
    f.Update(1, Helix(k), kR);
    EXPECT_EQ(f.FrameStage(), static_cast<unsigned>(k + 1));
    EXPECT_FALSE(f.IsInitialized());
    EXPECT_EQ(f.Estimate(0), Helix(k));
    EXPECT_EQ(Tangent(f), Vector3d(0, 0, -1));
    EXPECT_EQ(Normal(f), Vector3d(-1, 0, 0));
    EXPECT_EQ(Binormal(f), Vector3d(0, 1, 0));
    EXPECT_EQ(f.Transition(), (Eigen::Matrix<double, 12, 12>::Identity()));
  }
}

TEST(KalmanFrenetFrameTest, HelixGivesChordSpeedCurvatureAndTorsion) {
  D0_Unc2Cov<12> model(1.0);
  KalmanFrenetFrame f(&model);
  // Chords of the helix: all of one length, turning by a constant angle.
  const Vector3d c0 = Helix(1) - Helix(0), c1 = Helix(2) - Helix(1);
  const double chord = c0.norm();
  const double turn = std::acos(c0.dot(c1) / (chord * chord));
  for (int k = 0; k < 9; ++k) {
    f.Update(1, Helix(k), kR);
    if (k >= 3) {
      EXPECT_NEAR(f.Speed(), chord, 1e-12) << k;
    }
    if (k == 3) {
      EXPECT_EQ(f.Torsion(), 0.0);  // no normal of the path before the first frame
    }
    if (k >= 3) {
      // The tangent turns by the chord angle per step: curvature sin(angle) / speed.
      EXPECT_NEAR(f.Curvature(), std::sin(turn) / chord, 1e-12) << k;
      EXPECT_NEAR(f.Curvature(), 0.01826, 5e-6) << k;
    }
    if (k >= 4) {
      EXPECT_NEAR(f.Torsion(), 0.00543, 5e-6) << k;
      // The continuous helix: torsion c / (r^2 + c^2) with c = 3 / 0.2.
      EXPECT_NEAR(f.Torsion(), 15.0 / (2500.0 + 225.0), 0.02 * 15.0 / 2725.0) << k;
    }
  }
  EXPECT_NEAR(chord, 10.424, 5e-4);
  EXPECT_TRUE(f.IsInitialized());
  // The frame follows the path: tangent along the last chord, normal toward the axis.
  const Vector3d last = Helix(8) - Helix(7);
  EXPECT_LT((f.FrameTangent() - last.normalized()).norm(), 1e-12);
  EXPECT_LT(f.FrameNormal().dot(Vector3d(Helix(8).x(), Helix(8).y(), 0).normalized()), -0.99);
}

TEST(KalmanFrenetFrameTest, StraightPathsArePredictedStraightAheadInEveryDirection) {
  const Vector3d tilted = Vector3d(1, 2, 3).normalized();
  const Vector3d cases[] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1},
                            tilted,    {0.5, -0.25, 1}};  // the last one in steps exact in binary
  for (const Vector3d& step : cases) {
    D0_Unc2Cov<12> model(1.0);
    KalmanFrenetFrame f(&model);
    const Vector3d start(10, -20, 30);
    for (int k = 0; k < 12; ++k) {
      f.Update(1, start + k * step, kR);
      if (k < 3) continue;
      // No turn: the frame's tangent is the line's direction, its normal
      // perpendicular to it, and the path n steps ahead lies n steps on.
      EXPECT_NEAR(f.Curvature(), 0.0, 1e-12) << step.transpose() << " at " << k;
      EXPECT_NEAR(f.Speed(), step.norm(), 1e-12) << step.transpose() << " at " << k;
      EXPECT_LT((f.FrameTangent() - step.normalized()).norm(), 1e-12) << step.transpose() << " at " << k;
      EXPECT_NEAR(f.FrameNormal().dot(step), 0.0, 1e-12) << step.transpose() << " at " << k;
      // The first corrections take the point from standing to moving; a few
      // steps later it follows the line.
      if (k < 9) continue;
      for (int ahead : {1, 5, 19})
        EXPECT_LT((f.Estimate(ahead) - (start + (k + ahead) * step)).norm(), 1e-6)
            << step.transpose() << " at " << k << ", " << ahead << " ahead";
    }
  }
}

TEST(KalmanFrenetFrameTest, StraightPathAlongXKeepsItsFirstFrame) {
  D0_Unc2Cov<12> model(1.0);
  KalmanFrenetFrame f(&model);
  for (int k = 0; k < 8; ++k) {
    f.Update(1, Vector3d(k, 0, 0), kR);
    if (k < 3) continue;
    // The first frame turns the start tangent (0, 0, -1) onto x: the normal
    // is the direction of that change, +z, and later points keep it.
    EXPECT_TRUE(f.FrameTangent().isApprox(Vector3d(1, 0, 0))) << k;
    EXPECT_TRUE(f.FrameNormal().isApprox(Vector3d(0, 0, 1))) << k;
  }
}

TEST(KalmanFrenetFrameTest, ALineTakenFasterAndBackGivesItsSpeedAndDirection) {
  D0_Unc2Cov<12> model(1.0);
  KalmanFrenetFrame f(&model);
  // Positions along y: steps of 1, then 3, then 0.5 back.
  const double y[] = {0, 1, 2, 3, 6, 9, 8.5, 8};
  for (int k = 0; k < 8; ++k) {
    f.Update(1, Vector3d(4, y[k], 0), kR);
    if (k < 3) continue;
    const double step = y[k] - y[k - 1];
    EXPECT_EQ(f.Speed(), std::fabs(step)) << k;
    EXPECT_EQ(f.Curvature(), 0.0) << k;
    EXPECT_EQ(f.FrameTangent(), Vector3d(0, step > 0 ? 1 : -1, 0)) << k;
  }
}

TEST(KalmanFrenetFrameTest, ZeroTimeStepOnlyMovesTheLastPoint) {
  D0_Unc2Cov<12> model(1.0);
  KalmanFrenetFrame f(&model);
  f.Update(1, Vector3d(0, 0, 0), kR);
  f.Update(1, Vector3d(1, 0, 0), kR);
  f.Update(1, Vector3d(2, 0, 0), kR);
  f.Update(0, Vector3d(5, 5, 5), kR);
  EXPECT_EQ(f.FrameStage(), 3u);
  EXPECT_EQ(f.LastPoint(), Vector3d(5, 5, 5));
  f.Update(1, Vector3d(5, 7, 5), kR);  // velocity from (5, 5, 5): (0, 2, 0)
  EXPECT_EQ(f.FrameStage(), 4u);
  EXPECT_DOUBLE_EQ(f.Speed(), 2.0);
  EXPECT_TRUE(f.FrameTangent().isApprox(Vector3d(0, 1, 0)));
}

TEST(KalmanFrenetFrameTest, StandingStillZeroesTheShape) {
  D0_Unc2Cov<12> model(1.0);
  KalmanFrenetFrame f(&model);
  for (int k = 0; k < 5; ++k) f.Update(1, Helix(k), kR);
  ASSERT_GT(f.Speed(), 0.0);
  const Vector3d tangent = f.FrameTangent();
  f.Update(1, Helix(4), kR);
  EXPECT_EQ(f.Speed(), 0.0);
  EXPECT_EQ(f.Curvature(), 0.0);
  EXPECT_EQ(f.Torsion(), 0.0);
  EXPECT_EQ(f.FrameTangent(), tangent);
}

TEST(KalmanFrenetFrameTest, AStillStartTakesItsFirstFrameFromTheFirstStepThatMoves) {
  D0_Unc2Cov<12> model(1.0);
  KalmanFrenetFrame f(&model);
  for (int k = 0; k < 4; ++k) f.Update(1, Vector3d(3, 4, 5), kR);
  // Standing still measures no frame.
  EXPECT_FALSE(f.IsInitialized());
  f.Update(1, Vector3d(8, 4, 5), kR);
  ASSERT_TRUE(f.IsInitialized());
  EXPECT_EQ(f.FrameTangent(), Vector3d(1, 0, 0));
  EXPECT_EQ(f.Speed(), 5.0);
  EXPECT_EQ(f.Curvature(), 0.0);
  EXPECT_EQ(f.Torsion(), 0.0);
  EXPECT_EQ(Tangent(f), Vector3d(1, 0, 0));
  EXPECT_NEAR(Normal(f).dot(Tangent(f)), 0.0, 1e-15);
}

TEST(KalmanFrenetFrameTest, TransformLeavesTheFilterAndResetKeepsTheFrameDirections) {
  D0_Unc2Cov<12> model(1.0);
  KalmanFrenetFrame f(&model);
  for (int k = 0; k < 6; ++k) f.Update(1, Helix(k), kR);
  const auto state = f.State();
  const auto covariance = f.StateCovariance();
  f.Transform(Eigen::AngleAxisd(1.0, Vector3d::UnitX()).toRotationMatrix(), Vector3d(1, 2, 3));
  EXPECT_EQ(f.State(), state);
  EXPECT_EQ(f.StateCovariance(), covariance);
  const Vector3d tangent = f.FrameTangent(), normal = f.FrameNormal();
  f.Reset();
  EXPECT_FALSE(f.IsInitialized());
  EXPECT_EQ(f.Speed(), 0.0);
  EXPECT_EQ(f.FrameTangent(), tangent);
  EXPECT_EQ(f.FrameNormal(), normal);
  EXPECT_EQ(f.Transition(), (Eigen::Matrix<double, 12, 12>::Identity()));
  // Three new points return the kept frame.
  for (int k = 0; k < 3; ++k) f.Update(1, Vector3d(k, 0, 0), kR);
  EXPECT_TRUE(Tangent(f).isApprox(tangent));
}

// The Frenet frame (columns T, N, B) of the helix of curvature k and torsion
// t at arc length s: radius a = k / (k^2 + t^2), rise c = t / (k^2 + t^2) per
// radian, w = sqrt(a^2 + c^2), position (a cos(s/w), a sin(s/w), c s/w).
Matrix3d HelixFrame(double k, double t, double s) {
  const double a = k / (k * k + t * t), c = t / (k * k + t * t), w = std::hypot(a, c);
  const double u = s / w;
  Matrix3d f;
  f.col(0) = Vector3d(-a * std::sin(u), a * std::cos(u), c) / w;
  f.col(1) = Vector3d(-std::cos(u), -std::sin(u), 0);
  f.col(2) = Vector3d(c * std::sin(u), -c * std::cos(u), a) / w;
  return f;
}
Vector3d HelixPoint(double k, double t, double s) {
  const double a = k / (k * k + t * t), c = t / (k * k + t * t), w = std::hypot(a, c);
  return {a * std::cos(s / w), a * std::sin(s / w), c * s / w};
}

TEST(KalmanFrenetFrameTest, TransitionMovesAlongTheTangentAndTurnsTheFrameAsTheCurveDoes) {
  // Without a model the state is exactly the measured start: the point
  // (3, 0, 0) and the frame T = x, N = z, B = -y.
  KalmanFrenetFrame f(nullptr);
  for (int k = 0; k < 4; ++k) f.Update(1, Vector3d(k, 0, 0), kR);
  Matrix3d start;
  start << Vector3d(1, 0, 0), Vector3d(0, 0, 1), Vector3d(0, -1, 0);
  ASSERT_TRUE(f.StateFrame().isApprox(start, 1e-15));
  const Vector3d p0(3, 0, 0);
  // 2 mm of path per step on a helix of curvature 0.02 and torsion 0.01.
  const double speed = 2.0, curvature = 0.02, torsion = 0.01;
  f.SetPathShape(Vector3d(speed, curvature, torsion));
  // The helix placed on the start: its frame at s = 0 onto the state's frame.
  const Matrix3d place = start * HelixFrame(curvature, torsion, 0).transpose();
  Vector3d euler = p0;
  for (int k = 1; k < 20; ++k) {
    const double s = k * speed;
    const Eigen::Matrix<double, 12, 1> x = f.PredictedState();  // k - 1 steps ahead
    euler += speed * x.segment<3>(3);
    const Vector3d ahead = f.Estimate(k);
    // The frame is the helix's frame s further on.
    const Matrix3d expected = place * HelixFrame(curvature, torsion, s);
    const Eigen::Matrix<double, 12, 1> y = f.PredictedState();
    for (int c = 0; c < 3; ++c)
      EXPECT_LT((y.segment<3>(3 + 3 * c) - expected.col(c)).norm(), 1e-12) << k << " steps, column " << c;
    // The point takes `speed` along the tangent of each step, and stays
    // close to the helix (the steps follow chords of the turning tangent).
    EXPECT_LT((ahead - euler).norm(), 1e-12) << k;
    const Vector3d onHelix = p0 + place * (HelixPoint(curvature, torsion, s) - HelixPoint(curvature, torsion, 0));
    EXPECT_LT((ahead - onHelix).norm(), 0.6 * speed * curvature * s) << k;
  }
  // No turn: the point goes straight along the tangent and the frame stays.
  f.SetPathShape(Vector3d(2.0, 0.0, 0.0));
  EXPECT_TRUE(f.Estimate(3).isApprox(p0 + 6.0 * Tangent(f), 1e-12));
  EXPECT_EQ(f.PredictedState().segment<3>(3), Tangent(f));
}

}  // namespace
