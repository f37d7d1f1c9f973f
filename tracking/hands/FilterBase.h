// Interface of the smoothing filters: N measured values per update.
#pragma once

#include <Eigen/Core>

template <int N>
class FilterBase {
 public:
  using Vector = Eigen::Matrix<double, N, 1>;
  using Matrix = Eigen::Matrix<double, N, N>;

  virtual ~FilterBase() = default;
  // A heap copy with the full state, 16-byte aligned; the caller owns it.
  virtual FilterBase* Clone() const = 0;
  // True once the filter has a state to report.
  virtual bool IsInitialized() const = 0;
  // Forgets the state; the next updates start it again.
  virtual void Reset() = 0;
  // The estimate, predicted `steps` ahead (0 = current). Not const: a filter
  // may keep its look-ahead to spare later calls the same steps.
  virtual Vector Estimate(int steps) = 0;
  // Covariance of that estimate.
  virtual Matrix Covariance(int steps) = 0;
  // Folds in measurement z taken `time_step` steps after the previous one.
  virtual void Update(int time_step, const Vector& z, const Matrix& measurement_covariance) = 0;
  // Moves the state when the space of the measurements moves: z' = map z + offset
  // (a rotation and a translation for points, a scale for a scalar).
  virtual void Transform(const Matrix& map, const Vector& offset) = 0;
};
