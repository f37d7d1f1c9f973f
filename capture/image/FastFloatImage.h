// A 32-bit float image: rectification maps (per-pixel source x or y
// positions), their inverses and other float pictures. NaN in a map means
// "no value".
//
// Storage: width x height floats, row-major, row stride equal to the width,
// which is always a multiple of 4, so every row is a whole number of 16-byte
// blocks. The record is a plain value: copying it copies the pointer, and the
// owner (the object holding the image) calls Release when it is done. A
// borrowed image views someone else's floats and never frees them.
//
// Threading: none inside; an image belongs to one thread at a time.
// Failures print one "FAST_IMAGE_ERROR" line on standard error; nothing throws
// except the standard allocation failure.
#pragma once

#include <cstdint>
#include <string>

#include "capture/image/ImageStorage.h"

struct FastFloatImage : ImageStorage<FastFloatImage, float, 4> {
  // Empty, sized (zero-filled) or failed-width images; see ImageStorage.
  FastFloatImage() = default;
  FastFloatImage(uint32_t width, uint32_t height) : ImageStorage(width, height) {}

  // Sets every value.
  void Fill(float value);

  // dst row r = row height-1-r. dst must be another image.
  bool FlipVertical(FastFloatImage& dst) const;
  // dst row = this row with its values in reverse order. dst must be another image.
  bool Mirror(FastFloatImage& dst) const;
  // In place: v becomes (width-1) - v (x positions of a map after a mirror).
  void ReflectX();
  // In place: v becomes (height-1) - v (y positions of a map after a flip).
  void ReflectY();

  // Bilinear sample at (x, y); 0 unless 0 <= trunc(x) < width-2 and
  // 0 <= trunc(y) < height-2. NaN values propagate.
  float SampleBilinear(float x, float y) const;
  static float SampleBilinear(const FastFloatImage& image, float x, float y) {
    return image.SampleBilinear(x, y);
  }

  // Writes a 24-bit bitmap, each value clamped to 0..255 (NaN gives 0) and
  // truncated, as blue = green = red. False when the file cannot be opened or
  // fully written.
  bool SaveBmp(const std::string& path) const;
};

// Inverts a pair of warp maps: map_x/map_y send each destination pixel to a
// source position; inverse_x/inverse_y (sized like the maps) send each source
// pixel back to its destination position, NaN where no map cell covers it.
// Cells with a NaN or infinite corner are skipped. Maps of different sizes
// print an error and leave both inverses NaN.
void InvertWarpMaps(const FastFloatImage& map_x, const FastFloatImage& map_y, FastFloatImage& inverse_x,
                    FastFloatImage& inverse_y);

// pairs becomes map_x and map_y interleaved: twice as wide, value 2 c of a row
// is map_x's value c and value 2 c + 1 map_y's, so one bilinear sample of both
// maps reads two cache lines instead of four. Maps of different sizes (or
// empty ones) release pairs and give false.
bool InterleaveMaps(const FastFloatImage& map_x, const FastFloatImage& map_y, FastFloatImage& pairs);
