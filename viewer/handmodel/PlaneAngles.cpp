/*
 * Converts between a rotation and three plane angles taken against a reference basis. One
 * direction multiplies three in-plane turns together; the other peels the same turns off in the
 * opposite order, so each undoes the other. Poses come in as a basis built from their second and
 * third axes.
 */
#include "viewer/handmodel/PlaneAngles.h"

#include <algorithm>
#include <cmath>

#include "viewer/filters/Geometry.h"

Eigen::Matrix3d planeAngleMatrix(double xy, double yz, double zx) {
  Eigen::Matrix3d a = Eigen::Matrix3d::Zero();
  a(0, 1) = yz;
  a(1, 0) = -yz;
  a(1, 2) = xy;
  a(2, 1) = -xy;
  a(2, 0) = zx;
  a(0, 2) = -zx;
  return a;
}

Eigen::Matrix3d rotationFromPlaneAngles(const Eigen::Matrix3d& angles, const Eigen::Matrix3d& basis) {
  const Eigen::Matrix3d b = orthonormalizeBasis(basis);
  Eigen::Matrix3d r = Eigen::Matrix3d::Identity();
  // Every turn lies in a plane of the fixed basis b, not of axes already turned, so reordering the
  // planes changes the result.
  constexpr int kPlanes[3][2] = {{1, 2}, {0, 2}, {0, 1}};
  for (const auto& plane : kPlanes) {
    const int i = plane[0], j = plane[1];
    r = rotationInPlane(b.col(j), b.col(i), angles(i, j)) * r;
  }
  return r;
}

Eigen::Matrix3d planeAnglesBetween(const Eigen::Matrix3d& measured, const Eigen::Matrix3d& reference) {
  Eigen::Matrix3d a = Eigen::Matrix3d::Zero();
  if (measured.determinant() * reference.determinant() < 0.0) return a;
  Eigen::Matrix3d w = orthonormalizeBasis(measured);
  const Eigen::Matrix3d r = orthonormalizeBasis(reference);
  constexpr int kPlanes[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (const auto& plane : kPlanes) {
    const int i = plane[0], j = plane[1];
    const Eigen::Vector3d ri = r.col(i), rj = r.col(j);
    // Column i's part within the plane gives the angle: 30 degrees from ri toward rj stores a(i,
    // j) = -30 degrees.
    Eigen::Vector3d d = projectOnto(w.col(i), ri) + projectOnto(w.col(i), rj);
    // A column perpendicular to the plane has no direction in it, so its angle stays zero; NaN is
    // skipped too.
    if (!(d.squaredNorm() > 0.0)) continue;
    d.normalize();
    // Rounding can put the cosine of aligned vectors just beyond 1.
    double angle = std::acos(std::clamp(d.dot(ri), -1.0, 1.0));
    if (d.dot(rj) < 0.0) angle = -angle;
    a(j, i) = angle;
    a(i, j) = -angle;
    // Takes the found turn off w, so the later planes measure only what remains.
    w = rotationInPlane(rj, ri, angle) * w;
  }
  return a;
}

Eigen::Matrix3d basisOfPose(const JointPose& pose) {
  const Eigen::Vector3d& u = pose[POSE_SECOND_AXIS].vector;
  const Eigen::Vector3d& v = pose[POSE_THIRD_AXIS].vector;
  Eigen::Matrix3d basis;
  basis << u.cross(v), u, v;
  return basis;
}

Eigen::Matrix3d basisFromModelAngles(const JointPose& pose, double xy, double yz, double zx) {
  return rotationFromPlaneAngles(planeAngleMatrix(xy, yz, zx), basisOfPose(pose));
}

Eigen::Vector3d coordAnglesFromFrame(const JointPose& pose) {
  Eigen::Matrix3d start;
  start << Eigen::Vector3d(0.0, 0.0, -1.0), Eigen::Vector3d(0.0, -1.0, 0.0), Eigen::Vector3d(-1.0, 0.0, 0.0);
  const Eigen::Matrix3d a = planeAnglesBetween(basisOfPose(pose), start);
  return {a(1, 2), a(0, 1), a(2, 0)};
}
