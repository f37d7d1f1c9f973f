/*
 * Computes rotations, projections and nearest points for 3D vectors, without shared state. Squared
 * lengths are tested as !(x > 0), which treats NaN like zero, so degenerate input ends in a fixed
 * result instead of a division. EulerFilter squares up its frame with orthonormalizeBasis and
 * turns it with rotationFromVector. The segment functions solve for the infinite lines first and
 * then clamp to the ends.
 */
#include "viewer/filters/Geometry.h"

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>

namespace {

// A cosine this far beyond +-1 comes from rounding in a true rotation.
constexpr double kCosineRounding = 1e-9;

}  // namespace

// Rodrigues' formula, with the length of v as the angle in radians: (0, 0, pi/2) carries x to y.
// NaN and lengths above about 31.6 (t over 1000) give the identity.
Eigen::Matrix3d rotationFromVector(const Eigen::Vector3d& v) {
  const double t = v.squaredNorm();
  if (!(t >= 0.0) || t > 1000.0) return Eigen::Matrix3d::Identity();
  const double theta = std::sqrt(t);
  const double c = std::cos(theta);
  double a, b;
  // Below this the quotients approach 0/0, so their series take over; at v = 0 they give a = 1 and
  // b = 0.5, hence the identity.
  if (t >= 0.001) {
    a = std::sin(theta) / theta;
    b = (1.0 - c) / t;
  } else {
    a = 1.0 - t / 6.0 + t * t / 120.0;
    b = 0.5 - t / 24.0 + t * t / 720.0;
  }
  return c * Eigen::Matrix3d::Identity() + a * skewMatrix(v) + b * v * v.transpose();
}

Eigen::Vector3d rotationAngle(const Eigen::Matrix3d& r) {
  double k = (r.trace() - 1.0) / 2.0;
  if (!(k >= -1.0 - kCosineRounding && k <= 1.0 + kCosineRounding)) return Eigen::Vector3d::Zero();
  k = std::clamp(k, -1.0, 1.0);
  const double s = std::sqrt(1.0 - k * k);
  const double theta = std::acos(k);
  // For a rotation this is 2 sin(theta) times the axis, so scaling half of it by theta /
  // sin(theta) gives the rotation vector.
  const Eigen::Vector3d h(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));
  const Eigen::Vector3d half = h / 2.0;
  if (s >= 1e-6) return (theta / s) * half;
  // A tiny sine means an angle near 0 or near pi, and pi/2 separates the two. Near 0 the series of
  // theta / sin(theta) avoids the division.
  if (theta < 1.570796326794897) {
    const double t2 = theta * theta;
    return (1.0 + t2 / 6.0 + 7.0 * t2 * t2 / 360.0) * half;
  }
  // Nearly a half turn: the symmetric part is cos(theta) I + (1 - cos(theta)) a a',
  // so the largest column of (symmetric part - k I) is a multiple of the axis a.
  // Its direction follows the antisymmetric part where that has a sign, else it
  // is the one whose largest component is positive.
  const Eigen::Matrix3d m = (r + r.transpose()) / 2.0 - k * Eigen::Matrix3d::Identity();
  // The diagonal of m is (1 - k) times the squared axis components, so its largest entry marks the
  // longest column. A half turn about z gives m = diag(0, 0, 2) and the result (0, 0, pi).
  int best = 0;
  m.diagonal().maxCoeff(&best);
  Eigen::Vector3d axis = unitOrZero(m.col(best));
  const double along = axis.dot(h);
  if (along < 0.0) {
    axis = -axis;
  } else if (along == 0.0) {
    int largest = 0;
    axis.cwiseAbs().maxCoeff(&largest);
    if (axis[largest] < 0.0) axis = -axis;
  }
  return theta * axis;
}

Eigen::Matrix3d nearestRotation(const Eigen::Matrix3d& m) {
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  return svd.matrixU() * svd.matrixV().transpose();
}

// Dividing by the squared length means d need not be a unit vector; a zero d gives zero.
Eigen::Vector3d projectOnto(const Eigen::Vector3d& v, const Eigen::Vector3d& d) {
  const double dd = d.squaredNorm();
  if (!(dd > 0.0)) return Eigen::Vector3d::Zero();
  return (v.dot(d) / dd) * d;
}

Eigen::Vector3d unitOrZero(const Eigen::Vector3d& v) {
  const double vv = v.squaredNorm();
  if (!(vv > 0.0)) return Eigen::Vector3d::Zero();
  return v / std::sqrt(vv);
}

// Gram-Schmidt in column order: the first column keeps its direction and the later ones give way.
// A zero or dependent column comes out as zero, so the result is then no rotation.
Eigen::Matrix3d orthonormalizeBasis(const Eigen::Matrix3d& columns) {
  Eigen::Matrix3d out;
  out.col(0) = unitOrZero(columns.col(0));
  out.col(1) = unitOrZero(columns.col(1) - projectOnto(columns.col(1), out.col(0)));
  out.col(2) = unitOrZero(columns.col(2) - projectOnto(columns.col(2), out.col(0)) -
                          projectOnto(columns.col(2), out.col(1)));
  return out;
}

// Multiplying this matrix by w gives the cross product of v and w.
Eigen::Matrix3d skewMatrix(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0.0, -v.z(), v.y(),  //
      v.z(), 0.0, -v.x(),   //
      -v.y(), v.x(), 0.0;
  return m;
}

// For i < j this is the right-handed turn about the remaining axis: (0, 1) about z, (1, 2) about x
// and (0, 2) about y. Equal or out-of-range indices give the identity.
Eigen::Matrix3d rotationInAxisPlane(double angle, int i, int j) {
  Eigen::Matrix3d r = Eigen::Matrix3d::Identity();
  if (i == j || i < 0 || i > 2 || j < 0 || j > 2) return r;
  const double c = std::cos(angle), s = std::sin(angle);
  r(i, i) = c;
  r(j, j) = c;
  // The remainder truncates toward zero, so it is 1, 0 or -1.
  const double sign = (j - i) % 2 == 1 ? 1.0 : -1.0;
  r(j, i) = sign * s;
  r(i, j) = -sign * s;
  return r;
}

Eigen::Matrix3d rotationInPlane(const Eigen::Vector3d& a, const Eigen::Vector3d& b, double angle) {
  // The part of b across a sets the plane and the sense of the turn, from a towards b. Parallel
  // vectors span no plane and give the identity.
  const Eigen::Vector3d e = b - projectOnto(b, a);
  if (!(a.squaredNorm() > 0.0) || !(e.squaredNorm() > 0.0)) return Eigen::Matrix3d::Identity();
  const Eigen::Vector3d ah = a / a.norm();
  const Eigen::Vector3d eh = e / e.norm();
  return Eigen::Matrix3d::Identity() + (std::cos(angle) - 1.0) * (ah * ah.transpose() + eh * eh.transpose()) +
         std::sin(angle) * (eh * ah.transpose() - ah * eh.transpose());
}

Eigen::Vector3d catmullRom(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1, const Eigen::Vector3d& p2,
                           const Eigen::Vector3d& p3, double t) {
  // The curve is p1 at t = 0 and p2 at t = 1, with slope (p2 - p0) / 2 at p1 and (p3 - p1) / 2 at
  // p2, so neighbouring pieces join smoothly.
  return p1 + (p2 - p0) / 2.0 * t + (p0 - 2.5 * p1 + 2.0 * p2 - p3 / 2.0) * (t * t) +
         (1.5 * p1 - p0 / 2.0 - 1.5 * p2 + p3 / 2.0) * (t * t * t);
}

bool closestPointOnSegment(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& p,
                           Eigen::Vector3d& closest) {
  const Eigen::Vector3d d = b - a;
  const double dd = d.squaredNorm();
  if (!(dd > 0.0)) {
    closest.setZero();
    return false;
  }
  closest = a + ((p - a).dot(d) / dd) * d;
  // This is the line parameter times dd, so 0 to dd spans the segment. From (0, 0, 0) to (2, 0, 0)
  // with p = (3, 1, 0) it is 6, beyond dd = 4, and b is taken.
  const double along = (closest - a).dot(d);
  if (along < 0.0) {
    closest = a;
  } else if (along > dd) {
    closest = b;
  }
  return true;
}

bool closestPointsOnLines(const Eigen::Vector3d& p, const Eigen::Vector3d& d1, const Eigen::Vector3d& q,
                          const Eigen::Vector3d& d2, Eigen::Vector3d& onFirst, Eigen::Vector3d& onSecond) {
  const double a = d1.squaredNorm(), b = d1.dot(d2), c = d2.squaredNorm();
  // The squared length of the cross product of d1 and d2, zero for parallel or zero directions;
  // the starting points are then returned with false.
  const double det = a * c - b * b;
  if (!(det > 0.0)) {
    onFirst = p;
    onSecond = q;
    return false;
  }
  // Normal equations of |p + s d1 - q - t d2|^2: a s - b t = -d1.r, b s - c t = -d2.r.
  const Eigen::Vector3d r = p - q;
  const double e = d1.dot(r), f = d2.dot(r);
  const double inv = 1.0 / det;
  const double s = (b * f - c * e) * inv;
  const double t = (a * f - b * e) * inv;
  onFirst = p + s * d1;
  onSecond = q + t * d2;
  return true;
}

bool closestPointsOnSegments(const Eigen::Vector3d& a0, const Eigen::Vector3d& a1, const Eigen::Vector3d& b0,
                             const Eigen::Vector3d& b1, Eigen::Vector3d& onA, Eigen::Vector3d& onB) {
  const Eigen::Vector3d da = a1 - a0, db = b1 - b0;
  if (!closestPointsOnLines(a0, da, b0, db, onA, onB)) {
    onA = a0;
    onB = b0;
    return false;
  }
  const double alongA = (onA - a0).dot(da), alongB = (onB - b0).dot(db);
  const bool insideA = alongA >= 0.0 && alongA <= da.squaredNorm();
  const bool insideB = alongB >= 0.0 && alongB <= db.squaredNorm();
  if (insideA && insideB) return true;
  if (insideA) {
    onB = alongB < 0.0 ? b0 : b1;
    // Clamping B's point moves the nearest point on A, so it is projected again. A zero-length
    // segment has already returned above, so the result needs no check.
    closestPointOnSegment(a0, a1, onB, onA);
  } else if (insideB) {
    onA = alongA < 0.0 ? a0 : a1;
    closestPointOnSegment(b0, b1, onA, onB);
  } else {
    onA = alongA < 0.0 ? a0 : a1;
    onB = alongB < 0.0 ? b0 : b1;
  }
  return true;
}
