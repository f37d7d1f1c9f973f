// Storage, copies, flips, histograms, per-pixel combinations and stereo frame
// splitting of the 8-bit image.
#include "capture/image/FastImage.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "capture/image/FastImageAvx2.h"
#include "capture/image/FastImageDetail.h"
#include "capture/image/Prefetch.h"

using namespace fast_image_detail;

// Here, not with the AVX2 loops: it runs on processors without AVX2.
bool fast_image_avx2::Supported() { return __builtin_cpu_supports("avx2"); }

namespace {
// Combines, filters, measures, flips and splits 8-bit pictures in 16-byte blocks, relying on
// gapless rows whose width is a multiple of 16. Operations with a destination size it first and
// report failure as false. The flag here is shared by the whole process: it starts as what the
// processor supports, UseAvx2 changes it, and Blur5x5ClearedMeans reads it through Avx2On to
// choose its loop. It is a plain bool without a lock, so switch it while no other thread is
// working on images.
bool& Avx2Flag() {
  static bool on = fast_image_avx2::Supported();
  return on;
}
}  // namespace

bool fast_image_detail::Avx2On() { return Avx2Flag(); }

bool FastImage::UseAvx2(bool on) {
  // A request for AVX2 on a processor without it leaves the flag off, so callers should look at
  // the returned state.
  Avx2Flag() = on && fast_image_avx2::Supported();
  return Avx2Flag();
}

bool FastImage::Avx2InUse() { return Avx2Flag(); }

namespace {

size_t PixelCount(const FastImage& image) { return size_t(image.width) * image.height; }

// dst = f(a, b) per 16-byte block over equally sized images.
template <class F>
bool Combine(const FastImage& a, const FastImage& b, FastImage& dst, int number, F f) {
  if (a.width != b.width || a.height != b.height) {
    // The number does not affect the pixels; it only tells DimensionError which operation was
    // called.
    DimensionError(number);
    return false;
  }
  if (!dst.Allocate(a.height, a.width)) return false;
  const size_t n = PixelCount(a);
  for (size_t i = 0; i < n; i += 16) Store(dst.data + i, f(Load(a.data + i), Load(b.data + i)));
  return true;
}

uint8_t HorizontalMax(__m128i v) {
  // Each step folds the upper half of the remaining bytes onto the lower half, 16 to 8 to 4 to 2
  // to 1, until byte 0 holds the maximum. The zeros shifted in cannot win an unsigned maximum.
  v = _mm_max_epu8(v, _mm_srli_si128(v, 8));
  v = _mm_max_epu8(v, _mm_srli_si128(v, 4));
  v = _mm_max_epu8(v, _mm_srli_si128(v, 2));
  v = _mm_max_epu8(v, _mm_srli_si128(v, 1));
  return uint8_t(_mm_cvtsi128_si32(v) & 0xFF);
}

}  // namespace

uint8_t FastImage::MaxValue() const {
  __m128i m = _mm_setzero_si128();
  const size_t n = PixelCount(*this);
  for (size_t i = 0; i < n; i += 16) m = _mm_max_epu8(m, Load(data + i));
  return HorizontalMax(m);
}

uint8_t FastImage::MaskedMaxValue(const FastImage& mask) const {
  if (mask.width != width || mask.height != height) return 0;
  __m128i m = _mm_setzero_si128();
  const size_t n = PixelCount(*this);
  // The mask is combined bit by bit, so its pixels should be 0 or 255: a mask value of 0x0F would
  // turn a pixel of 0x35 into 0x05.
  for (size_t i = 0; i < n; i += 16) m = _mm_max_epu8(m, _mm_and_si128(Load(data + i), Load(mask.data + i)));
  return HorizontalMax(m);
}

void FastImage::ClearBorder(uint32_t n) {
  if (width == 0 || height == 0) return;
  // Limiting n to the image keeps height - rows and width - columns from wrapping below zero. With
  // n = 2 and height 6, rows 0, 1, 4 and 5 are cleared whole and rows 2 and 3 only at their ends.
  const uint32_t columns = std::min(n, width);
  const uint32_t rows = std::min(n, height);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = data + size_t(y) * width;
    if (y < rows || y >= height - rows) {
      std::memset(row, 0, width);
    } else if (columns > 0) {
      std::memset(row, 0, columns);
      std::memset(row + width - columns, 0, columns);
    }
  }
}

bool FastImage::Erode3x3(FastImage& dst) const {
  if (!dst.Allocate(height, width)) return false;
  Neighbourhood3x3(data, dst.data, width, height, [](const uint8_t* p, ptrdiff_t w) {
    // The minimum over the pixel and its eight neighbours: one dark pixel darkens the 3x3 area
    // around it, and a bright pixel survives only amid bright ones.
    __m128i m = _mm_min_epu8(Load(p - w - 1), Load(p - w));
    m = _mm_min_epu8(m, Load(p - w + 1));
    m = _mm_min_epu8(m, Load(p - 1));
    m = _mm_min_epu8(m, Load(p));
    m = _mm_min_epu8(m, Load(p + 1));
    m = _mm_min_epu8(m, Load(p + w - 1));
    m = _mm_min_epu8(m, Load(p + w));
    return _mm_min_epu8(m, Load(p + w + 1));
  });
  return true;
}

bool FastImage::Blur5x5(FastImage& dst) const {
  if (!dst.Allocate(height, width)) return false;
  if (width == 0 || height == 0) return true;
  const size_t w = width;
  // Rows the vertical pass does not reach are copied, so that the horizontal
  // pass reads defined values there (the frame is meaningless either way).
  const uint32_t first = height > 4 ? 2 : height;
  // Up to 4 rows, first and last both equal the height: the first copy takes the whole image, the
  // second takes nothing and the vertical loop does not run.
  const uint32_t last = height > 4 ? height - 2 : height;
  std::memcpy(dst.data, data, first * w);
  std::memcpy(dst.data + last * w, data + last * w, (height - last) * w);
  // Vertical pass, rows 2..height-3.
  for (size_t o = first * w; o < last * w; o += 16) {
    const uint8_t* p = data + o;
    const __m128i c = Load(p);
    const __m128i outer = Avg(Load(p - 2 * w), Load(p + 2 * w));
    const __m128i inner = Avg(Load(p - w), Load(p + w));
    // Nested averages of two stand in for a weighted sum and stay within bytes. Apart from
    // rounding, the rows weigh 1, 4, 6, 4, 1 sixteenths: inner rows 1/4 each, outer rows 1/16
    // each, and the centre 1/4 + 1/8.
    Store(dst.data + o, Avg(Avg(c, Avg(c, outer)), inner));
  }
  // Horizontal pass in place, rows 1..height-2.
  if (height >= 3) {
    FilterInPlace(dst.data + w, dst.data + (height - 1) * w,
                  [](__m128i l2, __m128i l1, __m128i c, __m128i r1, __m128i r2) {
                    return Avg(Avg(c, Avg(c, Avg(l2, r2))), Avg(l1, r1));
                  });
  }
  return true;
}

bool FastImage::Blur5x5Cleared(FastImage& dst) const { return Blur5x5ClearedMeans(dst, nullptr, nullptr); }

namespace {

// Column means into means[0..w-1] and row means into means[w..w+h-1], and
// MeanAbove, of an image, by plain division (the fallback of the pass below).
void TakeMeans(const FastImage& image, uint8_t* means, uint8_t* mean_above) {
  const size_t w = image.width;
  const uint32_t h = image.height;
  uint64_t bright = 0, bright_count = 0;
  // The divisions below need a width and height above zero, which the caller checks before it
  // comes here.
  std::fill(means, means + w, 0);
  std::vector<uint64_t> columns(w, 0);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = image.data + size_t(y) * w;
    uint64_t sum = 0;
    for (size_t x = 0; x < w; ++x) {
      sum += row[x];
      columns[x] += row[x];
      // Must stay the same threshold as the 21 in the block loop of Blur5x5ClearedMeans, or the
      // two paths would disagree on the bright mean.
      if (row[x] > 20) {
        bright += row[x];
        ++bright_count;
      }
    }
    means[w + y] = uint8_t(sum / w);
  }
  for (size_t x = 0; x < w; ++x) means[x] = uint8_t(columns[x] / h);
  *mean_above = bright_count == 0 ? 0 : uint8_t(bright / bright_count);
}

}  // namespace

// Blurs, blackens a frame two pixels wide and, if means is not null, measures the result in the
// same pass. means then needs room for width + height bytes, columns first, and mean_above must
// not be null. The means divide by the full width and height, so the black frame lowers them,
// while mean_above covers only pixels over 20.
bool FastImage::Blur5x5ClearedMeans(FastImage& dst, uint8_t* means, uint8_t* mean_above) const {
  constexpr size_t kMaxRow = 1024;
  const size_t w = width;
  // Too few rows leave nothing inside the frame, and a row over 1024 pixels would not fit the
  // stack buffers below.
  if (height <= 4 || w > kMaxRow || w == 0) {
    if (!Blur5x5(dst)) return false;
    dst.ClearBorder(2);
    // Measured after the border is cleared, so that the black frame counts here as it does in the
    // combined pass.
    if (means != nullptr && w != 0 && height != 0) TakeMeans(dst, means, mean_above);
    if (means != nullptr && (w == 0 || height == 0)) *mean_above = 0;
    return true;
  }
  if (!dst.Allocate(height, width)) return false;
  // More than 4 rows are certain here, so the two cleared strips cannot overlap.
  std::memset(dst.data, 0, 2 * w);
  std::memset(dst.data + (height - 2) * w, 0, 2 * w);
  if (Avx2On() && w <= fast_image_avx2::kMaxWidth) {
    fast_image_avx2::Blur5x5ClearedRows(data, dst.data, w, height, means, mean_above);
    return true;
  }
  // Columns 2..width-3 of the horizontal pass read only their own row, so
  // each row goes through both passes at once: vertically into a row buffer,
  // then horizontally from it, with the two outer columns at each side 0.
  alignas(16) uint8_t buffer[kMaxRow + 32];
  // The 16 bytes before and after the row let the loads at p - 2 and p + 2 run past its ends and
  // still read zeros from the buffer.
  uint8_t* vertical = buffer + 16;
  std::memset(buffer, 0, sizeof(buffer));
  const __m128i keep_first = _mm_slli_si128(_mm_set1_epi8(-1), 2);  // bytes 2..15
  const __m128i keep_last = _mm_srli_si128(_mm_set1_epi8(-1), 2);   // bytes 0..13
  // The means' sums: columns in 16 bits over up to 256 rows, then in 32.
  alignas(16) uint16_t column16[kMaxRow];
  alignas(16) uint32_t column32[kMaxRow];
  const __m128i zero = _mm_setzero_si128();
  const __m128i floor = _mm_set1_epi8(21);
  __m128i bright_sum = zero, bright_count = zero;
  uint32_t rows_in_column16 = 0;
  if (means != nullptr) {
    std::memset(column16, 0, w * sizeof(uint16_t));
    std::memset(column32, 0, w * sizeof(uint32_t));
    // The loop below skips the two outer rows at the top and bottom; their means stay at this 0.
    std::memset(means + w, 0, height);
  }
  const Divider by_width{uint32_t(w)};
  // The source arrives from memory: the row that the vertical pass takes up
  // eight rows later is fetched while this one is read (fetches never fault,
  // so the rows past the image need no test).
  constexpr size_t kAhead = 8;
  for (uint32_t y = 2; y + 2 < height; ++y) {
    const uint8_t* row = data + size_t(y) * w;
    // Row y + 10 is the lowest row read when the loop reaches y + 8. The address is computed as an
    // integer because a pointer that far past the image would be undefined.
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(row) + (2 + kAhead) * w;
    for (size_t x = 0; x < w; x += 16) {
      // One fetch per 64 bytes, the size of a cache line, is enough.
      if (x % 64 == 0) PrefetchLine(reinterpret_cast<const void*>(ahead + x));
      const uint8_t* p = row + x;
      const __m128i c = Load(p);
      const __m128i outer = Avg(Load(p - 2 * w), Load(p + 2 * w));
      const __m128i inner = Avg(Load(p - w), Load(p + w));
      Store(vertical + x, Avg(Avg(c, Avg(c, outer)), inner));
    }
    uint8_t* out = dst.data + size_t(y) * w;
    for (size_t x = 0; x < w; x += 16) {
      const uint8_t* p = vertical + x;
      const __m128i c = Load(p);
      __m128i v = Avg(Avg(c, Avg(c, Avg(Load(p - 2), Load(p + 2)))), Avg(Load(p - 1), Load(p + 1)));
      if (x == 0) v = _mm_and_si128(v, keep_first);
      // In an image 16 pixels wide, the same block is first and last; both masks then apply and
      // bytes 2..13 remain.
      if (x + 16 == w) v = _mm_and_si128(v, keep_last);
      Store(out + x, v);
    }
    if (means == nullptr) continue;
    // The row just written, while it is in the cache: its sum, its bright
    // pixels (at most 64 blocks, so the byte counts cannot wrap) and the
    // column sums.
    __m128i row_sum = zero, counts = zero;
    for (size_t x = 0; x < w; x += 16) {
      const __m128i v = Load(out + x);
      // The sum of absolute differences from zero adds up the bytes, eight at a time, into two
      // 64-bit halves that Sum64 joins later.
      row_sum = _mm_add_epi64(row_sum, _mm_sad_epu8(v, zero));
      // SSE2 has no unsigned greater-than for bytes, so a pixel counts as bright when its maximum
      // with 21 is the pixel itself.
      const __m128i bright = _mm_cmpeq_epi8(_mm_max_epu8(v, floor), v);  // v > 20
      bright_sum = _mm_add_epi64(bright_sum, _mm_sad_epu8(_mm_and_si128(v, bright), zero));
      // A bright byte in the comparison mask is 255, that is -1, so subtracting it adds one to the
      // count.
      counts = _mm_sub_epi8(counts, bright);
      __m128i* c = reinterpret_cast<__m128i*>(column16 + x);
      c[0] = _mm_add_epi16(c[0], _mm_unpacklo_epi8(v, zero));
      c[1] = _mm_add_epi16(c[1], _mm_unpackhi_epi8(v, zero));
    }
    bright_count = _mm_add_epi64(bright_count, _mm_sad_epu8(counts, zero));
    means[w + y] = uint8_t(by_width(Sum64(row_sum)));
    // 256 rows of 255 make 65280, which still fits 16 bits. The second condition is true on the
    // loop's last row, y = height - 3, so a partly filled batch is not lost.
    if (++rows_in_column16 == 256 || y + 3 == height) {
      for (size_t k = 0; k < w; k += 8) {
        const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(column16 + k));
        __m128i* s = reinterpret_cast<__m128i*>(column32 + k);
        s[0] = _mm_add_epi32(s[0], _mm_unpacklo_epi16(c, zero));
        s[1] = _mm_add_epi32(s[1], _mm_unpackhi_epi16(c, zero));
      }
      std::memset(column16, 0, w * sizeof(uint16_t));
      rows_in_column16 = 0;
    }
  }
  if (means == nullptr) return true;
  // Divides by the whole height although the four outer rows added nothing, matching TakeMeans.
  const Divider by_height{height};
  for (size_t x = 0; x < w; ++x) means[x] = uint8_t(by_height(column32[x]));
  const uint64_t pixels = Sum64(bright_count);
  *mean_above = pixels == 0 ? 0 : uint8_t(Sum64(bright_sum) / pixels);
  return true;
}

void FastImage::Histogram(uint32_t* bins) const {
  std::fill(bins, bins + 256, 0u);
  // Samples every fourth pixel of every fourth row: a 640 x 480 image gives 160 x 120 = 19200
  // counts, not one per pixel. Scale thresholds on the bins accordingly.
  for (uint32_t y = 0; y < height; y += 4) {
    const uint8_t* row = data + size_t(y) * width;
    for (uint32_t x = 0; x < width; x += 4) ++bins[row[x]];
  }
}

bool FastImage::FlipVertical(FastImage& dst) const {
  if (!dst.Allocate(height, width)) return false;
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(dst.data + size_t(y) * width, data + size_t(height - 1 - y) * width, width);
  return true;
}

void FastImage::FlipVerticalInPlace() {
  // Half the height is enough, as each step swaps two rows. With 5 rows, 0 swaps with 4, 1 with 3,
  // and the middle row stays.
  for (uint32_t y = 0; y < height / 2; ++y) {
    uint8_t* top = data + size_t(y) * width;
    uint8_t* bottom = data + size_t(height - 1 - y) * width;
    for (uint32_t x = 0; x < width; x += 16) {
      const __m128i t = Load(top + x);
      Store(top + x, Load(bottom + x));
      Store(bottom + x, t);
    }
  }
}

bool FastImage::Mirror(FastImage& dst) const {
  if (!dst.Allocate(height, width)) return false;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = data + size_t(y) * width;
    uint8_t* out = dst.data + size_t(y) * width;
    // With a width of 32, x = 0 takes pixels 16..31, reverses them and writes them to 0..15.
    for (uint32_t x = 0; x < width; x += 16) Store(out + x, ReverseBytes(Load(row + width - 16 - x)));
  }
  return true;
}

bool FastImage::AbsDiff(const FastImage& a, const FastImage& b, FastImage& dst) {
  // The namespace is spelled out because inside this class the bare name would find the member
  // function instead of the block operation.
  return Combine(a, b, dst, 780, [](__m128i p, __m128i q) { return fast_image_detail::AbsDiff(p, q); });
}

bool FastImage::Min(const FastImage& a, const FastImage& b, FastImage& dst) {
  return Combine(a, b, dst, 727, [](__m128i p, __m128i q) { return _mm_min_epu8(p, q); });
}

bool FastImage::Max(const FastImage& a, const FastImage& b, FastImage& dst) {
  return Combine(a, b, dst, 737, [](__m128i p, __m128i q) { return _mm_max_epu8(p, q); });
}

bool FastImage::SubtractSaturate(const FastImage& a, const FastImage& b, FastImage& dst) {
  // Differences below zero become 0, so the order of the images matters: 10 - 30 gives 0, 30 - 10
  // gives 20.
  return Combine(a, b, dst, 770, [](__m128i p, __m128i q) { return _mm_subs_epu8(p, q); });
}

bool FastImage::Deinterleave(const FastImage& frame, FastImage& first, FastImage& second) {
  const size_t n = PixelCount(frame);
  // An empty frame is a failure here, whereas SplitHalves returns true for one once both outputs
  // are allocated.
  if (n < 2) return false;
  if (!first.Allocate(frame.height, frame.width / 2) || !second.Allocate(frame.height, frame.width / 2))
    return false;
  // frame.width / 2 is a multiple of 16, so n is a multiple of 32.
  for (size_t i = 0; i < n; i += 32) {
    const __m128i lo = Load(frame.data + i);
    const __m128i hi = Load(frame.data + i + 16);
    // Each 32 bytes of the frame give 16 to either picture, hence i / 2: bytes 0, 2, 4 go to first
    // and bytes 1, 3, 5 to second.
    Store(first.data + i / 2, EvenBytes(lo, hi));
    Store(second.data + i / 2, OddBytes(lo, hi));
  }
  return true;
}

bool FastImage::SplitSideBySide(const FastImage& frame, FastImage& first, FastImage& second) {
  const uint32_t half = frame.width / 2;
  if (!first.Allocate(frame.height, half) || !second.Allocate(frame.height, half)) return false;
  for (uint32_t y = 0; y < frame.height; ++y) {
    const uint8_t* row = frame.data + size_t(y) * frame.width;
    // Each row holds a row of both pictures, the left half for first and the right half for
    // second.
    std::memcpy(first.data + size_t(y) * half, row, half);
    std::memcpy(second.data + size_t(y) * half, row + half, half);
  }
  return true;
}

bool FastImage::SplitHalves(const FastImage& frame, FastImage& first, FastImage& second) {
  const uint32_t half = frame.width / 2;
  if (!first.Allocate(frame.height, half) || !second.Allocate(frame.height, half)) return false;
  // Here the pictures lie one after the other in memory, not next to each other in each row. A 64
  // x 4 frame gives two 32 x 4 pictures, from bytes 0..127 and 128..255.
  const size_t n = size_t(half) * frame.height;
  // An empty image may have null data, which memcpy must not be given even for zero bytes.
  if (n == 0) return true;
  std::memcpy(first.data, frame.data, n);
  std::memcpy(second.data, frame.data + n, n);
  return true;
}
