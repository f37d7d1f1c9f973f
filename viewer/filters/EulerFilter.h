// The filter behind a fingertip trail: a Frenet-frame filter follows the point
// and its moving frame, a velocity filter smooths the frame's turn rate and a
// position filter smooths the velocity vector. A look-ahead integrates the
// predicted turn rate and velocity step by step (an Euler integration) and
// gives each step of the path filter its own speed, curvature and torsion.
// The process-noise models stay the caller's.
#pragma once

#include <Eigen/Core>

#include "viewer/filters/KalmanFrenetFrame.h"
#include "viewer/filters/KalmanPosition.h"
#include "viewer/filters/KalmanVelocity.h"

class alignas(16) EulerFilter : public FilterBase<3> {
 public:
  // What an update hands to the turn and velocity filters.
  struct FrameMeasurements {
    Eigen::Vector3d turn;
    Eigen::Matrix3d turnCovariance;
    Eigen::Vector3d velocity;
    Eigen::Matrix3d velocityCovariance;
  };

  EulerFilter(const C2DynaUnc<12>* pathModel, const C2DynaUnc<6>* turnModel,
              const C2DynaUnc<3>* velocityModel);
  EulerFilter(const EulerFilter&) = default;
  EulerFilter& operator=(const EulerFilter&) = default;

  FilterBase<3>* Clone() const override { return new EulerFilter(*this); }
  bool IsInitialized() const override;
  void Reset() override;
  // The path's point k steps ahead along the curved look-ahead. Each call
  // computes its look-ahead from the current state.
  Vector Estimate(int steps) override;
  // The path filter's covariance, without a look-ahead of its own.
  Matrix Covariance(int steps) override { return pathFilter_.Covariance(steps); }
  void Update(int timeStep, const Vector& z, const Matrix& r) override;
  void Transform(const Matrix& map, const Vector& offset) override;

  // The turn-rate vector torsion T + curvature B and the velocity speed T of a
  // frame (columns tangent, normal, binormal; orthonormalised here) with the
  // covariances 8 s I and 2 s I, s being the mean variance of r.
  static FrameMeasurements MeasurementsOfFrame(const Eigen::Matrix3d& frame, double speed, double curvature,
                                               double torsion, const Matrix& r);

  KalmanFrenetFrame& PathFilter() { return pathFilter_; }
  KalmanVelocity<3>& TurnFilter() { return turnFilter_; }
  KalmanPosition<3>& VelocityFilter() { return velocityFilter_; }
  // The rotation accumulated over the last look-ahead.
  const Eigen::Matrix3d& StepRotation() const { return stepRotation_; }

 private:
  KalmanFrenetFrame pathFilter_;
  KalmanVelocity<3> turnFilter_;
  KalmanPosition<3> velocityFilter_;
  Eigen::Matrix3d stepRotation_ = Eigen::Matrix3d::Identity();
};
