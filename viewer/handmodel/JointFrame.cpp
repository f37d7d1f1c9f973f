/*
 * Carries directions and points together with their covariances through the rotations, cross
 * products and scalings that turn joint coordinates into poses, and back. composeJointPose builds
 * each axis by crossing two known axes, normalising the result and turning it by one angle;
 * measureJointCoords reads the angles back from the same reference axes, so the two must change
 * together. Frames marked exact are renormalised after every turn. The limit functions work on
 * single coordinates and hold no state.
 */
#include "viewer/handmodel/JointFrame.h"

#include <cmath>
#include <numbers>

#include "viewer/filters/Geometry.h"

namespace {

constexpr double kPi = std::numbers::pi;

// An exact frame is a unit direction whose uncertainty lies across it.
void settleExact(JointFrame& f) {
  if (!f.exact) return;
  f.vector = unitOrZero(f.vector);
  const Eigen::Matrix3d across = Eigen::Matrix3d::Identity() - f.vector * f.vector.transpose();
  f.covariance = across * f.covariance * across.transpose();
}

// The angle of x in the plane of `from` and `toward`, measured from `from`
// toward `toward`, and its first-order variance from the covariances of x and
// of `from` (the gradient of atan2 is (X e - Y u) / (X^2 + Y^2)).
Coord planeAngle(const JointFrame& x, const JointFrame& from, const Eigen::Vector3d& toward) {
  const Eigen::Vector3d u = unitOrZero(from.vector);
  const Eigen::Vector3d e = unitOrZero(toward - projectOnto(toward, u));
  const double cx = x.vector.dot(u), cy = x.vector.dot(e);
  const double rr = cx * cx + cy * cy;
  // A vector with no part in the plane has no angle; the negated test also catches NaN, and both
  // give angle 0 with variance 0.
  if (!(rr > 0.0)) return {};
  // With cx = 0 and cy = 2, g is -0.5 u, so a variance of 0.04 along u becomes an angle variance
  // of 0.01.
  const Eigen::Vector3d g = (cx * e - cy * u) / rr;
  const Eigen::Matrix3d c = x.covariance + from.covariance;
  return {std::atan2(cy, cx), g.dot(c * g)};
}

}  // namespace

JointPose startBasisPose() {
  JointPose pose;
  pose[POSE_FIRST_AXIS].vector = {0.0, 0.0, -1.0};
  pose[POSE_SECOND_AXIS].vector = {0.0, -1.0, 0.0};
  pose[POSE_THIRD_AXIS].vector = {-1.0, 0.0, 0.0};
  for (int k = 0; k < 3; ++k) pose[k].exact = true;
  return pose;
}

JointLimits defaultJointLimits() {
  JointLimits limits;
  for (int k = Bend; k <= Flex; ++k) limits[k] = {-kPi, kPi, LIMIT_PERIODIC};
  // Equal bounds alone would pin the distance at 0; LIMIT_FREE is tested before that case in both
  // limit functions.
  limits[Dist] = {0.0, 0.0, LIMIT_FREE};
  return limits;
}

void applyCoordLimit(Coord& c, Coord& step, const CoordLimit& limit) {
  auto takeAll = [&] {
    c.value += step.value;
    c.variance += step.variance;
    step = {};
  };
  // The order of the tests matters: an inverted range counts as free and an empty one as fixed, so
  // the periodic branch has a period above zero.
  if (limit.max < limit.min || limit.mode == LIMIT_FREE) {
    takeAll();
  } else if (limit.max == limit.min || limit.mode == LIMIT_FIXED) {
    const double middle = (limit.min + limit.max) / 2.0;
    step.value -= middle - c.value;
    c.value = middle;
    step.variance -= c.variance;
    c.variance = 0.0;
  } else if (limit.mode == LIMIT_PERIODIC) {
    const double period = limit.max - limit.min;
    // With limits of -pi and pi, value 3 and step 0.5 wrap to about -2.783. fmod keeps the sign of
    // its first argument, hence the shift for negative remainders.
    double r = std::fmod(c.value - limit.min + step.value, period);
    if (r < 0.0) r += period;
    c.value = limit.min + r;
    c.variance += step.variance;
    step = {};
  } else {
    const double target = c.value + step.value;
    if (target < limit.min || target > limit.max) {
      const double bound = target < limit.min ? limit.min : limit.max;
      // The step must be reduced before c.value is overwritten. With limits 0 to 1, value 0.8 and
      // step 0.5, the value stops at 1 and 0.3 stays in the step.
      step.value -= bound - c.value;
      c.value = bound;
      c.variance = (c.variance + step.variance) / 2.0;
      step.variance /= 2.0;
    } else {
      takeAll();
    }
  }
}

void limitCoord(Coord& c, const CoordLimit& limit) {
  if (limit.max < limit.min || limit.mode == LIMIT_FREE) return;
  if (limit.max == limit.min || limit.mode == LIMIT_FIXED) {
    c.value = (limit.min + limit.max) / 2.0;
    c.variance = 0.0;
  } else if (limit.mode == LIMIT_PERIODIC) {
    const double period = limit.max - limit.min;
    double r = std::fmod(c.value - limit.min, period);
    if (r < 0.0) r += period;
    c.value = limit.min + r;
  } else {
    // The comparison includes the bound, so a value already resting on it also has its variance
    // halved, on each call.
    if (c.value <= limit.min) {
      c.value = limit.min;
      c.variance /= 2.0;
    }
    if (c.value >= limit.max) {
      c.value = limit.max;
      c.variance /= 2.0;
    }
  }
}

Eigen::Matrix3d jointPlaneRotation(double angle, int i, int j) {
  Eigen::Matrix3d r = Eigen::Matrix3d::Identity();
  if (i == j || i < 0 || i > 2 || j < 0 || j > 2) return r;
  const double c = std::cos(angle), s = std::sin(angle);
  // The order of i and j matters: swapping 0 and 2 reverses the turn, while swapping neighbouring
  // axes gives the same matrix, because -1 % 2 is -1 in C++.
  const double e = (j - i) % 2 == 1 ? 1.0 : -1.0;
  r(i, i) = c;
  r(j, j) = c;
  r(i, j) = e * s;
  r(j, i) = -e * s;
  return r;
}

void rotateFrame(JointFrame& f, const Eigen::Matrix3d& r, const Eigen::Matrix3d& quarter, double variance) {
  // Taken before the vector is overwritten. For a vector lying in the plane of rotation, this is
  // the derivative of the turned vector by the angle.
  const Eigen::Vector3d w = quarter * f.vector;
  f.vector = r * f.vector;
  f.covariance = r * f.covariance * r.transpose() + variance * w * w.transpose();
  settleExact(f);
}

void rotateFrameInAxisPlane(JointFrame& f, const Coord& angle, int i, int j) {
  rotateFrame(f, jointPlaneRotation(angle.value, i, j), jointPlaneRotation(angle.value + kPi / 2.0, i, j),
              angle.variance);
}

void rotateFrameBy(JointFrame& f, const Eigen::Matrix3d& r) {
  f.vector = r * f.vector;
  f.covariance = r * f.covariance * r.transpose();
  settleExact(f);
}

// First order, with x and the direction independent: the angle's variance
// enters through the quarter-turned image of x; an uncertain direction tilts
// the plane, which moves the turned vector by sin(angle) |x| / |t| times the
// direction's error across the plane (t: the part of the direction across x).
JointFrame turnToward(const JointFrame& x, const JointFrame& toward, const Coord& angle) {
  JointFrame out = x;
  const bool exact = out.exact;
  // Exactness is switched off so that the covariance is projected once, at the end, after the tilt
  // term has been added.
  out.exact = false;
  rotateFrame(out, rotationInPlane(x.vector, toward.vector, angle.value),
              rotationInPlane(x.vector, toward.vector, angle.value + kPi / 2.0), angle.variance);
  const Eigen::Vector3d across = toward.vector - projectOnto(toward.vector, x.vector);
  const double acrossSquared = across.squaredNorm();
  // Parallel or zero vectors define no plane, and the division below would fail.
  if (acrossSquared > 0.0 && x.vector.squaredNorm() > 0.0) {
    const Eigen::Vector3d xh = unitOrZero(x.vector), eh = unitOrZero(across);
    const Eigen::Matrix3d normal = Eigen::Matrix3d::Identity() - xh * xh.transpose() - eh * eh.transpose();
    const double s = std::sin(angle.value);
    // At a quarter turn of a unit x, a unit direction 30 degrees from x has acrossSquared 0.25, so
    // its variance across the plane counts fourfold.
    out.covariance +=
        (s * s * x.vector.squaredNorm() / acrossSquared) * normal * toward.covariance * normal.transpose();
  }
  out.exact = exact;
  settleExact(out);
  return out;
}

JointFrame crossFrames(const JointFrame& a, const JointFrame& b) {
  JointFrame out;
  out.vector = a.vector.cross(b.vector);
  const Eigen::Matrix3d sa = skewMatrix(a.vector), sb = skewMatrix(b.vector);
  // The sign lost by writing a x b as -(b x a) cancels, since each matrix appears twice.
  out.covariance = sa * b.covariance * sa.transpose() + sb * a.covariance * sb.transpose();
  return out;
}

JointFrame unitFrame(const JointFrame& a) {
  JointFrame out;
  out.exact = true;
  const double length = a.vector.norm();
  if (!(length > 0.0)) return out;
  out.vector = a.vector / length;
  const Eigen::Matrix3d j = (Eigen::Matrix3d::Identity() - out.vector * out.vector.transpose()) / length;
  out.covariance = j * a.covariance * j.transpose();
  return out;
}

void scaleFrame(JointFrame& f, double factor) {
  if (f.exact) return;
  f.vector *= factor;
  f.covariance *= factor * factor;
}

JointPose composeJointPose(const JointCoords& coords, const JointPose& parent) {
  JointPose pose;
  const JointFrame& p2 = parent[POSE_SECOND_AXIS];
  const JointFrame& p3 = parent[POSE_THIRD_AXIS];
  // Each axis needs the ones before it. With all angles 0, the start basis as parent gives itself
  // back. A nonzero Bend leaves the third axis no longer perpendicular to the first.
  const JointFrame a1 = turnToward(unitFrame(crossFrames(p2, p3)), p2, coords[Flex]);
  const JointFrame a2 = turnToward(unitFrame(crossFrames(p3, a1)), p3, coords[Twist]);
  const JointFrame a3 = turnToward(unitFrame(crossFrames(a1, a2)), a1, coords[Bend]);
  pose[POSE_FIRST_AXIS] = a1;
  pose[POSE_SECOND_AXIS] = a2;
  pose[POSE_THIRD_AXIS] = a3;
  const JointFrame& origin = parent[POSE_POSITION];
  const double d = coords[Dist].value;
  JointFrame& position = pose[POSE_POSITION];
  position.vector = origin.vector + d * a1.vector;
  // The direction's uncertainty grows with the distance, across the bone; the variance of Dist
  // acts along it.
  position.covariance =
      origin.covariance + d * d * a1.covariance + coords[Dist].variance * a1.vector * a1.vector.transpose();
  position.exact = false;
  return pose;
}

JointCoords measureJointCoords(const JointPose& own, const JointPose& parent) {
  JointCoords c;
  const JointFrame& p2 = parent[POSE_SECOND_AXIS];
  const JointFrame& p3 = parent[POSE_THIRD_AXIS];
  const JointFrame& a1 = own[POSE_FIRST_AXIS];
  const JointFrame& a2 = own[POSE_SECOND_AXIS];
  c[Flex] = planeAngle(a1, unitFrame(crossFrames(p2, p3)), p2.vector);
  c[Twist] = planeAngle(a2, unitFrame(crossFrames(p3, a1)), p3.vector);
  c[Bend] = planeAngle(own[POSE_THIRD_AXIS], unitFrame(crossFrames(a1, a2)), a1.vector);
  const Eigen::Vector3d line = own[POSE_POSITION].vector - parent[POSE_POSITION].vector;
  const Eigen::Matrix3d sum = own[POSE_POSITION].covariance + parent[POSE_POSITION].covariance;
  // A norm carries no sign, so a pose composed with Dist -2 is measured as 2.
  c[Dist].value = line.norm();
  if (c[Dist].value > 0.0) {
    const Eigen::Vector3d l = line / c[Dist].value;
    c[Dist].variance = 0.5 * l.dot(sum * l);
  } else {
    // Coinciding positions give no line, so half the mean variance over three directions is used,
    // which equals the other branch when the covariance is the same in all directions.
    c[Dist].variance = sum.trace() / 6.0;
  }
  return c;
}
