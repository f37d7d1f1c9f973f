// Interface of the smoothing filters: N measured values per update.
#pragma once

#include <Eigen/Core>

template <int N>
class FilterBase {
 public:
  using Vector = Eigen::Matrix<double, N, 1>;
  using Matrix = Eigen::Matrix<double, N, N>;

  virtual ~FilterBase() = default;
  // A heap copy with the full state; the caller owns it.
  virtual FilterBase* Clone() const = 0;
  // True once the filter has a state to report.
  virtual bool IsInitialized() const = 0;
  // Forgets the state; the next updates start it again.
  virtual void Reset() = 0;
  // The estimate, predicted `steps` ahead (0 = current).
  virtual Vector Estimate(int steps) const = 0;
  // Covariance of that estimate.
  virtual Matrix Covariance(int steps) const = 0;
  // Folds in measurement z taken `time_step` steps after the previous one.
  virtual void Update(int time_step, const Vector& z, const Matrix& measurement_covariance) = 0;
  // Moves the state by a rigid transformation.
  virtual void Transform(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) = 0;
};
