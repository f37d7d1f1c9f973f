/*
 * Steadies an orientation and its turning rate within the base class's predict-and-correct cycle.
 * An update asks for the pseudo-measurement before it predicts, so the turn is taken from the last
 * filtered basis, not the last measured one. After a correction the new rate goes into the
 * transition used by the next prediction.
 */
#include "viewer/filters/KalmanBasis3D.h"

#include <cmath>
#include <numbers>

#include "viewer/filters/Geometry.h"

namespace {

Eigen::Matrix3d AsMatrix(const Eigen::Matrix<double, 9, 1>& values) {
  return Eigen::Map<const Eigen::Matrix3d>(values.data());
}

Eigen::Matrix<double, 9, 1> AsValues(const Eigen::Matrix3d& m) {
  return Eigen::Map<const Eigen::Matrix<double, 9, 1>>(m.data());
}

}  // namespace

KalmanBasis3D::KalmanBasis3D(const Model* model) : Kalman<9, 12>(model) { transition_.setIdentity(); }

Eigen::Matrix3d KalmanBasis3D::Basis() const { return AsMatrix(state_.head<9>()); }
Eigen::Matrix3d KalmanBasis3D::LastMeasuredBasis() const { return AsMatrix(lastMeasuredBasis_); }
Eigen::Matrix3d KalmanBasis3D::PreviousBasis() const { return AsMatrix(previousBasis_); }

void KalmanBasis3D::NormalizeState() {
  if (sampleCount_ < 2) return;
  // The rate's own block stays the identity: prediction turns the columns but keeps the rate.
  const Eigen::Matrix3d r = rotationFromVector(state_.tail<3>());
  for (int k = 0; k < 3; ++k) transition_.block<3, 3>(3 * k, 3 * k) = r;
}

KalmanBasis3D::StateVector KalmanBasis3D::StateFromMeasurement(int timeStep, const Vector& z) {
  lastMeasuredBasis_ = state_.head<9>();
  lastRate_ = state_.tail<3>();
  previousBasis_ = state_.head<9>();
  const Eigen::Matrix3d measured = nearestRotation(AsMatrix(z));
  if (timeStep > 0 && sampleCount_ != 0) {
    // The turn that carries the previous basis onto the new one, in the
    // measured space.
    Eigen::Vector3d turn = rotationAngle(measured * AsMatrix(previousBasis_).transpose());
    // A turn of more than half a revolution expected over the step adds whole
    // turns along the previous rate.
    const Eigen::Vector3d rate = state_.tail<3>();
    const double rateLength = rate.norm();
    if (rateLength > 0.0) {
      const double twoPi = 2.0 * std::numbers::pi;
      const double expected = timeStep * rateLength;
      // With 5 rad expected in one step, a true turn of 5 reads as -1.283 along the rate; the
      // remainder 5 exceeds pi, so one whole turn is added and gives 5 again.
      double turns = std::floor(expected / twoPi);
      if (std::fmod(expected, twoPi) > std::numbers::pi) turns += 1.0;
      turn += twoPi * turns * rate / rateLength;
    }
    lastRate_ = turn / static_cast<double>(timeStep);
    if (sampleCount_ == 1) sampleCount_ = 2;
  }
  lastMeasuredBasis_ = AsValues(measured);
  // Reset clears only the count, so the state may still hold an old rate; the first sample drops
  // it.
  if (sampleCount_ == 0) {
    lastRate_.setZero();
    sampleCount_ = 1;
  }
  StateVector s;
  s << lastMeasuredBasis_, lastRate_;
  return s;
}

KalmanBasis3D::StateMatrix KalmanBasis3D::StateCovarianceFromMeasurement(int, const Matrix& r) {
  StateMatrix s = StateMatrix::Zero();
  Eigen::Matrix3d rateBlock = Eigen::Matrix3d::Zero();
  // Column blocks diag(1, 2, 3) each become 2I, and the rate gets their sum, diag(3, 6, 9).
  for (int k = 0; k < 3; ++k) {
    const Eigen::Matrix3d block = r.block<3, 3>(3 * k, 3 * k);
    s.block<3, 3>(3 * k, 3 * k) = (block.trace() / 3.0) * Eigen::Matrix3d::Identity();
    rateBlock += block;
  }
  s.block<3, 3>(9, 9) = rateBlock;
  return s;
}

void KalmanBasis3D::TransformModel(const Matrix& map, const Vector&, StateMatrix& g, StateVector& u) {
  const Eigen::Matrix3d c = AsMatrix(lastMeasuredBasis_);
  const Eigen::Matrix<double, 9, 1> moved = map * lastMeasuredBasis_;
  // If the map turns each column by M, moved times c transposed is M, as c is orthogonal; the rate
  // turns with it.
  const Eigen::Matrix3d m = nearestRotation(AsMatrix(moved) * c.transpose());
  g.setZero();
  for (int k = 0; k < 4; ++k) g.block<3, 3>(3 * k, 3 * k) = m;
  u.setZero();
}
