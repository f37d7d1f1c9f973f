// Bilinear sampling and warping of the 8-bit image through float maps.
#include "capture/image/BilinearSample.h"
#include "capture/image/FastImage.h"
#include "capture/image/FastImageDetail.h"

float FastImage::SampleBilinear(float x, float y) const {
  return fast_image_detail::SampleBilinear(data, width, height, x, y);
}

// For each output pixel, the maps give the source position to sample. Map x is in image pixels,
// while map y counts map rows, which may be 1, 2 or 4 times as dense as image rows.
bool FastImage::Warp(const FastImage& src, FastImage& dst, const FastFloatImage& map_x,
                     const FastFloatImage& map_y) {
  if (!dst.Allocate(src.height, src.width)) return false;
  if (map_x.width != src.width || map_y.width != map_x.width) {
    fast_image_detail::Error("Warp map and image must have same widths.");
    return false;
  }
  uint32_t k = 0;
  for (uint32_t factor : {1u, 2u, 4u}) {
    // Widened to 64 bits so that a large height times the factor cannot wrap and match by
    // accident.
    if (uint64_t(src.height) * factor == map_x.height) {
      k = factor;
      break;
    }
  }
  if (k == 0 || map_y.height != map_x.height) {
    fast_image_detail::Error("Map heights are incompatible with image.");
    return false;
  }
  const float map_width = float(map_x.width);
  const float map_height = float(map_x.height);
  const float row_scale = 1.0f / float(k);  // exact: k is a power of two
  for (uint32_t i = 0; i < src.height; ++i) {
    // Only every k-th map row is read: with k = 2, output row 10 uses map row 20, and a stored y
    // of 300 samples image row 150.
    const float* xs = map_x.data + size_t(i) * k * map_x.width;
    const float* ys = map_y.data + size_t(i) * k * map_y.width;
    uint8_t* out = dst.data + size_t(i) * dst.width;
    for (uint32_t j = 0; j < src.width; ++j) {
      const float x = xs[j];
      const float y = ys[j];
      uint8_t value = 0;
      // Coordinates of exactly 0 are rejected too, and NaN fails every comparison, so such pixels
      // stay 0.
      if (x > 0.0f && y > 0.0f && x < map_width && y < map_height)
        value = uint8_t(int(src.SampleBilinear(x, y * row_scale)));
      out[j] = value;
    }
  }
  return true;
}
