#include "viewer/filters/EulerFilter.h"

#include "viewer/filters/Geometry.h"

EulerFilter::EulerFilter(const C2DynaUnc<12>* pathModel, const C2DynaUnc<6>* turnModel,
                         const C2DynaUnc<3>* velocityModel)
    : pathFilter_(pathModel), turnFilter_(turnModel), velocityFilter_(velocityModel) {}

bool EulerFilter::IsInitialized() const {
  return pathFilter_.IsInitialized() && turnFilter_.IsInitialized() && velocityFilter_.IsInitialized();
}

void EulerFilter::Reset() {
  pathFilter_.Reset();
  turnFilter_.Reset();
  velocityFilter_.Reset();
}

EulerFilter::Vector EulerFilter::Estimate(int steps) {
  stepRotation_.setIdentity();
  Eigen::Matrix3d frame = orthonormalizeBasis(pathFilter_.StateFrame());
  for (int i = 0; i <= steps; ++i) {
    // The turn and velocity filters predict in the frame of the last update;
    // carry their predictions along the turns made so far.
    const Eigen::Vector3d turn = stepRotation_ * turnFilter_.Estimate(i);
    const Eigen::Vector3d velocity = stepRotation_ * velocityFilter_.Estimate(i);
    const Eigen::Vector3d tangent = frame.col(0), binormal = frame.col(2);
    pathFilter_.SetPathShape(Eigen::Vector3d(tangent.dot(velocity), binormal.dot(turn), tangent.dot(turn)));
    pathFilter_.Estimate(i);  // one more step of the path's look-ahead with this shape
    const Eigen::Matrix3d q = rotationFromVector(turn);
    stepRotation_ = q * stepRotation_;
    frame = q * frame;
  }
  return pathFilter_.Estimate(steps);
}

void EulerFilter::Update(int timeStep, const Vector& z, const Matrix& r) {
  // Leaves the path filter's look-ahead timeStep steps ahead for its update and
  // the rotation over the step in stepRotation_.
  Estimate(timeStep);
  pathFilter_.Update(timeStep, z, r);
  if (!pathFilter_.IsInitialized()) return;
  const FrameMeasurements m = MeasurementsOfFrame(pathFilter_.StateFrame(), pathFilter_.Speed(),
                                                  pathFilter_.Curvature(), pathFilter_.Torsion(), r);
  turnFilter_.Transform(stepRotation_, Eigen::Vector3d::Zero());
  turnFilter_.Update(timeStep, m.turn, m.turnCovariance);
  velocityFilter_.Transform(stepRotation_, Eigen::Vector3d::Zero());
  velocityFilter_.Update(timeStep, m.velocity, m.velocityCovariance);
}

void EulerFilter::Transform(const Matrix& map, const Vector& offset) {
  pathFilter_.Transform(map, offset);
  // Turn rates and velocities are directions: they turn with the space but
  // take no offset.
  turnFilter_.Transform(map, Vector::Zero());
  velocityFilter_.Transform(map, Vector::Zero());
}

EulerFilter::FrameMeasurements EulerFilter::MeasurementsOfFrame(const Eigen::Matrix3d& frame, double speed,
                                                                double curvature, double torsion,
                                                                const Matrix& r) {
  const Eigen::Matrix3d k = orthonormalizeBasis(frame);
  const Eigen::Vector3d tangent = k.col(0), binormal = k.col(2);
  const double s = (r(0, 0) + r(1, 1) + r(2, 2)) / 3.0;
  FrameMeasurements m;
  m.turn = torsion * tangent + curvature * binormal;
  m.turnCovariance = 8.0 * s * Eigen::Matrix3d::Identity();
  m.velocity = speed * tangent;
  m.velocityCovariance = 2.0 * s * Eigen::Matrix3d::Identity();
  return m;
}
