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
  const RowDirectionKey key{y, camera0_->CenterY(), camera0_->FocalPerWidth(), camera0_->RowScale(),
                            camera0_->Width()};
  if (!direction_valid_ || !(key == direction_key_)) {
    direction_ok_ = camera0_->RowDirection(y, direction_w_, direction_e_);
    direction_key_ = key;
    direction_valid_ = true;
  }
  if (!direction_ok_) return point;
  MakeCurvePoint(section, direction_w_, direction_e_, point);
  return point;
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
  const double gg = (cx - a * cy) * lambda + 1;
  const double hh = (cx - b * cy) * lambda + 1;
  const double jj = (cx - c * cy) * lambda - 1;
  const double det = a * a * (b - c) + a * (c * c - b * b) + b * c * (b - c);
  if (det == 0.0) return none;
  const double m = 1 / det;
  const double g2 = gg * gg, h2 = hh * hh, j2 = jj * jj;
  const double x = (a * (j2 - h2) + (b - c) * g2 + c * h2 - b * j2) * m;
  const double l = (a * a * (h2 - j2) + (c * c - b * b) * g2 + b * b * j2 - c * c * h2) * m;
  const double o = (a * a * (b * j2 - c * h2) + a * (c * c * h2 - b * b * j2) + b * c * (b - c) * g2) * m;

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
