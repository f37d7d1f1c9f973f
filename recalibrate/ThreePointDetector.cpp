/*
 * Turns each camera frame into at most three bright-spot positions and keeps them matched to those
 * of the frame before. detectThreePoints drives it: pixels are smoothed and differentiated, and
 * brightness peaks become candidates that are ranked, thinned and cut to three. These either pass
 * the geometry test and become the target, or Track matches them to the previous output moved by
 * the mean shift. Each stage reads what the one before left in the shared state, so their order
 * matters, and candidates and scores must stay parallel.
 */
#include "recalibrate/ThreePointDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {

constexpr std::size_t kMaxSurvivors = 500;
constexpr double kPi = 3.1415926535898;

// One separable smoothing pass with a symmetric kernel of 3 or 5 taps:
// vertical from `src` into `dst`, then horizontal in place in `dst`. Rows and
// columns beyond the image repeat the nearest edge row or column.
// out[x] = sum of k[i] * rows[i][x]; the rows never overlap `out`.
template <int kTaps>
void WeightedRows(const float* const* rows, const float (&k)[kTaps], float* __restrict out, int w) {
  if constexpr (kTaps == 3) {
    const float* __restrict a = rows[0];
    const float* __restrict b = rows[1];
    const float* __restrict c = rows[2];
    for (int x = 0; x < w; ++x) out[x] = k[0] * a[x] + k[1] * b[x] + k[2] * c[x];
  } else {
    const float* __restrict a = rows[0];
    const float* __restrict b = rows[1];
    const float* __restrict c = rows[2];
    const float* __restrict d = rows[3];
    const float* __restrict e = rows[4];
    for (int x = 0; x < w; ++x) out[x] = k[0] * a[x] + k[1] * b[x] + k[2] * c[x] + k[3] * d[x] + k[4] * e[x];
  }
}

// One separable smoothing pass with a symmetric kernel of 3 or 5 taps:
// vertical from `src` into `dst`, then horizontal in place in `dst`. Rows and
// columns beyond the image repeat the nearest edge row or column.
template <int kTaps>
void SmoothPass(const float* src, float* dst, int w, int h, const float (&k)[kTaps],
                std::vector<float>& row) {
  constexpr int r = kTaps / 2;
  for (int y = 0; y < h; ++y) {
    const float* rows[kTaps];
    for (int i = 0; i < kTaps; ++i) rows[i] = src + std::size_t(std::clamp(y + i - r, 0, h - 1)) * w;
    WeightedRows<kTaps>(rows, k, dst + std::size_t(y) * w, w);
  }
  // The buffer holds the line plus r repeated pixels at each end, so the horizontal pass needs no
  // edge cases and can write back into the line it came from.
  row.resize(std::size_t(w) + 2 * r);
  for (int y = 0; y < h; ++y) {
    float* line = dst + std::size_t(y) * w;
    std::copy(line, line + w, row.begin() + r);
    for (int i = 0; i < r; ++i) {
      row[i] = line[0];
      row[std::size_t(w) + r + i] = line[w - 1];
    }
    const float* p = row.data();
    const float* shifted[kTaps];
    for (int i = 0; i < kTaps; ++i) shifted[i] = p + i;
    WeightedRows<kTaps>(shifted, k, line, w);
  }
}

// Both kernels sum to 1, so the result stays on the 0 to 255 scale of the thresholds. The
// variances add up: 0.5 for the 3-tap pass and 1 for each 5-tap pass give 3.5, a standard
// deviation of about 1.87 pixels.
void Smooth(ThreePointDetectorState& s) {
  const int w = s.width, h = s.height;
  static const float k3[3] = {0.25f, 0.5f, 0.25f};
  static const float k5[5] = {1.0f / 16, 4.0f / 16, 6.0f / 16, 4.0f / 16, 1.0f / 16};
  std::vector<float> row;
  SmoothPass<3>(s.input.data(), s.smooth.data(), w, h, k3, row);
  for (int pass = 0; pass < 3; ++pass) {
    // The swap makes the latest result the source without copying; after the last pass the result
    // is in s.smooth, where the later stages read it.
    std::swap(s.smooth, s.scratch);
    SmoothPass<5>(s.scratch.data(), s.smooth.data(), w, h, k5, row);
  }
}

// Central differences, left undivided by 2 because FindCandidates uses only their signs and
// ratios. Border pixels that lack a neighbour on one side stay zero.
void Derivatives(ThreePointDetectorState& s) {
  const int w = s.width, h = s.height;
  std::fill(s.gradX.begin(), s.gradX.end(), 0.0f);
  std::fill(s.gradY.begin(), s.gradY.end(), 0.0f);
  for (int y = 1; y < h - 1; ++y) {
    const float* row = s.smooth.data() + std::size_t(y) * w;
    const float* above = row - w;
    const float* below = row + w;
    float* gx = s.gradX.data() + std::size_t(y) * w;
    float* gy = s.gradY.data() + std::size_t(y) * w;
    for (int x = 1; x < w - 1; ++x) gx[x] = row[x + 1] - row[x - 1];
    for (int x = 0; x < w; ++x) gy[x] = below[x] - above[x];
  }
}

// A candidate is a cell where both derivatives turn from positive to negative toward the next
// column and row. The loops stop at w - 3 and h - 3 so that x + 1 and y + 1 still have computed
// derivatives.
void FindCandidates(ThreePointDetectorState& s) {
  const int w = s.width, h = s.height;
  const float threshold = s.candidateThreshold;
  for (int y = 1; y <= h - 3; ++y) {
    const float* row = s.smooth.data() + std::size_t(y) * w;
    const float* gx = s.gradX.data() + std::size_t(y) * w;
    const float* gy = s.gradY.data() + std::size_t(y) * w;
    const float* gyBelow = gy + w;
    for (int x = 1; x <= w - 3; ++x) {
      if (!(row[x] > threshold)) continue;
      if (!(gx[x] > 0.0f && gx[x + 1] < 0.0f && gy[x] > 0.0f && gyBelow[x] < 0.0f)) continue;
      // The zero crossing by linear interpolation: derivatives of 6 at x and -2 at x + 1 put the
      // peak at x + 6 / 8 = x + 0.75. The signs tested above keep the denominator positive.
      const double fx = std::fabs(double(gx[x]) / (double(gx[x]) - double(gx[x + 1])));
      const double fy = std::fabs(double(gy[x]) / (double(gy[x]) - double(gyBelow[x])));
      s.candidates.push_back({x + fx, y + fy});
      s.scores.push_back(row[x]);
    }
  }
}

// For each position in turn, every later candidate with a strictly greater
// score is exchanged with the one there (positions travel with scores).
void OrderByScore(ThreePointDetectorState& s) {
  // Suppress and the cut to three in detectThreePoints both rely on the brightest coming first.
  const std::size_t n = s.candidates.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (s.scores[j] > s.scores[i]) {
        std::swap(s.scores[i], s.scores[j]);
        std::swap(s.candidates[i], s.candidates[j]);
      }
    }
  }
}

double Distance2(const DetectorPoint& a, const DetectorPoint& b) {
  const double dx = a.x - b.x, dy = a.y - b.y;
  return dx * dx + dy * dy;
}

// Every candidate still alive removes each later one nearer than the
// suppression distance. Returns false as soon as more than 500 candidates
// are certain to survive (the survivors before the current position are
// final); otherwise leaves only the survivors, in order.
bool Suppress(ThreePointDetectorState& s) {
  const std::size_t n = s.candidates.size();
  // Squared once so that the comparisons need no root: 15 pixels become 225, and two candidates
  // exactly 15 apart both stay.
  const double limit2 = s.suppressionDistance * s.suppressionDistance;
  std::vector<char> alive(n, 1);
  std::size_t survivors = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!alive[i]) continue;
    if (++survivors > kMaxSurvivors) return false;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (alive[j] && Distance2(s.candidates[i], s.candidates[j]) < limit2) alive[j] = 0;
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!alive[i]) continue;
    s.candidates[kept] = s.candidates[i];
    s.scores[kept] = s.scores[i];
    ++kept;
  }
  s.candidates.resize(kept);
  s.scores.resize(kept);
  return true;
}

bool InsideBorder(const ThreePointDetectorState& s, const DetectorPoint& p) {
  return s.border < p.x && p.x < s.width - s.border && s.border < p.y && p.y < s.height - s.border;
}

// Looks for each point near its last output position plus the mean shift. With a last x of 100, a
// shift of 4 and the default distance of 12, a candidate at x = 110 on the expected row is 6 away
// and qualifies; one at 116 is exactly 12 away and does not.
int Track(ThreePointDetectorState& s) {
  int count = 0;
  const double limit = s.trackingDistance;
  for (int i = 0; i < 3; ++i) {
    s.tracked[i] = DetectorPoint{};
    const DetectorPoint& o = s.output[i];
    // A point lost earlier is not searched for here; only a new acquisition brings it back.
    if (!(o.x > 0.0)) continue;
    const DetectorPoint expected{o.x + s.meanShiftX, o.y + s.meanShiftY};
    int best = -1;
    double bestDistance = limit;
    for (std::size_t c = 0; c < s.candidates.size(); ++c) {
      const double d = std::sqrt(Distance2(s.candidates[c], expected));
      if (d < bestDistance) {
        bestDistance = d;
        best = int(c);
      }
    }
    if (best < 0 || !InsideBorder(s, s.candidates[best])) continue;
    s.tracked[i] = refinePointSubpixel(s, s.candidates[best].x, s.candidates[best].y);
    // Removing the candidate keeps two points from claiming the same spot; lower indices choose
    // first.
    s.candidates.erase(s.candidates.begin() + best);
    s.scores.erase(s.scores.begin() + best);
    ++count;
  }
  return count;
}

}  // namespace

void ResetDetector(ThreePointDetectorState& state) {
  state.targetPoints = 3;
  state.trackedCount = 0;
  state.meanShiftX = state.meanShiftY = 0.0;
  state.tracked.assign(3, DetectorPoint{});
  state.output.assign(3, DetectorPoint{});
  state.candidates.clear();
  state.scores.clear();
}

bool ValidTargetCandidates(const ThreePointDetectorState& state, const std::vector<DetectorPoint>& p) {
  if (p.size() != 3) return false;
  for (const DetectorPoint& q : p)
    if (!InsideBorder(state, q)) return false;
  const double dx = p[2].x - p[0].x, dy = p[2].y - p[0].y;
  // A slope of 0.55 is a tilt of about 29 degrees; the small addend keeps a dx of zero from
  // dividing by zero.
  if (!(std::fabs(dy / (dx + 1e-7)) <= 0.55)) return false;
  const double bx = p[1].x - p[0].x, by = p[1].y - p[0].y;
  const double cx = p[2].x - p[1].x, cy = p[2].y - p[1].y;
  const double nb = std::hypot(bx, by), nc = std::hypot(cx, cy);
  // The cosine of the bend at the middle point; 0.85 allows about 32 degrees. Coincident points
  // give 0 / 0, and the negated comparison rejects the NaN.
  if (!((bx * cx + by * cy) / (nb * nc) >= 0.85)) return false;
  // Difference of the two gaps over the whole span: on a straight line, gaps of 40 and 60 give 20
  // / 100 = 0.2 and pass, 30 and 70 give 0.4 and fail.
  return std::hypot(cx - bx, cy - by) / std::hypot(cx + bx, cy + by) <= 0.3;
}

DetectorPoint refinePointSubpixel(const ThreePointDetectorState& state, double x, double y) {
  const int w = state.width, h = state.height;
  if (state.smooth.size() != std::size_t(w) * h || w < 4 || h < 4) return {x, y};
  const float* s = state.smooth.data();
  for (int step = 0; step < 20; ++step) {
    double sumW = 0.0, sumX = 0.0, sumY = 0.0;
    for (int k = 0; k < 16; ++k) {
      const double angle = (k + 0.5) * 2.0 * kPi / 16.0;
      const double px = x + 2.0 * std::cos(angle);
      const double py = y + 2.0 * std::sin(angle);
      double v = 0.0;
      const double fx = std::floor(px), fy = std::floor(py);
      // A sample outside these limits keeps v at 0 and so gets no weight; within them the right
      // and lower neighbours exist.
      if (fx >= 0.0 && fy >= 0.0 && fx <= w - 3 && fy <= h - 3) {
        const int ix = int(fx), iy = int(fy);
        const double ax = px - fx, ay = py - fy;
        const float* r0 = s + std::size_t(iy) * w + ix;
        const float* r1 = r0 + w;
        v = (1 - ay) * ((1 - ax) * r0[0] + ax * r0[1]) + ay * ((1 - ax) * r1[0] + ax * r1[1]);
      }
      const double weight = std::max(v - 30.0, 0.0);
      sumW += weight;
      sumX += weight * px;
      sumY += weight * py;
    }
    if (!(sumW > 0.0)) break;  // nothing bright around: keep the point
    const double nx = sumX / sumW, ny = sumY / sumW;
    const double shift2 = (nx - x) * (nx - x) + (ny - y) * (ny - y);
    x = nx;
    y = ny;
    if (shift2 <= 1e-9) break;
  }
  return {x, y};
}

int detectThreePoints(std::vector<DetectorPoint>& points, ThreePointDetectorState& state,
                      const FastImage& image) {
  ThreePointDetectorState& s = state;
  s.candidates.clear();
  s.scores.clear();
  if (s.tracked.size() != 3) s.tracked.resize(3);
  if (s.output.size() != 3) s.output.resize(3);
  const int w = int(image.width), h = int(image.height);
  bool usable = image.data != nullptr && w >= 8 && h >= 8;
  if (usable) {
    s.width = w;
    s.height = h;
    const std::size_t n = std::size_t(w) * h;
    s.input.resize(n);
    s.smooth.resize(n);
    s.scratch.resize(n);
    s.gradX.resize(n);
    s.gradY.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.input[i] = float(image.data[i]);
    Smooth(s);
    Derivatives(s);
    FindCandidates(s);
    OrderByScore(s);
    // With the lists emptied, acquisition fails and Track finds nothing, so such a frame ends with
    // no tracked point and the mean shift back at zero.
    if (!Suppress(s)) {
      std::fputs(".", stdout);
      std::fflush(stdout);
      s.candidates.clear();
      s.scores.clear();
    }
    if (s.candidates.size() > 3) {
      s.candidates.resize(3);
      s.scores.resize(3);
    }
    // In x order.
    for (std::size_t i = 0; i < s.candidates.size(); ++i)
      for (std::size_t j = i + 1; j < s.candidates.size(); ++j)
        if (s.candidates[j].x < s.candidates[i].x) {
          std::swap(s.candidates[i], s.candidates[j]);
          std::swap(s.scores[i], s.scores[j]);
        }
  }
  // Acquisition is tried only while fewer than three points are tracked, and takes the candidates
  // unrefined, leftmost first. Otherwise Track runs; for an unusable image its candidate list is
  // empty, which drops every point.
  if (usable && s.trackedCount < 3 && ValidTargetCandidates(s, s.candidates)) {
    for (int i = 0; i < 3; ++i) s.tracked[i] = s.candidates[i];
    s.trackedCount = 3;
  } else {
    s.trackedCount = Track(s);
  }
  if (s.trackedCount == 0) {
    s.meanShiftX = s.meanShiftY = 0.0;
    s.output.assign(3, DetectorPoint{});
  } else {
    double sx = 0.0, sy = 0.0;
    for (int i = 0; i < 3; ++i) {
      // Compares this frame with the last, so it must run before the output is overwritten below.
      // Points without an earlier position add nothing, and a first acquisition leaves the shift
      // at 0.
      if (s.tracked[i].x > 0.0 && s.output[i].x > 0.0) {
        sx += s.tracked[i].x - s.output[i].x;
        sy += s.tracked[i].y - s.output[i].y;
      }
    }
    s.meanShiftX = sx / s.trackedCount;
    s.meanShiftY = sy / s.trackedCount;
    for (int i = 0; i < 3; ++i) s.output[i] = s.tracked[i];
  }
  points.assign(s.output.begin(), s.output.end());
  return s.trackedCount;
}
