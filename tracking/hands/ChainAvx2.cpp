#include "tracking/hands/ChainAvx2.h"

#include <immintrin.h>

#include <array>
#include <cstdint>

namespace {

// For each 4-bit mask of lanes that go low (bit j: lane j), the 32-bit lane
// indices that move a vector of four doubles so that those lanes come first
// and the others last, each group in lane order; and the number of low lanes.
struct Moves {
  alignas(32) int32_t index[16][8];
  int32_t lowCount[16];
};

constexpr Moves MakeMoves() {
  Moves t{};
  for (int mask = 0; mask < 16; ++mask) {
    int out = 0;
    for (int pass = 0; pass < 2; ++pass)
      for (int lane = 0; lane < 4; ++lane)
        if (((mask >> lane) & 1) == (pass == 0 ? 1 : 0)) {
          t.index[mask][2 * out] = 2 * lane;
          t.index[mask][2 * out + 1] = 2 * lane + 1;
          ++out;
        }
    t.lowCount[mask] = (mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1) + ((mask >> 3) & 1);
  }
  return t;
}

constexpr Moves kMoves = MakeMoves();

template <bool orEqual>
std::size_t PartitionT(const double* src, std::size_t m, double pivot, double* dst, std::size_t* done) {
  std::size_t low = 0, high = m, i = 0;
  const __m256d p = _mm256_set1_pd(pivot);
  // Four values a step while at least eight slots are free (high - low =
  // m - i): the moved vector goes whole to dst + low and to dst + high - 4,
  // the two stores do not overlap, and the lanes that land on the wrong
  // side fall into slots still free, written again later.
  for (; m - i >= 8; i += 4) {
    const __m256d v = _mm256_loadu_pd(src + i);
    const __m256d isLow = _mm256_cmp_pd(v, p, orEqual ? _CMP_LE_OQ : _CMP_LT_OQ);
    const int mask = _mm256_movemask_pd(isLow);
    const __m256i index = _mm256_load_si256(reinterpret_cast<const __m256i*>(kMoves.index[mask]));
    const __m256d moved = _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(v), index));
    _mm256_storeu_pd(dst + low, moved);
    _mm256_storeu_pd(dst + high - 4, moved);
    const std::size_t count = static_cast<std::size_t>(kMoves.lowCount[mask]);
    low += count;
    high -= 4 - count;
  }
  *done = i;
  return low;
}

// Four lanes, one cross-section each; the counterparts of EllipseLanes.h,
// written out here instead of shared: an inline function of a shared header
// compiled in this file is built with AVX2, and the linker may keep that copy
// for the files built without it.
using V = __m256d;

struct Vec3x4 {
  V x, y, z;
};

inline const double* Doubles(const CurvePoint* p, std::size_t offset) {
  return reinterpret_cast<const double*>(reinterpret_cast<const char*>(p) + offset);
}

inline V Gather(const CurvePoint* const* points, std::size_t offset, int k) {
  return _mm256_set_pd(Doubles(points[3], offset)[k], Doubles(points[2], offset)[k],
                       Doubles(points[1], offset)[k], Doubles(points[0], offset)[k]);
}

inline Vec3x4 Load(const CurvePoint* const* points, std::size_t offset) {
  return {Gather(points, offset, 0), Gather(points, offset, 1), Gather(points, offset, 2)};
}

inline V Dot(const Vec3x4& u, const Vec3x4& v) {
  return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(u.x, v.x), _mm256_mul_pd(u.y, v.y)),
                       _mm256_mul_pd(u.z, v.z));
}

inline Vec3x4 Cross(const Vec3x4& a, const Vec3x4& b) {
  return {_mm256_sub_pd(_mm256_mul_pd(a.y, b.z), _mm256_mul_pd(a.z, b.y)),
          _mm256_sub_pd(_mm256_mul_pd(a.z, b.x), _mm256_mul_pd(a.x, b.z)),
          _mm256_sub_pd(_mm256_mul_pd(a.x, b.y), _mm256_mul_pd(a.y, b.x))};
}

inline V Select(V mask, V yes, V no) {
  return _mm256_or_pd(_mm256_and_pd(mask, yes), _mm256_andnot_pd(mask, no));
}

inline V Greater(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }

inline Vec3x4 RejectFrom(const Vec3x4& a, const Vec3x4& d, V dd) {
  const V use = Greater(dd, _mm256_setzero_pd());
  const V k = _mm256_div_pd(Dot(a, d), dd);
  return {Select(use, _mm256_sub_pd(a.x, _mm256_mul_pd(k, d.x)), a.x),
          Select(use, _mm256_sub_pd(a.y, _mm256_mul_pd(k, d.y)), a.y),
          Select(use, _mm256_sub_pd(a.z, _mm256_mul_pd(k, d.z)), a.z)};
}

struct Terms {
  V L, c, D;
};

inline Terms EllipseTerms(const Vec3x4& a, const Vec3x4& b) {
  Terms t;
  t.L = _mm256_add_pd(Dot(a, a), Dot(b, b));
  const Vec3x4 n = Cross(a, b);
  t.c = Dot(n, n);
  const V v = _mm256_sub_pd(_mm256_mul_pd(t.L, t.L), _mm256_mul_pd(_mm256_set1_pd(4.0), t.c));
  t.D = _mm256_sqrt_pd(_mm256_max_pd(_mm256_setzero_pd(), v));
  return t;
}

inline void Radii(const Terms& t, V* major, V* minor) {
  *major = _mm256_sqrt_pd(_mm256_mul_pd(_mm256_add_pd(t.L, t.D), _mm256_set1_pd(0.5)));
  const V quotient = _mm256_div_pd(_mm256_sqrt_pd(t.c), *major);
  *minor = _mm256_and_pd(Greater(*major, _mm256_setzero_pd()), quotient);
}

// kMaxSquaredElongation of CurveCloud.h (its header brings Eigen, kept out of
// this file); Chain.cpp checks that the two agree.
constexpr double kCap = 1e12;

inline V SquaredElongation(const Terms& t) {
  const V cap = _mm256_set1_pd(kCap);
  const V sum = _mm256_add_pd(t.L, t.D);
  const V q = _mm256_div_pd(_mm256_mul_pd(sum, sum), _mm256_mul_pd(_mm256_set1_pd(4.0), t.c));
  const V magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), q);
  const V finite = _mm256_cmp_pd(magnitude, _mm256_set1_pd(__builtin_inf()), _CMP_LT_OQ);
  const V kept = Select(finite, _mm256_min_pd(cap, q), cap);
  const V flat = Select(Greater(t.L, _mm256_setzero_pd()), cap, _mm256_set1_pd(1.0));
  return Select(Greater(t.c, _mm256_setzero_pd()), kept, flat);
}

inline double Row(const CurvePoint* p, std::size_t offset) {
  return static_cast<double>(*reinterpret_cast<const float*>(reinterpret_cast<const char*>(p) + offset));
}

}  // namespace

std::size_t chain_avx2::SquaredElongations(const CurvePoint* const* points, std::size_t n,
                                           const Layout& layout, double* squared) {
  std::size_t i = 0;
  for (; i + 3 < n; i += 4) {
    const Terms t = EllipseTerms(Load(points + i, layout.axisA), Load(points + i, layout.axisB));
    _mm256_storeu_pd(squared + i, SquaredElongation(t));
  }
  return i;
}

std::size_t chain_avx2::RadiiAcross(const CurvePoint* const* points, std::size_t n, const Layout& layout,
                                    const double* quadratic, const double* linear, double* major,
                                    double* minor, double* squared) {
  const Vec3x4 q = {_mm256_set1_pd(quadratic[0]), _mm256_set1_pd(quadratic[1]), _mm256_set1_pd(quadratic[2])};
  const Vec3x4 l = {_mm256_set1_pd(linear[0]), _mm256_set1_pd(linear[1]), _mm256_set1_pd(linear[2])};
  std::size_t i = 0;
  for (; i + 3 < n; i += 4) {
    const CurvePoint* const* p = points + i;
    // d = (2 row) q + l, component by component.
    const V twice = _mm256_set_pd(2.0 * Row(p[3], layout.row), 2.0 * Row(p[2], layout.row),
                                  2.0 * Row(p[1], layout.row), 2.0 * Row(p[0], layout.row));
    const Vec3x4 d = {_mm256_add_pd(_mm256_mul_pd(twice, q.x), l.x),
                      _mm256_add_pd(_mm256_mul_pd(twice, q.y), l.y),
                      _mm256_add_pd(_mm256_mul_pd(twice, q.z), l.z)};
    const V dd = Dot(d, d);
    const Vec3x4 a = RejectFrom(Load(p, layout.axisA), d, dd);
    const Vec3x4 b = RejectFrom(Load(p, layout.axisB), d, dd);
    const Terms t = EllipseTerms(a, b);
    V u, v;
    Radii(t, &u, &v);
    _mm256_storeu_pd(major + i, u);
    _mm256_storeu_pd(minor + i, v);
    _mm256_storeu_pd(squared + i, SquaredElongation(t));
  }
  return i;
}

std::size_t chain_avx2::Partition(const double* src, std::size_t m, double pivot, double* dst, bool orEqual,
                                  std::size_t* done) {
  return orEqual ? PartitionT<true>(src, m, pivot, dst, done) : PartitionT<false>(src, m, pivot, dst, done);
}
