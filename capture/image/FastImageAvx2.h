// The image toolkit's AVX2 loops: 32 bytes per step where the SSE2 loops of
// FastImage take 16, with the same arithmetic, so that both paths give the
// same bytes. Compiled on their own with AVX2 enabled; call them only when
// Supported() says the processor has it (FastImage dispatches at run time).
//
// Every function takes widths that are multiples of 16 (a last block of 16
// bytes goes through 128-bit code) and at most kMaxWidth, and plain pointers,
// so that nothing of the rest of the toolkit is compiled with AVX2 here.
// Not part of the toolkit's interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fast_image_avx2 {

inline constexpr size_t kMaxWidth = 1024;

// True when the processor and the operating system support AVX2.
bool Supported();

// Rows 2..height-3 of Blur5x5Cleared (height > 4): both passes, the two outer
// columns at each side 0. With means not null, also the whole result's
// column means (means[0..w-1]) and row means (means[w..w+height-1]) as
// Projections takes them, and its MeanAbove into *mean_above, the other rows
// taken as 0.
void Blur5x5ClearedRows(const uint8_t* src, uint8_t* dst, size_t w, uint32_t height, uint8_t* means,
                        uint8_t* mean_above);

// GradientDilated's rows 2..height-3 (height > 4), in bands of rows.
void GradientDilated(const uint8_t* src, uint8_t* dst, size_t w, uint32_t height);

// The gradient bits of GradientDilatedAtLeast: for gradient rows 2..h-3
// (h > 4), bit x of row r (byte r * row_bytes + x / 8, bit x % 8) set where
// the undilated gradient at (r, x) is at least floor; other bits
// are left alone.
void GradientAtLeast(const uint8_t* src, size_t w, uint32_t h, uint8_t floor, uint8_t* bits,
                     size_t row_bytes);

// Projections: the column means into scratch[0..w-1], the row means into
// scratch[w..w+h-1], then dst = min(row mean, 40, column mean) raised by
// offset and lowered by mask (which may be null) with saturation.
void Projections(const uint8_t* src, uint8_t* dst, size_t w, uint32_t h, uint8_t* scratch, uint8_t offset,
                 const uint8_t* mask);

// ProjectionsHalved's output rows: dst (w/2 wide, h/2 rows) = the rounding
// 2 x 2 averages of min(row mean, 40, column mean) raised by offset and
// lowered by mask (which may be null), means as Blur5x5ClearedMeans gives
// them; w a multiple of 32.
void ProjectionsHalved(const uint8_t* means, size_t w, uint32_t h, uint8_t offset, const uint8_t* mask,
                       uint8_t* dst);

// MeanAbove of n bytes (n a multiple of 16).
uint8_t MeanAbove(const uint8_t* src, size_t n);

// DoubleSizeAtLeast's doubled rows 2..2h-3 of dst (2w wide) from src rows
// 1..h-2 (h >= 3), given the bytes of rows 1 and 2h-2 that neighbour them.
void DoubledRowsAtLeast(const uint8_t* src, uint8_t* dst, size_t w, uint32_t h, uint8_t row1_last,
                        uint8_t row_end_first, uint8_t floor);

// SmoothRecursive's vertical passes over the columns from 0 in strips of 32;
// returns the number of columns done (the rest, less than 32, is left).
size_t VerticalPasses(const uint8_t* src, uint8_t* dst, size_t w, uint32_t h);

// SmoothRecursive's horizontal passes over the rows rows[0..n-1] (n <= 16,
// w <= kMaxWidth): transposed into a strip of w columns of 16 bytes, both passes over it, transposed back.
void HorizontalPassesTransposed(uint8_t* const* rows, size_t n, size_t w);

}  // namespace fast_image_avx2
