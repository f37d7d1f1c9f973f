// Adaptive Kalman smoother with a constant-value model: the process noise
// grows with the sum of the recent squared innovations, so the filter follows
// fast movement closely and smooths slow movement strongly.
// One filter belongs to one track and is used by one thread; no allocation.
#pragma once

#include <Eigen/Core>
#include <Eigen/LU>

#include "tracking/hands/FilterBase.h"
#include "tracking/hands/RollingWindow.h"

template <int N, int Unused = 0>
class AdaptiveKalman : public FilterBase<N> {
 public:
  using typename FilterBase<N>::Vector;
  using typename FilterBase<N>::Matrix;

  // q: base process noise of every component; rate: weight of the innovation window.
  AdaptiveKalman(double q, double rate) : rate_(rate), innovations_(99999.0) {
    q_.setConstant(q);
    Reset();
  }
  AdaptiveKalman(const AdaptiveKalman&) = default;
  AdaptiveKalman& operator=(const AdaptiveKalman&) = default;

  FilterBase<N>* Clone() const override { return new AdaptiveKalman(*this); }
  bool IsInitialized() const override { return count_ > 1; }
  void Reset() override {
    count_ = 0;
    x_.setZero();
    A_.setIdentity();
    P_.setIdentity();
    Q_ = q_.asDiagonal();
    R_.setIdentity();
    H_.setIdentity();
    K_.setZero();
    innovations_.Clear();
    innovations_.Add(Vector::Zero(), 0.0);
  }
  // No prediction: the current estimate for every step count.
  Vector Estimate(int) override { return x_; }
  Matrix Covariance(int) override { return H_ * P_ * H_.transpose(); }
  // The time step and covariance arguments are not used. A measurement with a
  // non-finite component is ignored, so the state always stays finite.
  void Update(int, const Vector& z, const Matrix&) override {
    if (!z.allFinite()) return;
    if (count_ < 2) {
      x_ = H_.transpose() * z;
      P_ = H_.transpose() * R_ * H_;
      ++count_;
      return;
    }
    const Vector v = z - H_ * x_;
    innovations_.Add(v.cwiseProduct(v), 0.0);
    Vector noise = q_ + rate_ * innovations_.Sum();
    if (!noise.allFinite()) noise = q_;
    Q_ = noise.asDiagonal();
    x_ = A_ * x_;
    P_ = A_ * P_ * A_.transpose() + Q_;
    K_ = P_ * H_.transpose() * (H_ * P_ * H_.transpose() + R_).inverse();
    x_ = x_ + K_ * (z - H_ * x_);
    P_ = P_ - K_ * H_ * P_;
    ++count_;
  }
  void Transform(const Matrix&, const Vector&) override {}

  // Owners may change the base noise and the adaptation rate before any update.
  void SetProcessNoise(double q) { q_.setConstant(q); }
  void SetAdaptationRate(double rate) { rate_ = rate; }
  double AdaptationRate() const { return rate_; }
  int UpdateCount() const { return count_; }
  // Process noise of the last update (diagonal).
  const Matrix& ProcessNoise() const { return Q_; }

 private:
  Vector q_;
  double rate_;
  RollingWindow<Vector, 15> innovations_;
  int count_ = 0;
  Vector x_;
  Matrix A_, P_, Q_, R_, H_, K_;
};
