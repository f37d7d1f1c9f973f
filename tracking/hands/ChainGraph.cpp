#include "tracking/hands/ChainGraph.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/ConsoleOutput.h"
#include "tracking/hands/EllipseLanes.h"

namespace {

double Dist2FromLine(const Vec3& y, const Vec3& x, const Vec3& d) {
  const Vec3 v = y - x;
  return (v - v.dot(d) * d).squaredNorm();
}

// Unit direction into a predecessor's free end, from the centre of its point
// max(count - 4, 0) to its last point; a one-point chain uses its axis normal.
Vec3 EndDirection(const Chain& c) {
  const std::size_t n = c.points.size();
  const Vec3 normal = UnitOr(c.points.back()->AxisNormal(), Vec3(0.0, 0.0, 1.0));
  if (n < 2) return normal;
  const std::size_t from = n >= 4 ? n - 4 : 0;
  return UnitOr(c.points.back()->position - c.points[from]->position, normal);
}

// Unit direction into a successor's first point, from its point min(count - 1, 3).
Vec3 StartDirection(const Chain& c) {
  const std::size_t n = c.points.size();
  const Vec3 normal = UnitOr(c.points.front()->AxisNormal(), Vec3(0.0, 0.0, 1.0));
  if (n < 2) return normal;
  const std::size_t from = std::min<std::size_t>(n - 1, 3);
  return UnitOr(c.points.front()->position - c.points[from]->position, normal);
}

bool Contains(const std::vector<Chain*>& list, const Chain* x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

}  // namespace

Vec3 EllipseSupportPoint(const CurvePoint& point, const Vec3& d) {
  const double alpha = point.axis_a.dot(d);
  const double beta = point.axis_b.dot(d);
  const double len = std::sqrt(alpha * alpha + beta * beta);
  if (!(len > 0.0) || !std::isfinite(len)) return point.position;
  return point.position + (alpha * point.axis_a + beta * point.axis_b) / len;
}

namespace {

// normal is p's axis normal. The support point along -side is the mirror of
// the one along +side through the centre: negating the direction negates
// alpha and beta exactly, so one offset serves both, with the same bits as
// two calls of EllipseSupportPoint.
SideInterval SideExtent(const CurvePoint& p, const Vec3& normal, const Vec3& c) {
  const Vec3 side = normal.cross(c);
  const double alpha = p.axis_a.dot(side);
  const double beta = p.axis_b.dot(side);
  const double len = std::sqrt(alpha * alpha + beta * beta);
  Vec3 s1 = p.position, s2 = p.position;
  if (len > 0.0 && std::isfinite(len)) {
    const Vec3 offset = (alpha * p.axis_a + beta * p.axis_b) / len;
    s1 = p.position + offset;
    s2 = p.position - offset;
  }
  const double r1 = s1.x() / s1.y(), r2 = s2.x() / s2.y();
  return {std::min(r1, r2), std::max(r1, r2)};
}

// A ratio that is not a number (a centre on the baseline) never links.
bool Overlaps(const SideInterval& p, const SideInterval& q) { return p.lo <= q.hi && q.lo <= p.hi; }

// Fills the symmetric n x n matrix m from its upper triangle packed column by
// column: (0,0), (0,1), (1,1), (0,2), ...
template <int n, class Matrix>
void FromUpperTriangle(Matrix& m, const double* packed) {
  for (int j = 0; j < n; ++j)
    for (int i = 0; i <= j; ++i) m(i, j) = m(j, i) = *packed++;
}

}  // namespace

SideInterval SideExtent(const CurvePoint& p, const Vec3& c) { return SideExtent(p, p.AxisNormal(), c); }

// Every support point lies in the box around the centre whose half-widths
// are the ellipse's own extents along x and y, sqrt(a_x^2 + b_x^2) and
// sqrt(a_y^2 + b_y^2) (Cauchy-Schwarz on the support offset's components),
// so its x / y lies within the ratios of that box's corners, widened for
// rounding; unbounded when the box reaches y <= 0 or a value is not finite.
// An extent that this interval does not overlap cannot overlap either: the
// check saves the exact extent's divisions for most pairs.
SideInterval SideBound(const CurvePoint& p) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double px = p.position.x(), py = p.position.y();
  const Vec3 &a = p.axis_a, &b = p.axis_b;
  const double reachX2 = a.x() * a.x() + b.x() * b.x(), reachY2 = a.y() * a.y() + b.y() * b.y();
#if defined(__SSE2__)
  // Both square roots in one instruction, and below both divisions.
  double reach[2];
  _mm_storeu_pd(reach, _mm_sqrt_pd(_mm_set_pd(reachY2, reachX2)));
  const double reachX = reach[0], reachY = reach[1];
#else
  const double reachX = std::sqrt(reachX2), reachY = std::sqrt(reachY2);
#endif
  // The support points' own rounding (and squares too small to represent): far below this widening.
  const double slack =
      1e-9 * (std::fabs(px) + std::fabs(py) + std::fabs(p.position.z()) + reachX + reachY) + 1e-140;
  const double rx = 1.001 * reachX + slack, ry = 1.001 * reachY + slack;
  if (!(py - ry > 0.0) || !std::isfinite(rx) || !std::isfinite(ry) || !std::isfinite(px) ||
      !std::isfinite(py))
    return {-kInf, kInf};
  const double left = px - rx, right = px + rx;
  const double below = left >= 0.0 ? py + ry : py - ry, above = right >= 0.0 ? py - ry : py + ry;
#if defined(__SSE2__)
  double ends[2];
  _mm_storeu_pd(ends, _mm_div_pd(_mm_set_pd(right, left), _mm_set_pd(above, below)));
  const double lo = ends[0], hi = ends[1];
#else
  const double lo = left / below, hi = right / above;
#endif
  const double margin = 1e-9 * (std::fabs(lo) + std::fabs(hi)) + 1e-12;
  return {lo - margin, hi + margin};
}

// The segment between the two support points has the centre p at its middle,
// and x / y runs monotonically along a segment that stays above y = 0, so
// the exact ratios of the computed support points lie on either side of
// px / py. Each computed ratio is within 3 roundings (relative) of its exact
// value and px / py within one, all bounded in size by the finite SideBound;
// the margin is far above that, plus an absolute term for results too small
// for the relative bound.
SideInterval SideCore(const CurvePoint& p, const SideInterval& bound) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (!std::isfinite(bound.lo) || !std::isfinite(bound.hi)) return {kNaN, kNaN};
  const double centre = p.position.x() / p.position.y();
  const double margin = 1e-12 * std::max(std::fabs(bound.lo), std::fabs(bound.hi)) + 1e-300;
  return {centre - margin, centre + margin};
}

static_assert(sizeof(SideInterval) == 2 * sizeof(double), "an interval is stored as lo, hi in one vector");

void SideBoundsAndCores(const CurvePoint* const* points, int n, SideInterval* bounds, SideInterval* cores) {
  int i = 0;
#if defined(__SSE2__)
  // Two points per pass, one in each lane, with SideBound's and SideCore's
  // operations in their order; a value is finite where |v| < infinity.
  const __m128d zero = _mm_setzero_pd(), inf = _mm_set1_pd(std::numeric_limits<double>::infinity());
  const __m128d signless = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  auto abs = [&signless](__m128d v) { return _mm_and_pd(signless, v); };
  auto finite = [&](__m128d v) { return _mm_cmplt_pd(abs(v), inf); };
  using lanes::Pair;
  using lanes::Select;
  for (; i + 1 < n; i += 2) {
    const CurvePoint &p0 = *points[i], &p1 = *points[i + 1];
    const __m128d px = Pair(p0.position.x(), p1.position.x()), py = Pair(p0.position.y(), p1.position.y()),
                  pz = Pair(p0.position.z(), p1.position.z());
    const __m128d ax = Pair(p0.axis_a.x(), p1.axis_a.x()), ay = Pair(p0.axis_a.y(), p1.axis_a.y());
    const __m128d bx = Pair(p0.axis_b.x(), p1.axis_b.x()), by = Pair(p0.axis_b.y(), p1.axis_b.y());
    const __m128d reachX = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(ax, ax), _mm_mul_pd(bx, bx)));
    const __m128d reachY = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(ay, ay), _mm_mul_pd(by, by)));
    const __m128d spread =
        _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_add_pd(abs(px), abs(py)), abs(pz)), reachX), reachY);
    const __m128d slack = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(1e-9), spread), _mm_set1_pd(1e-140));
    const __m128d rx = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(1.001), reachX), slack);
    const __m128d ry = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(1.001), reachY), slack);
    const __m128d bounded =
        _mm_and_pd(_mm_and_pd(_mm_cmpgt_pd(_mm_sub_pd(py, ry), zero), _mm_and_pd(finite(rx), finite(ry))),
                   _mm_and_pd(finite(px), finite(py)));
    const __m128d left = _mm_sub_pd(px, rx), right = _mm_add_pd(px, rx);
    const __m128d low = _mm_sub_pd(py, ry), high = _mm_add_pd(py, ry);
    const __m128d below = Select(_mm_cmpge_pd(left, zero), high, low);
    const __m128d above = Select(_mm_cmpge_pd(right, zero), low, high);
    const __m128d lo = _mm_div_pd(left, below), hi = _mm_div_pd(right, above);
    const __m128d margin =
        _mm_add_pd(_mm_mul_pd(_mm_set1_pd(1e-9), _mm_add_pd(abs(lo), abs(hi))), _mm_set1_pd(1e-12));
    const __m128d boundLo = Select(bounded, _mm_sub_pd(lo, margin), _mm_sub_pd(zero, inf));
    const __m128d boundHi = Select(bounded, _mm_add_pd(hi, margin), inf);
    // The core: std::max(|lo|, |hi|) is |hi| where |lo| < |hi|, as maxpd(|hi|, |lo|).
    const __m128d cored = _mm_and_pd(finite(boundLo), finite(boundHi));
    const __m128d centre = _mm_div_pd(px, py);
    const __m128d coreMargin = _mm_add_pd(
        _mm_mul_pd(_mm_set1_pd(1e-12), _mm_max_pd(abs(boundHi), abs(boundLo))), _mm_set1_pd(1e-300));
    const __m128d nan = _mm_set1_pd(std::numeric_limits<double>::quiet_NaN());
    const __m128d coreLo = Select(cored, _mm_sub_pd(centre, coreMargin), nan);
    const __m128d coreHi = Select(cored, _mm_add_pd(centre, coreMargin), nan);
    // Each interval is lo then hi: lane k of both vectors, side by side.
    _mm_storeu_pd(&bounds[i].lo, _mm_unpacklo_pd(boundLo, boundHi));
    _mm_storeu_pd(&bounds[i + 1].lo, _mm_unpackhi_pd(boundLo, boundHi));
    _mm_storeu_pd(&cores[i].lo, _mm_unpacklo_pd(coreLo, coreHi));
    _mm_storeu_pd(&cores[i + 1].lo, _mm_unpackhi_pd(coreLo, coreHi));
  }
#endif
  for (; i < n; ++i) {
    bounds[i] = SideBound(*points[i]);
    cores[i] = SideCore(*points[i], bounds[i]);
  }
}

void OwnSideExtents(const CurvePoint* const* points, int n, SideInterval* extents) {
  int i = 0;
#if defined(__SSE2__)
  // Two points per pass, one in each lane, with the scalar code's operations
  // in its order (products and sums as Eigen's cross and dot products form
  // them); min and max take their operands as std::min and std::max do.
  for (; i + 1 < n; i += 2) {
    const CurvePoint &p0 = *points[i], &p1 = *points[i + 1];
    const lanes::Vec3x2 a = lanes::Load(p0.axis_a, p1.axis_a), b = lanes::Load(p0.axis_b, p1.axis_b);
    const lanes::Vec3x2 p = lanes::Load(p0.position, p1.position);
    const lanes::Vec3x2 side = lanes::Cross(lanes::Cross(a, b), p);
    const __m128d alpha = lanes::Dot(a, side), beta = lanes::Dot(b, side);
    auto mul = [](__m128d u, __m128d v) { return _mm_mul_pd(u, v); };
    const __m128d len = _mm_sqrt_pd(_mm_add_pd(mul(alpha, alpha), mul(beta, beta)));
    // len > 0 and finite; the other lanes keep the centre.
    const __m128d use = _mm_and_pd(_mm_cmpgt_pd(len, _mm_setzero_pd()),
                                   _mm_cmplt_pd(len, _mm_set1_pd(std::numeric_limits<double>::infinity())));
    const __m128d ox = _mm_div_pd(_mm_add_pd(mul(alpha, a.x), mul(beta, b.x)), len);
    const __m128d oy = _mm_div_pd(_mm_add_pd(mul(alpha, a.y), mul(beta, b.y)), len);
    const __m128d px = p.x, py = p.y;
    auto keep = [&use](__m128d moved, __m128d centre) { return lanes::Select(use, moved, centre); };
    const __m128d r1 = _mm_div_pd(keep(_mm_add_pd(px, ox), px), keep(_mm_add_pd(py, oy), py));
    const __m128d r2 = _mm_div_pd(keep(_mm_sub_pd(px, ox), px), keep(_mm_sub_pd(py, oy), py));
    const __m128d lo = _mm_min_pd(r2, r1), hi = _mm_max_pd(r2, r1);
    _mm_storeu_pd(&extents[i].lo, _mm_unpacklo_pd(lo, hi));
    _mm_storeu_pd(&extents[i + 1].lo, _mm_unpackhi_pd(lo, hi));
  }
#endif
  for (; i < n; ++i) extents[i] = SideExtent(*points[i], points[i]->position);
}

bool CrossSectionsOverlap(const CurvePoint& P, const CurvePoint& Q) {
  return Overlaps(SideExtent(P, Q.position), SideExtent(Q, Q.position));
}

void InterpolateCrossSections(const CurvePoint& A, const CurvePoint& B, int k, CurvePoint* destination) {
  Vec3 first = B.axis_a, second = B.axis_b;
  double best = 0.0;
  bool have = false;
  for (double sa : {1.0, -1.0}) {
    for (double sb : {1.0, -1.0}) {
      for (int swapped = 1; swapped >= 0; --swapped) {
        const Vec3 t1 = swapped ? Vec3(sb * B.axis_b) : Vec3(sa * B.axis_a);
        const Vec3 t2 = swapped ? Vec3(sa * B.axis_a) : Vec3(sb * B.axis_b);
        const double cost = (A.axis_a - t1).norm() + (A.axis_b - t2).norm();
        if (!have || cost < best) {
          have = true;
          best = cost;
          first = t1;
          second = t2;
        }
      }
    }
  }
  for (int j = 1; j <= k; ++j) {
    const double u = static_cast<double>(j) / (k + 1);
    CurvePoint p = CurvePoint::FromAxes((1.0 - u) * A.position + u * B.position,
                                        (1.0 - u) * A.axis_b + u * second, (1.0 - u) * A.axis_a + u * first);
    p.row = static_cast<float>((1.0 - u) * A.row + u * B.row);
    destination[j - 1] = p;
  }
}

ChainGraph::ChainGraph() {
  for (auto& c : candidates_) {
    c.sphere.radius = 1.0;
    c.sphere.label = -1;
  }
  scratch_.reserve(4 * 1024);
  sortKeys_.reserve(2048);
  sortKeysScratch_.reserve(2048);
  sortRuns_.reserve(2049);
  sortPoints_.reserve(2048);
  sortWeights_.reserve(2048);
}

void ChainGraph::BeginFrame(CurveCloud* cloud) {
  cloud_ = cloud;
  closedCount_ = 0;
  componentCount_ = 0;
  activeCount_ = 0;
  for (int i = 0; i < highWater_; ++i) inUse_[i] = false;
  highWater_ = 0;
  freeCount_ = 0;
}

Chain* ChainGraph::TakeChain() {
  if (highWater_ >= kMaxChains) return nullptr;
  const int idx = freeCount_ > 0 ? freeStack_[--freeCount_] : highWater_++;
  inUse_[idx] = true;
  return &pool_[idx];
}

void ChainGraph::ReleaseChain(Chain* chain) {
  const std::ptrdiff_t i = chain - pool_.data();
  // A record that is not handed out (or given back twice) is left alone, so no
  // record can ever be handed out twice at the same time.
  if (i < 0 || i >= highWater_ || !inUse_[i]) return;
  inUse_[i] = false;
  if (i == highWater_ - 1) {
    --highWater_;
  } else {
    freeStack_[freeCount_++] = static_cast<int32_t>(i);
  }
}

Chain* ChainGraph::AllocateChainLike(const Chain& model) {
  Chain* c = TakeChain();
  if (!c) return nullptr;
  const int32_t component = model.component, kind = model.kind;
  const bool visited = model.visited;
  c->Reset(nullptr);
  c->component = component;
  c->kind = kind;
  c->visited = visited;
  return c;
}

bool ChainGraph::AppendClosed(Chain* chain) {
  if (closedCount_ >= kMaxChains) return false;
  closed_[closedCount_++] = chain;
  return true;
}

int ChainGraph::IndexOfClosed(const Chain* chain) const {
  for (int i = 0; i < closedCount_; ++i)
    if (closed_[i] == chain) return i;
  return -1;
}

void ChainGraph::RemoveClosedAt(int i) {
  --closedCount_;
  closed_[i] = closed_[closedCount_];
}

void ChainGraph::EraseAll(std::vector<Chain*>& list, const Chain* x) {
  list.erase(std::remove(list.begin(), list.end(), x), list.end());
}

int ChainGraph::RowGroupEnd(int s) const {
  const int n = cloud_ ? cloud_->count : 0;
  if (s >= n) return s;
  const float r = cloud_->points[s].row;
  int e = s + 1;
  while (e < n && cloud_->points[e].row == r) ++e;
  return e;
}

// Removes every link between a chain and its neighbours, in both directions.
void ChainGraph::DetachLinks(Chain* x) {
  for (Chain* p : x->predecessors)
    if (p != x) EraseAll(p->successors, x);
  for (Chain* s : x->successors)
    if (s != x) EraseAll(s->predecessors, x);
  x->predecessors.clear();
  x->successors.clear();
}

// Unlinks a node that found no place in a list and gives its record back, so
// that every link of the graph leads to a listed chain.
void ChainGraph::DropNode(Chain* node) {
  DetachLinks(node);
  node->points.clear();
  ReleaseChain(node);
}

void ChainGraph::BuildChains() {
  activeCount_ = 0;
  const int n = cloud_ ? std::clamp(cloud_->count, 0, CurveCloud::kCapacity) : 0;
  int s = 0;
  while (s < n) {
    const int e = RowGroupEnd(s);
    const float r = cloud_->points[s].row;

    // Close finished chains.
    for (int a = 0; a < activeCount_;) {
      Chain* w = active_[a];
      if (r - w->points.back()->row > 8.0f || !w->successors.empty()) {
        if (closedCount_ >= kMaxChains) break;
        closed_[closedCount_++] = w;
        active_[a] = active_[--activeCount_];
        continue;
      }
      ++a;
    }

    // The open chains' own extents and free ends, once per row; each open
    // chain's successor count starts from the links it already has.
    for (int a = 0; a < activeCount_; ++a) {
      const Chain* w = active_[a];
      activeEnd_[a] = w->points.back();
      activeLinks_[a] = static_cast<int32_t>(w->successors.size());
    }
    OwnSideExtents(activeEnd_.data(), activeCount_, activeExtent_.data());

    // Make nodes and find the open chains they overlap. The links are only
    // noted here: most nodes continue a chain alone and are absorbed below
    // without ever being linked.
    // The row's points' bounds and cores come first, so that their square
    // roots and divisions run back to back rather than between the tests.
    int sections = 0;
    for (int j = s; j < e && sections < kMaxChains; ++j) {
      CurvePoint* p = &cloud_->points[j];
      if (p->label < 0) continue;
      rowPoints_[sections++] = p;
    }
    SideBoundsAndCores(rowPoints_.data(), sections, rowBound_.data(), rowCore_.data());
    int nodes = 0, links = 0;
    for (; nodes < sections; ++nodes) {
      CurvePoint* p = rowPoints_[nodes];
      Chain* node = TakeChain();
      if (!node) break;
      rowNodes_[nodes] = node;
      rowLinkStart_[nodes] = links;
      const Vec3 normal = p->AxisNormal();
      const SideInterval bound = rowBound_[nodes];
      const SideInterval core = rowCore_[nodes];
      const double y = p->position.y();
      for (int a = 0; a < activeCount_; ++a) {
        const CurvePoint* q = activeEnd_[a];
        const SideInterval open = activeExtent_[a];
        // An open extent outside the bound cannot overlap the exact one; one
        // that holds the core overlaps it (most continuations).
        if (std::abs(y - q->position.y()) < 100.0 && Overlaps(bound, open) &&
            ((open.lo <= core.lo && core.hi <= open.hi) ||
             Overlaps(SideExtent(*p, normal, q->position), open))) {
          rowLinks_[links++] = static_cast<int16_t>(a);
          ++activeLinks_[a];
        }
      }
    }
    rowLinkStart_[nodes] = links;

    // Absorb: a node that is the only continuation of its only predecessor
    // extends it (its record goes back unused); the others become one-point
    // chains with their links, in the order the links were found.
    int kept = 0;
    for (int k = 0; k < nodes; ++k) {
      Chain* node = rowNodes_[k];
      const int first = rowLinkStart_[k], last = rowLinkStart_[k + 1];
      if (last - first == 1 && activeLinks_[rowLinks_[first]] == 1) {
        active_[rowLinks_[first]]->points.push_back(rowPoints_[k]);
        ReleaseChain(node);
        continue;
      }
      node->Reset(rowPoints_[k]);
      for (int l = first; l < last; ++l) Chain::LinkTo(active_[rowLinks_[l]], node);
      rowNodes_[kept++] = node;
    }
    nodes = kept;

    // Start chains for nodes without predecessors.
    kept = 0;
    for (int k = 0; k < nodes; ++k) {
      Chain* node = rowNodes_[k];
      if (node->predecessors.empty() && activeCount_ < kMaxChains) {
        active_[activeCount_++] = node;
        continue;
      }
      rowNodes_[kept++] = node;
    }
    nodes = kept;

    // The rest (splits and merges) stay open, or close on the last row.
    for (int k = 0; k < nodes; ++k) {
      Chain* node = rowNodes_[k];
      bool placed = false;
      if (e < n) {
        if (activeCount_ < kMaxChains) {
          active_[activeCount_++] = node;
          placed = true;
        }
      } else {
        placed = AppendClosed(node);
      }
      if (!placed) DropNode(node);
    }
    s = e;
  }
  while (activeCount_ > 0 && closedCount_ < kMaxChains) {
    closed_[closedCount_++] = active_[0];
    active_[0] = active_[--activeCount_];
  }
  while (activeCount_ > 0) DropNode(active_[--activeCount_]);
}

void ChainGraph::RejectShapeOutliers() {
  for (int i = 0; i < closedCount_; ++i) {
    Chain* x = closed_[i];
    const std::size_t n = x->points.size();
    if (x->kind == CHAIN_REMOVED || n < 5) continue;
    scratch_.resize(3 * n);
    double* q = scratch_.data();
    double* sel = q + n;
    SquaredElongations(x->points.data(), n, q);
    std::copy(q, q + n, sel);
    double lower;
    double median = NthValue(sel, n, n / 2, sel + n, &lower);
    if (n % 2 == 0) median = 0.5 * (median + lower);
    double deviationSum = 0.0;
    for (std::size_t k = 0; k < n; ++k) deviationSum += std::abs(q[k] - median);
    const double limit = 8.0 * deviationSum / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) {
      CurvePoint* p = x->points[k];
      if (std::abs(q[k] - median) > limit && p->AxisProduct() > 50.0) p->label = -1;
    }
    auto& pts = x->points;
    pts.erase(std::remove_if(pts.begin(), pts.end(), [](const CurvePoint* p) { return p->label < 0; }),
              pts.end());
  }
}

Chain* ChainGraph::UnlinkChain(int i) {
  Chain* x = closed_[i];
  DetachLinks(x);
  ReleaseChain(x);
  RemoveClosedAt(i);
  return i < closedCount_ ? closed_[i] : nullptr;
}

void ChainGraph::RemoveChain(int i) {
  Chain* x = closed_[i];
  x->kind = CHAIN_REMOVED;
  for (CurvePoint* p : x->points) p->label = -1;
  UnlinkChain(i);
}

void ChainGraph::MergeChain(Chain* x, Chain* y) {
  if (x == y) return;
  y->points.insert(y->points.end(), x->points.begin(), x->points.end());
  x->points.clear();
  y->tipValid = y->shapeValid = y->fitValid = false;
  for (Chain* s : x->successors)
    if (s != y && s != x) Chain::LinkTo(y, s);
  const int i = IndexOfClosed(x);
  if (i >= 0) {
    UnlinkChain(i);
    return;
  }
  char line[48];
  std::snprintf(line, sizeof line, "Error: Bad Remove %d", closedCount_);
  WriteConsoleLine(ConsoleStream::Out, line);
  // The chain is in no list: its links still go, so that the graph stays
  // symmetric and its points (now y's) belong to one chain only.
  for (Chain* s : x->successors)
    if (s != x) EraseAll(s->predecessors, x);
  for (Chain* p : x->predecessors)
    if (p != x) EraseAll(p->successors, x);
  x->successors.clear();
  x->predecessors.clear();
  x->kind = CHAIN_REMOVED;
}

Chain* ChainGraph::SplitChain(int i, int k) {
  if (closedCount_ >= kMaxChains) return nullptr;
  Chain* x = closed_[i];
  const int n = static_cast<int>(x->points.size());
  if (k < 1 || k > n - 2) return nullptr;
  Chain* y = AllocateChainLike(*x);
  if (!y) return nullptr;
  AppendClosed(y);
  y->points.assign(x->points.begin() + k, x->points.end());
  x->points.resize(static_cast<std::size_t>(k));
  x->tipValid = x->shapeValid = x->fitValid = false;
  for (Chain* s : x->successors) {
    auto it = std::find(s->predecessors.begin(), s->predecessors.end(), x);
    if (it != s->predecessors.end())
      *it = y;
    else
      s->predecessors.push_back(y);  // keeps the links symmetric if x was missing there
  }
  y->successors.swap(x->successors);
  x->successors.clear();
  Chain::LinkTo(x, y);
  return y;
}

void ChainGraph::DissolveChain(int i) {
  Chain* x = closed_[i];
  x->kind = CHAIN_REMOVED;
  for (CurvePoint* p : x->points) p->label = -1;
  for (Chain* s : x->successors)
    if (s != x) EraseAll(s->predecessors, x);
  for (Chain* p : x->predecessors)
    if (p != x) EraseAll(p->successors, x);
  for (Chain* s : x->successors) {
    if (s == x || s->points.empty()) continue;
    const CurvePoint* f = s->points.front();
    for (Chain* p : x->predecessors) {
      if (p == x || p == s || p->points.empty()) continue;
      const CurvePoint* g = p->points.back();
      if (std::abs(f->position.y() - g->position.y()) < 100.0 && CrossSectionsOverlap(*f, *g) &&
          !Contains(p->successors, s))
        Chain::LinkTo(p, s);
    }
  }
  RemoveClosedAt(i);
  for (Chain* p : x->predecessors) {
    // A predecessor merged away by an earlier step of this loop is no chain any more.
    if (p == x || IndexOfClosed(p) < 0) continue;
    if (p->successors.size() == 1) {
      Chain* s = p->successors[0];
      if (s != p && s->predecessors.size() == 1) MergeChain(s, p);
    }
  }
  x->predecessors.clear();
  x->successors.clear();
  x->points.clear();
  ReleaseChain(x);
}

bool ChainGraph::ResolveCrossing(int i) {
  Chain* x = closed_[i];
  const int k = static_cast<int>(x->points.size());
  if (cloud_->count + 2 * k >= CurveCloud::kCapacity) return false;
  if (x->predecessors.size() != 2 || x->successors.size() != 2) return false;
  Chain* p0 = x->predecessors[0];
  Chain* p1 = x->predecessors[1];
  Chain* s0 = x->successors[0];
  Chain* s1 = x->successors[1];
  if (p0->successors.size() != 1 || p1->successors.size() != 1) return false;
  if (s0->predecessors.size() != 1 || s1->predecessors.size() != 1) return false;
  if (p0 == p1 || s0 == s1 || p0->points.empty() || p1->points.empty() || s0->points.empty() ||
      s1->points.empty())
    return false;

  CurvePoint* e0 = p0->points.back();
  CurvePoint* e1 = p1->points.back();
  CurvePoint* f0 = s0->points.front();
  CurvePoint* f1 = s1->points.front();
  const Vec3 d0 = EndDirection(*p0), d1 = EndDirection(*p1);
  const Vec3 g0 = StartDirection(*s0), g1 = StartDirection(*s1);
  const Vec3 &E0 = e0->position, &E1 = e1->position, &F0 = f0->position, &F1 = f1->position;
  const double costA = std::max({Dist2FromLine(F0, E0, d0), Dist2FromLine(F1, E1, d1),
                                 Dist2FromLine(E0, F0, g0), Dist2FromLine(E1, F1, g1)});
  const double costB = std::max({Dist2FromLine(F1, E0, d0), Dist2FromLine(F0, E1, d1),
                                 Dist2FromLine(E1, F0, g0), Dist2FromLine(E0, F1, g1)});
  const bool pairingB = costA > costB;
  Chain* to0 = pairingB ? s1 : s0;
  Chain* to1 = pairingB ? s0 : s1;
  CurvePoint* t0 = to0->points.front();
  CurvePoint* t1 = to1->points.front();
  const double cost = std::min(costA, costB);
  if (cost > 100.0) {
    auto similar = [](const CurvePoint* a, const CurvePoint* b) {
      const double ga = a->AxisProduct(), gb = b->AxisProduct();
      return std::max(ga, gb) <= 4.0 * std::min(ga, gb);
    };
    if (!similar(e0, t0) || !similar(e1, t1)) return false;
  }

  const int n0 = cloud_->count;
  CurvePoint* bridge = cloud_->points.data() + n0;
  InterpolateCrossSections(*e0, *t0, k, bridge);
  InterpolateCrossSections(*e1, *t1, k, bridge + k);
  for (int j = 0; j < 2 * k; ++j) cloud_->depth[n0 + j] = 0.0f;
  cloud_->count = n0 + 2 * k;
  for (int j = 0; j < k; ++j) {
    p0->points.push_back(bridge + j);
    p1->points.push_back(bridge + k + j);
  }
  RemoveChain(i);
  MergeChain(to0, p0);
  MergeChain(to1, p1);
  return true;
}

void ChainGraph::PruneJunctions() {
  for (int i = 0; i < closedCount_; ++i) closed_[i]->visited = false;

  for (int i = 0; i < closedCount_;) {
    Chain* x = closed_[i];
    if (x->kind == CHAIN_REMOVED) {
      ++i;
      continue;
    }
    if (x->predecessors.size() == 2 && x->successors.size() == 2) {
      if (x->RowSpan() < 10.0 && ResolveCrossing(i)) continue;
    } else if (x->predecessors.empty()) {
      int branches = 0;
      for (const Chain* s : x->successors)
        if (s->kind != CHAIN_REMOVED && s->points.size() >= 2 && s->RowSpan() >= 12.0) ++branches;
      if (branches >= 2) {
        if (x->points.size() < 8) {
          RemoveChain(i);
          continue;
        }
        x->visited = true;
      }
    }
    ++i;
  }

  for (int i = 0; i < closedCount_;) {
    Chain* x = closed_[i];
    if (x->kind == CHAIN_REMOVED) {
      ++i;
      continue;
    }
    const bool shortChain = x->points.size() <= 1;
    const double span = x->RowSpan();
    if (x->successors.empty() && (shortChain || span < 12.0)) {
      RemoveChain(i);
      continue;
    }
    if (!shortChain && span >= 3.0) {
      ++i;
      continue;
    }
    if (x->MaxElongation() >= 2.0 || x->MaxAxisProduct() >= 800.0) {
      DissolveChain(i);
      continue;
    }
    ++i;
  }
}

void ChainGraph::SplitChainEnds() {
  const int count = closedCount_;
  for (int i = 0; i < count; ++i) {
    Chain* x = closed_[i];
    if (x->kind == CHAIN_REMOVED) continue;
    if (!x->predecessors.empty() && !x->successors.empty()) continue;
    const bool forward = x->predecessors.empty();
    x->kind = forward ? CHAIN_OPEN_FIRST : CHAIN_OPEN_LAST;
    const int n = static_cast<int>(x->points.size());
    if (n < 2 || (x->points.front()->position - x->points.back()->position).norm() < 2.0) continue;

    int walked = 0, run = 0;
    for (int j = 0; j < n && run < 6; ++j) {
      const int idx = forward ? j : n - 1 - j;
      const int lo = std::max(idx - 5, 0), hi = std::min(idx + 5, n - 1);
      const Vec3 t = x->points[lo]->position - x->points[hi]->position;
      ++walked;
      if (SurelyNarrowAcross(*x->points[idx], t, 16.0)) {
        run = 0;
        continue;
      }
      double major, minor;
      EllipseRadii(RejectFrom(x->points[idx]->axis_a, t), RejectFrom(x->points[idx]->axis_b, t), &major,
                   &minor);
      run = major > 16.0 ? run + 1 : 0;
    }
    const int m = walked - run;
    if (run < m && m < n) {
      Chain* y = SplitChain(i, forward ? m : n - m);
      if (y) {
        if (forward)
          y->kind = CHAIN_PLAIN;
        else
          x->kind = CHAIN_PLAIN;
      }
    }
  }
}

void ChainGraph::FindComponents() {
  componentCount_ = 0;
  for (int i = 0; i < closedCount_; ++i) {
    Chain* start = closed_[i];
    if (start->visited) continue;
    const int number = ++componentCount_;
    candidates_[number - 1].id = number;
    int top = 0;
    start->visited = true;
    start->component = number;
    visitStack_[top++] = start;
    while (top > 0) {
      Chain* c = visitStack_[--top];
      for (auto* list : {&c->predecessors, &c->successors}) {
        for (Chain* o : *list) {
          if (o->visited || top >= kMaxChains) continue;
          o->visited = true;
          o->component = number;
          visitStack_[top++] = o;
        }
      }
    }
  }
}

void ChainGraph::SortCandidatePoints(HandCandidate& c) {
  // Stable merge sort by row value (points and weights together). Each
  // chain's points arrive in row order, so merging the runs already there
  // takes a few passes. Should a row not be a number (no strict order), the
  // runs start as single points, which merges exactly as a bottom-up sort.
  auto& v = c.points;
  const std::size_t n = v.size();
  if (n < 2) return;
  sortKeys_.resize(n);
  sortKeysScratch_.resize(n);
  sortRuns_.clear();
  sortRuns_.push_back(0);
  bool numbers = true;
  SortKey* src = sortKeys_.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float row = v[i]->row;
    src[i] = {row, static_cast<uint32_t>(i)};
    numbers = numbers && row == row;
    if (i > 0 && row < src[i - 1].row) sortRuns_.push_back(static_cast<uint32_t>(i));
  }
  if (sortRuns_.size() == 1) return;
  if (!numbers) {
    sortRuns_.resize(n);
    for (std::size_t i = 0; i < n; ++i) sortRuns_[i] = static_cast<uint32_t>(i);
  }
  SortKey* dst = sortKeysScratch_.data();
  std::size_t runs = sortRuns_.size();
  sortRuns_.push_back(static_cast<uint32_t>(n));
  while (runs > 1) {
    std::size_t merged = 0;
    for (std::size_t r = 0; r < runs; r += 2) {
      const std::size_t lo = sortRuns_[r];
      const std::size_t mid = sortRuns_[std::min(r + 1, runs)], hi = sortRuns_[std::min(r + 2, runs)];
      std::size_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) dst[o++] = (src[b].row < src[a].row) ? src[b++] : src[a++];
      while (a < mid) dst[o++] = src[a++];
      while (b < hi) dst[o++] = src[b++];
      sortRuns_[merged++] = static_cast<uint32_t>(lo);
    }
    sortRuns_[merged] = static_cast<uint32_t>(n);
    runs = merged;
    std::swap(src, dst);
  }
  const bool weighed = c.weights.size() == n;
  sortPoints_.resize(n);
  sortWeights_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    sortPoints_[i] = v[src[i].index];
    if (weighed) sortWeights_[i] = c.weights[src[i].index];
  }
  std::copy(sortPoints_.begin(), sortPoints_.end(), v.begin());
  if (weighed) std::copy(sortWeights_.begin(), sortWeights_.end(), c.weights.begin());
}

void ChainGraph::FinishCandidate(HandCandidate& c) {
  if (c.fociCount < 5 || !(c.weightSum > 0.0)) return;
  c.valid = true;
  c.palmPosition /= c.weightSum;

  // Palm plane: the weighted least-squares plane through the foci. The
  // moments are sum w (F, 1) (F, 1)^T; the foci span a plane (coplanar ones
  // included) unless the second-smallest singular value vanishes beside the
  // largest, as it does for foci on one line or one point.
  const Mat4& M = c.planeMoments;
  if (!M.allFinite()) {
    c.valid = false;
    return;
  }
  const Eigen::Vector4d sv = Eigen::JacobiSVD<Mat4>(M).singularValues();  // descending
  if (!(sv[2] > 1e-12 * sv[0])) {
    c.valid = false;
    return;
  }
  // For a unit normal n the best offset puts the plane through the weighted
  // mean of the foci; n is then the direction of least spread about that mean.
  const double weight = M(3, 3);
  const Vec3 sum = M.block<3, 1>(0, 3);
  const Mat3 spread = M.topLeftCorner<3, 3>() - sum * sum.transpose() / weight;
  const Vec3 normal = Eigen::SelfAdjointEigenSolver<Mat3>(spread).eigenvectors().col(0);
  if (!(weight > 0.0) || !(normal.squaredNorm() > 0.0) || !IsFinite(normal)) {
    c.valid = false;
    return;
  }
  // The decomposition leaves the sign open and may change it from frame to
  // frame, which the smoothing would average toward nothing: the normal points
  // toward the device, as a palm held over it faces it.
  c.palmNormal = normal.y() > 0.0 ? Vec3(-normal.normalized()) : Vec3(normal.normalized());

  // Sphere through the foci: K (z - m) = b / 2. Coplanar or collinear foci (a
  // flat hand, a single straight finger) make K singular; the least-squares
  // solution of smallest norm then keeps the centre in their plane or line.
  const double s = 0.5 / c.fociCount;
  const Vec3 m = s * c.fociSum;
  const Mat3 outer = s * c.fociOuterSum;
  const Mat3 K = outer - m * m.transpose();
  const Vec3 b = s * c.fociCubicSum - 2.0 * outer * m - (s * c.fociSquareSum) * m + 2.0 * m.squaredNorm() * m;
  Eigen::SelfAdjointEigenSolver<Mat3> eig(K);
  const Vec3 lambda = eig.eigenvalues();
  const double largest = std::max(lambda.cwiseAbs().maxCoeff(), 0.0);
  Vec3 coeff = eig.eigenvectors().transpose() * (0.5 * b);
  for (int k = 0; k < 3; ++k)
    coeff[k] = lambda[k] > 1e-9 * largest && lambda[k] > 0.0 ? coeff[k] / lambda[k] : 0.0;
  const Vec3 z = m + eig.eigenvectors() * coeff;
  const double r2 = s * (c.fociSquareSum - 2.0 * z.dot(c.fociSum)) + z.squaredNorm();
  const double radius = std::sqrt(std::max(r2, 0.0));
  if (!IsFinite(z) || !std::isfinite(radius)) {
    c.valid = false;
    return;
  }
  c.sphere = SpherePoint(z, radius);

  const Vec3 d = c.direction - c.direction.dot(c.palmNormal) * c.palmNormal;
  if (!(c.direction.squaredNorm() > 0.0) || !(d.squaredNorm() > 0.0) || !IsFinite(d)) {
    c.valid = false;
    return;
  }
  c.direction = d.normalized();
}

void ChainGraph::BuildHandCandidates() {
  for (int k = 0; k < componentCount_; ++k) candidates_[k].Reset();

  for (int i = 0; i < closedCount_; ++i) {
    Chain* x = closed_[i];
    if (x->kind == CHAIN_REMOVED || x->component < 1 || x->component > componentCount_) continue;
    HandCandidate& c = candidates_[x->component - 1];
    const std::size_t from = c.points.size();
    for (CurvePoint* p : x->points)
      if (p->label >= 0) c.points.push_back(p);
    const std::size_t to = c.points.size();
    CurvePoint* const* points = c.points.data();
    c.weights.resize(to);
    double* weights = c.weights.data();
    std::size_t k = from;
#if defined(__SSE2__)
    for (; k + 1 < to; k += 2) _mm_storeu_pd(weights + k, lanes::PointWeights(*points[k], *points[k + 1]));
#endif
    for (; k < to; ++k) weights[k] = PointWeight(*points[k]);
    double s = 0.0;
    for (k = from; k < to; ++k) {
      s += weights[k];
      // Principal axes stay as they are; other points are weighed again
      // before their foci are taken, as a point listed twice would need.
      if (!points[k]->principal_axes) weights[k] = -1.0;
    }
    // The unit steps between the chain's consecutive points, two at a time.
    k = from + 1;
#if defined(__SSE2__)
    for (; k + 1 < to; k += 2) {
      const CurvePoint &p0 = *points[k - 1], &p1 = *points[k], &p2 = *points[k + 1];
      Vec3 u0, u1;
      lanes::Store(
          lanes::UnitDifference(lanes::Load(p0.position, p1.position), lanes::Load(p1.position, p2.position)),
          &u0, &u1);
      if (p0.position != p1.position) c.direction += u0;
      if (p1.position != p2.position) c.direction += u1;
    }
#endif
    for (; k < to; ++k) {
      const Vec3 &previous = points[k - 1]->position, &position = points[k]->position;
      if (previous != position) c.direction += (previous - position).normalized();
    }
    if (!x->points.empty())
      c.visibility += std::abs(x->RowSpan()) * s / static_cast<double>(x->points.size());
  }

  for (int k = 0; k < componentCount_; ++k) {
    HandCandidate& c = candidates_[k];
    SortCandidatePoints(c);
    // The moment matrices are symmetric: their upper triangles are summed in
    // locals (from the zeros Reset leaves, each entry exactly as the full
    // outer products give it), then stored and mirrored.
    double plane[10] = {}, outer[6] = {};
    const std::size_t count = c.points.size();
    // Read only while haveNext holds; zeroed so the compiler can see it is set.
    Vec3 nextMinus = Vec3::Zero(), nextPlus = Vec3::Zero();
    bool haveNext = false;
#if defined(__SSE2__)
    __m128d plane01 = _mm_setzero_pd(), plane23 = plane01, plane45 = plane01, plane67 = plane01,
            plane89 = plane01;
    __m128d outer01 = plane01, outer23 = plane01, outer45 = plane01;
    __m128d palmXY = _mm_loadu_pd(c.palmPosition.data()), fociXY = _mm_loadu_pd(c.fociSum.data()),
            cubicXY = _mm_loadu_pd(c.fociCubicSum.data());
#endif
    for (std::size_t i = 0; i < count; ++i) {
      CurvePoint* p = c.points[i];
      if (c.lastDistance2 < 0.0) {
        c.reference = p->position;
        c.lastDistance2 = 0.0;
        continue;
      }
      if (!(c.lastDistance2 < 32400.0)) break;
      const double w = c.weights[i] >= 0.0 ? c.weights[i] : PointWeight(*p);
      Vec3 f1, f2;
#if defined(__SSE2__)
      // The foci of two points with principal axes at a time (those of the
      // second kept for the next step; taking them has no side effect).
      if (haveNext) {
        f1 = nextMinus;
        f2 = nextPlus;
        haveNext = false;
      } else if (i + 1 < count && p->principal_axes && c.points[i + 1]->principal_axes) {
        lanes::Vec3x2 minus, plus;
        lanes::Foci(*p, *c.points[i + 1], &minus, &plus);
        lanes::Store(minus, &f1, &nextMinus);
        lanes::Store(plus, &f2, &nextPlus);
        haveNext = true;
      } else {
        p->Foci(&f1, &f2);
      }
#else
      p->Foci(&f1, &f2);
#endif
#if defined(__SSE2__)
      // Two sums per vector (plane[0..9], outer[0..5], the x and y of the
      // palm position, foci sum and cubic sum), each lane with the
      // one-at-a-time code's products and sums.
      const __m128d A01 = _mm_loadu_pd(f1.data()), B01 = _mm_loadu_pd(f2.data());
      const __m128d A22 = _mm_set1_pd(f1.z()), B22 = _mm_set1_pd(f2.z());
      const __m128d W = _mm_set1_pd(w);
      auto mul = [](__m128d u, __m128d v) { return _mm_mul_pd(u, v); };
      auto add = [](__m128d u, __m128d v) { return _mm_add_pd(u, v); };
      // (o00, o01), (o11, o02), (o12, o22).
      const __m128d O0 = add(mul(_mm_unpacklo_pd(A01, A01), A01), mul(_mm_unpacklo_pd(B01, B01), B01));
      const __m128d O1 = add(mul(_mm_shuffle_pd(A01, A01, 1), _mm_unpackhi_pd(A01, A22)),
                             mul(_mm_shuffle_pd(B01, B01, 1), _mm_unpackhi_pd(B01, B22)));
      const __m128d O2 = add(mul(_mm_unpackhi_pd(A01, A22), A22), mul(_mm_unpackhi_pd(B01, B22), B22));
      const __m128d S01 = add(A01, B01);
      const double s2 = f1.z() + f2.z();
      plane01 = add(plane01, mul(W, O0));
      plane23 = add(plane23, mul(W, O1));
      plane45 = add(plane45, mul(W, O2));
      plane67 = add(plane67, mul(W, S01));
      plane89 = add(plane89, mul(W, _mm_set_pd(2.0, s2)));
      palmXY = add(palmXY, mul(W, _mm_loadu_pd(p->position.data())));
      c.palmPosition.z() += w * p->position.z();
      c.weightSum += w;
      if (c.lastDistance2 < 19600.0) {
        // Both foci's squared norms, (x + y) + z, in one vector.
        const __m128d X = _mm_unpacklo_pd(A01, B01), Y = _mm_unpackhi_pd(A01, B01),
                      Z = _mm_unpacklo_pd(A22, B22);
        const __m128d Q = add(add(mul(X, X), mul(Y, Y)), mul(Z, Z));
        double q[2];
        _mm_storeu_pd(q, Q);
        c.fociSquareSum += q[0] + q[1];
        fociXY = add(fociXY, S01);
        c.fociSum.z() += s2;
        outer01 = add(outer01, O0);
        outer23 = add(outer23, O1);
        outer45 = add(outer45, O2);
        cubicXY = add(cubicXY, add(mul(_mm_unpacklo_pd(Q, Q), A01), mul(_mm_unpackhi_pd(Q, Q), B01)));
        c.fociCubicSum.z() += q[0] * f1.z() + q[1] * f2.z();
        ++c.fociCount;
      }
#else
      const double a0 = f1.x(), a1 = f1.y(), a2 = f1.z(), b0 = f2.x(), b1 = f2.y(), b2 = f2.z();
      const double o00 = a0 * a0 + b0 * b0, o01 = a0 * a1 + b0 * b1, o11 = a1 * a1 + b1 * b1;
      const double o02 = a0 * a2 + b0 * b2, o12 = a1 * a2 + b1 * b2, o22 = a2 * a2 + b2 * b2;
      plane[0] += w * o00;
      plane[1] += w * o01;
      plane[2] += w * o11;
      plane[3] += w * o02;
      plane[4] += w * o12;
      plane[5] += w * o22;
      plane[6] += w * (a0 + b0);
      plane[7] += w * (a1 + b1);
      plane[8] += w * (a2 + b2);
      plane[9] += w * 2.0;
      c.palmPosition += w * p->position;
      c.weightSum += w;
      if (c.lastDistance2 < 19600.0) {
        c.fociSquareSum += f1.squaredNorm() + f2.squaredNorm();
        c.fociSum += f1 + f2;
        outer[0] += o00;
        outer[1] += o01;
        outer[2] += o11;
        outer[3] += o02;
        outer[4] += o12;
        outer[5] += o22;
        c.fociCubicSum += f1.squaredNorm() * f1 + f2.squaredNorm() * f2;
        ++c.fociCount;
      }
#endif
      c.lastDistance2 = (p->position - c.reference).squaredNorm();
    }
#if defined(__SSE2__)
    _mm_storeu_pd(plane, plane01);
    _mm_storeu_pd(plane + 2, plane23);
    _mm_storeu_pd(plane + 4, plane45);
    _mm_storeu_pd(plane + 6, plane67);
    _mm_storeu_pd(plane + 8, plane89);
    _mm_storeu_pd(outer, outer01);
    _mm_storeu_pd(outer + 2, outer23);
    _mm_storeu_pd(outer + 4, outer45);
    _mm_storeu_pd(c.palmPosition.data(), palmXY);
    _mm_storeu_pd(c.fociSum.data(), fociXY);
    _mm_storeu_pd(c.fociCubicSum.data(), cubicXY);
#endif
    FromUpperTriangle<4>(c.planeMoments, plane);
    FromUpperTriangle<3>(c.fociOuterSum, outer);
    FinishCandidate(c);
  }
}
