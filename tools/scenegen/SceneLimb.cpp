#include "tools/scenegen/SceneLimb.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace scenegen {

namespace {

// The values t where a t^2 + 2 b t + c <= 0, as [lo, hi]; false when none.
// A vanishing a leaves the linear case (all or nothing for b = 0 as well).
bool QuadraticInterval(double a, double b, double c, double& lo, double& hi) {
  constexpr double kHuge = std::numeric_limits<double>::max();
  if (std::fabs(a) < 1e-12) {
    if (std::fabs(b) < 1e-12) {
      if (c > 0.0) return false;
      lo = -kHuge;
      hi = kHuge;
      return true;
    }
    // 2 b t + c <= 0.
    const double t = -c / (2 * b);
    lo = b > 0 ? -kHuge : t;
    hi = b > 0 ? t : kHuge;
    return true;
  }
  const double disc = b * b - a * c;
  if (disc < 0.0) return false;
  const double root = std::sqrt(disc);
  lo = (-b - root) / a;
  hi = (-b + root) / a;
  if (lo > hi) std::swap(lo, hi);
  return a > 0.0;  // a < 0 would be the outside of two roots; limbs never give it
}

// The part of the line p + t d (d unit) inside the limb, as [lo, hi].
bool LineInterval(const Limb& limb, const Vec3& p, const Vec3& d, double& lo, double& hi) {
  constexpr double kHuge = std::numeric_limits<double>::max();
  const double r = limb.r1;
  const double sLo = limb.roundBase ? r : 0.0;
  const double sHi = limb.roundTip ? limb.length - r : limb.length;
  bool any = false;
  lo = kHuge;
  hi = -kHuge;
  auto take = [&](double a, double b) {
    if (a > b) return;
    lo = std::min(lo, a);
    hi = std::max(hi, b);
    any = true;
  };
  // Cylindrical part: inside the ellipse and between the end planes.
  const Vec3 w = p - limb.base;
  const double u0 = limb.e1.dot(w) / limb.r1, u1 = limb.e1.dot(d) / limb.r1;
  const double v0 = limb.e2.dot(w) / limb.r2, v1 = limb.e2.dot(d) / limb.r2;
  double a0, a1;
  if (sHi > sLo && QuadraticInterval(u1 * u1 + v1 * v1, u0 * u1 + v0 * v1, u0 * u0 + v0 * v0 - 1.0, a0, a1)) {
    const double s0 = limb.axis.dot(w), s1 = limb.axis.dot(d);
    double b0 = -kHuge, b1 = kHuge;
    if (std::fabs(s1) < 1e-12) {
      if (s0 < sLo || s0 > sHi) b0 = kHuge, b1 = -kHuge;
    } else {
      b0 = (sLo - s0) / s1;
      b1 = (sHi - s0) / s1;
      if (b0 > b1) std::swap(b0, b1);
    }
    take(std::max(a0, b0), std::min(a1, b1));
  }
  // Rounded ends: balls of radius r about the ends of the cylindrical part.
  auto ball = [&](const Vec3& centre) {
    const Vec3 q = p - centre;
    double c0, c1;
    if (QuadraticInterval(1.0, d.dot(q), q.squaredNorm() - r * r, c0, c1)) take(c0, c1);
  };
  if (limb.roundBase) ball(limb.base + sLo * limb.axis);
  if (limb.roundTip) ball(limb.base + sHi * limb.axis);
  return any;
}

// Area and centroid of the limb's section in the plane through the origin
// with unit normal n, by summing chords along the plane's first direction.
bool NumericSection(const Limb& limb, const Vec3& n, LimbSlice& out) {
  Vec3 t1 = Vec3::UnitX() - Vec3::UnitX().dot(n) * n;
  if (t1.norm() < 1e-6) t1 = Vec3::UnitY() - Vec3::UnitY().dot(n) * n;
  t1.normalize();
  const Vec3 t2 = n.cross(t1);
  const double r = std::max(limb.r1, limb.r2);
  const double b0 = t2.dot(limb.base), b1 = t2.dot(limb.Tip());
  const double lo = std::min(b0, b1) - r, hi = std::max(b0, b1) + r;
  constexpr int kChords = 96;
  const double step = (hi - lo) / kChords;
  double area = 0.0, sumA = 0.0, sumB = 0.0;
  for (int i = 0; i < kChords; ++i) {
    const double beta = lo + (i + 0.5) * step;
    double a0, a1;
    if (!LineInterval(limb, beta * t2, t1, a0, a1)) continue;
    const double len = (a1 - a0) * step;
    area += len;
    sumA += 0.5 * (a0 + a1) * len;
    sumB += beta * len;
  }
  if (!(area > 0.0)) return false;
  out.centre = (sumA / area) * t1 + (sumB / area) * t2;
  out.weight = area / M_PI;
  const double radius = std::sqrt(out.weight);
  out.axisA = radius * t1;
  out.axisB = radius * t2;
  out.ellipse = false;
  return true;
}

}  // namespace

bool SliceLimb(const Limb& limb, const Vec3& normal, LimbSlice& out) {
  const Vec3& m = normal;
  const double ma = m.dot(limb.axis);
  const bool rounded = limb.roundBase || limb.roundTip;
  if (std::fabs(ma) < 1e-6) return rounded && NumericSection(limb, m, out);
  const double s = -m.dot(limb.base) / ma;
  LimbSlice slice;
  slice.centre = limb.base + s * limb.axis;
  slice.axisA = limb.r1 * (limb.e1 - (m.dot(limb.e1) / ma) * limb.axis);
  slice.axisB = limb.r2 * (limb.e2 - (m.dot(limb.e2) / ma) * limb.axis);
  slice.weight = slice.axisA.cross(slice.axisB).norm();
  slice.ellipse = true;
  if (!rounded) {
    if (s < 0.0 || s > limb.length) return false;
    out = slice;
    return true;
  }
  // The whole ellipse within the cylindrical part, or a section that meets a rounded end.
  const double lo = limb.roundBase ? limb.r1 : 0.0;
  const double hi = limb.roundTip ? limb.length - limb.r1 : limb.length;
  const double reach = std::hypot(slice.axisA.dot(limb.axis), slice.axisB.dot(limb.axis));
  if (s - reach >= lo && s + reach <= hi) {
    out = slice;
    return true;
  }
  // The plane meets the limb only within r of the axis segment [lo, hi].
  const double beyond = std::max({lo - s, s - hi, 0.0});
  if (beyond * std::fabs(ma) > std::max(limb.r1, limb.r2)) return false;
  return NumericSection(limb, m, out);
}

std::vector<LimbSlice> SliceLimbByRows(const Limb& limb, const RowPlanes& planes, std::span<const double> rows) {
  std::vector<LimbSlice> slices;
  for (double row : rows) {
    LimbSlice slice;
    if (SliceLimb(limb, planes.Normal(row), slice)) slices.push_back(slice);
  }
  return slices;
}

Vec3 TruthTip(const Limb& limb, const RowPlanes& planes, std::span<const double> rows, bool freeEndIsLast) {
  std::vector<LimbSlice> slices = SliceLimbByRows(limb, planes, rows);
  if (slices.empty()) return limb.Tip();
  if (freeEndIsLast) std::reverse(slices.begin(), slices.end());
  const Vec3 start = slices.front().centre;
  Vec3 sum = Vec3::Zero();
  double weight = 0.0;
  for (const LimbSlice& p : slices) {
    sum += p.weight * p.centre;
    weight += p.weight;
    if ((p.centre - start).squaredNorm() > 324.0) break;
  }
  return sum / weight;
}

}  // namespace scenegen
