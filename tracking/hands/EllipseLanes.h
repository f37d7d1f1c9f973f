// Ellipse measures of two cross-sections at a time, one in each lane of SSE2
// vectors. Every lane takes the one-at-a-time code's operations in its order
// (Eigen's dot products and squared norms sum (x + y) + z, the cross product
// forms each component as one difference of two products, no fused
// multiply-add), so each lane holds the bits of the scalar result.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

#include <limits>

#include "tracking/stereo/CurveCloud.h"

namespace lanes {

// Three coordinates of two vectors: lane 0 the first vector, lane 1 the second.
struct Vec3x2 {
  __m128d x, y, z;
};

inline __m128d Pair(double first, double second) { return _mm_set_pd(second, first); }

inline Vec3x2 Load(const Vec3& first, const Vec3& second) {
  return {Pair(first.x(), second.x()), Pair(first.y(), second.y()), Pair(first.z(), second.z())};
}

inline __m128d Dot(const Vec3x2& u, const Vec3x2& v) {
  return _mm_add_pd(_mm_add_pd(_mm_mul_pd(u.x, v.x), _mm_mul_pd(u.y, v.y)), _mm_mul_pd(u.z, v.z));
}

inline Vec3x2 Cross(const Vec3x2& a, const Vec3x2& b) {
  return {_mm_sub_pd(_mm_mul_pd(a.y, b.z), _mm_mul_pd(a.z, b.y)),
          _mm_sub_pd(_mm_mul_pd(a.z, b.x), _mm_mul_pd(a.x, b.z)),
          _mm_sub_pd(_mm_mul_pd(a.x, b.y), _mm_mul_pd(a.y, b.x))};
}

// mask ? yes : no, lane by lane (mask lanes all ones or all zeros).
inline __m128d Select(__m128d mask, __m128d yes, __m128d no) {
  return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

// RejectFrom(a, d): a without its part along d; a itself where dd = d.d is
// not above 0.
inline Vec3x2 RejectFrom(const Vec3x2& a, const Vec3x2& d, __m128d dd) {
  const __m128d use = _mm_cmpgt_pd(dd, _mm_setzero_pd());
  const __m128d k = _mm_div_pd(Dot(a, d), dd);
  return {Select(use, _mm_sub_pd(a.x, _mm_mul_pd(k, d.x)), a.x),
          Select(use, _mm_sub_pd(a.y, _mm_mul_pd(k, d.y)), a.y),
          Select(use, _mm_sub_pd(a.z, _mm_mul_pd(k, d.z)), a.z)};
}

// The ellipse's terms of conjugate semi-axes a and b: L = |a|^2 + |b|^2,
// c = |a x b|^2 and D = sqrt(max(L^2 - 4c, 0)).
struct Terms {
  __m128d L, c, D;
};

inline Terms EllipseTerms(const Vec3x2& a, const Vec3x2& b) {
  Terms t;
  t.L = _mm_add_pd(Dot(a, a), Dot(b, b));
  const Vec3x2 n = Cross(a, b);
  t.c = Dot(n, n);
  // std::max(v, 0.0) keeps v unless v < 0, a NaN included; so does maxpd(0, v).
  const __m128d v = _mm_sub_pd(_mm_mul_pd(t.L, t.L), _mm_mul_pd(_mm_set1_pd(4.0), t.c));
  t.D = _mm_sqrt_pd(_mm_max_pd(_mm_setzero_pd(), v));
  return t;
}

// Major and minor radius from the terms (minor 0 where the major is not above 0).
inline void Radii(const Terms& t, __m128d* major, __m128d* minor) {
  // Halving by a product is exact, as the division is.
  *major = _mm_sqrt_pd(_mm_mul_pd(_mm_add_pd(t.L, t.D), _mm_set1_pd(0.5)));
  const __m128d quotient = _mm_div_pd(_mm_sqrt_pd(t.c), *major);
  *minor = _mm_and_pd(_mm_cmpgt_pd(*major, _mm_setzero_pd()), quotient);
}

// Squared elongation from the terms, capped at kMaxSquaredElongation; a flat
// ellipse gets the cap, a point (L not above 0) 1.
inline __m128d SquaredElongation(const Terms& t) {
  const __m128d cap = _mm_set1_pd(kMaxSquaredElongation);
  const __m128d sum = _mm_add_pd(t.L, t.D);
  const __m128d q = _mm_div_pd(_mm_mul_pd(sum, sum), _mm_mul_pd(_mm_set1_pd(4.0), t.c));
  // |q| < infinity is false for infinities and NaNs alike.
  const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), q);
  const __m128d finite = _mm_cmplt_pd(magnitude, _mm_set1_pd(std::numeric_limits<double>::infinity()));
  // std::min(q, cap) is cap < q ? cap : q, as minpd(cap, q).
  const __m128d kept = Select(finite, _mm_min_pd(cap, q), cap);
  const __m128d flat = Select(_mm_cmpgt_pd(t.L, _mm_setzero_pd()), cap, _mm_set1_pd(1.0));
  return Select(_mm_cmpgt_pd(t.c, _mm_setzero_pd()), kept, flat);
}

// The foci of two cross-sections with principal axes, as CurvePoint::Foci
// gives them: the centre minus and plus sqrt(max(1 - minor^2 / major^2, 0))
// times the longer axis (no offset when the axes' lengths are equal or not
// numbers).
inline void Foci(const CurvePoint& p0, const CurvePoint& p1, Vec3x2* minus, Vec3x2* plus) {
  const Vec3x2 a = Load(p0.axis_a, p1.axis_a), b = Load(p0.axis_b, p1.axis_b);
  const __m128d A = Dot(a, a), B = Dot(b, b);
  const __m128d aLonger = _mm_cmpgt_pd(A, B);
  const __m128d offsetMask = _mm_or_pd(aLonger, _mm_cmpgt_pd(B, A));
  const __m128d ratio = _mm_div_pd(Select(aLonger, B, A), Select(aLonger, A, B));
  // std::max(v, 0.0) as maxpd(0, v); lanes without an offset get +0.
  const __m128d f = _mm_sqrt_pd(_mm_max_pd(_mm_setzero_pd(), _mm_sub_pd(_mm_set1_pd(1.0), ratio)));
  const Vec3x2 axis = {Select(aLonger, a.x, b.x), Select(aLonger, a.y, b.y), Select(aLonger, a.z, b.z)};
  const Vec3x2 offset = {_mm_and_pd(offsetMask, _mm_mul_pd(f, axis.x)),
                         _mm_and_pd(offsetMask, _mm_mul_pd(f, axis.y)),
                         _mm_and_pd(offsetMask, _mm_mul_pd(f, axis.z))};
  const Vec3x2 centre = Load(p0.position, p1.position);
  *minus = {_mm_sub_pd(centre.x, offset.x), _mm_sub_pd(centre.y, offset.y), _mm_sub_pd(centre.z, offset.z)};
  *plus = {_mm_add_pd(centre.x, offset.x), _mm_add_pd(centre.y, offset.y), _mm_add_pd(centre.z, offset.z)};
}

// PointWeight of two cross-sections: 0.01 |centre| |a x b| each.
inline __m128d PointWeights(const CurvePoint& p0, const CurvePoint& p1) {
  const Vec3x2 centre = Load(p0.position, p1.position);
  const Vec3x2 normal = Cross(Load(p0.axis_a, p1.axis_a), Load(p0.axis_b, p1.axis_b));
  return _mm_mul_pd(_mm_mul_pd(_mm_set1_pd(0.01), _mm_sqrt_pd(Dot(centre, centre))),
                    _mm_sqrt_pd(Dot(normal, normal)));
}

// (u - v).normalized() lane by lane: the difference divided by its length,
// or the difference itself where its squared length is not above 0.
inline Vec3x2 UnitDifference(const Vec3x2& u, const Vec3x2& v) {
  const Vec3x2 d = {_mm_sub_pd(u.x, v.x), _mm_sub_pd(u.y, v.y), _mm_sub_pd(u.z, v.z)};
  const __m128d z = Dot(d, d);
  const __m128d use = _mm_cmpgt_pd(z, _mm_setzero_pd());
  const __m128d length = _mm_sqrt_pd(z);
  return {Select(use, _mm_div_pd(d.x, length), d.x), Select(use, _mm_div_pd(d.y, length), d.y),
          Select(use, _mm_div_pd(d.z, length), d.z)};
}

// Lane 0 and lane 1 of v as two vectors.
inline void Store(const Vec3x2& v, Vec3* first, Vec3* second) {
  double x[2], y[2], z[2];
  _mm_storeu_pd(x, v.x);
  _mm_storeu_pd(y, v.y);
  _mm_storeu_pd(z, v.z);
  *first = Vec3(x[0], y[0], z[0]);
  *second = Vec3(x[1], y[1], z[1]);
}

}  // namespace lanes

#endif
