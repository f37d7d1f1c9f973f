// Smooths an orientation: a 3x3 basis measured as 9 values (column by column).
// Each measurement is projected onto the nearest orthogonal matrix; the turn
// from the current basis to it gives a rotation rate per prediction step. The
// state is (basis columns c0, c1, c2, rate w); a step turns each column by w.
#pragma once

#include <Eigen/Core>
#include <cstdint>

#include "viewer/filters/Kalman.h"

class KalmanBasis3D : public Kalman<9, 12> {
 public:
  explicit KalmanBasis3D(const Model* model = nullptr);

  FilterBase<9>* Clone() const override { return new KalmanBasis3D(*this); }
  // Two measurements taken: the rate is known.
  bool IsInitialized() const override { return sampleCount_ > 1; }
  // Only the count: the next two updates start the state again.
  void Reset() override { sampleCount_ = 0; }

  int SampleCount() const { return sampleCount_; }
  Eigen::Matrix3d Basis() const;
  Eigen::Vector3d Rate() const { return state_.tail<3>(); }
  Eigen::Matrix3d LastMeasuredBasis() const;
  const Eigen::Vector3d& LastRate() const { return lastRate_; }
  Eigen::Matrix3d PreviousBasis() const;

 protected:
  void NormalizeState() override;
  StateVector StateFromMeasurement(int timeStep, const Vector& z) override;
  StateMatrix StateCovarianceFromMeasurement(int timeStep, const Matrix& r) override;
  void TransformModel(const Matrix& map, const Vector& offset, StateMatrix& g, StateVector& u) override;

 private:
  uint16_t sampleCount_ = 0;
  Eigen::Matrix<double, 9, 1> lastMeasuredBasis_ = Eigen::Matrix<double, 9, 1>::Zero();
  Eigen::Vector3d lastRate_ = Eigen::Vector3d::Zero();
  Eigen::Matrix<double, 9, 1> previousBasis_ = Eigen::Matrix<double, 9, 1>::Zero();
};
