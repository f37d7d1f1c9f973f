// The image toolkit: 8-bit grey images and the per-pixel operations that the
// capture, processing and calibration code run on every frame.
//
// Storage: width x height bytes, row-major, row stride equal to the width,
// which is always a multiple of 16, so every row is a whole number of 16-byte
// blocks and the SSE2 loops need no code for partial blocks (loads and stores
// are unaligned). The record is a plain value: copying it copies the pointer,
// and the owner (the object holding the image) calls Release when it is done.
// A borrowed image views someone else's pixels (a capture buffer, a caller's
// array) and never frees or reallocates them in place.
//
// Every operation that produces an image takes the output as an argument and
// sizes it with Allocate, so an output of unchanged size keeps its buffer and
// the per-frame chain allocates nothing after the first frame. Unless a
// contract says otherwise, an output must be a different image from its inputs;
// per-pixel operations (AbsDiff, Min, Max, MaxWith, AddSaturate,
// SubtractSaturate) may write in place.
//
// Threading: none inside; an image belongs to one thread at a time.
// Failures print one "FAST_IMAGE_ERROR" line on standard error and leave the
// output unwritten; operations return false then. Nothing throws except the
// standard allocation failure.
#pragma once

#include <cstdint>
#include <string>

#include "capture/image/FastFloatImage.h"
#include "capture/image/ImageStorage.h"

struct FastImage : ImageStorage<FastImage, uint8_t, 16> {
  // Empty, sized (zero-filled) or failed-width images; see ImageStorage.
  FastImage() = default;
  FastImage(uint32_t width, uint32_t height) : ImageStorage(width, height) {}

  // --- Vector paths ---

  // The busiest filters (Blur5x5Cleared, GradientDilated, Projections,
  // MeanAbove, DoubleSizeAtLeast, SmoothRecursive) take AVX2 loops where the
  // processor has AVX2 and SSE2 loops otherwise; both give the same bytes.
  // UseAvx2(false) holds every thread to the SSE2 loops (tests and
  // benchmarks compare the two) and UseAvx2(true) allows AVX2 again; each
  // returns whether the AVX2 loops are in use afterwards. Not while another
  // thread filters.
  static bool UseAvx2(bool on);
  static bool Avx2InUse();

  // --- Bitmap files (see docs/formats.md, "Bitmap folders") ---

  // Loads an uncompressed 8-bit (pixel = palette index) or 24-bit (pixel =
  // (b + g + r) / 3) bitmap, bottom-up or top-down. True when every pixel was
  // read. On false the image is unchanged, except after a read failure
  // discovered once the pixels are being read (the file shrank or an I/O
  // error): then the image has the file's size and partly read pixels.
  bool LoadBmp(const std::string& path);
  // The same loader under the name the recalibration tool uses.
  bool LoadBitmap(const std::string& path) { return LoadBmp(path); }
  // Writes an 8-bit bitmap with a grey palette, rows bottom-up. True only when
  // the whole file was written and closed.
  bool SaveBmp(const std::string& path) const;

  // --- Single-image operations ---

  // Largest pixel value (0 for an empty image).
  uint8_t MaxValue() const;
  // Largest (pixel AND mask) over all pixels; 0 when mask has another size.
  uint8_t MaskedMaxValue(const FastImage& mask) const;
  // In place: the first and last n columns and rows become 0.
  void ClearBorder(uint32_t n);
  // dst = minimum of the 3 x 3 neighbourhood for rows 2..height-3; rows 0, 1,
  // height-2, height-1 of dst are not written.
  bool Erode3x3(FastImage& dst) const;
  // Separable 1-4-6-4-1 smoothing from rounding byte averages. Rows 0, 1,
  // height-2, height-1 and the two columns at each side carry no meaningful
  // values (callers clear a 2-pixel border).
  bool Blur5x5(FastImage& dst) const;
  static bool Blur5x5(const FastImage& src, FastImage& dst) { return src.Blur5x5(dst); }
  // Blur5x5, then ClearBorder(2), in one pass.
  bool Blur5x5Cleared(FastImage& dst) const;
  // Blur5x5Cleared, and in the same pass what Projections and MeanAbove read
  // of the result: its column means into means[0..width-1], its row means
  // into means[width..width+height-1] (means holds width + height bytes) and
  // MeanAbove into *mean_above. means may be null (then neither is written).
  bool Blur5x5ClearedMeans(FastImage& dst, uint8_t* means, uint8_t* mean_above) const;
  // bins[0..255] = counts of every 4th pixel of every 4th row (from 0, 0).
  void Histogram(uint32_t* bins) const;
  // dst row r = row height-1-r.
  bool FlipVertical(FastImage& dst) const;
  // Rows i and height-1-i swapped for i < height/2.
  void FlipVerticalInPlace();
  // dst row = this row with its bytes in reverse order.
  bool Mirror(FastImage& dst) const;
  // Bilinear sample at (x, y) in single precision; 0 unless
  // 0 <= trunc(x) < width-2 and 0 <= trunc(y) < height-2.
  float SampleBilinear(float x, float y) const;
  static float SampleBilinear(const FastImage& image, float x, float y) { return image.SampleBilinear(x, y); }

  // --- Two-image operations (a and b of equal size; a size mismatch prints
  // "FAST_IMAGE_ERROR <n>: Cannot operate on images with different
  // dimentions." and leaves dst untouched) ---

  static bool AbsDiff(const FastImage& a, const FastImage& b, FastImage& dst);  // n = 780
  static bool Min(const FastImage& a, const FastImage& b, FastImage& dst);      // n = 727
  static bool Max(const FastImage& a, const FastImage& b, FastImage& dst);      // n = 737
  // dst = max(0, a - b).                                                          n = 770
  static bool SubtractSaturate(const FastImage& a, const FastImage& b, FastImage& dst);

  // --- Stereo frame splitting: frame is the raw frame of both cameras; first
  // and second become width/2 x height ---

  // Even bytes to first, odd bytes to second; nothing when the frame has fewer
  // than 2 pixels.
  static bool Deinterleave(const FastImage& frame, FastImage& first, FastImage& second);
  // Left half of every row to first, right half to second.
  static bool SplitSideBySide(const FastImage& frame, FastImage& first, FastImage& second);
  // First width/2 x height bytes of the buffer to first, the rest to second.
  static bool SplitHalves(const FastImage& frame, FastImage& first, FastImage& second);

  // --- Warping ---

  // dst (src's size) = src sampled at the maps' positions. The maps have src's
  // width and k = 1, 2 or 4 times its height (a full-height map serves half-
  // and quarter-height images); map_y must have map_x's size. Pixels whose
  // position is outside the map's area, or NaN, become 0.
  static bool Warp(const FastImage& src, FastImage& dst, const FastFloatImage& map_x,
                   const FastFloatImage& map_y);

  // --- Filters for edge extraction ---

  // Halving by rounding byte averages of 2 x 2, 1 x 2 and 2 x 1 blocks.
  static bool HalfSize(const FastImage& src, FastImage& dst);    // width/2 x height/2
  static bool HalfWidth(const FastImage& src, FastImage& dst);   // width/2 x height
  static bool HalfHeight(const FastImage& src, FastImage& dst);  // width x height/2
  // Doubling with 3:1 vertical interpolation and/or horizontal duplication
  // plus smoothing. Only the rows derived from source rows 1..height-2 are
  // written; the others keep what the destination buffer held.
  static bool DoubleSize(const FastImage& src, FastImage& dst);  // 2 width x 2 height
  // DoubleSize, then every pixel of dst at least floor (MaxWith for 15), in
  // one pass: the rows DoubleSize leaves alone are smoothed and raised too.
  static bool DoubleSizeAtLeast(const FastImage& src, FastImage& dst, uint8_t floor);
  static bool DoubleWidth(const FastImage& src, FastImage& dst);   // 2 width x height
  static bool DoubleHeight(const FastImage& src, FastImage& dst);  // width x 2 height
  // dst = src resampled to width x height by factors of two (dst may be src).
  // Sizes not reachable that way print "FAST_IMAGE_ERROR: Image Scale
  // dimentions not powers of 2." or a width error, and return false.
  static bool Rescale(const FastImage& src, uint32_t width, uint32_t height, FastImage& dst);
  // Integer mean of the pixels brighter than 20; 0 when there are none.
  static uint8_t MeanAbove(const FastImage& src);
  // Symmetric exponential smoothing (feedback 0.625) in 16-bit fixed point,
  // vertical then horizontal. scratch holds at least src.width bytes.
  static bool SmoothRecursive(const FastImage& src, FastImage& dst, uint8_t* scratch);
  // dst = maximum of the 3 x 3 neighbourhood for rows 2..height-3 (rows 0, 1,
  // height-2, height-1 of dst not written).
  static bool Dilate3x3(const FastImage& src, FastImage& dst);
  // dst = largest absolute difference of the four opposite neighbour pairs,
  // rows 2..height-3 (rows 0, 1, height-2, height-1 of dst not written).
  static bool Gradient(const FastImage& src, FastImage& dst);
  // Dilate3x3 of Gradient's result in one pass, that result's unwritten rows
  // (0, 1, height-2, height-1) taken as 0; rows 0, 1, height-2, height-1 of
  // dst are not written. Images wider than 1024 take a temporary image.
  static bool GradientDilated(const FastImage& src, FastImage& dst);
  // Where GradientDilated's result is at least floor, as bits: bit x of row
  // y is bit x % 64 of bits[y * words + x / 64] (words at least
  // (width + 63) / 64). Exact for rows 2..height-3 and columns 1..width-2;
  // rows 0, 1, height-2, height-1, columns 0 and width-1 and the bits past
  // the width are 0. The gradient image itself is never made. False for a
  // width that is no multiple of 16 or too few words.
  static bool GradientDilatedAtLeast(const FastImage& src, uint8_t floor, uint64_t* bits, size_t words);
  // dst[y, x] = min(row mean of y, 40, column mean of x). scratch holds at
  // least width + height bytes and receives the column then the row means.
  static bool Projections(uint8_t* scratch, FastImage& dst, const FastImage& src);
  // The same, then min(255, value + offset) and, with a mask of the same
  // size, max(0, value - mask) in the same pass (what AddSaturate and
  // SubtractSaturate would make of the result).
  static bool Projections(uint8_t* scratch, FastImage& dst, const FastImage& src, uint8_t offset,
                          const FastImage* mask);
  // HalfSize of Projections' result (with offset and mask) for a width x
  // height image whose means (as Blur5x5ClearedMeans gives them) are in
  // means, in one pass without the full-size image: dst is width/2 x
  // height/2 (so width is a multiple of 32).
  static bool ProjectionsHalved(const uint8_t* means, uint32_t width, uint32_t height, uint8_t offset,
                                const FastImage* mask, FastImage& dst);
  // dst = max(src, 15).
  static bool MaxWith(const FastImage& src, FastImage& dst);
  // dst = min(255, src + value).
  static bool AddSaturate(const FastImage& src, FastImage& dst, uint8_t value);
  // In place: min(r^2 >> 13, 40), r the distance to (width/2, height/2).
  static void FillRadialMask(FastImage& image);
  // In place: min(r^2 >> 10, 60).
  static void FillRadialMaskSmall(FastImage& image);
};
