// Smooths a point: the state is the point itself and a prediction step only
// adds process noise (the transition is the identity).
#pragma once

#include <cstdint>

#include "viewer/filters/Kalman.h"

template <int N>
class KalmanPosition : public Kalman<N, N> {
  using Base = Kalman<N, N>;

 public:
  using typename Base::Matrix;
  using typename Base::StateMatrix;
  using typename Base::StateVector;
  using typename Base::Vector;

  explicit KalmanPosition(const typename Base::Model* model = nullptr) : Base(model) {
    this->transition_.setIdentity();
  }

  FilterBase<N>* Clone() const override { return new KalmanPosition(*this); }
  bool IsInitialized() const override { return initialised_ != 0; }
  void Reset() override { initialised_ = 0; }

 protected:
  void NormalizeState() override {}
  StateVector StateFromMeasurement(int, const Vector& z) override {
    initialised_ = 1;
    return z;
  }
  StateMatrix StateCovarianceFromMeasurement(int, const Matrix& r) override {
    return initialised_ != 0 ? StateMatrix(r) : StateMatrix::Zero();
  }
  void TransformModel(const Matrix& map, const Vector& offset, StateMatrix& g, StateVector& u) override {
    g = map;
    u = offset;
  }

 private:
  uint16_t initialised_ = 0;
};
