#include "tracking/stereo/EdgePointSet.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <emmintrin.h>

#include "capture/image/Prefetch.h"

namespace {

constexpr int kChainLimit = 16;  // contours longer than this are never cut

bool WithinFloatRange(float v) { return v > -FLT_MAX && v < FLT_MAX; }

__m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// 0xFF in the bytes where a > b (unsigned).
__m128i Above(__m128i a, __m128i b) {
  return _mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(a, b), _mm_setzero_si128()), _mm_set1_epi8(-1));
}

// 1, 2 or 4 when big == k * small, else 0.
int PowerRatio(uint32_t big, int32_t small) {
  if (small <= 0) return 0;
  for (int k : {1, 2, 4}) {
    if (big == uint32_t(small) * uint32_t(k)) return k;
  }
  return 0;
}

}  // namespace

EdgePointSet::EdgePointSet() { Clear(); }

void EdgePointSet::Clear() {
  link_span = gap;
  count = 0;
  contour_count = 0;
  active_count = 0;
  left_partner.fill(-1);
  right_partner.fill(-1);
}

bool EdgePointSet::StartExtract(const FastImage& image, const FastImage& threshold_image, uint32_t mask_width,
                                uint32_t mask_height) {
  Clear();
  width = int32_t(image.width);
  height = int32_t(image.height);
  if (threshold_image.width != image.width || threshold_image.height != image.height ||
      mask_width != image.width || mask_height != image.height) {
    std::fputs("CONTOUR_ERROR: Edge images have different dimensions.\n", stderr);
    return false;
  }
  return image.width >= 10 && image.height >= 10;
}

[[gnu::always_inline]] inline bool EdgePointSet::AddCrossing(int i, int j, const uint8_t* row,
                                                             const uint8_t* trow, int w) {
  const int d = int(row[j]) - int(trow[j]);
  const int dr = int(row[j + 1]) - int(trow[j + 1]);
  const int dd = int(row[j + w]) - int(trow[j + w]);
  float px, py;
  int32_t k;
  if (d * dr <= 0) {
    if (d == dr) return true;
    px = float(j) + float(d) / float(d - dr);
    py = float(i);
    if (dr > 0) {
      k = kLeftEdge;
    } else if (dr < 0) {
      k = kRightEdge;
    } else {
      k = dd > 0 ? kUpperEdge : kLowerEdge;
    }
  } else {
    if (d * dd > 0 || d == dd) return true;
    px = float(j);
    py = float(i) + float(d) / float(d - dd);
    k = dd >= 0 ? kUpperEdge : kLowerEdge;
  }
  x[count] = px;
  y[count] = py;
  kind[count] = k;
  return ++count < kMaxPoints;
}

namespace {

// The bits of the pixels from base on whose right neighbour and the pixel
// below are not all above or all below their thresholds together with them.
[[gnu::always_inline]] inline unsigned Straddling(const uint8_t* row, const uint8_t* trow, size_t w,
                                                  int base) {
  const __m128i c = Load(row + base), t = Load(trow + base);
  const __m128i r = Load(row + base + 1), tr = Load(trow + base + 1);
  const __m128i b = Load(row + w + base), tb = Load(trow + w + base);
  const __m128i all_above = _mm_and_si128(_mm_and_si128(Above(c, t), Above(r, tr)), Above(b, tb));
  const __m128i all_below = _mm_and_si128(_mm_and_si128(Above(t, c), Above(tr, r)), Above(tb, b));
  return ~unsigned(_mm_movemask_epi8(_mm_or_si128(all_above, all_below))) & 0xFFFFu;
}

}  // namespace

void EdgePointSet::Extract(const FastImage& image, const FastImage& threshold_image,
                           const FastImage& gradient_mask) {
  if (!StartExtract(image, threshold_image, gradient_mask.width, gradient_mask.height)) return;
  const int w = int(image.width);
  const int h = int(image.height);
  const __m128i min_gradient = _mm_set1_epi8(6);
  for (int i = 4; i <= h - 5; ++i) {
    const uint8_t* row = image.data + size_t(i) * w;
    const uint8_t* trow = threshold_image.data + size_t(i) * w;
    const uint8_t* grow = gradient_mask.data + size_t(i) * w;
    // Sixteen pixels at a time: a pixel can give a point only where the
    // gradient mask is at least 6 and the pixel, its right neighbour and the
    // pixel below are not all above or all below their thresholds.
    for (int base = 0; base < w; base += 16) {
      const __m128i g = Load(grow + base);
      const __m128i wanted = _mm_cmpeq_epi8(_mm_max_epu8(g, min_gradient), g);
      if (_mm_movemask_epi8(wanted) == 0) continue;
      unsigned bits = unsigned(_mm_movemask_epi8(wanted)) & Straddling(row, trow, size_t(w), base);
      if (base == 0) bits &= ~0xFu;            // columns 0..3
      if (base == w - 16) bits &= 0x0FFFu;     // columns w-4..w-1
      while (bits != 0) {
        const int j = base + __builtin_ctz(bits);
        bits &= bits - 1;
        if (!AddCrossing(i, j, row, trow, w)) return;
      }
    }
  }
}

void EdgePointSet::Extract(const FastImage& image, const FastImage& threshold_image,
                           const uint64_t* gradient_bits, size_t words) {
  if (!StartExtract(image, threshold_image, image.width, image.height)) return;
  const int w = int(image.width);
  const int h = int(image.height);
  // Columns 4 .. w-5 of a row can give points.
  const size_t used = size_t(w + 63) / 64;
  const uint64_t first_kept = ~uint64_t(0xF);
  const uint64_t last_kept = w % 64 == 0 ? ~uint64_t(0) >> 4 : (uint64_t(1) << (w % 64 - 4)) - 1;
  for (int i = 4; i <= h - 5; ++i) {
    const uint8_t* row = image.data + size_t(i) * w;
    const uint8_t* trow = threshold_image.data + size_t(i) * w;
    const uint64_t* mask = gradient_bits + size_t(i) * words;
    for (size_t k = 0; k < used; ++k) {
      uint64_t wanted = mask[k];
      if (k == 0) wanted &= first_kept;
      if (k + 1 == used) wanted &= last_kept;
      // Blocks of sixteen pixels whose gradient bits are all 0 are skipped.
      while (wanted != 0) {
        const int block = __builtin_ctzll(wanted) / 16;
        const int base = int(k) * 64 + 16 * block;
        unsigned bits = unsigned(wanted >> (16 * block)) & Straddling(row, trow, size_t(w), base);
        wanted &= block == 3 ? 0 : ~uint64_t(0) << (16 * (block + 1));
        while (bits != 0) {
          const int j = base + __builtin_ctz(bits);
          bits &= bits - 1;
          if (!AddCrossing(i, j, row, trow, w)) return;
        }
      }
    }
  }
}

namespace {

// Moves the set's points through a bilinear sample of both inverse maps,
// (mw x mh cells, kx and ky times the image's size); sample(at, fx, fy, vx,
// vy) interpolates cell `at` and its right and lower neighbours. Cell `at`
// of map m lies at maps[m] + at * cell_bytes (rows row_bytes apart); a null
// second map means that one map holds both values.
template <class Sample>
void RectifyPoints(EdgePointSet& set, int kx, int ky, uint32_t mw, uint32_t mh, Sample sample,
                   const char* const (&maps)[2], size_t cell_bytes) {
  const float sx = float(kx), sy = float(ky);
  // kx and ky are powers of two: multiplying by their exact reciprocals
  // gives the quotients' bits without a division per point.
  const float inverse_sx = 1.0f / sx, inverse_sy = 1.0f / sy;
  // The inner area's ends, converted once.
  const bool inner = mw > 2 && mh > 2;
  const float x_end = inner ? float(mw - 2) : 0.0f, y_end = inner ? float(mh - 2) : 0.0f;
  float* const x = set.x.data();
  float* const y = set.y.data();
  int32_t* const kind = set.kind.data();
  const int32_t count = set.count;
  int32_t kept = 0;
  // The maps are megabytes and the points' cells lie far apart: the cells of
  // the point kAhead places on are fetched while this one is sampled (its x
  // and y are not yet overwritten, as kept <= i). A cell and its right
  // neighbour may straddle a line: the line of their last byte is fetched too.
  constexpr int32_t kAhead = 8;
  const size_t row_bytes = cell_bytes * mw;
  auto fetch = [&](int32_t i) {
    const float mx = sx * x[i], my = sy * y[i];
    if (!(inner && mx > -1.0f && mx < x_end && my > -1.0f && my < y_end)) return;
    const size_t offset = (size_t(int(my)) * mw + size_t(int(mx))) * cell_bytes;
    for (const char* m : maps) {
      if (m == nullptr) continue;
      const char* p = m + offset;
      PrefetchLine(p);
      PrefetchLine(p + 2 * cell_bytes - 1);
      PrefetchLine(p + row_bytes);
      PrefetchLine(p + row_bytes + 2 * cell_bytes - 1);
    }
  };
  for (int32_t i = 0; i < count && i < kAhead; ++i) fetch(i);
  for (int32_t i = 0; i < count; ++i) {
    if (i + kAhead < count) fetch(i + kAhead);
    const float mx = sx * x[i], my = sy * y[i];
    // Both maps sampled at one position (FastFloatImage::SampleBilinear's
    // rule: 0 outside the map's inner area), sharing the weights.
    float vx = 0.0f, vy = 0.0f;
    if (inner && mx > -1.0f && mx < x_end && my > -1.0f && my < y_end) {
      const int ix = int(mx), iy = int(my);
      const float fx = mx - float(ix), fy = my - float(iy);
      sample(size_t(iy) * mw + size_t(ix), fx, fy, vx, vy);
    }
    const float rx = vx * inverse_sx;
    const float ry = vy * inverse_sy;
    if (!WithinFloatRange(rx) || !WithinFloatRange(ry)) continue;
    x[kept] = rx;
    y[kept] = ry;
    kind[kept] = kind[i];
    ++kept;
  }
  set.count = kept;
}

void MapsMisfit(EdgePointSet& set) {
  std::fputs("CONTOUR_ERROR: Map heights are incompatible with original image.\n", stderr);
  set.Clear();
}

}  // namespace

void EdgePointSet::Rectify(int image_height, const FastFloatImage& inverse_x,
                           const FastFloatImage& inverse_y) {
  const int ky = PowerRatio(inverse_x.height, image_height);
  const int kx = PowerRatio(inverse_x.width, width);
  if (ky == 0 || kx == 0 || inverse_y.width != inverse_x.width || inverse_y.height != inverse_x.height ||
      inverse_x.data == nullptr || inverse_y.data == nullptr) {
    MapsMisfit(*this);
    return;
  }
  const uint32_t mw = inverse_x.width;
  const float* const map_x = inverse_x.data;
  const float* const map_y = inverse_y.data;
  RectifyPoints(*this, kx, ky, mw, inverse_x.height,
                [=](size_t at, float fx, float fy, float& vx, float& vy) {
                  const float* p = map_x + at;
                  const float* q = p + mw;
                  vx = (p[1] * fx + p[0] * (1.0f - fx)) * (1.0f - fy) + (q[1] * fx + q[0] * (1.0f - fx)) * fy;
                  p = map_y + at;
                  q = p + mw;
                  vy = (p[1] * fx + p[0] * (1.0f - fx)) * (1.0f - fy) + (q[1] * fx + q[0] * (1.0f - fx)) * fy;
                },
                {reinterpret_cast<const char*>(map_x), reinterpret_cast<const char*>(map_y)}, sizeof(float));
}

void EdgePointSet::Rectify(int image_height, const FastFloatImage& pairs) {
  const uint32_t mw = pairs.width / 2;
  const int ky = PowerRatio(pairs.height, image_height);
  const int kx = PowerRatio(mw, width);
  if (ky == 0 || kx == 0 || pairs.width % 2 != 0 || pairs.data == nullptr) {
    MapsMisfit(*this);
    return;
  }
  const float* const map = pairs.data;
  // The two-map form's expressions, term for term, with x in lane 0 and y in
  // lane 1: one load gives the (x, y) pairs of the cell and its right
  // neighbour, another the two below them.
  RectifyPoints(*this, kx, ky, mw, pairs.height, [=](size_t at, float fx, float fy, float& vx, float& vy) {
    const float* p = map + 2 * at;
    const __m128 top = _mm_loadu_ps(p), bottom = _mm_loadu_ps(p + 2 * size_t(mw));
    const __m128 wx = _mm_set1_ps(fx), wx0 = _mm_set1_ps(1.0f - fx);
    const __m128 upper = _mm_add_ps(_mm_mul_ps(_mm_movehl_ps(top, top), wx), _mm_mul_ps(top, wx0));
    const __m128 lower = _mm_add_ps(_mm_mul_ps(_mm_movehl_ps(bottom, bottom), wx), _mm_mul_ps(bottom, wx0));
    const __m128 v =
        _mm_add_ps(_mm_mul_ps(upper, _mm_set1_ps(1.0f - fy)), _mm_mul_ps(lower, _mm_set1_ps(fy)));
    vx = _mm_cvtss_f32(v);
    vy = _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
  }, {reinterpret_cast<const char*>(map), nullptr}, 2 * sizeof(float));
}

void EdgePointSet::SortByRow() {
  for (int32_t i = 1; i < count; ++i) {
    const float yi = y[i];
    if (!(yi < y[i - 1])) continue;
    const float xi = x[i];
    const int32_t ki = kind[i];
    int32_t j = i;
    while (j > 0 && yi < y[j - 1]) {
      y[j] = y[j - 1];
      x[j] = x[j - 1];
      kind[j] = kind[j - 1];
      --j;
    }
    y[j] = yi;
    x[j] = xi;
    kind[j] = ki;
  }
}

void EdgePointSet::MergeDuplicates() {
  // Points before the first pair of equal y stay where they are.
  int32_t start = 0;
  while (start + 1 < count && y[start + 1] != y[start]) ++start;
  int32_t out = start;
  while (start < count) {
    int32_t end = start + 1;
    while (end < count && y[end] == y[start]) ++end;
    const float x0 = x[start];
    const float y0 = y[start];
    int32_t merged_kind = kind[start];
    bool duplicate = false;
    for (int32_t j = start + 1; j < end; ++j) {
      if (x[j] == x0) {
        duplicate = true;
        merged_kind = kind[j];
      }
    }
    if (!duplicate) {
      for (int32_t j = start; j < end; ++j, ++out) {
        x[out] = x[j];
        y[out] = y[j];
        kind[out] = kind[j];
      }
    } else {
      // out <= start, so copying forward never overwrites an unread point.
      for (int32_t j = start + 1; j < end; ++j) {
        if (x[j] == x0) continue;
        x[out] = x[j];
        y[out] = y[j];
        kind[out] = kind[j];
        ++out;
      }
      x[out] = x0;
      y[out] = y0;
      kind[out] = merged_kind;
      ++out;
    }
    start = end;
  }
  count = out;
}

void EdgePointSet::Link() {
  SortByRow();
  MergeDuplicates();
  contour_count = 0;
  active_count = 0;
  const float half_gap = gap / 2.0f;
  const float max_cost = 2.0f * gap * gap;
  // No tail lies above this row (a bound: a tail replaced since may have
  // been the lowest), so while y - lowest is within half a gap no tail has
  // ended and the scan below leaves the ending of tails out.
  float lowest = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    link1[i] = -1;
    link2[i] = -1;
    contour[i] = -1;
    if (contour_count >= kMaxContours || active_count >= kMaxContours) continue;
    const float xi = x[i], yi = y[i];
    const int32_t ki = kind[i];
    // Tails more than half a gap above end, the last tail taking the ended
    // one's slot: the slots' order the scan of candidates then sees.
    if (active_count > 0 && yi - lowest > half_gap) {
      lowest = yi;
      for (int32_t a = 0; a < active_count;) {
        if (yi - tail_y_[a] > half_gap) {
          MoveTail(--active_count, a);
          continue;
        }
        lowest = std::min(lowest, tail_y_[a]);
        ++a;
      }
    }
    if (active_count == 0) lowest = yi;
    // The tails' copies lie side by side: no look-up of their points.
    int32_t best_slot = -1;
    float best_cost = 0.0f;
    for (int32_t a = 0; a < active_count; ++a) {
      const float dy = yi - tail_y_[a];
      const float dx = xi - tail_x_[a];
      const int32_t kt = tail_kind_[a];
      if (std::fabs(dx) <= gap && (kt < 1 || ki <= 0 || ki == kt)) {
        const float cost = dy * dy / 2.0f + dx * dx;
        if (best_slot < 0 || cost < best_cost) {
          best_slot = a;
          best_cost = cost;
        }
      }
    }
    const int32_t best = best_slot < 0 ? -1 : active_tail[best_slot];
    if (best < 0 || !(best_cost <= max_cost)) {
      kind[i] = kStart;
      contour_start[contour_count] = i;
      contour[i] = contour_count;
      SetTail(active_count++, i);
      ++contour_count;
    } else if (kind[best] != kStart) {
      if (kind[i] <= 0 && kind[best] > 0) kind[i] = kind[best];
      contour[i] = contour[best];
      link1[best] = i;
      SetTail(best_slot, i);
    } else {
      if (kind[i] < 0) {
        const int32_t k = std::abs(kind[i]);
        kind[i] = x[best] > x[i] ? k : 3 - k;
      }
      SetTail(active_count++, i);
      if (link1[best] == -1) {
        link1[best] = i;
      } else if (link2[best] == -1) {
        link2[best] = i;
      }
      contour[i] = contour[best];
    }
  }
}

void EdgePointSet::ClearChain(int32_t point) {
  int32_t p = point;
  int steps = 0;
  while (p >= 0 && p < count && steps <= count) {
    const int32_t next = link1[p];
    link1[p] = -1;
    p = next;
    ++steps;
  }
}

int32_t EdgePointSet::ChainEnd(int32_t point) const {
  int32_t p = point;
  for (int steps = 0; link1[p] >= 0; ++steps) {
    if (steps >= kChainLimit) return -1;
    p = link1[p];
  }
  return p;
}

void EdgePointSet::ResolveContours() {
  left_partner.fill(-1);
  right_partner.fill(-1);
  const float gap2 = gap * gap;

  // Bridge open ends to a nearby open end or contour start below them.
  for (int32_t e = 0; e < count; ++e) {
    if (link1[e] == -1) {
      int32_t b = -1;
      float best = 0.0f;
      for (int32_t j = e + 1; j < count && y[j] - y[e] < gap; ++j) {
        if (!(link1[j] < 0 || (kind[j] == kStart && link2[j] == -1))) continue;
        const float dx = x[j] - x[e], dy = y[j] - y[e];
        const float d2 = dx * dx + dy * dy;
        if (b < 0 || d2 < best) {
          b = j;
          best = d2;
        }
      }
      if (b >= 0 && best < gap2) {
        if (link1[b] == -1) {
          link1[b] = -2;
        } else if (kind[b] == kStart) {
          kind[b] = kind[e];
          if (contour[e] >= 0 && contour[b] >= 0) {
            left_partner[contour[e]] = contour[b];
            right_partner[contour[e]] = contour[b];
          }
        }
        link1[e] = b;
      }
    }
    if (link1[e] >= 0 && contour[e] > 0) contour[link1[e]] = contour[e];
  }

  // Partners across links between contours.
  for (int32_t i = 0; i < count; ++i) {
    const int32_t n = link1[i];
    if (n < 0) continue;
    const int32_t a = contour[n], c = contour[i];
    if (a < 0 || c < 0 || a == c) continue;
    if (kind[i] == kLeftEdge) {
      left_partner[c] = a;
      right_partner[a] = c;
    } else if (kind[i] == kRightEdge) {
      left_partner[a] = c;
      right_partner[c] = a;
    }
  }

  // Cut short open branches and short closed contours of the wrong sense.
  for (int32_t c = 0; c < contour_count; ++c) {
    const int32_t s = contour_start[c];
    if (s < 0 || s >= count || link1[s] < 0) continue;
    const int32_t end1 = ChainEnd(s);
    if (end1 < 0) continue;
    if (link2[s] == -1) {
      if (link1[end1] == -1) ClearChain(s);
      continue;
    }
    const int32_t b2 = link2[s];
    const int32_t end2 = ChainEnd(b2);
    if (end2 < 0 || end2 != end1) continue;
    const int32_t b1 = link1[s];
    const bool keep = (x[b1] > x[b2] && kind[b1] == kLeftEdge && kind[b2] == kRightEdge) ||
                      (x[b1] <= x[b2] && kind[b1] == kRightEdge && kind[b2] == kLeftEdge);
    if (!keep) {
      ClearChain(s);
      ClearChain(b2);
      link2[s] = -1;
    }
  }

  float span = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    // Unsigned, so that -1 and -2 fail the bound too.
    const uint32_t q1 = uint32_t(link1[i]), q2 = uint32_t(link2[i]);
    if (q1 < uint32_t(count)) span = std::max(span, y[q1] - y[i]);
    if (q2 < uint32_t(count)) span = std::max(span, y[q2] - y[i]);
  }
  link_span = span;
}

void EdgePointSet::CopyFrom(const EdgePointSet& other) {
  link_span = other.link_span;
  contour_count = std::clamp(other.contour_count, 0, int32_t(kMaxContours));
  count = std::clamp(other.count, 0, int32_t(kMaxPoints));
  std::copy_n(other.contour_start.begin(), contour_count, contour_start.begin());
  std::copy_n(other.x.begin(), count, x.begin());
  std::copy_n(other.y.begin(), count, y.begin());
  std::copy_n(other.link1.begin(), count, link1.begin());
  std::copy_n(other.link2.begin(), count, link2.begin());
  std::copy_n(other.contour.begin(), count, contour.begin());
  std::copy_n(other.kind.begin(), count, kind.begin());
}

bool EdgePointSet::SaveText(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << "### Points ### (x, y, link1, link2)\n";
  for (int32_t i = 0; i < count; ++i) {
    out << x[i] << ' ' << y[i] << ' ' << link1[i] << ' ' << link2[i] << '\n';
  }
  out.close();
  return bool(out);
}
