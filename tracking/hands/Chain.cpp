#include "tracking/hands/Chain.h"

#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <limits>

#include "tracking/hands/ChainAvx2.h"
#include "tracking/hands/EllipseLanes.h"

Chain::Chain() {
  // Room for a typical frame, so that steady tracking does not allocate.
  predecessors.reserve(8);
  successors.reserve(8);
  points.reserve(256);
}

void Chain::Reset(CurvePoint* point) {
  component = 0;
  kind = CHAIN_PLAIN;
  tipValid = shapeValid = fitValid = false;
  predecessors.clear();
  successors.clear();
  points.clear();
  if (point) points.push_back(point);
}

void Chain::LinkTo(Chain* x, Chain* y) {
  x->successors.push_back(y);
  y->predecessors.push_back(x);
}

void Chain::SetPointLabels(int32_t label) {
  for (CurvePoint* p : points)
    if (p->label != -1) p->label = label;
  if (label == -1) kind = CHAIN_REMOVED;
}

double Chain::MaxElongation() const {
  double m = 0.0;
  for (const CurvePoint* p : points) m = std::max(m, p->Elongation());
  return m;
}

double Chain::MaxAxisProduct() const {
  double m = 0.0;
  for (const CurvePoint* p : points) m = std::max(m, p->AxisProduct());
  return m;
}

double Chain::RowSpan() const {
  if (points.size() < 2) return 0.0;
  return static_cast<double>(points.back()->row) - static_cast<double>(points.front()->row);
}

namespace {

bool& Avx2StepsFlag() {
  static bool on = chain_avx2::Supported();
  return on;
}

static_assert(kMaxSquaredElongation == 1e12, "the AVX2 steps cap squared elongations at 1e12");

// Where the AVX2 steps find a cross-section's axes and row.
chain_avx2::Layout PointLayout() {
  static const CurvePoint model;
  const char* base = reinterpret_cast<const char*>(&model);
  return {static_cast<std::size_t>(reinterpret_cast<const char*>(model.axis_a.data()) - base),
          static_cast<std::size_t>(reinterpret_cast<const char*>(model.axis_b.data()) - base),
          static_cast<std::size_t>(reinterpret_cast<const char*>(&model.row) - base)};
}

}  // namespace

void SquaredElongations(const CurvePoint* const* points, std::size_t n, double* squared) {
  std::size_t i = 0;
  if (Avx2StepsFlag()) {
    static const chain_avx2::Layout layout = PointLayout();
    i = chain_avx2::SquaredElongations(points, n, layout, squared);
  }
#if defined(__SSE2__)
  for (; i + 1 < n; i += 2) {
    const CurvePoint &p0 = *points[i], &p1 = *points[i + 1];
    const lanes::Terms t =
        lanes::EllipseTerms(lanes::Load(p0.axis_a, p1.axis_a), lanes::Load(p0.axis_b, p1.axis_b));
    _mm_storeu_pd(squared + i, lanes::SquaredElongation(t));
  }
#endif
  for (; i < n; ++i) squared[i] = points[i]->SquaredElongation();
}

void RadiiAcross(const CurvePoint* const* points, std::size_t n, const Vec3& quadratic, const Vec3& linear,
                 double* major, double* minor, double* squared) {
  std::size_t i = 0;
  if (Avx2StepsFlag()) {
    static const chain_avx2::Layout layout = PointLayout();
    i = chain_avx2::RadiiAcross(points, n, layout, quadratic.data(), linear.data(), major, minor, squared);
  }
#if defined(__SSE2__)
  const lanes::Vec3x2 q = lanes::Load(quadratic, quadratic), l = lanes::Load(linear, linear);
  for (; i + 1 < n; i += 2) {
    const CurvePoint &p0 = *points[i], &p1 = *points[i + 1];
    // d = (2 row) q + l, component by component.
    const __m128d twice = lanes::Pair(2.0 * static_cast<double>(p0.row), 2.0 * static_cast<double>(p1.row));
    const lanes::Vec3x2 d = {_mm_add_pd(_mm_mul_pd(twice, q.x), l.x), _mm_add_pd(_mm_mul_pd(twice, q.y), l.y),
                             _mm_add_pd(_mm_mul_pd(twice, q.z), l.z)};
    const __m128d dd = lanes::Dot(d, d);
    const lanes::Vec3x2 a = lanes::RejectFrom(lanes::Load(p0.axis_a, p1.axis_a), d, dd);
    const lanes::Vec3x2 b = lanes::RejectFrom(lanes::Load(p0.axis_b, p1.axis_b), d, dd);
    const lanes::Terms t = lanes::EllipseTerms(a, b);
    __m128d u, v;
    lanes::Radii(t, &u, &v);
    _mm_storeu_pd(major + i, u);
    _mm_storeu_pd(minor + i, v);
    _mm_storeu_pd(squared + i, lanes::SquaredElongation(t));
  }
#endif
  for (; i < n; ++i) {
    const CurvePoint* p = points[i];
    const Vec3 d = 2.0 * static_cast<double>(p->row) * quadratic + linear;
    EllipseRadiiAndSquaredElongation(RejectFrom(p->axis_a, d), RejectFrom(p->axis_b, d), major + i, minor + i,
                                     squared + i);
  }
}

namespace {

// Copies src[0..m) to dst[0..m), those below pivot (or, with orEqual, not
// above it) first; returns their count. Each value is written to both the
// next low and the next high slot and only one of the two counts advances,
// so no branch depends on the values: a slot written in passing is written
// again later with its own value (the last slot of each side by the last
// value of that side, which writes the same value to both).
template <bool orEqual>
std::size_t Partition(const double* src, std::size_t m, double pivot, double* dst) {
  std::size_t low = 0, high = m;
  for (std::size_t i = 0; i < m; ++i) {
    const double x = src[i];
    const bool isLow = orEqual ? x <= pivot : x < pivot;
    dst[low] = x;
    dst[high - 1] = x;
    low += isLow;
    high -= !isLow;
  }
  return low;
}

// Partition's split, by the AVX2 step where it is allowed and Partition for
// the values it leaves: the same values on each side, so the same selection.
std::size_t Split(const double* src, std::size_t m, double pivot, double* dst, bool orEqual) {
  std::size_t done = 0, low = 0;
  if (Avx2StepsFlag()) low = chain_avx2::Partition(src, m, pivot, dst, orEqual, &done);
  src += done;
  dst += low;
  m -= done;
  return low + (orEqual ? Partition<true>(src, m, pivot, dst) : Partition<false>(src, m, pivot, dst));
}

}  // namespace

// Here, not with the AVX2 step: it runs on processors without AVX2.
bool chain_avx2::Supported() { return __builtin_cpu_supports("avx2"); }

bool UseAvx2ChainSteps(bool on) {
  Avx2StepsFlag() = on && chain_avx2::Supported();
  return Avx2StepsFlag();
}

double NthValue(double* values, std::size_t n, std::size_t k, double* work, double* below) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  bool plain = true;
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128d inRange = _mm_castsi128_pd(_mm_set1_epi32(-1));
  for (; i + 1 < n; i += 2) {
    const __m128d v = _mm_loadu_pd(values + i);
    inRange = _mm_and_pd(inRange,
                         _mm_and_pd(_mm_cmpgt_pd(v, _mm_setzero_pd()), _mm_cmplt_pd(v, _mm_set1_pd(kInf))));
  }
  plain = _mm_movemask_pd(inRange) == 3;
#endif
  for (; i < n; ++i) plain &= values[i] > 0.0 && values[i] < kInf;
  if (!plain) {
    std::nth_element(values, values + k, values + n);
    if (below) *below = *std::max_element(values, values + k);
    return values[k];
  }
  // The range left is src[0..m), with the k-th smallest of it sought;
  // partitions go to the other buffer at the same offset. Every value left
  // exceeds every value set aside below it, the greatest of which is maxBelow.
  double* src = values;
  double* dst = work;
  std::size_t m = n;
  double maxBelow = -kInf;
  int rounds = 64;
  while (m > 16) {
    if (--rounds == 0) {
      // Bad pivots all along: the library's selection finishes the range.
      std::nth_element(src, src + k, src + m);
      if (below) *below = k > 0 ? *std::max_element(src, src + k) : maxBelow;
      return src[k];
    }
    const double a = src[0], b = src[m / 2], c = src[m - 1];
    const double pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
    std::size_t low = Split(src, m, pivot, dst, false);
    if (low == 0) {
      // The pivot is the least value left: split off the values equal to it.
      low = Split(src, m, pivot, dst, true);
      if (k < low) {
        if (below) *below = k > 0 ? pivot : maxBelow;
        return pivot;
      }
      maxBelow = pivot;
    } else if (k >= low) {
      maxBelow = *std::max_element(dst, dst + low);
    }
    if (k < low) {
      m = low;
    } else {
      dst += low;
      m -= low;
      k -= low;
      // src moves along with dst, so that both stay at the same offset.
      src += low;
    }
    std::swap(src, dst);
  }
  // Insertion sort of the last few values.
  for (std::size_t i = 1; i < m; ++i) {
    const double x = src[i];
    std::size_t j = i;
    for (; j > 0 && x < src[j - 1]; --j) src[j] = src[j - 1];
    src[j] = x;
  }
  if (below) *below = k > 0 ? src[k - 1] : maxBelow;
  return src[k];
}

double ParabolaArcLength(double t0, double t1, const Vec3& c1, const Vec3& c2) {
  const double m = c2.norm();
  if (!(m > 0.0)) return c1.norm() * (t1 - t0);
  // The speed |c1 + 2 c2 t| splits into a constant part p across c2 and a part
  // a(t) = c1.e + 2 m t along it: speed = sqrt(p^2 + a^2).
  const Vec3 e = c2 / m;
  const double along = c1.dot(e);
  const double p2 = (c1 - along * e).squaredNorm();
  const double a0 = along + 2.0 * m * t0;
  const double a1 = along + 2.0 * m * t1;
  const double scale = std::abs(a0) + std::abs(a1) + std::sqrt(p2);
  if (std::abs(a1 - a0) <= 1e-4 * scale) {
    // Nearly straight: the speed hardly changes, and three-point Gauss-Legendre
    // quadrature is exact to far below rounding, where the closed form would cancel.
    static constexpr double kNode = 0.7745966692414834;
    const double mid = 0.5 * (t0 + t1), half = 0.5 * (t1 - t0);
    auto speed = [&](double t) { return (c1 + 2.0 * t * c2).norm(); };
    return half * (5.0 / 9.0 * speed(mid - kNode * half) + 8.0 / 9.0 * speed(mid) +
                   5.0 / 9.0 * speed(mid + kNode * half));
  }
  // F(a) = (a sqrt(p^2 + a^2) + p^2 asinh(a / p)) / 2, the asinh written with
  // logarithms so that a vanishing p gives 0 instead of 0 * infinity.
  auto F = [p2](double a) {
    const double r = std::sqrt(p2 + a * a);
    double term = 0.0;
    if (p2 > 0.0 && a != 0.0) {
      term = p2 * (std::log(std::abs(a) + r) - 0.5 * std::log(p2));
      if (a < 0.0) term = -term;
    }
    return 0.5 * (a * r + term);
  };
  return (F(a1) - F(a0)) / (2.0 * m);
}

void Chain::FitCurve() {
  if (fitValid) return;
  fitValid = true;
  fitQuadratic.setZero();
  fitLinear.setZero();
  fitConstant.setZero();
  fitLength = fitBend = 0.0;

  const std::size_t n = points.size();
  const std::size_t lineLimit =
      std::max<std::size_t>(static_cast<std::size_t>(0.7 * static_cast<double>(n)), 10);

  // Means first, so that the sums below are centred and well conditioned.
  double lineCount = 0.0, lineT = 0.0, allCount = 0.0, allT = 0.0;
  Vec3 lineP = Vec3::Zero();
  double tMin = 0.0, tMax = 0.0;
  const CurvePoint* firstValid = nullptr;
  const CurvePoint* lastValid = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const CurvePoint* p = points[i];
    if (p->label < 0) continue;
    const double t = p->row;
    if (i < lineLimit) {
      lineCount += 1.0;
      lineT += t;
      lineP += p->position;
    }
    if (allCount == 0.0) tMin = tMax = t;
    tMin = std::min(tMin, t);
    tMax = std::max(tMax, t);
    allCount += 1.0;
    allT += t;
    if (!firstValid) firstValid = p;
    lastValid = p;
  }

  Vec3 direction = Vec3::Zero();
  if (allCount > 0.0) {
    const double tLine = lineCount > 0.0 ? lineT / lineCount : 0.0;
    const Vec3 pLine = lineCount > 0.0 ? Vec3(lineP / lineCount) : Vec3::Zero();
    const double tm = allT / allCount;
    const double h = std::max(tMax - tm, tm - tMin);
    double stt = 0.0;
    Vec3 stp = Vec3::Zero();
    // Sums of basis basis^T and basis p^T over the basis (s^2, s, 1), in
    // locals; each entry is the product the outer products would add.
    double m00 = 0.0, m01 = 0.0, m02 = 0.0, m11 = 0.0, m12 = 0.0, m22 = 0.0;
    Vec3 r0 = Vec3::Zero(), r1 = Vec3::Zero(), r2 = Vec3::Zero();
    for (std::size_t i = 0; i < n; ++i) {
      const CurvePoint* p = points[i];
      if (p->label < 0) continue;
      const double t = p->row;
      if (i < lineLimit) {
        stt += (t - tLine) * (t - tLine);
        stp += (t - tLine) * (p->position - pLine);
      }
      const double s = h > 0.0 ? (t - tm) / h : 0.0;
      const double s2 = s * s;
      m00 += s2 * s2;
      m01 += s2 * s;
      m02 += s2;
      m11 += s * s;
      m12 += s;
      m22 += 1.0;
      r0 += s2 * p->position;
      r1 += s * p->position;
      r2 += p->position;
    }
    Eigen::Matrix3d M;
    M << m00, m01, m02, m01, m11, m12, m02, m12, m22;
    Eigen::Matrix3d rhs;  // rows: s^2, s, 1; columns: x, y, z
    rhs.row(0) = r0.transpose();
    rhs.row(1) = r1.transpose();
    rhs.row(2) = r2.transpose();
    if (stt > 0.0) direction = stp / stt;

    // Least squares in the scaled row s = (t - tm) / h; a quadratic needs three
    // distinct rows, a line two, else the centres' mean is the fit.
    Eigen::Vector3d d2 = Eigen::Vector3d::Zero(), d1 = Eigen::Vector3d::Zero(), d0 = Eigen::Vector3d::Zero();
    bool solved = false;
    if (h > 0.0) {
      Eigen::FullPivLU<Eigen::Matrix3d> lu(M);
      lu.setThreshold(1e-9);
      if (lu.rank() == 3) {
        const Eigen::Matrix3d c = lu.solve(rhs);
        if (c.allFinite()) {
          d2 = c.row(0).transpose();
          d1 = c.row(1).transpose();
          d0 = c.row(2).transpose();
          solved = true;
        }
      }
      if (!solved) {
        Eigen::Matrix2d M2;
        M2 << M(1, 1), M(1, 2), M(2, 1), M(2, 2);
        Eigen::Matrix<double, 2, 3> r2;
        r2 << rhs.row(1), rhs.row(2);
        Eigen::FullPivLU<Eigen::Matrix2d> lu2(M2);
        lu2.setThreshold(1e-9);
        if (lu2.rank() == 2) {
          const Eigen::Matrix<double, 2, 3> c = lu2.solve(r2);
          if (c.allFinite()) {
            d1 = c.row(0).transpose();
            d0 = c.row(1).transpose();
            solved = true;
          }
        }
      }
    }
    if (!solved) d0 = rhs.row(2).transpose() / allCount;

    const double hh = h > 0.0 ? h : 1.0;
    fitQuadratic = d2 / (hh * hh);
    fitLinear = d1 / hh - 2.0 * tm * fitQuadratic;
    fitConstant = d0 - d1 * (tm / hh) + d2 * (tm * tm / (hh * hh));
    fitBend = fitQuadratic.norm();
    // Arc length in the scaled parameter: the same length, better conditioned.
    if (h > 0.0) fitLength = std::abs(ParabolaArcLength((tMin - tm) / h, (tMax - tm) / h, d1, d2));
    if (!std::isfinite(fitLength)) fitLength = 0.0;
  }

  // A slope needs two distinct rows among the first points; otherwise the
  // chord, then the cross-section's own axis, give the direction.
  Vec3 fallback(0.0, 0.0, 1.0);
  if (firstValid) {
    const Vec3 chord = lastValid->position - firstValid->position;
    fallback = UnitOr(chord, UnitOr(firstValid->AxisNormal(), fallback));
  }
  // The slope runs toward larger rows; the direction points from the chain
  // toward its free end (where a finger or tool points), so a chain that is
  // free at its first point turns it round.
  fitDirection = UnitOr(direction, fallback);
  if (kind == CHAIN_OPEN_FIRST) fitDirection = -fitDirection;
}

void Chain::ComputeShapeStats(std::vector<double>* scratch) {
  if (shapeValid) return;
  FitCurve();
  shapeValid = true;
  medianMajorRadius = medianMeanRadius = meanAxisProduct = medianElongation = 0.0;
  const std::size_t n = points.size();
  if (n == 0) return;
  scratch->resize(4 * n);
  double* major = scratch->data();
  double* mean = major + n;
  double* elong = mean + n;
  // The minor radii go where the mean radii will be.
  RadiiAcross(points.data(), n, fitQuadratic, fitLinear, major, mean, elong);
  double productSum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double u = major[i], v = mean[i];
    mean[i] = 0.5 * (u + v);
    productSum += u * v;
  }
  meanAxisProduct = productSum / static_cast<double>(n);
  double* work = elong + n;
  auto median = [n, work](double* v) { return NthValue(v, n, n / 2, work); };
  medianMajorRadius = median(major);
  medianMeanRadius = median(mean);
  // The square root rises with its argument, so it is taken of the median
  // alone (squared elongations are never NaN: they are capped instead).
  medianElongation = std::sqrt(median(elong));
}

void Chain::ComputeTipCentres() {
  if (tipValid) return;
  FitCurve();
  tipValid = true;
  tipCentre.setZero();
  tipWeight = 0.0;
  const std::size_t n = points.size();
  if (n == 0) return;
  const bool forward = kind == CHAIN_OPEN_FIRST;
  const Vec3 start = (forward ? points.front() : points.back())->position;
  for (std::size_t k = 0; k < n; ++k) {
    const CurvePoint* p = points[forward ? k : n - 1 - k];
    if (p->label < 0) continue;
    const double g = p->AxisProduct();
    tipCentre += g * p->position;
    tipWeight += g;
    if ((p->position - start).squaredNorm() > 324.0) break;
  }
  // Without weight (every point flat or excluded) the free end itself is the tip.
  if (tipWeight > 0.0)
    tipCentre /= tipWeight;
  else
    tipCentre = start;
}
