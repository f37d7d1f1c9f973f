// Internal helpers shared by the image toolkit's sources: the error lines and
// small SSE2 building blocks. Not part of the toolkit's interface.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace fast_image_detail {

// "FAST_IMAGE_ERROR: <text>\n" on standard error.
inline void Error(const char* text) { std::fprintf(stderr, "FAST_IMAGE_ERROR: %s\n", text); }

// The width error of Allocate, for a required multiple of 16 or 4.
inline void WidthError(int multiple) {
  std::fprintf(stderr, "FAST_IMAGE_ERROR: Width must be multiple of %d.\n", multiple);
}

// The size-mismatch error of the two-image operations, with its number.
inline void DimensionError(int number) {
  std::fprintf(stderr, "FAST_IMAGE_ERROR %d: Cannot operate on images with different dimentions.\n", number);
}

// Whether the filters take their AVX2 loops (FastImage::UseAvx2).
bool Avx2On();

// Division by a fixed divisor: a multiplication and a shift, exact for sums
// of bytes below 2^20 when the divisor is below 4096; others divide.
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

// Sum of the two 64-bit halves.
inline uint64_t Sum64(__m128i v) {
  alignas(16) uint64_t s[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(s), v);
  return s[0] + s[1];
}

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Rounding byte average (p + q + 1) >> 1.
inline __m128i Avg(__m128i p, __m128i q) { return _mm_avg_epu8(p, q); }

// |p - q| of unsigned bytes.
inline __m128i AbsDiff(__m128i p, __m128i q) {
  return _mm_or_si128(_mm_subs_epu8(p, q), _mm_subs_epu8(q, p));
}

// Bytes 0, 2, ..., 30 and 1, 3, ..., 31 of the 32 bytes lo:hi.
inline __m128i EvenBytes(__m128i lo, __m128i hi) {
  const __m128i low_byte = _mm_set1_epi16(0x00FF);
  return _mm_packus_epi16(_mm_and_si128(lo, low_byte), _mm_and_si128(hi, low_byte));
}
inline __m128i OddBytes(__m128i lo, __m128i hi) {
  return _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8));
}

// The eight 16-bit lanes in reverse order.
inline __m128i ReverseWords(__m128i v) {
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
}

// The sixteen bytes in reverse order.
inline __m128i ReverseBytes(__m128i v) {
  v = ReverseWords(v);
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

}  // namespace fast_image_detail

namespace fast_image_detail {

// Filters the bytes [begin, end) in place, 16 at a time, with
// f(l2, l1, c, r1, r2): the blocks shifted two and one bytes to the left, the
// block, and shifted one and two bytes to the right. Every read sees the
// values from before the pass: a block is stored only after the next block's
// neighbours were loaded. Reads from begin-2 to end+1, which the caller keeps
// inside the buffer; end - begin is a multiple of 16.
template <class F>
void FilterInPlace(uint8_t* begin, uint8_t* end, F f) {
  if (begin >= end) return;
  __m128i pending = f(Load(begin - 2), Load(begin - 1), Load(begin), Load(begin + 1), Load(begin + 2));
  for (uint8_t* p = begin + 16; p < end; p += 16) {
    const __m128i next = f(Load(p - 2), Load(p - 1), Load(p), Load(p + 1), Load(p + 2));
    Store(p - 16, pending);
    pending = next;
  }
  Store(end - 16, pending);
}

// The 3 x 3 neighbourhood loop shared by Erode3x3, Dilate3x3 and Gradient:
// dst[o] = f(src + o, width) for every byte position o from 2 width up to
// (height-2) width, 16 at a time. At the row ends the horizontal neighbours
// are the adjacent bytes of the buffer.
template <class F>
void Neighbourhood3x3(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height, F f) {
  if (height <= 4 || width == 0) return;
  const size_t end = size_t(height - 2) * width;
  for (size_t o = size_t(2) * width; o < end; o += 16) Store(dst + o, f(src + o, ptrdiff_t(width)));
}

}  // namespace fast_image_detail
