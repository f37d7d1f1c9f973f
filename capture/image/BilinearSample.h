// Bilinear sampling shared by the 8-bit and the float image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fast_image_detail {

// The value at (x, y) of a width x height grid, single precision: 0 unless
// 0 <= trunc(x) < width-2 and 0 <= trunc(y) < height-2 (a margin of 2, so the
// right and lower neighbours always exist). The range is tested on the floats
// before truncating, which also turns NaN positions into 0.
template <class T>
float SampleBilinear(const T* data, uint32_t width, uint32_t height, float x, float y) {
  if (width <= 2 || height <= 2) return 0.0f;
  if (!(x > -1.0f && x < float(width - 2) && y > -1.0f && y < float(height - 2))) return 0.0f;
  const int ix = int(x);
  const int iy = int(y);
  const float fx = x - float(ix);
  const float fy = y - float(iy);
  const T* p = data + size_t(iy) * width + ix;
  const T* q = p + width;
  const float p00 = float(p[0]), p10 = float(p[1]), p01 = float(q[0]), p11 = float(q[1]);
  return (p10 * fx + p00 * (1.0f - fx)) * (1.0f - fy) + (p11 * fx + p01 * (1.0f - fx)) * fy;
}

}  // namespace fast_image_detail
