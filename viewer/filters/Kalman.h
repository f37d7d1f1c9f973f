// The viewer's linear Kalman filters over a state of M values, measured through
// N values. A subclass turns each measurement into a pseudo-measurement of the
// whole state with its own covariance, so the measurement model is the identity;
// prediction uses the transition held here and a process-noise model that the
// owner keeps and the filter only points to. Look-aheads are kept in a cache:
// Estimate(1), Estimate(2), ... cost one prediction step each.
// One filter belongs to one owner and is used from one thread at a time.
#pragma once

#include <Eigen/Core>
#include <Eigen/LU>

#include "tracking/hands/FilterBase.h"

// Process noise added per prediction step, evaluated at the state before the step.
template <int M>
class C2DynaUnc {
 public:
  using State = Eigen::Matrix<double, M, 1>;
  using Matrix = Eigen::Matrix<double, M, M>;

  virtual Matrix ProcessCovariance(const State& state) const = 0;

 protected:
  // Owners hold models as plain values; nobody deletes one through this base.
  ~C2DynaUnc() = default;
};

// Constant process noise: sigma times the identity (sigma is a variance), zero
// for a sigma not above 0.
template <int M>
class D0_Unc2Cov : public C2DynaUnc<M> {
 public:
  using typename C2DynaUnc<M>::State;
  using typename C2DynaUnc<M>::Matrix;

  D0_Unc2Cov() = default;
  explicit D0_Unc2Cov(double variance) : sigma(variance) {}
  virtual ~D0_Unc2Cov() = default;

  Matrix ProcessCovariance(const State&) const override {
    if (sigma > 0.0) return sigma * Matrix::Identity();
    return Matrix::Zero();
  }

  double sigma = 0.0;
};

template <int N, int M>
class alignas(16) Kalman : public FilterBase<N> {
 public:
  using typename FilterBase<N>::Vector;
  using typename FilterBase<N>::Matrix;
  using StateVector = Eigen::Matrix<double, M, 1>;
  using StateMatrix = Eigen::Matrix<double, M, M>;
  using Model = C2DynaUnc<M>;

  explicit Kalman(const Model* model = nullptr) : model_(model) {
    transition_.setZero();
    state_.setZero();
    covariance_.setZero();
    predictedState_ = state_;
    predictedCovariance_ = covariance_;
  }
  Kalman(const Kalman&) = default;
  Kalman& operator=(const Kalman&) = default;

  // The current state (steps 0) or the prediction `steps` ahead; a negative
  // count restarts the look-ahead and gives the current state.
  Vector Estimate(int steps) override {
    if (steps == 0) return state_.template head<N>();
    Predict(steps);
    return predictedState_.template head<N>();
  }
  Matrix Covariance(int steps) override {
    if (steps == 0) return covariance_.template topLeftCorner<N, N>();
    Predict(steps);
    return predictedCovariance_.template topLeftCorner<N, N>();
  }

  // Takes measurement z (covariance r) made `timeStep` prediction steps after
  // the previous one. The first update of an unstarted filter starts it from
  // the pseudo-measurement; later ones predict and correct.
  void Update(int timeStep, const Vector& z, const Matrix& r) override {
    if (!this->IsInitialized()) {
      state_ = StateFromMeasurement(timeStep, z);
      covariance_.setZero();
      if (model_ != nullptr) {
        const StateMatrix q = model_->ProcessCovariance(state_);
        if (Determinant(q) > 0.0) {
          const StateMatrix s = StateCovarianceFromMeasurement(timeStep, r);
          covariance_ = (s + s.transpose()) / 2.0;
        }
      }
    } else {
      const StateVector s = StateFromMeasurement(timeStep, z);
      const StateMatrix sCov = StateCovarianceFromMeasurement(timeStep, r);
      Predict(timeStep);
      state_ = predictedState_;
      covariance_ = predictedCovariance_;
      // Determinant and inverse come from one LU factorisation with partial
      // pivoting, accurate enough for these well-scaled matrices of up to 12x12.
      const Eigen::PartialPivLU<StateMatrix> lu(covariance_ + sCov);
      if (lu.determinant() > 0.0) {
        const StateMatrix gain = covariance_ * lu.inverse();
        state_ = state_ + gain * (s - state_);
        covariance_ = (StateMatrix::Identity() - gain) * covariance_;
      } else {
        state_ = s;
        covariance_ = sCov;
      }
      NormalizeState();
    }
    RestartPrediction();
  }

  // Moves the state, its covariance and the look-ahead with the measured space.
  void Transform(const Matrix& map, const Vector& offset) override {
    StateMatrix g;
    StateVector u;
    TransformModel(map, offset, g, u);
    state_ = g * state_ + u;
    covariance_ = g * covariance_ * g.transpose();
    predictedState_ = g * predictedState_ + u;
    predictedCovariance_ = g * predictedCovariance_ * g.transpose();
  }

  const Model* ProcessModel() const { return model_; }
  void SetProcessModel(const Model* model) { model_ = model; }
  const StateMatrix& Transition() const { return transition_; }
  const StateVector& State() const { return state_; }
  const StateMatrix& StateCovariance() const { return covariance_; }
  int PredictedSteps() const { return predictedSteps_; }
  const StateVector& PredictedState() const { return predictedState_; }
  const StateMatrix& PredictedCovariance() const { return predictedCovariance_; }

 protected:
  // Hook after each correction (not after the start).
  virtual void NormalizeState() = 0;
  // Pseudo-measurement of the whole state and its covariance.
  virtual StateVector StateFromMeasurement(int timeStep, const Vector& z) = 0;
  virtual StateMatrix StateCovarianceFromMeasurement(int timeStep, const Matrix& r) = 0;
  // The map g and offset u that carry a state into the moved space.
  virtual void TransformModel(const Matrix& map, const Vector& offset, StateMatrix& g, StateVector& u) = 0;

  // Brings the look-ahead to k steps: a shorter one starts again from the state.
  void Predict(int k) {
    if (k < predictedSteps_) RestartPrediction();
    if (k < 0) return;
    while (predictedSteps_ < k) {
      if (model_ != nullptr) predictedCovariance_ += model_->ProcessCovariance(predictedState_);
      predictedCovariance_ = transition_ * predictedCovariance_ * transition_.transpose();
      predictedState_ = transition_ * predictedState_;
      ++predictedSteps_;
    }
  }
  void RestartPrediction() {
    predictedSteps_ = 0;
    predictedState_ = state_;
    predictedCovariance_ = covariance_;
  }
  static double Determinant(const StateMatrix& m) {
    return Eigen::PartialPivLU<StateMatrix>(m).determinant();
  }

  const Model* model_ = nullptr;
  StateMatrix transition_;
  StateVector state_;
  StateMatrix covariance_;
  int predictedSteps_ = 0;
  StateVector predictedState_;
  StateMatrix predictedCovariance_;
};
