// Small vector types and helpers shared by the tracker's stages.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;
using Mat4 = Eigen::Matrix4d;

// True when every component is a finite number.
inline bool IsFinite(const Vec3& v) { return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z()); }
inline bool IsFinite(double v) { return std::isfinite(v); }

// Unit vector of v, or `fallback` when v has no usable length.
inline Vec3 UnitOr(const Vec3& v, const Vec3& fallback) {
  const double n = v.norm();
  if (!(n > 0.0) || !std::isfinite(n)) return fallback;
  return v / n;
}

// Component of a perpendicular to d (d need not be unit); a itself when d is zero.
inline Vec3 RejectFrom(const Vec3& a, const Vec3& d) {
  const double dd = d.squaredNorm();
  if (!(dd > 0.0)) return a;
  return a - (a.dot(d) / dd) * d;
}
