#include "tracking/stereo/CurveReconstructor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "runtime/ConfigStore.h"

namespace {

constexpr float kMinimumGap = 0.01f;
constexpr double kMaxRoundRatio = 3.5;
constexpr double kMaxSliceSize = 100.0;     // sqrt(|a|^2 + |b|^2) allowed near the top and bottom rows
constexpr double kMaxOuterProduct = 800.0;  // axis product of an anchor's outer section that may replace its parts
constexpr double kMaxInnerDistance = 16.0;  // distance of inner sections from that outer section's major axis

int32_t ContourOf(int32_t id) { return id >= 0 ? id % CurveReconstructor::kRightEdgeId : -1; }

float SanitisedGap(float value) { return std::isfinite(value) && value >= kMinimumGap ? value : kMinimumGap; }

}  // namespace

void CurveReconstructor::LoadGapSettings(bool robust) {
  float min_gap = 0.1f, max_gap = 0.8f;
  if (robust) {
    min_gap = 0.05f;
    max_gap = 0.4f;
    LoadAttribute("reconstruction_min_gap_robust", min_gap);
    LoadAttribute("reconstruction_max_gap_robust", max_gap);
  } else {
    LoadAttribute("reconstruction_min_gap", min_gap);
    LoadAttribute("reconstruction_max_gap", max_gap);
  }
  SetGaps(min_gap, max_gap);
}

void CurveReconstructor::SetGaps(float min_gap, float max_gap) {
  min_gap_ = SanitisedGap(min_gap);
  max_gap_ = SanitisedGap(max_gap);
}

float CurveReconstructor::StepFactor(int32_t previous_count, int32_t height) {
  const int32_t limit = int32_t((int64_t(500) * height) / 480);
  if (previous_count >= limit) return 1.0f;
  const float h24 = float(height) * 20.0f * 0.0020833334f;
  return (float(previous_count) + h24) / (float(limit) + h24);
}

int32_t CurveReconstructor::ImageHeight() const { return left_ ? left_->height : 0; }

void CurveReconstructor::Reconstruct(const EdgePointSet& left, const EdgePointSet& right, bool update) {
  if (cloud_ == nullptr) return;
  std::lock_guard<CurveCloud> lock(*cloud_);
  cloud_->count = 0;
  pair_count_ = 0;
  row_point_count_ = 0;
  left_ = &left;
  right_ = &right;
  // An empty view leaves the row step of the last frame that saw something:
  // a hand entering is sampled as densely as it was before it left, not at
  // the finest step that a count of zero would give.
  if (left.contour_count <= 0 || right.contour_count <= 0 || left.count <= 0 || right.count <= 0) return;
  const float g = StepFactor(previous_count_, left.height);
  const float start = std::max(left.y[0], right.y[0]);
  const float end = std::min(left.y[left.count - 1], right.y[right.count - 1]);
  last_row_ = start;
  float y = start + min_gap_;
  float h = 1.0f;
  int32_t j = 1, i = 1;  // next contour of each set whose top is still to come
  // Advances a set's contour index past a top at or above the next sample,
  // sampling just below a top that lies between this sample and the next.
  auto follow_tops = [&](const EdgePointSet& set, int32_t& index, float& next) {
    if (index >= set.contour_count) return;
    const float r = set.y[set.contour_start[index]];
    if (r >= y && next > r) {
      next = r + min_gap_;
      h = 1.0f;
      ++index;
    } else if (r < y && next > r) {
      ++index;
    }
  };
  left_sweep_.Start(left);
  right_sweep_.Start(right);
  next_sampled_ = next_point_ready_ = false;
  while (y < end) {
    if (next_sampled_) {
      CopyRow(next_left_, left_row_);
      CopyRow(next_right_, right_row_);
      next_sampled_ = false;
    } else {
      left_sweep_.Sample(*this, y, left_row_);
      right_sweep_.Sample(*this, y, right_row_);
    }
    // The next row is known before this one is processed, so that a slice
    // left over here can be triangulated with one of the next row.
    float next = y + g * (max_gap_ + (min_gap_ - max_gap_) * h);
    if (!(next > y)) next = std::nextafter(y, end + 1.0f);  // never stand still
    h *= 0.95f;
    follow_tops(left, j, next);
    follow_tops(right, i, next);
    next_y_ = next;
    has_next_ = next < end;
    ProcessRow(y);
    last_row_ = y;
    y = next;
  }
  has_next_ = next_sampled_ = next_point_ready_ = false;
  if (update) previous_count_ = cloud_->count;
}

void CurveReconstructor::CopyRow(const Row& from, Row& to) {
  to.count = from.count;
  std::copy(from.entries.begin(), from.entries.begin() + from.count, to.entries.begin());
}

bool CurveReconstructor::PairWithNextRow(int32_t k, float y) {
  if (!has_next_ || triangulator_ == nullptr) return false;
  if (!next_sampled_) {
    left_sweep_.Sample(*this, next_y_, next_left_);
    right_sweep_.Sample(*this, next_y_, next_right_);
    next_sampled_ = true;
  }
  // The next row's first slice as its one-to-one pass will see it: both
  // rows cleaned, as many edges on each side.
  CopyRow(next_left_, next_clean_);
  CleanSide(next_clean_);
  const int32_t n = next_clean_.count;
  if (n < 2) return false;
  const float left_a = next_clean_.entries[0].x, left_b = next_clean_.entries[1].x;
  CopyRow(next_right_, next_clean_);
  CleanSide(next_clean_);
  if (next_clean_.count != n) return false;
  next_edges_ = {left_a, left_b, next_clean_.entries[0].x, next_clean_.entries[1].x};
  const double first[4] = {row_edges_[k][0], row_edges_[k][1], row_edges_[k][2], row_edges_[k][3]};
  const double second[4] = {next_edges_[0], next_edges_[1], next_edges_[2], next_edges_[3]};
  triangulator_->TriangulateSlices(y, first, next_y_, second, row_points_[k], next_point_);
  next_point_y_ = next_y_;
  next_point_ready_ = true;
  return true;
}

void CurveReconstructor::SampleRow(const EdgePointSet& set, float y, Row& row) const {
  row.count = 0;
  if (set.count <= 0) return;
  // Every crossing comes from a point less than a link's span above the
  // row: start at the last point above that (or the first point).
  const float from = y - std::min(set.gap, set.link_span);
  int32_t lo = 0, hi = set.count - 1, first = 0;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (set.y[mid] < from) {
      first = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  bool full = false;
  for (int32_t p = first; p < set.count && set.y[p] < y && !full; ++p) {
    const int32_t successors[2] = {set.link1[p], set.kind[p] == EdgePointSet::kStart ? set.link2[p] : -1};
    for (int32_t q : successors) {
      if (q < 0 || q >= set.count || !(set.y[q] >= y)) continue;
      row.entries[row.count] = Crossing(set, y, p, q);
      if (++row.count == kMaxEntries) {
        full = true;
        break;
      }
    }
  }
  // A full row is sorted too, since matching relies on the order.
  SortRow(row);
}

CurveReconstructor::RowEntry CurveReconstructor::Crossing(const EdgePointSet& set, float y, int32_t p, int32_t q) {
  RowEntry e = CrossingEntry(set, p, q);
  e.x = set.x[p] + (y - set.y[p]) * (set.x[q] - set.x[p]) / (set.y[q] - set.y[p]);
  return e;
}

inline CurveReconstructor::RowEntry CurveReconstructor::CrossingEntry(const EdgePointSet& set, int32_t p,
                                                                      int32_t q) {
  RowEntry e;
  e.kind = set.kind[p] > 0 ? set.kind[p] : set.kind[q];
  const int32_t c = set.contour[p];
  e.contour = c >= 0 && e.kind == EdgePointSet::kRightEdge ? c + kRightEdgeId : c;
  e.depth = c >= 0 && c < set.contour_count ? set.y[p] - set.y[set.contour_start[c]] : kUnknownDepth;
  return e;
}

void CurveReconstructor::SortRow(Row& row) {
  for (int32_t a = 1; a < row.count; ++a) {
    const RowEntry e = row.entries[a];
    int32_t b = a;
    while (b > 0 && e.x < row.entries[b - 1].x) {
      row.entries[b] = row.entries[b - 1];
      --b;
    }
    row.entries[b] = e;
  }
}

void CurveReconstructor::RowSweep::Start(const EdgePointSet& set) {
  set_ = &set;
  first_ = next_ = count_ = 0;
  ordered_ = true;
  for (int32_t i = 1; i < set.count && ordered_; ++i) ordered_ = set.y[i - 1] <= set.y[i];
}

void CurveReconstructor::RowSweep::Sample(const CurveReconstructor& owner, float y, Row& row) {
  const EdgePointSet& set = *set_;
  if (!ordered_ || set.count <= 0) {
    owner.SampleRow(set, y, row);
    return;
  }
  // SampleRow's first point: the last one above `from`, or the first.
  const float from = y - std::min(set.gap, set.link_span);
  while (first_ + 1 < set.count && set.y[first_ + 1] < from) ++first_;
  // Each followed link's crossing goes into the row as the link is kept or
  // added: Crossing(set, y, from, to), with its arithmetic in the same order,
  // inserted where SortRow's insertion step would put it.
  row.count = 0;
  auto add_crossing = [&](const Link& link) {
    if (row.count == kMaxEntries) return;
    RowEntry e = link.entry;
    e.x = link.x + (y - link.y) * link.dx / link.dy;
    int32_t b = row.count++;
    while (b > 0 && e.x < row.entries[b - 1].x) {
      row.entries[b] = row.entries[b - 1];
      --b;
    }
    row.entries[b] = e;
  };
  // Links that no longer reach the row, or start before that point, go; the
  // others keep SampleRow's order (by point, link1 before link2).
  // The crossings are taken from the links as they were, not from copies
  // just stored (whose loads would wait for the stores).
  int32_t kept = 0;
  for (int32_t i = 0; i < count_; ++i) {
    const Link& link = links_[i];
    if (link.from < first_ || !(link.end >= y)) continue;
    add_crossing(link);
    if (kept != i) links_[kept] = link;
    ++kept;
  }
  count_ = kept;
  // Points that came above the row add their links that reach it.
  for (; next_ < set.count && set.y[next_] < y; ++next_) {
    const int32_t p = next_;
    if (p < first_) continue;
    const int32_t successors[2] = {set.link1[p], set.kind[p] == EdgePointSet::kStart ? set.link2[p] : -1};
    for (int32_t q : successors) {
      if (q < 0 || q >= set.count || !(set.y[q] >= y)) continue;
      if (count_ == kCapacity) {
        // Too many links at once: SampleRow from here to the frame's end.
        ordered_ = false;
        owner.SampleRow(set, y, row);
        return;
      }
      // Crossing's terms that do not depend on the row, made in registers.
      Link link;
      link.from = p;
      link.x = set.x[p];
      link.y = set.y[p];
      link.dx = set.x[q] - set.x[p];
      link.dy = set.y[q] - set.y[p];
      link.end = set.y[q];
      link.entry = CrossingEntry(set, p, q);
      add_crossing(link);
      links_[count_++] = link;
    }
  }
}

void CurveReconstructor::RemoveEntry(Row& row, int32_t index) {
  if (index < 0 || index >= row.count) return;
  for (int32_t k = index + 1; k < row.count; ++k) row.entries[k - 1] = row.entries[k];
  --row.count;
}

void CurveReconstructor::CleanSide(Row& row) {
  // A row that already alternates left and right edges, from a left edge to
  // a right one, is left as it is by every step below.
  static_assert(EdgePointSet::kRightEdge == EdgePointSet::kLeftEdge + 1);
  bool clean = row.count % 2 == 0;
  for (int32_t e = 0; e < row.count && clean; ++e)
    clean = row.entries[e].kind == EdgePointSet::kLeftEdge + (e & 1);
  if (clean) return;
  for (int32_t e = 0; e < row.count;) {
    const int32_t k = row.entries[e].kind;
    if (k != EdgePointSet::kLeftEdge && k != EdgePointSet::kRightEdge) {
      RemoveEntry(row, e);
    } else {
      ++e;
    }
  }
  while (row.count > 0 && row.entries[0].kind == EdgePointSet::kRightEdge) RemoveEntry(row, 0);
  while (row.count > 0 && row.entries[row.count - 1].kind == EdgePointSet::kLeftEdge) RemoveEntry(row, row.count - 1);
  for (int32_t e = 0; e + 1 < row.count;) {
    const int32_t k0 = row.entries[e].kind, k1 = row.entries[e + 1].kind;
    if (k0 == k1) {
      if (k0 == EdgePointSet::kLeftEdge && e + 3 < row.count &&
          row.entries[e + 2].kind == EdgePointSet::kRightEdge && row.entries[e + 3].kind == EdgePointSet::kRightEdge) {
        // Two touching objects: 1 1 2 2 becomes 1 2 1 2.
        row.entries[e + 1].kind = EdgePointSet::kRightEdge;
        row.entries[e + 2].kind = EdgePointSet::kLeftEdge;
        e += 3;
        continue;
      }
      // Of two edges of one kind, the one nearer its contour's top goes.
      RemoveEntry(row, row.entries[e].depth <= row.entries[e + 1].depth ? e : e + 1);
      continue;
    }
    ++e;
  }
}

void CurveReconstructor::CleanRow() {
  CleanSide(left_row_);
  CleanSide(right_row_);
  DropPairsOutsideRows();
}

void CurveReconstructor::DropPairsOutsideRows() {
  // Mark the rows' ids once instead of searching the rows for every pair.
  if (++clean_stamp_ == 0) {
    left_marks_.fill(0);
    right_marks_.fill(0);
    clean_stamp_ = 1;
  }
  auto mark = [&](const Row& row, std::array<uint32_t, kIdRange>& marks) {
    for (int32_t e = 0; e < row.count; ++e) {
      const int32_t id = row.entries[e].contour;
      if (id >= 0 && id < kIdRange) marks[id] = clean_stamp_;
    }
  };
  mark(left_row_, left_marks_);
  mark(right_row_, right_marks_);
  auto in_row = [&](const Row& row, const std::array<uint32_t, kIdRange>& marks, int32_t id) {
    return id >= 0 && id < kIdRange ? marks[id] == clean_stamp_ : EdgeIndex(row, id) >= 0;
  };
  for (int32_t p = 0; p < pair_count_;) {
    if (!in_row(left_row_, left_marks_, pair_left_[p]) || !in_row(right_row_, right_marks_, pair_right_[p])) {
      --pair_count_;
      pair_left_[p] = pair_left_[pair_count_];
      pair_right_[p] = pair_right_[pair_count_];
    } else {
      ++p;
    }
  }
}

// sqrt(q) <= 3.5 exactly when q <= 12.25: the square root is correctly
// rounded, and the next double above 12.25 has a root that rounds above 3.5.
bool CurveReconstructor::IsPlausibleAndRound(const CurvePoint& p) {
  return p.IsPlausibleWithin(kMaxRoundRatio * kMaxRoundRatio);
}

void CurveReconstructor::ProcessRow(float y) {
  // CleanRow, with the pairs' clean-up left until matching needs them: a
  // row whose slices all pass one to one replaces the pairs.
  CleanSide(left_row_);
  CleanSide(right_row_);
  row_point_count_ = 0;
  const int32_t n = left_row_.count;
  // The first slice may have been triangulated with the row above's last.
  const bool first_ready = next_point_ready_;
  next_point_ready_ = false;
  if (n == right_row_.count && cloud_ != nullptr) {
    auto& points = row_points_;
    bool all = true;
    row_y_ = y;
    if (first_ready && n >= 2 && y == next_point_y_) {
      const std::array<float, 4> edges{left_row_.entries[0].x, left_row_.entries[1].x,
                                       right_row_.entries[0].x, right_row_.entries[1].x};
      if (std::memcmp(edges.data(), next_edges_.data(), sizeof edges) == 0) {
        points[0] = next_point_;
        row_point_count_ = 1;
      }
    }
    for (int32_t k = 0; 2 * k + 1 < n; ++k) {
      row_edges_[k] = {left_row_.entries[2 * k].x, left_row_.entries[2 * k + 1].x,
                       right_row_.entries[2 * k].x, right_row_.entries[2 * k + 1].x};
      if (k >= row_point_count_) {
        if (2 * k + 3 < n && triangulator_ != nullptr) {
          // This slice and the next at once; the next one is kept for the
          // following step (and for matching, should this pass fail).
          row_edges_[k + 1] = {left_row_.entries[2 * k + 2].x, left_row_.entries[2 * k + 3].x,
                               right_row_.entries[2 * k + 2].x, right_row_.entries[2 * k + 3].x};
          const double first[4] = {row_edges_[k][0], row_edges_[k][1], row_edges_[k][2], row_edges_[k][3]};
          const double second[4] = {row_edges_[k + 1][0], row_edges_[k + 1][1], row_edges_[k + 1][2],
                                    row_edges_[k + 1][3]};
          triangulator_->TriangulateSlices(y, first, second, points[k], points[k + 1]);
          row_point_count_ = k + 2;
        } else {
          if (!PairWithNextRow(k, y)) points[k] = Triangulate(2 * k, 2 * k + 1, 2 * k, 2 * k + 1, y);
          row_point_count_ = k + 1;
        }
      }
      if (!IsPlausibleAndRound(points[k])) {
        all = false;
        break;
      }
    }
    if (all) {
      pair_count_ = 0;
      for (int32_t e = 0; e < n && e < kMaxPairs; ++e) {
        pair_left_[e] = left_row_.entries[e].contour;
        pair_right_[e] = right_row_.entries[e].contour;
        ++pair_count_;
      }
      for (int32_t k = 0; 2 * k + 1 < n; ++k) {
        const float depth =
            std::min({left_row_.entries[2 * k].depth, left_row_.entries[2 * k + 1].depth,
                      right_row_.entries[2 * k].depth, right_row_.entries[2 * k + 1].depth});
        if (!cloud_->Append(points[k], depth)) break;
      }
      return;
    }
  }
  DropPairsOutsideRows();
  MatchRange(0, left_row_.count, 0, right_row_.count, y);
}

CurvePoint CurveReconstructor::Triangulate(int32_t lA, int32_t lB, int32_t rA, int32_t rB, float y) const {
  if (triangulator_ == nullptr) {
    CurvePoint failed;
    failed.label = -1;
    return failed;
  }
  const float xa0 = left_row_.entries[lA].x, xb0 = left_row_.entries[lB].x;
  const float xa1 = right_row_.entries[rA].x, xb1 = right_row_.entries[rB].x;
  // The one-to-one pass of this row may have triangulated these edges.
  const int32_t k = lA / 2;
  const std::array<float, 4> edges{xa0, xb0, xa1, xb1};
  if (lA == rA && lA % 2 == 0 && lB == lA + 1 && rB == rA + 1 && k < row_point_count_ && y == row_y_ &&
      std::memcmp(row_edges_[k].data(), edges.data(), sizeof edges) == 0)
    return row_points_[k];
  return triangulator_->TriangulateSlice(y, xa0, xb0, xa1, xb1);
}

// --- Pair table and row lookups ---

int32_t CurveReconstructor::LeftPairIndex(int32_t id) const {
  for (int32_t p = 0; p < pair_count_; ++p)
    if (pair_left_[p] == id) return p;
  return -1;
}

int32_t CurveReconstructor::RightPairIndex(int32_t id) const {
  for (int32_t p = 0; p < pair_count_; ++p)
    if (pair_right_[p] == id) return p;
  return -1;
}

void CurveReconstructor::RemovePairByLeftId(int32_t id) {
  const int32_t p = LeftPairIndex(id);
  if (p < 0) return;
  --pair_count_;
  pair_left_[p] = pair_left_[pair_count_];
  pair_right_[p] = pair_right_[pair_count_];
}

void CurveReconstructor::RemovePairByRightId(int32_t id) {
  const int32_t p = RightPairIndex(id);
  if (p < 0) return;
  --pair_count_;
  pair_left_[p] = pair_left_[pair_count_];
  pair_right_[p] = pair_right_[pair_count_];
}

int32_t CurveReconstructor::PairedLeftId(int32_t right_id) const {
  const int32_t p = RightPairIndex(right_id);
  return p < 0 ? -1 : pair_left_[p];
}

int32_t CurveReconstructor::PairedRightId(int32_t left_id) const {
  const int32_t p = LeftPairIndex(left_id);
  return p < 0 ? -1 : pair_right_[p];
}

bool CurveReconstructor::AddPair(int32_t left_id, int32_t right_id) {
  if (pair_count_ >= kMaxPairs || LeftPairIndex(left_id) >= 0 || RightPairIndex(right_id) >= 0) return false;
  pair_left_[pair_count_] = left_id;
  pair_right_[pair_count_] = right_id;
  ++pair_count_;
  return true;
}

int32_t CurveReconstructor::EdgeIndex(const Row& row, int32_t id) {
  for (int32_t e = 0; e < row.count; ++e)
    if (row.entries[e].contour == id) return e;
  return -1;
}

bool CurveReconstructor::StartBranches(const EdgePointSet* set, const Row& row, int32_t entry) {
  if (set == nullptr || entry < 0 || entry >= row.count) return false;
  const int32_t c = ContourOf(row.entries[entry].contour);
  if (c < 0 || c >= set->contour_count) return false;
  const int32_t s = set->contour_start[c];
  return s >= 0 && s < set->count && set->link2[s] >= 0;
}

// --- Matching ---

void CurveReconstructor::MatchRange(int32_t a, int32_t b, int32_t c, int32_t d, float y) {
  const auto& L = left_row_.entries;
  const auto& R = right_row_.entries;
  for (int32_t w = 1; w < std::min(b - a, d - c); w += 2) {
    // Anchors found from the left row.
    for (int32_t k = a; k + w < b; k += 2) {
      const int32_t r1 = PairedRightId(L[k].contour), r2 = PairedRightId(L[k + w].contour);
      if (r1 < 0 || r2 < 0) continue;
      const int32_t t = RightEdgeIndex(r1), q = RightEdgeIndex(r2);
      if (t < c || q < c || t >= d || q >= d || t % 2 != 0 || q % 2 != 1) continue;
      if (t > q) {
        // The two sides come in the wrong order on the right: forget both.
        RemovePairByRightId(r1);
        RemovePairByRightId(r2);
        continue;
      }
      MatchRange(k + w + 1, b, q + 1, d, y);
      MatchRange(a, k, c, t, y);
      ResolveAnchor(k, w, t, q - t, y);
      return;
    }
    // Anchors found from the right row.
    for (int32_t p = c; p + w < d; p += 2) {
      const int32_t l1 = PairedLeftId(R[p].contour), l2 = PairedLeftId(R[p + w].contour);
      if (l1 < 0 || l2 < 0) continue;
      const int32_t k = LeftEdgeIndex(l1), l = LeftEdgeIndex(l2);
      if (k < a || l < a || k >= b || l >= b || k % 2 != 0 || l % 2 != 1) continue;
      if (k > l) {
        RemovePairByLeftId(l1);
        RemovePairByLeftId(l2);
        continue;
      }
      ResolveAnchor(k, l - k, p, w, y);
      MatchRange(l + 1, b, p + w + 1, d, y);
      MatchRange(a, k, c, p, y);
      return;
    }
  }

  const int32_t nl = b - a, nr = d - c;
  if (nl < 1 || nr < 1) return;
  if (nl == nr) {
    int32_t added = 0;
    for (int32_t i = 0; a + 2 * i + 1 < b; ++i) added += PairEdges(a + 2 * i, a + 2 * i + 1, c + 2 * i, c + 2 * i + 1, y);
    if (added == 0) PairEdges(a, b - 1, c, d - 1, y);
    return;
  }
  if (PairEdges(a, b - 1, c, d - 1, y) != 0) return;
  // One object on one side, two on the other: take the only plausible one.
  if (nl == 2) {
    int32_t plausible = 0, which = -1;
    for (int32_t r = c; r + 1 < d; r += 2) {
      if (Triangulate(a, a + 1, r, r + 1, y).IsPlausible()) {
        ++plausible;
        which = r;
      }
    }
    if (plausible == 1) PairEdges(a, a + 1, which, which + 1, y);
  } else if (nr == 2) {
    int32_t plausible = 0, which = -1;
    for (int32_t l = a; l + 1 < b; l += 2) {
      if (Triangulate(l, l + 1, c, c + 1, y).IsPlausible()) {
        ++plausible;
        which = l;
      }
    }
    if (plausible == 1) PairEdges(which, which + 1, c, c + 1, y);
  }
}

void CurveReconstructor::ResolveAnchor(int32_t s, int32_t wl, int32_t t, int32_t wr, float y) {
  if (wl != wr) {
    PairEdges(s, s + wl, t, t + wr, y);
    return;
  }
  const int32_t first = cloud_ ? cloud_->count : 0;
  int32_t added = 0;
  for (int32_t i = 0; s + 2 * i + 1 <= s + wl; ++i) added += PairEdges(s + 2 * i, s + 2 * i + 1, t + 2 * i, t + 2 * i + 1, y);
  if (added == 0) {
    PairEdges(s, s + wl, t, t + wr, y);
    return;
  }
  // The whole's section only matters once some parts were added.
  CurvePoint outer = Triangulate(s, s + wl, t, t + wr, y);
  if (outer.label == -1 || !(outer.AxisProduct() < kMaxOuterProduct) || cloud_ == nullptr) return;
  bool strays = false;
  for (int32_t p = first; p < cloud_->count; ++p) {
    if (outer.DistanceFromMajorAxis(cloud_->points[p].position) > kMaxInnerDistance) strays = true;
  }
  if (!strays) return;
  // The parts do not lie along the whole: take the whole instead.
  for (int32_t e = s + 1; e < s + wl; ++e) RemovePairByLeftId(left_row_.entries[e].contour);
  cloud_->count = first;
  PairEdges(s, s + wl, t, t + wr, y);
}

bool CurveReconstructor::Widen(bool right_side, bool at_start, int32_t& entry, int32_t lA, int32_t lB, int32_t rA,
                               int32_t rB, float y) {
  const Row& row = right_side ? right_row_ : left_row_;
  const EdgePointSet* set = right_side ? right_ : left_;
  if (set == nullptr) return false;
  const int32_t candidate = at_start ? entry - 2 : entry + 2;
  const int32_t between = at_start ? entry - 1 : entry + 1;
  if (at_start ? entry <= 1 : entry >= row.count - 2) return false;
  const int32_t id = row.entries[entry].contour;
  const int32_t contour = ContourOf(id);
  if (contour < 0 || contour >= EdgePointSet::kMaxContours) return false;
  const int32_t cand_id = row.entries[candidate].contour;
  auto paired = [&](int32_t any_id) { return right_side ? RightPairIndex(any_id) >= 0 : LeftPairIndex(any_id) >= 0; };
  if (paired(cand_id) || paired(row.entries[between].contour)) return false;
  const int32_t partner = at_start ? set->left_partner[contour] : set->right_partner[contour];
  if (partner < 0 || partner != ContourOf(cand_id)) return false;
  const float depth = row.entries[candidate].depth;
  if (!(depth > 1.5f)) return false;
  if (!StartBranches(set, row, candidate)) return false;
  if (!(depth > 5.0f)) {
    if (right_side) {
      (at_start ? rA : rB) = candidate;
    } else {
      (at_start ? lA : lB) = candidate;
    }
    if (!Triangulate(lA, lB, rA, rB, y).IsPlausible()) return false;
  }
  const int32_t pair = right_side ? RightPairIndex(id) : LeftPairIndex(id);
  if (pair < 0) return false;
  (right_side ? pair_right_ : pair_left_)[pair] = cand_id;
  entry = candidate;
  return true;
}

int32_t CurveReconstructor::PairEdges(int32_t lA, int32_t lB, int32_t rA, int32_t rB, float y) {
  if (cloud_ == nullptr) return 0;
  if (lA < 0 || rA < 0 || lB >= left_row_.count || rB >= right_row_.count || !(lA < lB) || !(rA < rB)) return 0;
  const auto& L = left_row_.entries;
  const auto& R = right_row_.entries;
  if (L[lA].kind != EdgePointSet::kLeftEdge || R[rA].kind != EdgePointSet::kLeftEdge ||
      L[lB].kind != EdgePointSet::kRightEdge || R[rB].kind != EdgePointSet::kRightEdge)
    return 0;
  // Take an object whose contour has merged with a neighbour's as a whole.
  Widen(true, true, rA, lA, lB, rA, rB, y);
  Widen(false, true, lA, lA, lB, rA, rB, y);
  Widen(true, false, rB, lA, lB, rA, rB, y);
  Widen(false, false, lB, lA, lB, rA, rB, y);

  if (cloud_->count >= CurveCloud::kCapacity) return 0;
  const CurvePoint p = Triangulate(lA, lB, rA, rB, y);
  const double height = ImageHeight();
  const bool edge_rows = y > 0.9 * height || y < 0.1 * height;
  const double size = std::sqrt(p.axis_a.squaredNorm() + p.axis_b.squaredNorm());
  if (!p.IsPlausible() || (edge_rows && size > kMaxSliceSize)) {
    RemovePairByLeftId(L[lA].contour);
    RemovePairByLeftId(L[lB].contour);
    return 0;
  }
  AddPair(L[lA].contour, R[rA].contour);
  AddPair(L[lB].contour, R[rB].contour);
  const float depth = std::min({L[lA].depth, L[lB].depth, R[rA].depth, R[rB].depth});
  return cloud_->Append(p, depth) ? 1 : 0;
}
