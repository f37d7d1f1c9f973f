// Filters of the 8-bit image that build the per-pixel brightness threshold and
// the gradient mask of the edge extraction: resampling by powers of two,
// recursive smoothing, 3 x 3 gradient and dilation, projections, saturating
// arithmetic, the bright mean and the radial threshold masks.
#include <algorithm>
#include <cstring>
#include <limits>

#include "capture/image/FastImage.h"
#include "capture/image/FastImageAvx2.h"
#include "capture/image/FastImageDetail.h"

using namespace fast_image_detail;

namespace {

size_t PixelCount(const FastImage& image) { return size_t(image.width) * image.height; }

// dst = f(src) per 16-byte block; dst may be src.
template <class F>
bool Map(const FastImage& src, FastImage& dst, F f) {
  if (!dst.Allocate(src.height, src.width)) return false;
  const size_t n = PixelCount(src);
  for (size_t i = 0; i < n; i += 16) Store(dst.data + i, f(Load(src.data + i)));
  return true;
}

// Doubling a side must stay within 32 bits.
bool CanDouble(uint32_t side) {
  if (side <= std::numeric_limits<uint32_t>::max() / 2) return true;
  Error("Image too large to double.");
  return false;
}

// The smoothing of the doubled rows: every byte becomes avg(avg(left, right), centre).
__m128i SmoothDoubled(__m128i, __m128i l1, __m128i c, __m128i r1, __m128i) { return Avg(Avg(l1, r1), c); }

// Writes the 16 bytes v duplicated side by side into 32 bytes at out.
void StoreDuplicated(uint8_t* out, __m128i v) {
  Store(out, _mm_unpacklo_epi8(v, v));
  Store(out + 16, _mm_unpackhi_epi8(v, v));
}

// --- Recursive smoothing in 16-bit fixed point ---
// One step: S = floor(S * 40960 / 65536) + 95 p, output S >> 8.
constexpr uint16_t kFeedback = 40960;
constexpr uint16_t kWeight = 95;
// c_k: the feedback to the k-th power, each the truncated product of the
// previous one and 40960 over 65536.
constexpr uint16_t kPowers[8] = {40960, 25600, 16000, 10000, 6250, 3906, 2441, 1525};

__m128i Set16(uint16_t v) { return _mm_set1_epi16(static_cast<short>(v)); }

// kWeight in every lane, hidden from the optimiser, which would otherwise turn
// each multiplication by it into four shifts and subtractions.
inline __m128i Weight() {
  __m128i weight = Set16(kWeight);
  __asm__("" : "+x"(weight));
  return weight;
}

__m128i Step(__m128i s, __m128i p16, __m128i weight) {
  return _mm_add_epi16(_mm_mulhi_epu16(s, Set16(kFeedback)), _mm_mullo_epi16(p16, weight));
}

// Eight steps at once. v holds 95 p_k for the eight pixels k = 0..7 in the
// pass's direction, carry (in every lane) the state before pixel 0. Lane k gets
// v_k + sum_{s=1..k} floor(v_{k-s} c_s / 65536) + floor(carry c_{k+1} / 65536).
// Only the last term depends on the previous group, which keeps the chain
// from group to group short.
__m128i EightSteps(__m128i v, __m128i carry) {
  __m128i s = v;
  s = _mm_add_epi16(s, _mm_mulhi_epu16(_mm_slli_si128(v, 2), Set16(kPowers[0])));
  s = _mm_add_epi16(s, _mm_mulhi_epu16(_mm_slli_si128(v, 4), Set16(kPowers[1])));
  s = _mm_add_epi16(s, _mm_mulhi_epu16(_mm_slli_si128(v, 6), Set16(kPowers[2])));
  s = _mm_add_epi16(s, _mm_mulhi_epu16(_mm_slli_si128(v, 8), Set16(kPowers[3])));
  s = _mm_add_epi16(s, _mm_mulhi_epu16(_mm_slli_si128(v, 10), Set16(kPowers[4])));
  s = _mm_add_epi16(s, _mm_mulhi_epu16(_mm_slli_si128(v, 12), Set16(kPowers[5])));
  s = _mm_add_epi16(s, _mm_mulhi_epu16(_mm_slli_si128(v, 14), Set16(kPowers[6])));
  const __m128i powers = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPowers));
  return _mm_add_epi16(s, _mm_mulhi_epu16(carry, powers));
}

// Lane 7 in every lane: the carry into the next group.
__m128i LastLane(__m128i s) {
  const __m128i high = _mm_shufflehi_epi16(s, _MM_SHUFFLE(3, 3, 3, 3));
  return _mm_unpackhi_epi64(high, high);
}

// Sixteen pixels (in the pass's direction) through two groups of eight;
// returns the outputs S >> 8 and advances carry. Inlined, so that carry stays
// in a register across the row's chain.
[[gnu::always_inline]] inline __m128i SixteenSteps(__m128i pixels, __m128i& carry) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weight = Weight();
  const __m128i first = EightSteps(_mm_mullo_epi16(_mm_unpacklo_epi8(pixels, zero), weight), carry);
  const __m128i second =
      EightSteps(_mm_mullo_epi16(_mm_unpackhi_epi8(pixels, zero), weight), LastLane(first));
  carry = LastLane(second);
  return _mm_packus_epi16(_mm_srli_epi16(first, 8), _mm_srli_epi16(second, 8));
}

// The vertical passes of N strips of 16 columns from column x0 at once (their
// chains are independent, so the processor overlaps them): forward with the
// plain step into dst, then backward, each pixel becoming avg(backward, forward).
template <int N>
void VerticalPasses(const uint8_t* src, uint8_t* dst, size_t x0, size_t w, uint32_t h) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weight = Weight();
  __m128i lo[N], hi[N];
  for (int n = 0; n < N; ++n) {
    const __m128i top = Load(src + x0 + 16 * n);
    lo[n] = _mm_slli_epi16(_mm_unpacklo_epi8(top, zero), 8);
    hi[n] = _mm_slli_epi16(_mm_unpackhi_epi8(top, zero), 8);
  }
  for (uint32_t y = 0; y < h; ++y) {
    for (int n = 0; n < N; ++n) {
      const size_t at = y * w + x0 + 16 * n;
      const __m128i p = Load(src + at);
      lo[n] = Step(lo[n], _mm_unpacklo_epi8(p, zero), weight);
      hi[n] = Step(hi[n], _mm_unpackhi_epi8(p, zero), weight);
      Store(dst + at, _mm_packus_epi16(_mm_srli_epi16(lo[n], 8), _mm_srli_epi16(hi[n], 8)));
    }
  }
  for (int n = 0; n < N; ++n) {
    const __m128i bottom = Load(src + (h - 1) * w + x0 + 16 * n);
    lo[n] = _mm_slli_epi16(_mm_unpacklo_epi8(bottom, zero), 8);
    hi[n] = _mm_slli_epi16(_mm_unpackhi_epi8(bottom, zero), 8);
  }
  for (uint32_t y = h; y-- > 0;) {
    for (int n = 0; n < N; ++n) {
      const size_t at = y * w + x0 + 16 * n;
      const __m128i p = Load(src + at);
      lo[n] = Step(lo[n], _mm_unpacklo_epi8(p, zero), weight);
      hi[n] = Step(hi[n], _mm_unpackhi_epi8(p, zero), weight);
      Store(dst + at,
            Avg(_mm_packus_epi16(_mm_srli_epi16(lo[n], 8), _mm_srli_epi16(hi[n], 8)), Load(dst + at)));
    }
  }
}

// The horizontal passes of N rows at once (their chains are independent, so
// the processor overlaps them): forward into forward[n], then backward, each
// row becoming avg(backward, forward).
template <int N>
void HorizontalPasses(uint8_t* const* rows, uint8_t* const* forward, size_t w) {
  __m128i carry[N];
  for (int n = 0; n < N; ++n) carry[n] = Set16(uint16_t(rows[n][0] << 8));
  for (size_t x = 0; x < w; x += 16)
    for (int n = 0; n < N; ++n) Store(forward[n] + x, SixteenSteps(Load(rows[n] + x), carry[n]));
  for (int n = 0; n < N; ++n) carry[n] = Set16(uint16_t(rows[n][w - 1] << 8));
  for (size_t x = w; x > 0;) {
    x -= 16;
    for (int n = 0; n < N; ++n) {
      const __m128i backward = ReverseBytes(SixteenSteps(ReverseBytes(Load(rows[n] + x)), carry[n]));
      Store(rows[n] + x, Avg(backward, Load(forward[n] + x)));
    }
  }
}

// --- Horizontal passes on transposed strips ---
// A strip of 16 rows is transposed so that each 16-byte block holds one column
// of the strip (one pixel of each row); the eight-pixel groups of a row then
// become eight consecutive blocks, and each group's sums take one multiply
// per term and lane instead of a byte shift and a multiply per term and pixel.
// The sums are the same as EightSteps', term for term.
constexpr size_t kStripRows = 16;
constexpr size_t kMaxStripWidth = 1024;
static_assert(kMaxStripWidth <= fast_image_avx2::kMaxWidth, "the AVX2 loops take every width the strips do");

// The 16 blocks r[0..15] transposed in place: byte c of block r becomes byte r of block c.
[[gnu::always_inline]] inline void Transpose16(__m128i* r) {
  __m128i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm_unpacklo_epi8(r[i], r[i + 1]);
    t[i + 1] = _mm_unpackhi_epi8(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm_unpacklo_epi16(t[i], t[i + 2]);
    r[i + 1] = _mm_unpackhi_epi16(t[i], t[i + 2]);
    r[i + 2] = _mm_unpacklo_epi16(t[i + 1], t[i + 3]);
    r[i + 3] = _mm_unpackhi_epi16(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 16; i += 8) {
    for (int k = 0; k < 4; ++k) {
      t[i + 2 * k] = _mm_unpacklo_epi32(r[i + k], r[i + k + 4]);
      t[i + 2 * k + 1] = _mm_unpackhi_epi32(r[i + k], r[i + k + 4]);
    }
  }
  for (int k = 0; k < 8; ++k) {
    r[2 * k] = _mm_unpacklo_epi64(t[k], t[k + 8]);
    r[2 * k + 1] = _mm_unpackhi_epi64(t[k], t[k + 8]);
  }
}

// One pass over eight rows of a transposed strip (byte `half` to half + 7 of
// each block), in groups of eight pixels starting at block `first` and
// stepping by `step` (+1 forward, -1 backward). Each output is S >> 8; the
// backward pass averages it with the forward output already in out.
template <bool kBackward>
void StripPass(const uint8_t* in, uint8_t* out, size_t w, size_t half) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weight = Weight();
  const ptrdiff_t step = kBackward ? -ptrdiff_t(kStripRows) : ptrdiff_t(kStripRows);
  const uint8_t* p = in + half + (kBackward ? (w - 1) * kStripRows : 0);
  uint8_t* o = out + half + (kBackward ? (w - 1) * kStripRows : 0);
  auto load = [&](const uint8_t* at) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)), zero);
  };
  __m128i carry = _mm_slli_epi16(load(p), 8);
  for (size_t g = 0; g < w; g += 8) {
    __m128i v[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      v[k] = _mm_mullo_epi16(load(p + k * step), weight);
      __m128i sum = _mm_add_epi16(v[k], _mm_mulhi_epu16(carry, Set16(kPowers[k])));
#pragma GCC unroll 8
      for (int t = 1; t <= k; ++t) sum = _mm_add_epi16(sum, _mm_mulhi_epu16(v[k - t], Set16(kPowers[t - 1])));
      __m128i bytes = _mm_packus_epi16(_mm_srli_epi16(sum, 8), zero);
      if (kBackward) bytes = Avg(bytes, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(o + k * step)));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o + k * step), bytes);
      if (k == 7) carry = sum;
    }
    p += 8 * step;
    o += 8 * step;
  }
}

// The horizontal passes of the rows rows[0..n-1] (n <= 16, w <= 1024, w a
// multiple of 16) through transposed copies.
void HorizontalPassesTransposed(uint8_t* const* rows, size_t n, size_t w) {
  alignas(16) uint8_t pixels[kMaxStripWidth * kStripRows];
  alignas(16) uint8_t result[kMaxStripWidth * kStripRows];
  // Rows past n repeat the last one; their results are not written back.
  const uint8_t* in[kStripRows];
  for (size_t r = 0; r < kStripRows; ++r) in[r] = rows[std::min(r, n - 1)];
  for (size_t x = 0; x < w; x += 16) {
    __m128i block[16];
    for (size_t r = 0; r < kStripRows; ++r) block[r] = Load(in[r] + x);
    Transpose16(block);
    for (size_t c = 0; c < 16; ++c)
      _mm_store_si128(reinterpret_cast<__m128i*>(pixels + (x + c) * kStripRows), block[c]);
  }
  for (size_t half : {size_t(0), size_t(8)}) {
    StripPass<false>(pixels, result, w, half);
    StripPass<true>(pixels, result, w, half);
  }
  for (size_t x = 0; x < w; x += 16) {
    __m128i block[16];
    for (size_t c = 0; c < 16; ++c)
      block[c] = _mm_load_si128(reinterpret_cast<const __m128i*>(result + (x + c) * kStripRows));
    Transpose16(block);
    for (size_t r = 0; r < n; ++r) Store(rows[r] + x, block[r]);
  }
}

}  // namespace

bool FastImage::HalfSize(const FastImage& src, FastImage& dst) {
  if (!dst.Allocate(src.height / 2, src.width / 2)) return false;
  if (src.height < 2) return true;
  const size_t w = src.width;
  for (uint32_t i = 0; i < src.height / 2; ++i) {
    const uint8_t* top = src.data + 2 * i * w;
    const uint8_t* bottom = top + w;
    uint8_t* out = dst.data + i * (w / 2);
    for (size_t x = 0; x < w; x += 32) {
      const __m128i t0 = Load(top + x), t1 = Load(top + x + 16);
      const __m128i b0 = Load(bottom + x), b1 = Load(bottom + x + 16);
      Store(out + x / 2,
            Avg(Avg(EvenBytes(t0, t1), OddBytes(t0, t1)), Avg(EvenBytes(b0, b1), OddBytes(b0, b1))));
    }
  }
  return true;
}

bool FastImage::HalfWidth(const FastImage& src, FastImage& dst) {
  if (!dst.Allocate(src.height, src.width / 2)) return false;
  const size_t n = PixelCount(src);
  for (size_t i = 0; i < n; i += 32) {
    const __m128i lo = Load(src.data + i), hi = Load(src.data + i + 16);
    Store(dst.data + i / 2, Avg(EvenBytes(lo, hi), OddBytes(lo, hi)));
  }
  return true;
}

bool FastImage::HalfHeight(const FastImage& src, FastImage& dst) {
  if (!dst.Allocate(src.height / 2, src.width)) return false;
  if (src.height < 2) return true;
  const size_t w = src.width;
  for (uint32_t i = 0; i < src.height / 2; ++i) {
    const uint8_t* top = src.data + 2 * i * w;
    uint8_t* out = dst.data + i * w;
    for (size_t x = 0; x < w; x += 16) Store(out + x, Avg(Load(top + x), Load(top + w + x)));
  }
  return true;
}

bool FastImage::DoubleHeight(const FastImage& src, FastImage& dst) {
  if (!CanDouble(src.height) || !dst.Allocate(2 * src.height, src.width)) return false;
  const size_t w = src.width;
  for (uint32_t i = 1; i + 1 < src.height; ++i) {
    const uint8_t* c = src.data + i * w;
    uint8_t* even = dst.data + 2 * i * w;
    uint8_t* odd = even + w;
    for (size_t x = 0; x < w; x += 16) {
      const __m128i centre = Load(c + x);
      Store(even + x, Avg(centre, Avg(centre, Load(c - w + x))));
      Store(odd + x, Avg(centre, Avg(centre, Load(c + w + x))));
    }
  }
  return true;
}

bool FastImage::DoubleWidth(const FastImage& src, FastImage& dst) {
  if (!CanDouble(src.width) || !dst.Allocate(src.height, 2 * src.width)) return false;
  const size_t w = src.width;
  const size_t out_w = 2 * w;
  if (src.height < 3 || w == 0) return true;
  for (uint32_t i = 1; i + 1 < src.height; ++i) {
    const uint8_t* row = src.data + i * w;
    uint8_t* out = dst.data + i * out_w;
    for (size_t x = 0; x < w; x += 16) StoreDuplicated(out + 2 * x, Load(row + x));
  }
  FilterInPlace(dst.data + out_w, dst.data + (src.height - 1) * out_w, SmoothDoubled);
  return true;
}

bool FastImage::DoubleSize(const FastImage& src, FastImage& dst) {
  if (!CanDouble(src.width) || !CanDouble(src.height) || !dst.Allocate(2 * src.height, 2 * src.width))
    return false;
  const size_t w = src.width;
  const size_t out_w = 2 * w;
  if (src.height < 2 || w == 0) return true;
  for (uint32_t i = 1; i + 1 < src.height; ++i) {
    const uint8_t* c = src.data + i * w;
    uint8_t* even = dst.data + 2 * i * out_w;
    uint8_t* odd = even + out_w;
    for (size_t x = 0; x < w; x += 16) {
      const __m128i centre = Load(c + x);
      StoreDuplicated(even + 2 * x, Avg(centre, Avg(centre, Load(c - w + x))));
      StoreDuplicated(odd + 2 * x, Avg(centre, Avg(centre, Load(c + w + x))));
    }
  }
  // Rows 1 .. 2 height-2 of the result.
  FilterInPlace(dst.data + out_w, dst.data + (2 * size_t(src.height) - 1) * out_w, SmoothDoubled);
  return true;
}

bool FastImage::DoubleSizeAtLeast(const FastImage& src, FastImage& dst, uint8_t floor) {
  const __m128i least = _mm_set1_epi8(char(floor));
  auto floor_rows = [&](uint8_t* begin, uint8_t* end) {
    for (uint8_t* p = begin; p < end; p += 16) Store(p, _mm_max_epu8(Load(p), least));
  };
  const size_t w = src.width;
  const uint32_t h = src.height;
  if (h < 3 || w == 0 || w > kMaxStripWidth) {
    if (!DoubleSize(src, dst)) return false;
    floor_rows(dst.data, dst.data + PixelCount(dst));
    return true;
  }
  if (!CanDouble(src.width) || !CanDouble(src.height) || !dst.Allocate(2 * h, 2 * src.width)) return false;
  const size_t out_w = 2 * w;
  auto row = [&](size_t r) { return dst.data + r * out_w; };
  auto avg = [](int p, int q) { return uint8_t((p + q + 1) >> 1); };
  // The doubled rows 2i and 2i+1 hold A_i and B_i, each pixel twice:
  // A = avg(c, avg(c, up)), B = avg(c, avg(c, down)) of source row i.
  auto a_first = [&](uint32_t i) {
    return avg(src.data[i * w], avg(src.data[i * w], src.data[(i - 1) * w]));
  };
  const uint32_t last_i = h - 2;
  const uint8_t b_last = avg(src.data[last_i * w + w - 1],
                             avg(src.data[last_i * w + w - 1], src.data[(last_i + 1) * w + w - 1]));
  // Rows 1 and 2h-2 keep their own pixels and are smoothed like the doubled
  // rows, against the doubled rows' values before smoothing, which stand in
  // the neighbouring rows' first and last byte meanwhile.
  const uint8_t row1_last = row(1)[out_w - 1];
  const uint8_t row_end_first = row(2 * h - 2)[0];
  row(2)[0] = a_first(1);
  row(2 * h - 3)[out_w - 1] = b_last;
  FilterInPlace(row(1), row(2), SmoothDoubled);
  FilterInPlace(row(2 * h - 2), row(2 * h - 1), SmoothDoubled);
  floor_rows(row(0), row(2));
  floor_rows(row(2 * h - 2), row(2 * h));
  // The doubled rows: byte 2j of a row of d_j becomes avg(avg(d_j-1, d_j), d_j)
  // and byte 2j+1 avg(avg(d_j, d_j+1), d_j); the rows' neighbouring values go
  // into the bytes before and after.
  if (Avx2On()) {
    fast_image_avx2::DoubledRowsAtLeast(src.data, dst.data, w, h, row1_last, row_end_first, floor);
    return true;
  }
  alignas(16) uint8_t a[kMaxStripWidth + 32], b[kMaxStripWidth + 32];
  uint8_t previous_last = row1_last;
  for (uint32_t i = 1; i <= last_i; ++i) {
    const uint8_t* c = src.data + i * w;
    for (size_t x = 0; x < w; x += 16) {
      const __m128i centre = Load(c + x);
      Store(a + 1 + x, Avg(centre, Avg(centre, Load(c - w + x))));
      Store(b + 1 + x, Avg(centre, Avg(centre, Load(c + w + x))));
    }
    a[0] = previous_last;
    a[w + 1] = b[1];
    b[0] = a[w];
    b[w + 1] = i < last_i ? a_first(i + 1) : row_end_first;
    previous_last = b[w];
    for (const uint8_t* d : {a, b}) {
      uint8_t* out = row(2 * i + (d == b ? 1 : 0));
      for (size_t x = 0; x < w; x += 16) {
        const __m128i centre = Load(d + 1 + x);
        const __m128i even = Avg(Avg(Load(d + x), centre), centre);
        const __m128i odd = Avg(Avg(centre, Load(d + 2 + x)), centre);
        Store(out + 2 * x, _mm_max_epu8(_mm_unpacklo_epi8(even, odd), least));
        Store(out + 2 * x + 16, _mm_max_epu8(_mm_unpackhi_epi8(even, odd), least));
      }
    }
  }
  return true;
}

bool FastImage::Rescale(const FastImage& src, uint32_t W, uint32_t H, FastImage& dst) {
  const uint32_t w = src.width;
  const uint32_t h = src.height;
  if (W == w && H == h) return &dst == &src ? true : Copy(src, dst);
  if (&dst == &src) {
    // Resample into a new buffer, then hand it to the image.
    FastImage result;
    if (!Rescale(src, W, H, result)) {
      result.Release();
      return false;
    }
    dst.Release();
    dst = result;
    return true;
  }
  using Resample = bool (*)(const FastImage&, FastImage&);
  Resample direct = nullptr;  // one factor of two, straight into dst
  Resample first = nullptr;   // one factor of two into a temporary, then on
  if (W > 2 * uint64_t(w) && H > 2 * uint64_t(h)) {
    first = DoubleSize;
  } else if (W == 2 * uint64_t(w) && H == 2 * uint64_t(h)) {
    direct = DoubleSize;
  } else if (W < w / 2 && H < h / 2) {
    first = HalfSize;
  } else if (W == w / 2 && H == h / 2) {
    direct = HalfSize;
  } else if (W == 2 * uint64_t(w) && H == h) {
    direct = DoubleWidth;
  } else if (W == w / 2 && H == h) {
    direct = HalfWidth;
  } else if (W == w && H == 2 * uint64_t(h)) {
    direct = DoubleHeight;
  } else if (W == w && H == h / 2) {
    direct = HalfHeight;
  } else if (W >= 2 * uint64_t(w)) {
    first = DoubleWidth;
  } else if (W > w / 2) {
    if (H >= 2 * uint64_t(h)) {
      first = DoubleHeight;
    } else if (H > h / 2) {
      Error("Image Scale dimentions not powers of 2.");
      return false;
    } else {
      first = HalfHeight;
    }
  } else {
    first = HalfWidth;
  }
  if (direct != nullptr) return direct(src, dst);
  FastImage temporary;
  bool ok = first(src, temporary);
  if (ok && temporary.width == w && temporary.height == h) {
    // An empty side does not change under doubling or halving.
    Error("Image Scale dimentions not powers of 2.");
    ok = false;
  }
  if (ok) ok = Rescale(temporary, W, H, dst);
  temporary.Release();
  return ok;
}

uint8_t FastImage::MeanAbove(const FastImage& src) {
  if (Avx2On()) return fast_image_avx2::MeanAbove(src.data, PixelCount(src));
  const __m128i zero = _mm_setzero_si128();
  const __m128i floor = _mm_set1_epi8(21);
  __m128i sum = zero;
  __m128i count = zero;
  const size_t n = PixelCount(src);
  for (size_t i = 0; i < n;) {
    // Bright pixels are counted in bytes over up to 255 blocks, then added up.
    const size_t end = std::min(n, i + 255 * 16);
    __m128i counts = zero;
    for (; i < end; i += 16) {
      const __m128i v = Load(src.data + i);
      const __m128i bright = _mm_cmpeq_epi8(_mm_max_epu8(v, floor), v);  // v > 20
      sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_and_si128(v, bright), zero));
      counts = _mm_sub_epi8(counts, bright);
    }
    count = _mm_add_epi64(count, _mm_sad_epu8(counts, zero));
  }
  alignas(16) uint64_t s[2], c[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(s), sum);
  _mm_store_si128(reinterpret_cast<__m128i*>(c), count);
  const uint64_t total = s[0] + s[1];
  const uint64_t pixels = c[0] + c[1];
  return pixels == 0 ? 0 : uint8_t(total / pixels);
}

bool FastImage::SmoothRecursive(const FastImage& src, FastImage& dst, uint8_t* scratch) {
  if (!dst.Allocate(src.height, src.width)) return false;
  const size_t w = src.width;
  const uint32_t h = src.height;
  if (w == 0 || h == 0) return true;
  // Vertical passes, four strips of 16 columns at a time, then the rest.
  size_t x = Avx2On() ? fast_image_avx2::VerticalPasses(src.data, dst.data, w, h) : 0;
  for (; x + 64 <= w; x += 64) VerticalPasses<4>(src.data, dst.data, x, w, h);
  for (; x < w; x += 16) VerticalPasses<1>(src.data, dst.data, x, w, h);
  // Horizontal passes over each row of that result: strips of 16 rows
  // through transposed copies while a strip fits on the stack, otherwise
  // eight pixels per step, four rows at a time.
  uint32_t y = 0;
  if (w <= kMaxStripWidth) {
    for (; y < h; y += kStripRows) {
      uint8_t* rows[kStripRows];
      const size_t n = std::min<size_t>(kStripRows, h - y);
      for (size_t r = 0; r < n; ++r) rows[r] = dst.data + (y + r) * w;
      if (Avx2On()) {
        fast_image_avx2::HorizontalPassesTransposed(rows, n, w);
      } else {
        HorizontalPassesTransposed(rows, n, w);
      }
    }
    return true;
  }
  uint8_t more_rows[3][1024];
  if (w <= sizeof(more_rows[0])) {
    for (; y + 3 < h; y += 4) {
      uint8_t* const rows[4] = {dst.data + y * w, dst.data + (y + 1) * w, dst.data + (y + 2) * w,
                                dst.data + (y + 3) * w};
      uint8_t* const forward[4] = {scratch, more_rows[0], more_rows[1], more_rows[2]};
      HorizontalPasses<4>(rows, forward, w);
    }
  }
  for (; y < h; ++y) {
    uint8_t* const rows[1] = {dst.data + y * w};
    uint8_t* const forward[1] = {scratch};
    HorizontalPasses<1>(rows, forward, w);
  }
  return true;
}

bool FastImage::Dilate3x3(const FastImage& src, FastImage& dst) {
  if (!dst.Allocate(src.height, src.width)) return false;
  Neighbourhood3x3(src.data, dst.data, src.width, src.height, [](const uint8_t* p, ptrdiff_t w) {
    __m128i m = _mm_max_epu8(Load(p - w - 1), Load(p - w));
    m = _mm_max_epu8(m, Load(p - w + 1));
    m = _mm_max_epu8(m, Load(p - 1));
    m = _mm_max_epu8(m, Load(p));
    m = _mm_max_epu8(m, Load(p + 1));
    m = _mm_max_epu8(m, Load(p + w - 1));
    m = _mm_max_epu8(m, Load(p + w));
    return _mm_max_epu8(m, Load(p + w + 1));
  });
  return true;
}

namespace {

// The gradient of Gradient at the 16 pixels from p.
[[gnu::always_inline]] inline __m128i GradientAt(const uint8_t* p, ptrdiff_t w) {
  const __m128i diagonal = fast_image_detail::AbsDiff(Load(p - w - 1), Load(p + w + 1));
  const __m128i vertical = fast_image_detail::AbsDiff(Load(p + w), Load(p - w));
  const __m128i anti = fast_image_detail::AbsDiff(Load(p + w - 1), Load(p - w + 1));
  const __m128i horizontal = fast_image_detail::AbsDiff(Load(p + 1), Load(p - 1));
  return _mm_max_epu8(_mm_max_epu8(diagonal, vertical), _mm_max_epu8(anti, horizontal));
}

}  // namespace

bool FastImage::GradientDilated(const FastImage& src, FastImage& dst) {
  const size_t w = src.width;
  const uint32_t h = src.height;
  if (w > kMaxStripWidth) {
    FastImage gradient;
    const bool ok = gradient.Allocate(h, src.width) && Gradient(src, gradient) && Dilate3x3(gradient, dst);
    gradient.Release();
    return ok;
  }
  if (!dst.Allocate(h, src.width)) return false;
  if (h <= 4 || w == 0) return true;
  if (Avx2On()) {
    fast_image_avx2::GradientDilated(src.data, dst.data, w, h);
    return true;
  }
  // Dilation is separable: the maximum over three rows (V), then over three
  // neighbouring bytes of V, the bytes before and after a row being the last
  // of the row above and the first of the row below, as in the flat image.
  // Gradient rows (0, 1, h-2, h-1 are 0) and V rows circulate through three
  // buffers each; V row r is made once gradient row r+1 is.
  alignas(16) uint8_t gradient[3][kMaxStripWidth];
  alignas(16) uint8_t vertical[3][kMaxStripWidth + 32];
  std::memset(gradient[0], 0, w);
  std::memset(gradient[1], 0, w);
  for (uint32_t r = 1; r + 2 <= h; ++r) {
    const uint32_t next = r + 1;
    uint8_t* g_next = gradient[next % 3];
    const uint8_t* g_above = gradient[(r - 1) % 3];
    const uint8_t* g_row = gradient[r % 3];
    uint8_t* v = vertical[r % 3] + 16;
    if (next >= 2 && next + 3 <= h) {
      const uint8_t* p = src.data + size_t(next) * w;
      for (size_t x = 0; x < w; x += 16) {
        const __m128i g = GradientAt(p + x, ptrdiff_t(w));
        Store(g_next + x, g);
        Store(v + x, _mm_max_epu8(_mm_max_epu8(Load(g_above + x), Load(g_row + x)), g));
      }
    } else {
      std::memset(g_next, 0, w);
      for (size_t x = 0; x < w; x += 16) Store(v + x, _mm_max_epu8(Load(g_above + x), Load(g_row + x)));
    }
    if (r < 3) continue;
    const uint32_t y = r - 1;
    uint8_t* vy = vertical[y % 3] + 16;
    vy[-1] = vertical[(y - 1) % 3][16 + w - 1];
    vy[w] = v[0];
    uint8_t* out = dst.data + size_t(y) * w;
    for (size_t x = 0; x < w; x += 16)
      Store(out + x, _mm_max_epu8(_mm_max_epu8(Load(vy + x - 1), Load(vy + x)), Load(vy + x + 1)));
  }
  return true;
}

bool FastImage::GradientDilatedAtLeast(const FastImage& src, uint8_t floor, uint64_t* bits, size_t words) {
  const size_t w = src.width;
  const uint32_t h = src.height;
  if (src.data == nullptr || w % 16 != 0 || words < (w + 63) / 64) return false;
  if (h <= 4 || w == 0) {
    std::fill(bits, bits + size_t(h) * words, uint64_t(0));
    return true;
  }
  // Rows 0, 1, h-2 and h-1 and the bytes past each row's width stay clear;
  // the rest is written below.
  uint8_t* bytes = reinterpret_cast<uint8_t*>(bits);
  const size_t row_bytes = words * sizeof(uint64_t);
  std::fill(bits, bits + 2 * words, uint64_t(0));
  std::fill(bits + size_t(h - 2) * words, bits + size_t(h) * words, uint64_t(0));
  if (w / 8 < row_bytes)
    for (uint32_t r = 2; r + 3 <= h; ++r)
      std::memset(bytes + size_t(r) * row_bytes + w / 8, 0, row_bytes - w / 8);
  // The undilated gradient's bits of rows 2..h-3 first (the dilation of the
  // comparisons is the comparison of the dilation, since both take maxima).
  if (Avx2On()) {
    fast_image_avx2::GradientAtLeast(src.data, w, h, floor, bytes, row_bytes);
  } else {
    const __m128i least = _mm_set1_epi8(char(floor));
    for (uint32_t r = 2; r + 3 <= h; ++r) {
      const uint8_t* p = src.data + size_t(r) * w;
      uint8_t* out = bytes + size_t(r) * row_bytes;
      for (size_t x = 0; x < w; x += 16) {
        const __m128i g = GradientAt(p + x, ptrdiff_t(w));
        const uint16_t m = uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(g, least), g)));
        std::memcpy(out + x / 8, &m, sizeof(m));
      }
    }
  }
  // Dilation in place: across each row (a bit takes its neighbours' in the
  // row, the neighbouring words' end bits carried), then down the columns
  // of words.
  const size_t used = (w + 63) / 64;
  const uint64_t last_kept = w % 64 == 0 ? ~uint64_t(0) >> 1 : (uint64_t(1) << (w % 64 - 1)) - 1;
  for (uint32_t r = 2; r + 3 <= h; ++r) {
    uint64_t* row = bits + size_t(r) * words;
    uint64_t left = 0;
    for (size_t k = 0; k < used; ++k) {
      const uint64_t v = row[k];
      const uint64_t right = k + 1 < used ? row[k + 1] << 63 : 0;
      row[k] = v | (v << 1) | (v >> 1) | left | right;
      left = v >> 63;
    }
    row[0] &= ~uint64_t(1);
    row[used - 1] &= last_kept;
  }
  // Down the rows in blocks of up to 16 words, the row above's undilated
  // words kept aside: each row is read and written in order.
  constexpr size_t kBlock = 16;
  for (size_t k0 = 0; k0 < used; k0 += kBlock) {
    const size_t n = std::min(kBlock, used - k0);
    uint64_t above[kBlock] = {};
    for (uint32_t r = 2; r + 3 <= h; ++r) {
      uint64_t* row = bits + size_t(r) * words + k0;
      if (r + 4 <= h) {
        const uint64_t* below = row + words;
        for (size_t k = 0; k < n; ++k) {
          const uint64_t here = row[k];
          row[k] = above[k] | here | below[k];
          above[k] = here;
        }
      } else {
        for (size_t k = 0; k < n; ++k) row[k] |= above[k];
      }
    }
  }
  return true;
}

bool FastImage::Gradient(const FastImage& src, FastImage& dst) {
  if (!dst.Allocate(src.height, src.width)) return false;
  // Through a lambda, not a pointer: an always-inline function cannot be
  // called through a pointer (at -O1 the call stays indirect).
  Neighbourhood3x3(src.data, dst.data, src.width, src.height,
                   [](const uint8_t* p, ptrdiff_t w) { return GradientAt(p, w); });
  return true;
}

bool FastImage::Projections(uint8_t* scratch, FastImage& dst, const FastImage& src) {
  return Projections(scratch, dst, src, 0, nullptr);
}

bool FastImage::Projections(uint8_t* scratch, FastImage& dst, const FastImage& src, uint8_t offset,
                            const FastImage* mask) {
  if (mask != nullptr && (mask->width != src.width || mask->height != src.height)) {
    DimensionError(770);  // SubtractSaturate's number
    return false;
  }
  if (!dst.Allocate(src.height, src.width)) return false;
  const size_t w = src.width;
  const uint32_t h = src.height;
  if (w == 0 || h == 0) return true;
  if (Avx2On() && w <= fast_image_avx2::kMaxWidth) {
    fast_image_avx2::Projections(src.data, dst.data, w, h, scratch, offset,
                                 mask != nullptr ? mask->data : nullptr);
    return true;
  }
  const __m128i zero = _mm_setzero_si128();
  // Column means: 16-bit sums over up to 256 rows (255 * 256 fits), added
  // into 32-bit sums, 16 columns at a time.
  const Divider by_height{h}, by_width{uint32_t(w)};
  for (size_t x = 0; x < w; x += 16) {
    __m128i sums[4] = {zero, zero, zero, zero};
    for (uint32_t y0 = 0; y0 < h; y0 += 256) {
      const uint32_t y1 = std::min(h, y0 + 256);
      __m128i lo = zero, hi = zero;
      for (uint32_t y = y0; y < y1; ++y) {
        const __m128i v = Load(src.data + y * w + x);
        lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero));
        hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, zero));
      }
      sums[0] = _mm_add_epi32(sums[0], _mm_unpacklo_epi16(lo, zero));
      sums[1] = _mm_add_epi32(sums[1], _mm_unpackhi_epi16(lo, zero));
      sums[2] = _mm_add_epi32(sums[2], _mm_unpacklo_epi16(hi, zero));
      sums[3] = _mm_add_epi32(sums[3], _mm_unpackhi_epi16(hi, zero));
    }
    alignas(16) uint32_t column[16];
    for (int k = 0; k < 4; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(column + 4 * k), sums[k]);
    for (int k = 0; k < 16; ++k) scratch[x + k] = uint8_t(by_height(column[k]));
  }
  // Row means.
  for (uint32_t y = 0; y < h; ++y) {
    __m128i sum = zero;
    for (size_t x = 0; x < w; x += 16)
      sum = _mm_add_epi64(sum, _mm_sad_epu8(Load(src.data + y * w + x), zero));
    alignas(16) uint64_t s[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(s), sum);
    scratch[w + y] = uint8_t(by_width(s[0] + s[1]));
  }
  for (uint32_t y = 0; y < h; ++y) {
    const __m128i row_mean = _mm_set1_epi8(char(std::min<uint8_t>(scratch[w + y], 40)));
    uint8_t* out = dst.data + y * w;
    if (mask == nullptr && offset == 0) {
      for (size_t x = 0; x < w; x += 16) Store(out + x, _mm_min_epu8(row_mean, Load(scratch + x)));
      continue;
    }
    // The offset and the mask in the same pass, as AddSaturate and
    // SubtractSaturate would apply them.
    const __m128i add = _mm_set1_epi8(char(offset));
    if (mask == nullptr) {
      for (size_t x = 0; x < w; x += 16)
        Store(out + x, _mm_adds_epu8(_mm_min_epu8(row_mean, Load(scratch + x)), add));
      continue;
    }
    const uint8_t* m = mask->data + y * w;
    for (size_t x = 0; x < w; x += 16)
      Store(out + x,
            _mm_subs_epu8(_mm_adds_epu8(_mm_min_epu8(row_mean, Load(scratch + x)), add), Load(m + x)));
  }
  return true;
}

bool FastImage::ProjectionsHalved(const uint8_t* means, uint32_t width, uint32_t height, uint8_t offset,
                                  const FastImage* mask, FastImage& dst) {
  if (mask != nullptr && (mask->width != width || mask->height != height)) {
    DimensionError(770);  // SubtractSaturate's number
    return false;
  }
  if (!dst.Allocate(height / 2, width / 2)) return false;  // width / 2 a multiple of 16
  const size_t w = width;
  if (Avx2On()) {
    fast_image_avx2::ProjectionsHalved(means, w, height, offset, mask != nullptr ? mask->data : nullptr,
                                       dst.data);
    return true;
  }
  const __m128i add = _mm_set1_epi8(char(offset));
  const __m128i none = _mm_setzero_si128();
  // Projections' pixels x..x+15 of row y.
  auto projected = [&](uint32_t y, size_t x) {
    const __m128i row_mean = _mm_set1_epi8(char(std::min<uint8_t>(means[w + y], 40)));
    const __m128i m = mask != nullptr ? Load(mask->data + size_t(y) * w + x) : none;
    return _mm_subs_epu8(_mm_adds_epu8(_mm_min_epu8(row_mean, Load(means + x)), add), m);
  };
  for (uint32_t i = 0; i < height / 2; ++i) {
    uint8_t* out = dst.data + size_t(i) * (w / 2);
    for (size_t x = 0; x < w; x += 32) {
      const __m128i t0 = projected(2 * i, x), t1 = projected(2 * i, x + 16);
      const __m128i b0 = projected(2 * i + 1, x), b1 = projected(2 * i + 1, x + 16);
      Store(out + x / 2,
            Avg(Avg(EvenBytes(t0, t1), OddBytes(t0, t1)), Avg(EvenBytes(b0, b1), OddBytes(b0, b1))));
    }
  }
  return true;
}

bool FastImage::MaxWith(const FastImage& src, FastImage& dst) {
  const __m128i floor = _mm_set1_epi8(15);
  return Map(src, dst, [floor](__m128i v) { return _mm_max_epu8(v, floor); });
}

bool FastImage::AddSaturate(const FastImage& src, FastImage& dst, uint8_t value) {
  const __m128i add = _mm_set1_epi8(char(value));
  return Map(src, dst, [add](__m128i v) { return _mm_adds_epu8(v, add); });
}

namespace {

void FillRadial(FastImage& image, unsigned shift, uint64_t cap) {
  const int64_t cx = image.width / 2;
  const int64_t cy = image.height / 2;
  for (uint32_t y = 0; y < image.height; ++y) {
    const int64_t dy = int64_t(y) - cy;
    uint8_t* row = image.data + size_t(y) * image.width;
    for (uint32_t x = 0; x < image.width; ++x) {
      const int64_t dx = int64_t(x) - cx;
      row[x] = uint8_t(std::min(uint64_t(dx * dx + dy * dy) >> shift, cap));
    }
  }
}

}  // namespace

void FastImage::FillRadialMask(FastImage& image) { FillRadial(image, 13, 40); }

void FastImage::FillRadialMaskSmall(FastImage& image) { FillRadial(image, 10, 60); }
