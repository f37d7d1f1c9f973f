#include "viewer/filters/KalmanFrenetFrame.h"

KalmanFrenetFrame::KalmanFrenetFrame(const Model* model) : Kalman<3, 12>(model) { transition_.setIdentity(); }

void KalmanFrenetFrame::Reset() {
  frameStage_ = 0;
  lastPoint_.setZero();
  lastVelocity_.setZero();
  lastAcceleration_.setZero();
  speed_ = curvature_ = torsion_ = 0.0;
  transition_.setIdentity();
}

void KalmanFrenetFrame::SetPathShape(const Eigen::Vector3d& shape) {
  speed_ = shape[0];
  curvature_ = shape[1];
  torsion_ = shape[2];
  NormalizeState();
}

Eigen::Matrix3d KalmanFrenetFrame::StateFrame() const {
  Eigen::Matrix3d frame;
  frame.col(0) = state_.segment<3>(3);
  frame.col(1) = state_.segment<3>(6);
  frame.col(2) = state_.segment<3>(9);
  return frame;
}

void KalmanFrenetFrame::NormalizeState() {
  transition_.setIdentity();
  if (!IsInitialized()) return;
  // Along the path the frame F = (T, N, B) turns as dF/ds = F [w]x, with the
  // turn w = (torsion, 0, curvature) written in the frame's own coordinates
  // (Frenet-Serret: T' = k N, N' = -k T + t B, B' = -t N). One step covers
  // `speed` of path, so F' = F R with R = rotationFromVector(speed w), that is
  // X'_i = sum_j R(j, i) X_j: the rows mix with R transposed.
  const Eigen::Matrix3d r = rotationFromVector(-speed_ * Eigen::Vector3d(torsion_, 0.0, curvature_));
  const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
  transition_.setZero();
  transition_.block<3, 3>(0, 0) = identity;
  transition_.block<3, 3>(0, 3) = speed_ * identity;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) transition_.block<3, 3>(3 + 3 * i, 3 + 3 * j) = r(i, j) * identity;
}

KalmanFrenetFrame::StateVector KalmanFrenetFrame::StateFromMeasurement(int timeStep, const Vector& z) {
  Eigen::Vector3d binormal = frameTangent_.cross(frameNormal_);
  const Eigen::Vector3d previous = lastPoint_;
  lastPoint_ = z;
  if (frameStage_ == 0) {
    frameStage_ = 1;
  } else if (timeStep > 0) {
    const double t = timeStep;
    const Eigen::Vector3d velocity = (z - previous) / t;
    const Eigen::Vector3d previousVelocity = lastVelocity_;
    lastVelocity_ = velocity;
    if (frameStage_ == 1) {
      frameStage_ = 2;
    } else {
      lastAcceleration_ = (velocity - previousVelocity) / t;
      if (frameStage_ == 2) {
        frameStage_ = 3;
      } else {
        const Eigen::Vector3d t0 = frameTangent_;
        const Eigen::Vector3d b0 = t0.cross(frameNormal_);
        const double s = velocity.norm();
        if (s > 0.001) {
          const Eigen::Vector3d t1 = velocity / s;
          // How the tangent turned since `from`, per time step: the part of
          // its change perpendicular to the new tangent.
          const auto turnSince = [&](const Eigen::Vector3d& from) -> Eigen::Vector3d {
            const Eigen::Vector3d d = (t1 - from) / t;
            return d - d.dot(t1) * t1;
          };
          // The first frame has no earlier tangent of this path (the frame's
          // is the start's, or the one before a Reset): it measures the turn
          // from the previous step's direction, and no torsion, as no normal
          // of this path came before it.
          const bool first = frameStage_ == 3;
          const double previousSpeed = previousVelocity.norm();
          Eigen::Vector3d turn = Eigen::Vector3d::Zero();
          if (!first) {
            turn = turnSince(t0);
          } else if (previousSpeed > 0.001) {
            turn = turnSince(previousVelocity / previousSpeed);
          }
          const double length = turn.norm();
          frameTangent_ = t1;
          speed_ = s;
          if (length > 0.0) {
            // The normal is the direction in which the tangent turns.
            const Eigen::Vector3d n1 = turn / length;
            const Eigen::Vector3d b1 = t1.cross(n1);
            frameNormal_ = n1;
            curvature_ = length / s;
            torsion_ = first ? 0.0 : -((b1 - b0) / t).dot(n1) / s;
            binormal = b1;
          } else {
            // A straight step. The tangent that did not turn is the last one
            // or its reverse, so the last normal stays perpendicular to it;
            // the first frame takes the direction from the kept tangent to
            // the new one where they differ.
            curvature_ = torsion_ = 0.0;
            if (first) {
              const Eigen::Vector3d away = turnSince(t0);
              if (away.squaredNorm() > 0.0) frameNormal_ = away.normalized();
            }
            binormal = t1.cross(frameNormal_);
          }
          if (frameStage_ == 3) frameStage_ = 4;
        } else {
          // Standing still measures no frame: the first frame is that of the
          // first step that moves.
          speed_ = curvature_ = torsion_ = 0.0;
        }
      }
    }
  }
  StateVector s;
  s << z, frameTangent_, frameNormal_, binormal;
  return s;
}

KalmanFrenetFrame::StateMatrix KalmanFrenetFrame::StateCovarianceFromMeasurement(int, const Matrix& r) {
  StateMatrix s = StateMatrix::Zero();
  for (int k = 0; k < 4; ++k) s.block<3, 3>(3 * k, 3 * k) = r;
  return s;
}

void KalmanFrenetFrame::TransformModel(const Matrix&, const Vector&, StateMatrix& g, StateVector& u) {
  // The path is not moved with the measured space.
  g.setIdentity();
  u.setZero();
}
