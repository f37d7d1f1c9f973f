// Smooths the path of a moving point together with its moving frame: state
// (point, tangent, normal, binormal). From the last four measurements it
// derives the path's speed, curvature and torsion; the transition carries the
// point by `speed` along the tangent and turns the frame as the curve turns
// over that much path.
#pragma once

#include <Eigen/Core>

#include "viewer/filters/Geometry.h"
#include "viewer/filters/Kalman.h"

class KalmanFrenetFrame : public Kalman<3, 12> {
 public:
  explicit KalmanFrenetFrame(const Model* model = nullptr);

  FilterBase<3>* Clone() const override { return new KalmanFrenetFrame(*this); }
  // The first frame is known: measured from the first step that moved, at
  // the fourth measurement or later.
  bool IsInitialized() const override { return frameStage_ > 3; }
  // Forgets the path; the last frame directions are kept.
  void Reset() override;

  // Sets speed, curvature and torsion (m0, m1, m2) and rebuilds the transition.
  void SetPathShape(const Eigen::Vector3d& shape);

  unsigned FrameStage() const { return frameStage_; }
  double Speed() const { return speed_; }
  double Curvature() const { return curvature_; }
  double Torsion() const { return torsion_; }
  const Eigen::Vector3d& FrameTangent() const { return frameTangent_; }
  const Eigen::Vector3d& FrameNormal() const { return frameNormal_; }
  const Eigen::Vector3d& LastPoint() const { return lastPoint_; }
  // The frame blocks of the state as columns (tangent, normal, binormal).
  Eigen::Matrix3d StateFrame() const;

 protected:
  void NormalizeState() override;
  StateVector StateFromMeasurement(int timeStep, const Vector& z) override;
  StateMatrix StateCovarianceFromMeasurement(int timeStep, const Matrix& r) override;
  void TransformModel(const Matrix& map, const Vector& offset, StateMatrix& g, StateVector& u) override;

 private:
  unsigned frameStage_ = 0;
  Eigen::Vector3d lastPoint_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d lastVelocity_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d lastAcceleration_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d frameTangent_{0.0, 0.0, -1.0};
  Eigen::Vector3d frameNormal_{-1.0, 0.0, 0.0};
  double speed_ = 0.0;
  double curvature_ = 0.0;
  double torsion_ = 0.0;
};
