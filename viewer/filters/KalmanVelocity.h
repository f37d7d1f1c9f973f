// Smooths a point of N values together with its rate of change per prediction
// step: state (p, v). The rate is the finite difference of the last two
// measurements; once it is known, one prediction step is p' = p + v, v' = v.
#pragma once

#include <cstdint>

#include "viewer/filters/Kalman.h"

template <int N>
class KalmanVelocity : public Kalman<N, 2 * N> {
  using Base = Kalman<N, 2 * N>;

 public:
  using typename Base::Matrix;
  using typename Base::StateMatrix;
  using typename Base::StateVector;
  using typename Base::Vector;

  explicit KalmanVelocity(const typename Base::Model* model = nullptr) : Base(model) {
    this->transition_.setIdentity();
    lastMeasurement_.setZero();
    lastRate_.setZero();
  }

  FilterBase<N>* Clone() const override { return new KalmanVelocity(*this); }
  // Two measurements taken: the rate is known.
  bool IsInitialized() const override { return sampleCount_ > 1; }
  void Reset() override {
    sampleCount_ = 0;
    lastMeasurement_.setZero();
    lastRate_.setZero();
    SetCoupling(false);
  }

  int SampleCount() const { return sampleCount_; }
  const Vector& LastMeasurement() const { return lastMeasurement_; }
  const Vector& LastRate() const { return lastRate_; }

 protected:
  void NormalizeState() override {}

  StateVector StateFromMeasurement(int timeStep, const Vector& z) override {
    if (timeStep > 0 && sampleCount_ != 0) {
      lastRate_ = (z - lastMeasurement_) * (1.0 / timeStep);
      if (sampleCount_ == 1) {
        SetCoupling(true);
        sampleCount_ = 2;
      }
    }
    lastMeasurement_ = z;
    if (sampleCount_ == 0) sampleCount_ = 1;
    StateVector s;
    s << z, lastRate_;
    return s;
  }

  // [R, 0; 0, 2R + Q] once the rate is known (Q: the point block of the
  // process noise at the current state), [R, 0; 0, 0] after one measurement.
  StateMatrix StateCovarianceFromMeasurement(int, const Matrix& r) override {
    StateMatrix s = StateMatrix::Zero();
    if (sampleCount_ == 0) return s;
    s.template topLeftCorner<N, N>() = r;
    if (sampleCount_ > 1) {
      Matrix rate = 2.0 * r;
      if (this->model_ != nullptr)
        rate += this->model_->ProcessCovariance(this->state_).template topLeftCorner<N, N>();
      s.template bottomRightCorner<N, N>() = rate;
    }
    return s;
  }

  // The point and the rate turn with the map; only the point takes the offset.
  // The stored measurement and rate move too, so the next difference is taken
  // in the moved space.
  void TransformModel(const Matrix& map, const Vector& offset, StateMatrix& g, StateVector& u) override {
    g.setZero();
    g.template topLeftCorner<N, N>() = map;
    g.template bottomRightCorner<N, N>() = map;
    u << offset, Vector::Zero();
    lastMeasurement_ = map * lastMeasurement_ + offset;
    lastRate_ = map * lastRate_;
  }

 private:
  void SetCoupling(bool on) {
    this->transition_.template topRightCorner<N, N>() =
        on ? Matrix(Matrix::Identity()) : Matrix(Matrix::Zero());
  }

  uint16_t sampleCount_ = 0;
  Vector lastMeasurement_;
  Vector lastRate_;
};
