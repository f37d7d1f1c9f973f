// The AVX2 loops of the image toolkit. This file is compiled with AVX2
// enabled: it includes no header with inline functions or templates shared
// with the rest of the program (those could be emitted here with AVX2
// instructions and picked by the linker for every caller), and keeps its
// helpers at internal linkage. Supported() is defined with the SSE2 code,
// since it runs on every processor.
#include "capture/image/FastImageAvx2.h"
#include "capture/image/Prefetch.h"

#include <immintrin.h>

#include <cstring>
#include <type_traits>

namespace fast_image_avx2 {
namespace {

// Block widths: overloads on these tags pick the 128- or 256-bit form.
struct W16 {};
struct W32 {};

inline __m128i Ld(W16, const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m256i Ld(W32, const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void St(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline void St(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline __m128i Splat(W16, uint8_t v) { return _mm_set1_epi8(char(v)); }
inline __m256i Splat(W32, uint8_t v) { return _mm256_set1_epi8(char(v)); }
inline __m128i Avg(__m128i p, __m128i q) { return _mm_avg_epu8(p, q); }
inline __m256i Avg(__m256i p, __m256i q) { return _mm256_avg_epu8(p, q); }
inline __m128i Max(__m128i p, __m128i q) { return _mm_max_epu8(p, q); }
inline __m256i Max(__m256i p, __m256i q) { return _mm256_max_epu8(p, q); }
inline __m128i Min(__m128i p, __m128i q) { return _mm_min_epu8(p, q); }
inline __m256i Min(__m256i p, __m256i q) { return _mm256_min_epu8(p, q); }
inline __m128i AddSat(__m128i p, __m128i q) { return _mm_adds_epu8(p, q); }
inline __m256i AddSat(__m256i p, __m256i q) { return _mm256_adds_epu8(p, q); }
inline __m128i SubSat(__m128i p, __m128i q) { return _mm_subs_epu8(p, q); }
inline __m256i SubSat(__m256i p, __m256i q) { return _mm256_subs_epu8(p, q); }
inline __m128i Or(__m128i p, __m128i q) { return _mm_or_si128(p, q); }
inline __m256i Or(__m256i p, __m256i q) { return _mm256_or_si256(p, q); }
// |p - q| of unsigned bytes.
template <class V>
inline V AbsDiff(V p, V q) {
  return Or(SubSat(p, q), SubSat(q, p));
}

// f(W32{}, x) for x = begin, begin + 32, ... and f(W16{}, x) for a last
// block of 16; end - begin is a multiple of 16.
template <class F>
inline void ForBlocks(size_t begin, size_t end, F f) {
  size_t x = begin;
  for (; x + 32 <= end; x += 32) f(W32{}, x);
  if (x < end) f(W16{}, x);
}

// The same division by a fixed divisor as the SSE2 loops' (exact for sums of
// bytes below 2^20 when the divisor is below 4096; others divide).
// A copy, not the shared header's: this file is built for AVX2, and an inline
// function from a header would leave a copy with AVX2 code that the linker
// may pick for the SSE2 callers too.
class Divider {
 public:
  explicit Divider(uint32_t d) : d_(d), m_(d < 4096 ? (uint64_t(1) << 40) / d + 1 : 0) {}
  uint64_t operator()(uint64_t s) const {
    return m_ != 0 && s < (uint64_t(1) << 20) ? (s * m_) >> 40 : s / d_;
  }

 private:
  uint32_t d_;
  uint64_t m_;
};

uint64_t Sum64(__m256i v) {
  alignas(32) uint64_t s[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(s), v);
  return s[0] + s[1] + s[2] + s[3];
}
uint64_t Sum64(__m128i v) {
  alignas(16) uint64_t s[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(s), v);
  return s[0] + s[1];
}

// --- Recursive smoothing, as in the SSE2 loops ---
constexpr uint16_t kFeedback = 40960;
constexpr uint16_t kWeight = 95;
constexpr uint16_t kPowers[8] = {40960, 25600, 16000, 10000, 6250, 3906, 2441, 1525};

inline __m256i Set16(uint16_t v) { return _mm256_set1_epi16(static_cast<short>(v)); }

// kWeight in every lane, hidden from the optimiser (which would turn each
// multiplication by it into shifts and subtractions).
inline __m256i Weight() {
  __m256i weight = Set16(kWeight);
  __asm__("" : "+x"(weight));
  return weight;
}

inline __m256i Step(__m256i s, __m256i p16, __m256i weight) {
  return _mm256_add_epi16(_mm256_mulhi_epu16(s, Set16(kFeedback)), _mm256_mullo_epi16(p16, weight));
}

// Bytes of v widened in place: the low and high eight of each 128-bit lane,
// which _mm256_packus_epi16 puts back in their places.
inline __m256i WidenLow(__m256i v) { return _mm256_unpacklo_epi8(v, _mm256_setzero_si256()); }
inline __m256i WidenHigh(__m256i v) { return _mm256_unpackhi_epi8(v, _mm256_setzero_si256()); }
inline __m256i Narrow(__m256i lo, __m256i hi) {
  return _mm256_packus_epi16(_mm256_srli_epi16(lo, 8), _mm256_srli_epi16(hi, 8));
}

template <int N>
void VerticalStrips(const uint8_t* src, uint8_t* dst, size_t x0, size_t w, uint32_t h) {
  const __m256i weight = Weight();
  __m256i lo[N], hi[N];
  for (int n = 0; n < N; ++n) {
    const __m256i top = Ld(W32{}, src + x0 + 32 * n);
    lo[n] = _mm256_slli_epi16(WidenLow(top), 8);
    hi[n] = _mm256_slli_epi16(WidenHigh(top), 8);
  }
  for (uint32_t y = 0; y < h; ++y) {
    for (int n = 0; n < N; ++n) {
      const size_t at = y * w + x0 + 32 * n;
      const __m256i p = Ld(W32{}, src + at);
      lo[n] = Step(lo[n], WidenLow(p), weight);
      hi[n] = Step(hi[n], WidenHigh(p), weight);
      St(dst + at, Narrow(lo[n], hi[n]));
    }
  }
  for (int n = 0; n < N; ++n) {
    const __m256i bottom = Ld(W32{}, src + (h - 1) * w + x0 + 32 * n);
    lo[n] = _mm256_slli_epi16(WidenLow(bottom), 8);
    hi[n] = _mm256_slli_epi16(WidenHigh(bottom), 8);
  }
  for (uint32_t y = h; y-- > 0;) {
    for (int n = 0; n < N; ++n) {
      const size_t at = y * w + x0 + 32 * n;
      const __m256i p = Ld(W32{}, src + at);
      lo[n] = Step(lo[n], WidenLow(p), weight);
      hi[n] = Step(hi[n], WidenHigh(p), weight);
      St(dst + at, Avg(Narrow(lo[n], hi[n]), Ld(W32{}, dst + at)));
    }
  }
}

// One pass over all 16 rows of a transposed strip (one 16-bit lane per row).
template <bool kBackward>
void StripPass(const uint8_t* in, uint8_t* out, size_t w) {
  const __m256i weight = Weight();
  const ptrdiff_t step = kBackward ? -16 : 16;
  const uint8_t* p = in + (kBackward ? (w - 1) * 16 : 0);
  uint8_t* o = out + (kBackward ? (w - 1) * 16 : 0);
  auto load = [](const uint8_t* at) {
    return _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(at)));
  };
  __m256i carry = _mm256_slli_epi16(load(p), 8);
  for (size_t g = 0; g < w; g += 8) {
    __m256i v[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      v[k] = _mm256_mullo_epi16(load(p + k * step), weight);
      __m256i sum = _mm256_add_epi16(v[k], _mm256_mulhi_epu16(carry, Set16(kPowers[k])));
#pragma GCC unroll 8
      for (int t = 1; t <= k; ++t)
        sum = _mm256_add_epi16(sum, _mm256_mulhi_epu16(v[k - t], Set16(kPowers[t - 1])));
      const __m256i shifted = _mm256_srli_epi16(sum, 8);
      __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(shifted), _mm256_extracti128_si256(shifted, 1));
      uint8_t* at = o + k * step;
      if (kBackward) bytes = _mm_avg_epu8(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(at)));
      _mm_store_si128(reinterpret_cast<__m128i*>(at), bytes);
      if (k == 7) carry = sum;
    }
    p += 8 * step;
    o += 8 * step;
  }
}

// Writes the bytes even[j], odd[j] interleaved (each at least least) to out.
inline void StoreInterleaved(uint8_t* out, __m128i even, __m128i odd, __m128i least) {
  St(out, Max(_mm_unpacklo_epi8(even, odd), least));
  St(out + 16, Max(_mm_unpackhi_epi8(even, odd), least));
}
inline void StoreInterleaved(uint8_t* out, __m256i even, __m256i odd, __m256i least) {
  // unpack works within each 128-bit lane: lo holds pixels 0..7 and 16..23,
  // hi 8..15 and 24..31.
  const __m256i lo = _mm256_unpacklo_epi8(even, odd);
  const __m256i hi = _mm256_unpackhi_epi8(even, odd);
  St(out, Max(_mm256_permute2x128_si256(lo, hi, 0x20), least));
  St(out + 32, Max(_mm256_permute2x128_si256(lo, hi, 0x31), least));
}

}  // namespace

namespace {

// Bytes 0 and 1 zero, the others all ones; and the same for the last two
// bytes of a block of 16 (from kLastMask + 16) or 32.
alignas(32) constexpr uint8_t kFirstMask[32] = {
    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
alignas(32) constexpr uint8_t kLastMask[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,    0};

inline __m128i And(__m128i p, __m128i q) { return _mm_and_si128(p, q); }
inline __m256i And(__m256i p, __m256i q) { return _mm256_and_si256(p, q); }

// The sums the means take of a block of the smoothed row: into row_sum its
// sum, into bright_sum and counts (bytes) those of its pixels above 20, and
// into the 16-bit column sums at column its pixels.
struct RowSums {
  __m256i row_sum, bright_sum, counts;
  void Add(__m256i v, uint16_t* column) {
    const __m256i zero = _mm256_setzero_si256();
    row_sum = _mm256_add_epi64(row_sum, _mm256_sad_epu8(v, zero));
    const __m256i bright = _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(21)), v);  // v > 20
    bright_sum = _mm256_add_epi64(bright_sum, _mm256_sad_epu8(_mm256_and_si256(v, bright), zero));
    counts = _mm256_sub_epi8(counts, bright);
    __m256i* c = reinterpret_cast<__m256i*>(column);
    c[0] = _mm256_add_epi16(c[0], _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)));
    c[1] = _mm256_add_epi16(c[1], _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)));
  }
  void Add(__m128i v, uint16_t* column) {
    const __m128i zero = _mm_setzero_si128();
    row_sum = _mm256_add_epi64(row_sum, _mm256_zextsi128_si256(_mm_sad_epu8(v, zero)));
    const __m128i bright = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(21)), v);
    bright_sum =
        _mm256_add_epi64(bright_sum, _mm256_zextsi128_si256(_mm_sad_epu8(_mm_and_si128(v, bright), zero)));
    counts = _mm256_sub_epi8(counts, _mm256_zextsi128_si256(bright));
    __m256i* c = reinterpret_cast<__m256i*>(column);
    c[0] = _mm256_add_epi16(c[0], _mm256_cvtepu8_epi16(v));
  }
};

}  // namespace

void Blur5x5ClearedRows(const uint8_t* src, uint8_t* dst, size_t w, uint32_t height, uint8_t* means,
                        uint8_t* mean_above) {
  // The vertical pass of the next row goes into one buffer while the
  // horizontal pass reads the other: the loads one and two bytes off the
  // blocks then find the stores of the vertical pass done.
  alignas(32) uint8_t buffers[2][kMaxWidth + 64];
  std::memset(buffers, 0, sizeof(buffers));
  // The means' sums: columns in 16 bits over up to 256 rows, then in 32.
  alignas(32) uint16_t column16[kMaxWidth];
  alignas(32) uint32_t column32[kMaxWidth];
  const __m256i zero = _mm256_setzero_si256();
  __m256i bright_sum = zero, bright_count = zero;
  uint32_t rows_in_column16 = 0;
  if (means != nullptr) {
    std::memset(column16, 0, w * sizeof(uint16_t));
    std::memset(column32, 0, w * sizeof(uint32_t));
    std::memset(means + w, 0, height);
  }
  const Divider by_width{uint32_t(w)};
  // The source arrives from memory: the row that the vertical pass takes up
  // kAhead rows later is fetched while this one is read (fetches never fault,
  // so the rows past the image need no test).
  constexpr size_t kAhead = 8;
  auto vertical_row = [&](uint32_t y, uint8_t* vertical) {
    const uint8_t* row = src + size_t(y) * w;
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(row) + (2 + kAhead) * w;
    ForBlocks(0, w, [&](auto W, size_t x) {
      if (x % 64 == 0) PrefetchLine(reinterpret_cast<const void*>(ahead + x));
      const uint8_t* p = row + x;
      const auto c = Ld(W, p);
      const auto outer = Avg(Ld(W, p - 2 * w), Ld(W, p + 2 * w));
      const auto inner = Avg(Ld(W, p - w), Ld(W, p + w));
      St(vertical + x, Avg(Avg(c, Avg(c, outer)), inner));
    });
  };
  // The rows with or without the means' sums, which are taken from the
  // smoothed blocks while they are in registers.
  auto rows = [&](auto with_means) {
    vertical_row(2, buffers[0] + 32);
    for (uint32_t y = 2; y + 2 < height; ++y) {
      if (y + 3 < height) vertical_row(y + 1, buffers[(y + 1) & 1] + 32);
      const uint8_t* vertical = buffers[y & 1] + 32;
      uint8_t* out = dst + size_t(y) * w;
      // At most 32 blocks a row, so the byte counts cannot wrap.
      RowSums sums{zero, bright_sum, zero};
      ForBlocks(0, w, [&](auto W, size_t x) {
        const uint8_t* p = vertical + x;
        const auto c = Ld(W, p);
        auto v = Avg(Avg(c, Avg(c, Avg(Ld(W, p - 2), Ld(W, p + 2)))), Avg(Ld(W, p - 1), Ld(W, p + 1)));
        constexpr size_t kBlock = sizeof(v);
        if (x == 0) v = And(v, Ld(W, kFirstMask));
        if (x + kBlock == w) v = And(v, Ld(W, kLastMask + 32 - kBlock));
        St(out + x, v);
        if constexpr (decltype(with_means)::value) sums.Add(v, column16 + x);
      });
      if constexpr (!decltype(with_means)::value) continue;
      bright_sum = sums.bright_sum;
      bright_count = _mm256_add_epi64(bright_count, _mm256_sad_epu8(sums.counts, zero));
      means[w + y] = uint8_t(by_width(Sum64(sums.row_sum)));
      if (++rows_in_column16 == 256 || y + 3 == height) {
        for (size_t k = 0; k < w; k += 16) {
          const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(column16 + k));
          __m256i* s = reinterpret_cast<__m256i*>(column32 + k);
          s[0] = _mm256_add_epi32(s[0], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(c)));
          s[1] = _mm256_add_epi32(s[1], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(c, 1)));
        }
        std::memset(column16, 0, w * sizeof(uint16_t));
        rows_in_column16 = 0;
      }
    }
  };
  if (means == nullptr) {
    rows(std::false_type{});
    return;
  }
  rows(std::true_type{});
  const Divider by_height{height};
  for (size_t x = 0; x < w; ++x) means[x] = uint8_t(by_height(column32[x]));
  const uint64_t pixels = Sum64(bright_count);
  *mean_above = pixels == 0 ? 0 : uint8_t(Sum64(bright_sum) / pixels);
}

namespace {

// Rows of GradientDilated handled per band: the gradient of the rows next to
// a band is worked out again for it, so the band is tall enough to make
// that small, and low enough for its maxima to stay in the first-level cache.
constexpr uint32_t kBandRows = 16;

// The maxima of three gradient rows, rows y_first..y_last, of the block at
// column x into band (row y at band + (y - y_first) w). The block goes down
// the rows, each source row loaded once (three windows a byte apart) and kept
// in registers for the three gradient rows it enters. Gradient rows outside
// 2..h-3 are 0.
template <class W>
[[gnu::always_inline]] inline void VerticalMaxima(W width, const uint8_t* src, size_t w, uint32_t h, size_t x,
                                                  uint32_t y_first, uint32_t y_last, uint8_t* band) {
  using Vec = decltype(Ld(width, src));
  const Vec zero = Splat(width, 0);
  // Gradient rows g_first..g_last are worked out, the others are 0.
  const uint32_t g_first = y_first - 1 > 2 ? y_first - 1 : 2;
  const uint32_t g_last = y_last + 1 < h - 3 ? y_last + 1 : h - 3;
  // The windows of source rows r-1 (a), r (b) and r+1 (c) for gradient row r.
  const uint8_t* p = src + size_t(g_first - 1) * w + x;
  Vec al = Ld(width, p - 1), ac = Ld(width, p), ar = Ld(width, p + 1);
  p += w;
  Vec bl = Ld(width, p - 1), br = Ld(width, p + 1);
  Vec bc = Ld(width, p);
  // G rows r-2 and r-1 while row r is made; V row r-1 = max(G r-2, G r-1,
  // G r) is stored once r-1 is one of the band's rows (gradient rows before
  // g_first only come before the band).
  auto v_row = [&](uint32_t r) { return band + size_t(r - 1 - y_first) * w + x; };
  Vec g2 = zero, g1 = zero;
  for (uint32_t r = g_first; r <= g_last; ++r) {
    p += w;
    const Vec cl = Ld(width, p - 1), cc = Ld(width, p), cr = Ld(width, p + 1);
    const Vec g = Max(Max(AbsDiff(al, cr), AbsDiff(cc, ac)), Max(AbsDiff(cl, ar), AbsDiff(br, bl)));
    if (r >= y_first + 1) St(v_row(r), Max(Max(g2, g1), g));
    g2 = g1;
    g1 = g;
    al = bl, ac = bc, ar = br;
    bl = cl, bc = cc, br = cr;
  }
  for (uint32_t r = g_last + 1; r <= y_last + 1; ++r) {
    if (r >= y_first + 1) St(v_row(r), Max(g2, g1));
    g2 = g1;
    g1 = zero;
  }
}

}  // namespace

void GradientDilated(const uint8_t* src, uint8_t* dst, size_t w, uint32_t h) {
  // Dilation is separable: the maximum over three rows (V), then over three
  // neighbouring bytes of V, the bytes before and after a row being the last
  // of the row above and the first of the row below, as in the flat image.
  // Band by band: V of the band's rows and of the row above and below it,
  // block by block down the rows (unaligned loads, which are slow, once per
  // source row), then the band's output rows from those.
  alignas(32) uint8_t band[(kBandRows + 2) * kMaxWidth + 64];
  for (uint32_t y0 = 2; y0 + 3 <= h; y0 += kBandRows) {
    const uint32_t rows = h - 2 - y0 < kBandRows ? h - 2 - y0 : kBandRows;
    ForBlocks(0, w, [&](auto W, size_t x) { VerticalMaxima(W, src, w, h, x, y0 - 1, y0 + rows, band); });
    for (uint32_t k = 1; k <= rows; ++k) {
      const uint8_t* v = band + size_t(k) * w;
      uint8_t* out = dst + size_t(y0 + k - 1) * w;
      ForBlocks(0, w, [&](auto W, size_t x) {
        St(out + x, Max(Max(Ld(W, v + x - 1), Ld(W, v + x)), Ld(W, v + x + 1)));
      });
    }
  }
}

namespace {

// The gradient's movemask of the block at column x for gradient rows
// y_first..y_last, the block going down the rows with each source row
// loaded once (three windows a byte apart), as VerticalMaxima does.
template <class W>
[[gnu::always_inline]] inline void GradientBits(W width, const uint8_t* src, size_t w, size_t x,
                                                uint32_t y_first, uint32_t y_last, uint8_t floor,
                                                uint8_t* bits, size_t row_bytes) {
  using Vec = decltype(Ld(width, src));
  const Vec least = Splat(width, floor);
  const uint8_t* p = src + size_t(y_first - 1) * w + x;
  Vec al = Ld(width, p - 1), ac = Ld(width, p), ar = Ld(width, p + 1);
  p += w;
  Vec bl = Ld(width, p - 1), br = Ld(width, p + 1);
  Vec bc = Ld(width, p);
  uint8_t* out = bits + size_t(y_first) * row_bytes + x / 8;
  for (uint32_t r = y_first; r <= y_last; ++r) {
    p += w;
    const Vec cl = Ld(width, p - 1), cc = Ld(width, p), cr = Ld(width, p + 1);
    const Vec g = Max(Max(AbsDiff(al, cr), AbsDiff(cc, ac)), Max(AbsDiff(cl, ar), AbsDiff(br, bl)));
    if constexpr (sizeof(Vec) == 32) {
      const uint32_t m = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(Max(g, least), g)));
      std::memcpy(out, &m, sizeof(m));
    } else {
      const uint16_t m = uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(Max(g, least), g)));
      std::memcpy(out, &m, sizeof(m));
    }
    out += row_bytes;
    al = bl, ac = bc, ar = br;
    bl = cl, bc = cc, br = cr;
  }
}

}  // namespace

void GradientAtLeast(const uint8_t* src, size_t w, uint32_t h, uint8_t floor, uint8_t* bits,
                     size_t row_bytes) {
  // Band by band, so that the band's source rows stay in the first-level
  // cache while its blocks go down them.
  for (uint32_t y0 = 2; y0 + 3 <= h; y0 += kBandRows) {
    const uint32_t y1 = h - 3 - y0 < kBandRows ? h - 3 : y0 + kBandRows - 1;
    ForBlocks(0, w, [&](auto W, size_t x) { GradientBits(W, src, w, x, y0, y1, floor, bits, row_bytes); });
  }
}

void Projections(const uint8_t* src, uint8_t* dst, size_t w, uint32_t h, uint8_t* scratch, uint8_t offset,
                 const uint8_t* mask) {
  const Divider by_height{h}, by_width{uint32_t(w)};
  const __m256i zero = _mm256_setzero_si256();
  // Column means: 16 columns as 16-bit sums over up to 256 rows, added into
  // 32-bit sums.
  for (size_t x = 0; x < w; x += 16) {
    __m256i sums[2] = {zero, zero};
    for (uint32_t y0 = 0; y0 < h; y0 += 256) {
      const uint32_t y1 = h - y0 < 256 ? h : y0 + 256;
      __m256i s = zero;
      for (uint32_t y = y0; y < y1; ++y)
        s = _mm256_add_epi16(s, _mm256_cvtepu8_epi16(Ld(W16{}, src + size_t(y) * w + x)));
      sums[0] = _mm256_add_epi32(sums[0], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(s)));
      sums[1] = _mm256_add_epi32(sums[1], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(s, 1)));
    }
    alignas(32) uint32_t column[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(column), sums[0]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(column + 8), sums[1]);
    for (int k = 0; k < 16; ++k) scratch[x + k] = uint8_t(by_height(column[k]));
  }
  // Row means.
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = src + size_t(y) * w;
    __m256i sum = zero;
    size_t x = 0;
    for (; x + 32 <= w; x += 32) sum = _mm256_add_epi64(sum, _mm256_sad_epu8(Ld(W32{}, row + x), zero));
    uint64_t total = Sum64(sum);
    if (x < w) total += Sum64(_mm_sad_epu8(Ld(W16{}, row + x), _mm_setzero_si128()));
    scratch[w + y] = uint8_t(by_width(total));
  }
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t mean = scratch[w + y] < 40 ? scratch[w + y] : 40;
    uint8_t* out = dst + size_t(y) * w;
    const uint8_t* m = mask != nullptr ? mask + size_t(y) * w : nullptr;
    if (m == nullptr && offset == 0) {
      ForBlocks(0, w, [&](auto W, size_t x) { St(out + x, Min(Splat(W, mean), Ld(W, scratch + x))); });
    } else if (m == nullptr) {
      ForBlocks(0, w, [&](auto W, size_t x) {
        St(out + x, AddSat(Min(Splat(W, mean), Ld(W, scratch + x)), Splat(W, offset)));
      });
    } else {
      ForBlocks(0, w, [&](auto W, size_t x) {
        St(out + x, SubSat(AddSat(Min(Splat(W, mean), Ld(W, scratch + x)), Splat(W, offset)), Ld(W, m + x)));
      });
    }
  }
}

namespace {

// The rounding averages of the byte pairs of t in the low byte of each
// 16-bit lane (the high bytes are not meaningful).
template <class V>
inline V PairAverages(V t) {
  if constexpr (sizeof(V) == 32) {
    return _mm256_avg_epu8(t, _mm256_srli_epi16(t, 8));
  } else {
    return _mm_avg_epu8(t, _mm_srli_epi16(t, 8));
  }
}

// The low bytes of the 16-bit lanes of lo then hi, in order.
inline __m128i LowBytes(__m128i lo, __m128i hi) {
  const __m128i low_byte = _mm_set1_epi16(0x00FF);
  return _mm_packus_epi16(_mm_and_si128(lo, low_byte), _mm_and_si128(hi, low_byte));
}
inline __m256i LowBytes(__m256i lo, __m256i hi) {
  const __m256i low_byte = _mm256_set1_epi16(0x00FF);
  // packus works within each 128-bit lane: the quarters come out as lo's
  // first, hi's first, lo's second, hi's second.
  const __m256i packed = _mm256_packus_epi16(_mm256_and_si256(lo, low_byte), _mm256_and_si256(hi, low_byte));
  return _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0));
}

}  // namespace

void ProjectionsHalved(const uint8_t* means, size_t w, uint32_t h, uint8_t offset, const uint8_t* mask,
                       uint8_t* dst) {
  const size_t half_w = w / 2;
  for (uint32_t i = 0; i < h / 2; ++i) {
    const uint8_t top_mean = means[w + 2 * i] < 40 ? means[w + 2 * i] : 40;
    const uint8_t bottom_mean = means[w + 2 * i + 1] < 40 ? means[w + 2 * i + 1] : 40;
    const uint8_t* top_mask = mask != nullptr ? mask + size_t(2 * i) * w : nullptr;
    const uint8_t* bottom_mask = mask != nullptr ? top_mask + w : nullptr;
    uint8_t* out = dst + size_t(i) * half_w;
    // Output block x / 2 from source columns x .. x + 2 * block width.
    ForBlocks(0, half_w, [&](auto W, size_t o) {
      const size_t x = 2 * o;
      constexpr size_t kBlock = sizeof(decltype(Ld(W, means)));
      const auto add = Splat(W, offset);
      const auto c0 = Ld(W, means + x), c1 = Ld(W, means + x + kBlock);
      const auto top = Splat(W, top_mean), bottom = Splat(W, bottom_mean);
      auto t0 = AddSat(Min(top, c0), add), t1 = AddSat(Min(top, c1), add);
      auto b0 = AddSat(Min(bottom, c0), add), b1 = AddSat(Min(bottom, c1), add);
      if (mask != nullptr) {
        t0 = SubSat(t0, Ld(W, top_mask + x));
        t1 = SubSat(t1, Ld(W, top_mask + x + kBlock));
        b0 = SubSat(b0, Ld(W, bottom_mask + x));
        b1 = SubSat(b1, Ld(W, bottom_mask + x + kBlock));
      }
      St(out + o, LowBytes(Avg(PairAverages(t0), PairAverages(b0)), Avg(PairAverages(t1), PairAverages(b1))));
    });
  }
}

uint8_t MeanAbove(const uint8_t* src, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i floor = _mm256_set1_epi8(21);
  __m256i sum = zero, count = zero;
  const size_t whole = n - n % 32;
  for (size_t i = 0; i < whole;) {
    // Bright pixels are counted in bytes over up to 255 blocks, then added up.
    const size_t end = whole - i < 255 * 32 ? whole : i + 255 * 32;
    __m256i counts = zero;
    for (; i < end; i += 32) {
      const __m256i v = Ld(W32{}, src + i);
      const __m256i bright = _mm256_cmpeq_epi8(_mm256_max_epu8(v, floor), v);  // v > 20
      sum = _mm256_add_epi64(sum, _mm256_sad_epu8(_mm256_and_si256(v, bright), zero));
      counts = _mm256_sub_epi8(counts, bright);
    }
    count = _mm256_add_epi64(count, _mm256_sad_epu8(counts, zero));
  }
  uint64_t total = Sum64(sum), pixels = Sum64(count);
  if (whole < n) {
    const __m128i v = Ld(W16{}, src + whole);
    const __m128i bright = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(21)), v);
    total += Sum64(_mm_sad_epu8(_mm_and_si128(v, bright), _mm_setzero_si128()));
    pixels += Sum64(_mm_sad_epu8(_mm_sub_epi8(_mm_setzero_si128(), bright), _mm_setzero_si128()));
  }
  return pixels == 0 ? 0 : uint8_t(total / pixels);
}

void DoubledRowsAtLeast(const uint8_t* src, uint8_t* dst, size_t w, uint32_t h, uint8_t row1_last,
                        uint8_t row_end_first, uint8_t floor) {
  const size_t out_w = 2 * w;
  const uint32_t last_i = h - 2;
  // As in the SSE2 loop: the rows A_i and B_i of source row i with their
  // neighbouring values in the bytes before and after. Each row starts on a
  // 32-byte boundary (stores never straddle two lines), and the rows of i+1
  // are made before those of i are doubled, so that the loads a byte off
  // the blocks do not wait for stores still on their way to the cache.
  constexpr size_t kPad = 32;
  alignas(32) uint8_t a[2][kMaxWidth + 2 * kPad], b[2][kMaxWidth + 2 * kPad];
  auto make = [&](uint32_t i) {
    const uint8_t* c = src + i * w;
    uint8_t* ai = a[i & 1] + kPad;
    uint8_t* bi = b[i & 1] + kPad;
    ForBlocks(0, w, [&](auto W, size_t x) {
      const auto centre = Ld(W, c + x);
      St(ai + x, Avg(centre, Avg(centre, Ld(W, c - w + x))));
      St(bi + x, Avg(centre, Avg(centre, Ld(W, c + w + x))));
    });
  };
  make(1);
  uint8_t previous_last = row1_last;
  for (uint32_t i = 1; i <= last_i; ++i) {
    if (i < last_i) make(i + 1);
    uint8_t* ai = a[i & 1] + kPad;
    uint8_t* bi = b[i & 1] + kPad;
    ai[-1] = previous_last;
    ai[w] = bi[0];
    bi[-1] = ai[w - 1];
    bi[w] = i < last_i ? a[(i + 1) & 1][kPad] : row_end_first;
    previous_last = bi[w - 1];
    for (int k = 0; k < 2; ++k) {
      const uint8_t* d = k == 0 ? ai : bi;
      uint8_t* out = dst + (2 * i + k) * out_w;
      ForBlocks(0, w, [&](auto W, size_t x) {
        const auto centre = Ld(W, d + x);
        const auto even = Avg(Avg(Ld(W, d + x - 1), centre), centre);
        const auto odd = Avg(Avg(centre, Ld(W, d + x + 1)), centre);
        StoreInterleaved(out + 2 * x, even, odd, Splat(W, floor));
      });
    }
  }
}

size_t VerticalPasses(const uint8_t* src, uint8_t* dst, size_t w, uint32_t h) {
  size_t x = 0;
  for (; x + 64 <= w; x += 64) VerticalStrips<2>(src, dst, x, w, h);
  for (; x + 32 <= w; x += 32) VerticalStrips<1>(src, dst, x, w, h);
  return x;
}

namespace {

// The forward and backward horizontal passes over a transposed strip of 16
// rows: w columns of 16 bytes each in `pixels`, results into `result`.
void StripPasses(const uint8_t* pixels, uint8_t* result, size_t w) {
  StripPass<false>(pixels, result, w);
  StripPass<true>(pixels, result, w);
}

inline __m128i UnpackLo8(__m128i p, __m128i q) { return _mm_unpacklo_epi8(p, q); }
inline __m256i UnpackLo8(__m256i p, __m256i q) { return _mm256_unpacklo_epi8(p, q); }
inline __m128i UnpackHi8(__m128i p, __m128i q) { return _mm_unpackhi_epi8(p, q); }
inline __m256i UnpackHi8(__m256i p, __m256i q) { return _mm256_unpackhi_epi8(p, q); }
inline __m128i UnpackLo16(__m128i p, __m128i q) { return _mm_unpacklo_epi16(p, q); }
inline __m256i UnpackLo16(__m256i p, __m256i q) { return _mm256_unpacklo_epi16(p, q); }
inline __m128i UnpackHi16(__m128i p, __m128i q) { return _mm_unpackhi_epi16(p, q); }
inline __m256i UnpackHi16(__m256i p, __m256i q) { return _mm256_unpackhi_epi16(p, q); }
inline __m128i UnpackLo32(__m128i p, __m128i q) { return _mm_unpacklo_epi32(p, q); }
inline __m256i UnpackLo32(__m256i p, __m256i q) { return _mm256_unpacklo_epi32(p, q); }
inline __m128i UnpackHi32(__m128i p, __m128i q) { return _mm_unpackhi_epi32(p, q); }
inline __m256i UnpackHi32(__m256i p, __m256i q) { return _mm256_unpackhi_epi32(p, q); }
inline __m128i UnpackLo64(__m128i p, __m128i q) { return _mm_unpacklo_epi64(p, q); }
inline __m256i UnpackLo64(__m256i p, __m256i q) { return _mm256_unpacklo_epi64(p, q); }
inline __m128i UnpackHi64(__m128i p, __m128i q) { return _mm_unpackhi_epi64(p, q); }
inline __m256i UnpackHi64(__m256i p, __m256i q) { return _mm256_unpackhi_epi64(p, q); }

// The 16 blocks r[0..15] transposed in place, each 128-bit lane on its own:
// byte c of lane l of block r becomes byte r of lane l of block c.
template <class V>
[[gnu::always_inline]] inline void Transpose16(V* r) {
  V t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = UnpackLo8(r[i], r[i + 1]);
    t[i + 1] = UnpackHi8(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = UnpackLo16(t[i], t[i + 2]);
    r[i + 1] = UnpackHi16(t[i], t[i + 2]);
    r[i + 2] = UnpackLo16(t[i + 1], t[i + 3]);
    r[i + 3] = UnpackHi16(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 16; i += 8) {
    for (int k = 0; k < 4; ++k) {
      t[i + 2 * k] = UnpackLo32(r[i + k], r[i + k + 4]);
      t[i + 2 * k + 1] = UnpackHi32(r[i + k], r[i + k + 4]);
    }
  }
  for (int k = 0; k < 8; ++k) {
    r[2 * k] = UnpackLo64(t[k], t[k + 8]);
    r[2 * k + 1] = UnpackHi64(t[k], t[k + 8]);
  }
}

constexpr size_t kStripRows = 16;

// Column x of the strip (16 rows) and, for 32-byte blocks, column x + 16 in
// the upper lane.
inline void StoreColumns(uint8_t* strip, size_t x, __m128i v) {
  _mm_store_si128(reinterpret_cast<__m128i*>(strip + x * kStripRows), v);
}
inline void StoreColumns(uint8_t* strip, size_t x, __m256i v) {
  _mm_store_si128(reinterpret_cast<__m128i*>(strip + x * kStripRows), _mm256_castsi256_si128(v));
  _mm_store_si128(reinterpret_cast<__m128i*>(strip + (x + 16) * kStripRows), _mm256_extracti128_si256(v, 1));
}
inline __m128i LoadColumns(W16, const uint8_t* strip, size_t x) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(strip + x * kStripRows));
}
inline __m256i LoadColumns(W32, const uint8_t* strip, size_t x) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(strip + x * kStripRows))),
      _mm_load_si128(reinterpret_cast<const __m128i*>(strip + (x + 16) * kStripRows)), 1);
}

}  // namespace

void HorizontalPassesTransposed(uint8_t* const* rows, size_t n, size_t w) {
  alignas(32) uint8_t pixels[kMaxWidth * kStripRows];
  alignas(32) uint8_t result[kMaxWidth * kStripRows];
  // Rows past n repeat the last one; their results are not written back.
  const uint8_t* in[kStripRows];
  for (size_t r = 0; r < kStripRows; ++r) in[r] = rows[r < n ? r : n - 1];
  // 32 columns at a time: the lower lanes hold the first 16, the upper lanes
  // the next 16.
  ForBlocks(0, w, [&](auto W, size_t x) {
    decltype(Ld(W, in[0])) block[kStripRows];
    for (size_t r = 0; r < kStripRows; ++r) block[r] = Ld(W, in[r] + x);
    Transpose16(block);
    for (size_t c = 0; c < 16; ++c) StoreColumns(pixels, x + c, block[c]);
  });
  StripPasses(pixels, result, w);
  ForBlocks(0, w, [&](auto W, size_t x) {
    decltype(Ld(W, in[0])) block[kStripRows];
    for (size_t c = 0; c < 16; ++c) block[c] = LoadColumns(W, result, x + c);
    Transpose16(block);
    for (size_t r = 0; r < n; ++r) St(rows[r] + x, block[r]);
  });
}

}  // namespace fast_image_avx2
