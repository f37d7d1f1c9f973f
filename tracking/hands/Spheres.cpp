/*
 * Packs the elliptical cross-sections of curve points with spheres, and empties a hand candidate
 * for reuse. ExtractSpheres takes the points in order, has SpheresForCrossSection fill a scratch
 * list for each, and keeps a sphere only if its SphereOverlapVolume with each sphere of earlier
 * points stays within the limit. The order of the points therefore decides which of two
 * overlapping spheres survives.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "tracking/hands/HandCandidate.h"

void HandCandidate::Reset() {
  palmNormal.setZero();
  direction.setZero();
  palmPosition.setZero();
  sphere.centre.setZero();
  sphere.radius = 0.0;
  weightSum = 0.0;
  fociCount = 0;
  valid = false;
  reference.setZero();
  lastDistance2 = -1.0;
  visibility = 0.0;
  planeMoments.setZero();
  fociSquareSum = 0.0;
  fociSum.setZero();
  fociOuterSum.setZero();
  fociCubicSum.setZero();
  points.clear();
  weights.clear();
}

// The second branch takes one sphere inside the other, equal centres included, so the lens formula
// is not reached with d = 0. Two unit spheres at distance 1 share 5 pi / 12, about 1.31.
double SphereOverlapVolume(double d, double R, double r) {
  if (d >= R + r) return 0.0;
  if (d <= std::abs(R - r)) {
    const double small = std::min(R, r);
    return 4.0 / 3.0 * std::numbers::pi * small * small * small;
  }
  return std::numbers::pi * (R + r - d) * (R + r - d) *
         (d * d + 2.0 * d * r - 3.0 * r * r + 2.0 * d * R + 6.0 * r * R - 3.0 * R * R) / (12.0 * d);
}

void SpheresForCrossSection(double x, const CurvePoint& P, std::vector<SpherePoint>* out) {
  out->clear();
  if (P.label < 0) return;
  const bool bLonger = P.axis_b.norm() > P.axis_a.norm();
  const Vec3& A = bLonger ? P.axis_b : P.axis_a;
  const Vec3& B = bLonger ? P.axis_a : P.axis_b;
  const double R = A.norm();
  const double r = B.norm();
  if (!(r >= 5.0)) return;
  const Vec3 e = A / R;
  // Offsets along e first; centres are placed once the stretch factor k is known.
  out->emplace_back(Vec3::Zero(), r);
  double u = 0.0, v = 0.0;
  bool pairs = false;
  if (R > r) {
    double s = x * r;
    const double G = r * r + R * R;
    while (true) {
      // Solves (v + s)^2 / R^2 + v^2 / r^2 = 1: the sphere starts at offset s and its radius is
      // the half-height of the ellipse at its own centre.
      v = (std::sqrt(G * R * R - R * R * s * s) - s * r) * r / G;
      if (!(v >= 5.0)) break;
      const double H = v + s;
      out->emplace_back(H * e, v);
      out->emplace_back(-H * e, v);
      pairs = true;
      u = s + 2.0 * v;
      // The next sphere starts (1 - x) * v inside the outer edge u of this one.
      s = s + (1.0 + x) * v;
      if (R <= u) break;
    }
  }
  double k = 1.0;
  // Scales the offsets but not the radii. After a stop at R <= u the outermost sphere then ends
  // exactly at R: x = 0.5, r = 10, R = 20 give s = 5, v = 7.72, u = 20.44 and k = 12.28 / 12.72 =
  // 0.97.
  if (pairs) {
    // v is the last value computed: the last pair's radius, or the value that
    // stopped the loop. A k that is not a number also keeps only the first sphere.
    k = u != v ? (R - v) / (u - v) : 0.0;
    if (!(k >= 0.75)) {
      out->resize(1);
      k = 1.0;
    }
  }
  for (SpherePoint& sp : *out) {
    sp.centre = P.position + k * sp.centre;
    sp.label = -1;
  }
}

int32_t ExtractSpheres(int32_t n, const CurvePoint* points, std::vector<SpherePoint>* output,
                       double overlap_radius, double overlap_volume) {
  // Scratch list reused by every call on this thread.
  thread_local std::vector<SpherePoint> temp;
  output->clear();
  const double x = 1.0 - overlap_radius;
  int32_t added = 0;
  for (int32_t i = 0; i < n; ++i) {
    SpheresForCrossSection(x, points[i], &temp);
    const std::size_t earlier = output->size();  // spheres of earlier points only
    for (const SpherePoint& q : temp) {
      bool keep = true;
      for (std::size_t j = earlier; j-- > 0;) {
        const SpherePoint& o = (*output)[j];
        const double d2 = (q.centre - o.centre).squaredNorm();
        const double sum = q.radius + o.radius;
        if (d2 < sum * sum && SphereOverlapVolume(std::sqrt(d2), o.radius, q.radius) > overlap_volume) {
          keep = false;
          break;
        }
      }
      if (!keep) continue;
      output->push_back(q);
      output->back().label = points[i].label;
      ++added;
    }
  }
  return added;
}
