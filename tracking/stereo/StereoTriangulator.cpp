#include "tracking/stereo/StereoTriangulator.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::align_val_t kBlockAlignment{16};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Point2 {
  double u;
  double r;
};

// Where P's line of slope alpha (through u = -1) meets Q's line of slope
// beta (through u = +1). False for parallel lines.
bool Intersect(double alpha, double beta, Point2& p) {
  const double d = alpha - beta;
  if (d == 0.0) return false;
#if defined(__SSE2__)
  // Both quotients in one division instruction; each lane rounds as the
  // scalar division does.
  const __m128d q = _mm_div_pd(_mm_set_pd(2.0, alpha + beta), _mm_set1_pd(d));
  _mm_storel_pd(&p.u, q);
  _mm_storeh_pd(&p.r, q);
#else
  p = {(alpha + beta) / d, 2.0 / d};
#endif
  return true;
}

// Two independent values, computed in one SSE2 instruction per operation
// where there is SSE2: each lane rounds as the scalar operation does.
struct Two {
  double first;
  double second;
};

Two Quotients(Two n, Two d) {
#if defined(__SSE2__)
  Two q;
  const __m128d v = _mm_div_pd(_mm_set_pd(n.second, n.first), _mm_set_pd(d.second, d.first));
  _mm_storel_pd(&q.first, v);
  _mm_storeh_pd(&q.second, v);
  return q;
#else
  return {n.first / d.first, n.second / d.second};
#endif
}

// Square roots of the quotients n / d.
Two RootsOfQuotients(Two n, Two d) {
#if defined(__SSE2__)
  Two r;
  const __m128d v = _mm_sqrt_pd(_mm_div_pd(_mm_set_pd(n.second, n.first), _mm_set_pd(d.second, d.first)));
  _mm_storel_pd(&r.first, v);
  _mm_storeh_pd(&r.second, v);
  return r;
#else
  return {std::sqrt(n.first / d.first), std::sqrt(n.second / d.second)};
#endif
}

}  // namespace

void StereoTriangulator::AlignedDelete::operator()(double* p) const { ::operator delete[](p, kBlockAlignment); }

StereoTriangulator::StereoTriangulator() : block_(new (kBlockAlignment) double[kBlockSize]()) {
  block_[0] = kDefaultThreshold;
  block_[1] = kDefaultThinness;
}

void StereoTriangulator::SetCameras(const CameraModel* camera0, const CameraModel* camera1) {
  camera0_ = camera0;
  camera1_ = camera1;
}

CurvePoint StereoTriangulator::TriangulateSlice(double y, double xa0, double xb0, double xa1, double xb1) {
  // One result object for every path (label -1 until it is filled).
  CurvePoint point;
  if (!camera0_ || !camera1_) return point;
  const double x0[2] = {xa0, xb0}, x1[2] = {xa1, xb1};
  double lateral[2], range[2];
  if (!camera0_->ProjectDisparityPair(y, x0, x1, lateral, range)) return point;
  const double p1 = lateral[0], r1 = range[0], p2 = lateral[1], r2 = range[1];
  const double o0 = camera0_->XOffset();
  const double o1 = camera1_->XOffset();
  const double s = camera0_->RowScale() * y;
  // Lines 0 and 2 (cameras 0 and 1) pass through the first point, lines 1
  // and 3 through the second: slope, offset, row each, as MakeTangentLine
  // gives them.
  double* block = block_.get() + 2;
#if defined(__SSE2__)
  // The two cameras' slopes through one point in one division instruction.
  const __m128d offsets = _mm_set_pd(o1, o0);
  double slopes1[2], slopes2[2];
  if (r1 > 0.0) {
    _mm_storeu_pd(slopes1, _mm_div_pd(_mm_sub_pd(offsets, _mm_set1_pd(p1)), _mm_set1_pd(r1)));
  } else {
    slopes1[0] = slopes1[1] = std::numeric_limits<double>::quiet_NaN();
  }
  if (r2 > 0.0) {
    _mm_storeu_pd(slopes2, _mm_div_pd(_mm_sub_pd(offsets, _mm_set1_pd(p2)), _mm_set1_pd(r2)));
  } else {
    slopes2[0] = slopes2[1] = std::numeric_limits<double>::quiet_NaN();
  }
  const double line_values[12] = {slopes1[0], -o0, s, slopes2[0], -o0, s,
                                  slopes1[1], -o1, s, slopes2[1], -o1, s};
  for (double v : line_values) *block++ = v;
#else
  const TangentLine lines[4] = {MakeTangentLine(o0, p1, r1, s), MakeTangentLine(o0, p2, r2, s),
                                MakeTangentLine(o1, p1, r1, s), MakeTangentLine(o1, p2, r2, s)};
  for (const TangentLine& line : lines) {
    *block++ = line.slope;
    *block++ = line.offset;
    *block++ = line.row;
  }
#endif
  const CrossSection section = FitCircle();
  if (section.row == kFailedRow || section.ratio > 100.0 || section.ratio < 0.01) return point;
  if (!CachedRowDirection(y)) return point;
  MakeCurvePoint(section, direction_w_, direction_e_, point);
  return point;
}

bool StereoTriangulator::CachedRowDirection(double y) {
  const RowDirectionKey key{y, camera0_->CenterY(), camera0_->FocalPerWidth(), camera0_->RowScale(),
                            camera0_->Width()};
  if (!direction_valid_ || !(key == direction_key_)) {
    direction_ok_ = camera0_->RowDirection(y, direction_w_, direction_e_);
    direction_key_ = key;
    direction_valid_ = true;
  }
  return direction_ok_;
}

namespace {

// Two lanes of doubles (GCC's vector extension): every operation rounds each
// lane as the scalar operation does. Comparisons give lane masks.
using V2 = double __attribute__((vector_size(16)));
using M2 = long long __attribute__((vector_size(16)));

V2 Select(M2 mask, V2 yes, V2 no) {
  return reinterpret_cast<V2>((mask & reinterpret_cast<M2>(yes)) | (~mask & reinterpret_cast<M2>(no)));
}

V2 Sqrt(V2 v) {
#if defined(__SSE2__)
  return reinterpret_cast<V2>(_mm_sqrt_pd(reinterpret_cast<__m128d>(v)));
#else
  return V2{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}

V2 Hypot(V2 a, V2 b) { return V2{std::hypot(a[0], b[0]), std::hypot(a[1], b[1])}; }

V2 Splat(double v) { return V2{v, v}; }

// StereoTriangulator::IsFinite of each lane.
M2 Finite(V2 v) { return (v >= -DBL_MAX) & (v <= DBL_MAX); }

// The section ellipse's terms (x, l, o) from its three tangent slopes, for
// one slice (double) or two side by side (V2): the same operations in the
// same order, so both round alike.
template <class T>
T EllipseDeterminant(T a, T b, T c) {
  return a * a * (b - c) + a * (c * c - b * b) + b * c * (b - c);
}

template <class T>
void EllipseTerms(T a, T b, T c, T cx, T cy, T lambda, T det, T& x, T& l, T& o) {
  const T gg = (cx - a * cy) * lambda + 1;
  const T hh = (cx - b * cy) * lambda + 1;
  const T jj = (cx - c * cy) * lambda - 1;
  const T m = 1 / det;
  const T g2 = gg * gg, h2 = hh * hh, j2 = jj * jj;
  x = (a * (j2 - h2) + (b - c) * g2 + c * h2 - b * j2) * m;
  l = (a * a * (h2 - j2) + (c * c - b * b) * g2 + b * b * j2 - c * c * h2) * m;
  o = (a * a * (b * j2 - c * h2) + a * (c * c * h2 - b * b * j2) + b * c * (b - c) * g2) * m;
}

// CrossSectionAxes of two lanes; `none` marks the lanes where it gives NaNs.
void CrossSectionAxes2(V2 a, V2 b, V2 c, V2 cx, V2 cy, V2 lambda, V2& u, V2& v, V2& ratio, M2& none) {
  const V2 det = EllipseDeterminant(a, b, c);
  none = det == 0.0;
  V2 x, l, o;
  EllipseTerms(a, b, c, cx, cy, lambda, det, x, l, o);
  const V2 trace = x + o;
  const V2 delta = x - o;
  const V2 spread = Hypot(delta, l);
  none |= !(trace > 0.0);
  const M2 circle = !(spread > 0.0);
  // CrossSectionAxes' branches, each lane taking its own.
  const M2 up = delta >= 0;
  const V2 wide = trace + spread;
  const V2 first = Select(up, spread + delta, spread - delta);
  const V2 other = (l * l) / first;
  const V2 narrow = (4 * x * o - l * l) / wide;
  const V2 plus = Select(up, first, other);
  const V2 minus = Select(up, other, first);
  const M2 below = l < 0;
  const V2 scale = Select(below, wide, narrow);
  const V2 axis_u = Sqrt(Select(below, minus, plus) * scale / spread);
  const V2 axis_v = Sqrt(Select(below, plus, minus) * scale / spread);
  const V2 quotient = Select(below, narrow, wide) / Select(below, wide, narrow);
  const V2 nan = Splat(kNaN);
  const V2 axis_ratio = Select(below, Select(narrow >= 0, Sqrt(quotient), nan), Sqrt(quotient));
  none |= ~below & ~circle & !(narrow > 0.0);
  u = Select(circle, Sqrt(2 * trace), axis_u);
  v = Select(circle, Splat(0.0), axis_v);
  ratio = Select(circle, Splat(1.0), axis_ratio);
}

}  // namespace

void StereoTriangulator::TriangulateSlices(double first_y, const double first[4], double second_y,
                                           const double second[4], CurvePoint& first_point,
                                           CurvePoint& second_point) {
  first_point = CurvePoint();
  second_point = CurvePoint();
  if (!camera0_ || !camera1_) return;
  // TriangulateSlice's steps, the first slice in lane 0 and the second in
  // lane 1; `fail` collects the lanes that stop where it returns early.
  double lateral[2][2] = {}, range[2][2] = {};
  const double x0[2][2] = {{first[0], first[1]}, {second[0], second[1]}};
  const double x1[2][2] = {{first[2], first[3]}, {second[2], second[3]}};
  const double ys[2] = {first_y, second_y};
  const bool projected[2] = {camera0_->ProjectDisparityPair(ys[0], x0[0], x1[0], lateral[0], range[0]),
                             camera0_->ProjectDisparityPair(ys[1], x0[1], x1[1], lateral[1], range[1])};
  if (!projected[0] && !projected[1]) return;
  M2 fail = {projected[0] ? 0 : -1, projected[1] ? 0 : -1};
  const V2 p1{lateral[0][0], lateral[1][0]}, r1{range[0][0], range[1][0]};
  const V2 p2{lateral[0][1], lateral[1][1]}, r2{range[0][1], range[1][1]};
  const double o0 = camera0_->XOffset();
  const double o1 = camera1_->XOffset();
  const double s[2] = {camera0_->RowScale() * ys[0], camera0_->RowScale() * ys[1]};
  const V2 nan = Splat(kNaN);
  // The four lines' slopes (cameras 0 and 1 through each point); the
  // offsets are the same for both slices.
  const V2 slope0 = Select(r1 > 0.0, (o0 - p1) / r1, nan);
  const V2 slope1 = Select(r2 > 0.0, (o0 - p2) / r2, nan);
  const V2 slope2 = Select(r1 > 0.0, (o1 - p1) / r1, nan);
  const V2 slope3 = Select(r2 > 0.0, (o1 - p2) / r2, nan);

  // FitCircle.
  const double a = -o1, b = -o0;
  const double mid = (a + b) / 2;
  const double g = std::fabs(b - a) / 2;
  if (!(g > 0.0) || !IsFinite(g)) return;
  V2 a1, a2, a3, a4;
  if (a > b) {
    a1 = slope1, a2 = slope0, a3 = slope2, a4 = slope3;
  } else {
    a1 = slope3, a2 = slope2, a3 = slope0, a4 = slope1;
  }
  fail |= (a1 > a2) | (a4 > a3);

  // SolveCrossSection.
  auto intersect = [&](V2 alpha, V2 beta, V2& u, V2& r) {
    const V2 d = alpha - beta;
    fail |= d == 0.0;
    u = (alpha + beta) / d;
    r = 2.0 / d;
  };
  V2 p1u, p1r, p2u, p2r, q1u, q1r, q2u, q2r;
  intersect(a2, a3, p1u, p1r);
  intersect(a1, a4, p2u, p2r);
  intersect(a2, a4, q1u, q1r);
  intersect(a1, a3, q2u, q2r);
  const V2 cx = (p1u + p2u) / 2;
  const V2 cy = (p1r + p2r) / 2;
  const V2 d1 = Hypot(p2u - p1u, p2r - p1r) / 2;
  const V2 my = (q1r + q2r) / 2;
  const V2 d2 = Hypot(q2u - q1u, q2r - q1r) / 2;
  fail |= cy == 0.0;
  const V2 t = my / cy;
  const V2 tt = t - t * t;
  fail |= tt == 0.0;
  const V2 big_b = ((1 - d1 * d1) * t * t + d2 * d2 - 1) / tt;
  const V2 big_c = d1 * d1 - big_b - 1;
  fail |= big_c == 0.0;
  const double threshold = block_[0];
  const double thinness = block_[1];
  // Both of SolveCrossSection's width branches, each lane taking its own.
  const M2 behind = my < 0;
  const V2 m1 = d1 * g;
  const V2 m2 = d2 * g;
  const V2 m = Select(behind, m1, Select(m2 < m1, m2, m1));
  const V2 k = Select(m > threshold, thinness * Sqrt(m - threshold), Splat(0.0));
  const V2 denominator = (k + 1) / (m1 * m1) + 1 / (m2 * m2);
  fail |= (behind & (k + 1 == 0.0)) | (~behind & ((m1 == 0.0) | (m2 == 0.0) | (denominator == 0.0)));
  const V2 root = Sqrt((k + 2) / Select(behind, k + 1, denominator));
  const V2 width = Select(behind, root * m1, root);
  const V2 w = width / g;
  const V2 disc = Sqrt(big_b * big_b - 4 * big_c * (1 - w * w));
  const V2 lambda1 = (-big_b - disc) / (2 * big_c);
  const V2 lambda2 = (disc - big_b) / (2 * big_c);
  const V2 lambda =
      Select((lambda1 >= 1) & (lambda1 <= t) & ~((lambda2 >= 1) & (lambda2 <= t)), lambda1, lambda2);
  V2 center_u = lambda * cx * g;
  const V2 center_r = lambda * cy * g;
  V2 u, v, ratio;
  M2 none;
  CrossSectionAxes2(a1, a2, a3, cx, cy, lambda, u, v, ratio, none);
  const V2 axis_u = Select(none, nan, g * u / 2);
  const V2 axis_r = Select(none, nan, g * v / 2);
  ratio = Select(none, nan, ratio);

  // FitCircle's and TriangulateSlice's checks of the section.
  fail |= ~(Finite(axis_u) & Finite(axis_r) & Finite(ratio) & Finite(center_u) & Finite(center_r));
  center_u += mid;
  fail |= (ratio > 100.0) | (ratio < 0.01);
  if (fail[0] && fail[1]) return;
  CurvePoint* points[2] = {&first_point, &second_point};
  for (int i = 0; i < 2; ++i) {
    if (fail[i] || !CachedRowDirection(ys[i])) continue;
    CrossSection section;
    section.axis_u = axis_u[i];
    section.axis_r = axis_r[i];
    section.ratio = ratio[i];
    section.center_u = center_u[i];
    section.center_r = center_r[i];
    section.row = static_cast<float>(s[i]);
    MakeCurvePoint(section, direction_w_, direction_e_, *points[i]);
  }
}

CrossSection StereoTriangulator::FitCircle() const {
  const double* line = TangentLines();  // line k at line[3k]: slope, offset, row
  CrossSection failed;
  failed.row = kFailedRow;
  const double a = line[6 + 1];
  const double b = line[0 + 1];
  const double mid = (a + b) / 2;
  const double g = std::fabs(b - a) / 2;
  // Cameras at the same place see no depth.
  if (!(g > 0.0) || !IsFinite(g)) return failed;
  // Camera P, the one with the smaller line offset, goes to -1.
  double a1, a2, a3, a4;
  if (a > b) {
    a1 = line[3], a2 = line[0], a3 = line[6], a4 = line[9];
  } else {
    a1 = line[9], a2 = line[6], a3 = line[0], a4 = line[3];
  }
  if (a1 > a2 || a4 > a3) return failed;
  CrossSection section;
  if (!SolveCrossSection(a1, a2, a3, a4, g, section)) return failed;
  if (!IsFinite(section.axis_u) || !IsFinite(section.axis_r) || !IsFinite(section.ratio) ||
      !IsFinite(section.center_u) || !IsFinite(section.center_r))
    return failed;
  section.center_u += mid;
  section.row = static_cast<float>(line[2]);
  return section;
}

bool StereoTriangulator::SolveCrossSection(double a1, double a2, double a3, double a4, double g,
                                           CrossSection& out) const {
  if (!(g > 0.0)) return false;
  Point2 p1, p2, q1, q2;
  if (!Intersect(a2, a3, p1) || !Intersect(a1, a4, p2) || !Intersect(a2, a4, q1) || !Intersect(a1, a3, q2))
    return false;
  const double cx = (p1.u + p2.u) / 2;
  const double cy = (p1.r + p2.r) / 2;
  const double d1 = std::hypot(p2.u - p1.u, p2.r - p1.r) / 2;
  const double my = (q1.r + q2.r) / 2;
  const double d2 = std::hypot(q2.u - q1.u, q2.r - q1.r) / 2;
  if (cy == 0.0) return false;
  const double t = my / cy;
  const double tt = t - t * t;
  if (tt == 0.0) return false;
  const double big_b = ((1 - d1 * d1) * t * t + d2 * d2 - 1) / tt;
  const double big_c = d1 * d1 - big_b - 1;
  if (big_c == 0.0) return false;

  // Sections wider than the threshold are taken as thinner in depth.
  const double threshold = block_[0];
  const double thinness = block_[1];
  auto elongation = [&](double m) { return m > threshold ? thinness * std::sqrt(m - threshold) : 0.0; };
  double width;
  if (my < 0) {
    const double m = d1 * g;
    const double k = elongation(m);
    if (k + 1 == 0.0) return false;
    width = std::sqrt((k + 2) / (k + 1)) * m;
  } else {
    const double m1 = d1 * g;
    const double m2 = d2 * g;
    // The smaller of the two without fmin's call: they differ only when one
    // is NaN, and then the section fails below whatever k is.
    const double k = elongation(m2 < m1 ? m2 : m1);
    if (m1 == 0.0 || m2 == 0.0) return false;
    const Two parts = Quotients({k + 1, 1}, {m1 * m1, m2 * m2});
    const double denominator = parts.first + parts.second;
    if (denominator == 0.0) return false;
    width = std::sqrt((k + 2) / denominator);
  }
  const double w = width / g;
  const double disc = std::sqrt(big_b * big_b - 4 * big_c * (1 - w * w));
  const Two roots = Quotients({-big_b - disc, disc - big_b}, {2 * big_c, 2 * big_c});
  const double lambda1 = roots.first;
  const double lambda2 = roots.second;
  double lambda = lambda2;
  if (lambda1 >= 1 && lambda1 <= t && !(lambda2 >= 1 && lambda2 <= t)) lambda = lambda1;

  out.center_u = lambda * cx * g;
  out.center_r = lambda * cy * g;
  const SectionAxes axes = CrossSectionAxes(a1, a2, a3, cx, cy, lambda);
  out.axis_u = g * axes.u / 2;
  out.axis_r = g * axes.v / 2;
  out.ratio = axes.ratio;
  return true;
}

SectionAxes CrossSectionAxes(double a, double b, double c, double cx, double cy, double lambda) {
  const SectionAxes none{kNaN, kNaN, kNaN};
  const double det = EllipseDeterminant(a, b, c);
  if (det == 0.0) return none;
  double x, l, o;
  EllipseTerms(a, b, c, cx, cy, lambda, det, x, l, o);

  // (x, l, o) describe the ellipse's shape: its squared semi-axes are
  // 2 (trace -+ spread) in the units of (u, v). The closed forms
  // sqrt(2x -+ t1) meet 0/0 for sections centred between the cameras and
  // lose their sign to rounding for nearly circular ones, so the axes and
  // the ratio are computed from the factored forms below, which are equal
  // but free of cancellation.
  const double trace = x + o;
  const double delta = x - o;
  const double spread = std::hypot(delta, l);
  if (!(trace > 0.0)) return none;
  if (!(spread > 0.0)) return {std::sqrt(2 * trace), 0.0, 1.0};  // a circle: any axis will do
  // plus = spread + delta and minus = spread - delta, with plus * minus = l^2.
  // Each with the quotient that is independent of it: narrow = trace - spread
  // is half the smaller squared semi-axis.
  double plus, minus, narrow;
  const double wide = trace + spread;  // half the larger squared semi-axis
  if (delta >= 0) {
    plus = spread + delta;
    const Two q = Quotients({l * l, 4 * x * o - l * l}, {plus, wide});
    minus = q.first;
    narrow = q.second;
  } else {
    minus = spread - delta;
    const Two q = Quotients({l * l, 4 * x * o - l * l}, {minus, wide});
    plus = q.first;
    narrow = q.second;
  }
  if (l < 0) {
    const Two r = RootsOfQuotients({minus * wide, plus * wide}, {spread, spread});
    SectionAxes axes{r.first, r.second, 0.0};
    axes.ratio = narrow >= 0 ? std::sqrt(narrow / wide) : kNaN;
    return axes;
  }
  if (!(narrow > 0.0)) return none;
  const Two r = RootsOfQuotients({plus * narrow, minus * narrow}, {spread, spread});
  return {r.first, r.second, std::sqrt(wide / narrow)};
}

bool MakeCurvePoint(const CameraModel& model, const CrossSection& section, double y, CurvePoint& point) {
  double w = 0.0, e = 0.0;
  if (!model.RowDirection(y, w, e)) {
    point.label = -1;
    return false;
  }
  MakeCurvePoint(section, w, e, point);
  return true;
}

void MakeCurvePoint(const CrossSection& section, double w, double e, CurvePoint& point) {
  point.axis_a[0] = section.axis_u;
  point.axis_a[1] = section.axis_r * w;
  point.axis_a[2] = section.axis_r * e;
  point.axis_b[0] = -section.ratio * section.axis_r;
  point.axis_b[1] = section.axis_u * section.ratio * w;
  point.axis_b[2] = section.axis_u * section.ratio * e;
  point.position[0] = section.center_u;
  point.position[1] = section.center_r * w;
  point.position[2] = section.center_r * e;
  point.row = section.row;
  point.label = 0;
  point.principal_axes = true;
}
