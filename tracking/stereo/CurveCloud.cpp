/*
 * Measures elliptical cross-sections given by any two conjugate semi-axes, judges whether they are
 * plausible, and copies clouds of them. Radii, elongation and plausibility come from three shared
 * terms: L and c are the sum and product of the squared principal radii, D their difference, so no
 * axes need rotating. Foci and the distance from the major axis need the real axes and first
 * rotate the point's own vectors in place.
 */
#include "tracking/stereo/CurveCloud.h"

#include <algorithm>
#include <cmath>

namespace {

// L = |a|^2 + |b|^2 and c = |a x b|^2; D = sqrt(L^2 - 4c), never negative.
void EllipseTerms(const Vec3& a, const Vec3& b, double* L, double* c, double* D) {
  *L = a.squaredNorm() + b.squaredNorm();
  *c = a.cross(b).squaredNorm();
  *D = std::sqrt(std::max(*L * *L - 4.0 * *c, 0.0));
}

// Perpendicular axes of length 3 and 2 give L = 13, c = 36, D = 5, hence major = sqrt(9) = 3 and
// minor = 6 / 3 = 2.
void RadiiOf(double L, double c, double D, double* major, double* minor) {
  *major = std::sqrt((L + D) / 2.0);
  // major * minor = |a x b|; this form keeps its precision for thin ellipses.
  *minor = *major > 0.0 ? std::sqrt(c) / *major : 0.0;
}

double SquaredElongationOf(double L, double c, double D) {
  // (L + D) / (L - D) = (L + D)^2 / (4c), without the cancellation in L - D.
  if (!(c > 0.0)) return L > 0.0 ? kMaxSquaredElongation : 1.0;
  const double q = (L + D) * (L + D) / (4.0 * c);
  return std::isfinite(q) ? std::min(q, kMaxSquaredElongation) : kMaxSquaredElongation;
}

// Reconstruction's sanity test (label 0, height at most 1000, axis product at
// most 4000, principal axis ratio at most 12), leaving the ellipse's terms.
bool PlausibleWithTerms(const CurvePoint& p, double* L, double* c, double* D) {
  // Returning here leaves L, c and D unset, so callers may read them only after a true result.
  if (p.label != 0 || p.position.y() > 1000.0) return false;
  EllipseTerms(p.axis_a, p.axis_b, L, c, D);
  // The square of 4000, as c is the squared axis product. A NaN passes here but fails the
  // comparisons below.
  if (*c > 16000000.0) return false;
  // (L + D) / (L - D) <= 144, written without the division.
  return *L - *D > 0.0 && *L + *D <= 144.0 * (*L - *D);
}

}  // namespace

void EllipseRadii(const Vec3& a, const Vec3& b, double* major, double* minor) {
  double L, c, D;
  EllipseTerms(a, b, &L, &c, &D);
  RadiiOf(L, c, D, major, minor);
}

double EllipseSquaredElongation(const Vec3& a, const Vec3& b) {
  double L, c, D;
  EllipseTerms(a, b, &L, &c, &D);
  return SquaredElongationOf(L, c, D);
}

void EllipseRadiiAndSquaredElongation(const Vec3& a, const Vec3& b, double* major, double* minor,
                                      double* squared_elongation) {
  double L, c, D;
  EllipseTerms(a, b, &L, &c, &D);
  RadiiOf(L, c, D, major, minor);
  *squared_elongation = SquaredElongationOf(L, c, D);
}

CurvePoint CurvePoint::FromAxes(const Vec3& position, const Vec3& axis_b, const Vec3& axis_a) {
  CurvePoint p;
  p.position = position;
  p.axis_a = axis_a;
  p.axis_b = axis_b;
  p.label = 0;
  p.principal_axes = false;
  return p;
}

double CurvePoint::MajorRadius() const {
  double major, minor;
  EllipseRadii(axis_a, axis_b, &major, &minor);
  return major;
}

double CurvePoint::MinorRadius() const {
  double major, minor;
  EllipseRadii(axis_a, axis_b, &major, &minor);
  return minor;
}

double CurvePoint::SquaredElongation() const { return EllipseSquaredElongation(axis_a, axis_b); }

double CurvePoint::Elongation() const { return std::sqrt(SquaredElongation()); }

// Rotates the pair by the angle that makes its dot product zero; u and w act as cosine and sine,
// so AxisNormal() is kept. Either axis can end up the longer one. Code that changes an axis later
// must clear principal_axes, or the next call does nothing.
void CurvePoint::OrthogonalizeAxes() {
  if (principal_axes) return;
  principal_axes = true;
  // Copies, because axis_b is computed from the old axis_a after that has been overwritten.
  const Vec3 a = axis_a, b = axis_b;
  const double g = 2.0 * a.dot(b);
  const double h = b.squaredNorm() - a.squaredNorm();
  const double s = g * g + h * h;
  // s is 0 for a circle, where any rotation serves; the 1.0 only avoids 0 / 0.
  double k = h / (2.0 * (s > 0.0 ? std::sqrt(s) : 1.0));
  if (g < 0.0) k = -k;
  const double u = std::sqrt(std::max(0.5 + k, 0.0));
  const double w = std::sqrt(std::max(0.5 - k, 0.0));
  axis_a = u * a - w * b;
  axis_b = w * a + u * b;
}

void CurvePoint::Foci(Vec3* minus_focus, Vec3* plus_focus) {
  OrthogonalizeAxes();
  const double A = axis_a.squaredNorm();
  const double B = axis_b.squaredNorm();
  Vec3 offset = Vec3::Zero();
  // Strict comparisons leave a circle or a zero-size section with no offset and no division by
  // zero. Lengths 3 and 2 give sqrt(1 - 4/9) * 3, about 2.24.
  if (A > B) {
    offset = std::sqrt(std::max(1.0 - B / A, 0.0)) * axis_a;
  } else if (B > A) {
    offset = std::sqrt(std::max(1.0 - A / B, 0.0)) * axis_b;
  }
  *minus_focus = position - offset;
  *plus_focus = position + offset;
}

double CurvePoint::DistanceFromMajorAxis(const Vec3& x) {
  OrthogonalizeAxes();
  const Vec3 v = position - x;
  const Vec3& axis = axis_a.squaredNorm() > axis_b.squaredNorm() ? axis_a : axis_b;
  return RejectFrom(v, axis).norm();
}

bool CurvePoint::IsPlausible() const {
  double L, c, D;
  return PlausibleWithTerms(*this, &L, &c, &D);
}

bool CurvePoint::IsPlausibleWithin(double max_squared_elongation) const {
  double L, c, D;
  // The plausibility test must come first, since it fills the terms that the elongation uses.
  return PlausibleWithTerms(*this, &L, &c, &D) && SquaredElongationOf(L, c, D) <= max_squared_elongation;
}

CurveCloud::CurveCloud() {
  for (auto& p : points) p.label = -1;
}

void CurveCloud::CopyTo(CurveCloud& other) const {
  // Keeps the ranges inside the arrays. Entries of other from n on keep their old contents, so
  // readers must stop at count.
  const int n = std::clamp(count, 0, kCapacity);
  std::copy(points.begin(), points.begin() + n, other.points.begin());
  std::copy(depth.begin(), depth.begin() + n, other.depth.begin());
  other.count = n;
}
