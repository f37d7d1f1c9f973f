// Storage, flips, reflections and sampling of the float image, and the
// inversion of a pair of warp maps.
#include "capture/image/FastFloatImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "capture/image/BilinearSample.h"
#include "capture/image/FastImageDetail.h"

using namespace fast_image_detail;

namespace {

// Rearranges, reflects and samples float pictures, and turns a pair of warp maps into its inverse
// or into one interleaved map. Most loops treat the pixels as one run of 16-byte blocks of four
// floats; this works because the width is a multiple of 4 and rows follow each other without gaps.
// Methods with a destination size it through Allocate before they write, and give up when that
// fails. InvertWarpMaps first marks the whole result as NaN, then fills it cell by cell, so
// whatever no cell reaches stays without a value.
size_t ValueCount(const FastFloatImage& image) { return size_t(image.width) * image.height; }

}  // namespace

void FastFloatImage::Fill(float value) {
  const __m128 v = _mm_set1_ps(value);
  const size_t n = ValueCount(*this);
  for (size_t i = 0; i < n; i += 4) _mm_storeu_ps(data + i, v);
}

// Row 0 is overwritten before the last row is produced, so a destination sharing this image's
// floats would lose its upper half.
bool FastFloatImage::FlipVertical(FastFloatImage& dst) const {
  if (!dst.Allocate(height, width)) return false;
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(dst.data + size_t(y) * width, data + size_t(height - 1 - y) * width, width * sizeof(float));
  return true;
}

bool FastFloatImage::Mirror(FastFloatImage& dst) const {
  if (!dst.Allocate(height, width)) return false;
  for (uint32_t y = 0; y < height; ++y) {
    const float* row = data + size_t(y) * width;
    float* out = dst.data + size_t(y) * width;
    for (uint32_t x = 0; x < width; x += 4) {
      // With a width of 8, x = 0 loads values 4..7 and stores them as 7, 6, 5, 4. A width that is
      // not a multiple of 4 would make the last load start before the row.
      const __m128 v = _mm_loadu_ps(row + width - 4 - x);
      _mm_storeu_ps(out + x, _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)));
    }
  }
  return true;
}

namespace {

// v becomes top - v for every value.
void ReflectAll(FastFloatImage& image, float top) {
  const __m128 t = _mm_set1_ps(top);
  const size_t n = ValueCount(image);
  for (size_t i = 0; i < n; i += 4) _mm_storeu_ps(image.data + i, _mm_sub_ps(t, _mm_loadu_ps(image.data + i)));
}

}  // namespace

void FastFloatImage::ReflectX() { ReflectAll(*this, float(width) - 1.0f); }

void FastFloatImage::ReflectY() { ReflectAll(*this, float(height) - 1.0f); }

float FastFloatImage::SampleBilinear(float x, float y) const {
  return fast_image_detail::SampleBilinear(data, width, height, x, y);
}

namespace {

// max(0, trunc(v)) and min(limit, trunc(v)) for the box of a cell, with v
// clamped before the conversion so that no value is out of the int range.
uint32_t LowerBound(float v, uint32_t limit) {
  // Written as a negated test so that NaN also ends here, because converting NaN or an
  // out-of-range float to an integer is undefined.
  if (!(v > 0.0f)) return 0;
  if (v >= float(limit)) return limit;
  return uint32_t(v);
}
uint32_t UpperBound(float v, uint32_t limit) {
  if (!(v > 0.0f)) return 0;
  if (v >= float(limit)) return limit;
  return std::min(limit, uint32_t(v));
}

float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

void InvertWarpMaps(const FastFloatImage& map_x, const FastFloatImage& map_y, FastFloatImage& inverse_x,
                    FastFloatImage& inverse_y) {
  if (!inverse_x.Allocate(map_x.height, map_x.width) || !inverse_y.Allocate(map_y.height, map_y.width)) return;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Filled before the sizes are compared, so a mismatch also leaves NaN. It also means that an
  // inverse must not share its floats with a map.
  inverse_x.Fill(nan);
  inverse_y.Fill(nan);
  if (map_x.width != map_y.width || map_x.height != map_y.height) {
    Error("Warp maps must have the same size.");
    return;
  }
  const uint32_t width = map_x.width;
  const uint32_t height = map_x.height;
  const float max_x = float(width) - 1.0f;
  const float max_y = float(height) - 1.0f;
  for (uint32_t i = 1; i < height; ++i) {
    const float* mx0 = map_x.data + size_t(i - 1) * width;
    const float* mx1 = mx0 + width;
    const float* my0 = map_y.data + size_t(i - 1) * width;
    const float* my1 = my0 + width;
    for (uint32_t j = 1; j < width; ++j) {
      const float X00 = mx0[j - 1], X01 = mx0[j], X10 = mx1[j - 1], X11 = mx1[j];
      const float Y00 = my0[j - 1], Y01 = my0[j], Y10 = my1[j - 1], Y11 = my1[j];
      // A cell without extent along one of these edges cannot be inverted. NaN compares unequal to
      // everything and passes this test, which is why the finite check follows.
      if (!(X00 != X01 && X10 != X11 && Y00 != Y10 && Y01 != Y11)) continue;
      // A corner without a value (NaN) or at infinity gives the cell no area.
      if (!std::isfinite(X00) || !std::isfinite(X01) || !std::isfinite(X10) || !std::isfinite(X11) ||
          !std::isfinite(Y00) || !std::isfinite(Y01) || !std::isfinite(Y10) || !std::isfinite(Y11))
        continue;
      // The box spans the whole pixels in the cell, with about 0.01 of slack: left edge 3.2 starts
      // at 4 and right edge 5.7 ends before 6. It relies on x growing with j and y with i.
      const uint32_t x_begin = LowerBound(std::min(X00, X10) + 0.99f, width);
      const uint32_t x_end = UpperBound(std::max(X01, X11) + 1.01f, width);
      const uint32_t y_begin = LowerBound(std::min(Y00, Y01) + 0.99f, height);
      const uint32_t y_end = UpperBound(std::max(Y10, Y11) + 1.01f, height);
      const float dx0 = X00 - X01;
      const float dx1 = X10 - X11;
      for (uint32_t ty = y_begin; ty < y_end; ++ty) {
        const float y = float(ty);
        for (uint32_t tx = x_begin; tx < x_end; ++tx) {
          const float x = float(tx);
          const float a = X00 - x;
          const float b = X10 - x;
          // Solves the bilinear equations for the fractions s (across) and t (down). Eliminating s
          // leaves H(1-t)^2 + K t(1-t) + J t^2 = 0. For a cell from (0,0) to (4,4) and the pixel
          // (1,2), H = -8, K = 0, J = 8, so O = 0, t = -8 / -16 = 0.5 and s = -1 / -4 = 0.25.
          const float K = (Y10 - Y11) * a - dx1 * (Y00 - y) + b * (Y00 - Y01) - (Y10 - y) * dx0;
          const float J = b * (Y10 - Y11) - (Y10 - y) * dx1;
          const float H = (Y00 - Y01) * a - dx0 * (Y00 - y);
          const float N = K * K / 4.0f - J * H;
          if (N < 0.0f) continue;
          const float O = H - K + J;
          float t;
          // O vanishes for parallelograms, where the equation is linear and the quadratic formula
          // would divide by zero.
          if (std::fabs(O) < 1e-5f) {
            if (H == J) continue;
            t = H / (H - J);
          } else {
            // With H below J, as in the example above, the plus sign picks the root that stays
            // finite as O approaches 0.
            t = (std::sqrt(N) + H - K / 2.0f) / O;
          }
          const float s = (a * (1.0f - t) + t * b) / (dx0 * (1.0f - t) + dx1 * t);
          const size_t at = size_t(ty) * width + tx;
          // Corner (j-1, i-1) is the cell's origin. Boxes of neighbouring cells can overlap, and
          // the cell visited last decides the pixel.
          inverse_x.data[at] = Clamp(float(j) - 1.0f + s, 0.0f, max_x);
          inverse_y.data[at] = Clamp(float(i) - 1.0f + t, 0.0f, max_y);
        }
      }
    }
  }
}

bool InterleaveMaps(const FastFloatImage& map_x, const FastFloatImage& map_y, FastFloatImage& pairs) {
  if (map_x.data == nullptr || map_y.data == nullptr || map_x.width != map_y.width ||
      map_x.height != map_y.height || !pairs.Allocate(map_x.height, 2 * map_x.width)) {
    pairs.Release();
    return false;
  }
  const size_t n = size_t(map_x.width) * map_x.height;
  // Widths are multiples of 4: four cells (two blocks of pairs) per step.
  for (size_t i = 0; i < n; i += 4) {
    const __m128 x = _mm_loadu_ps(map_x.data + i), y = _mm_loadu_ps(map_y.data + i);
    // The low half gives x0 y0 x1 y1, the high half x2 y2 x3 y3.
    _mm_storeu_ps(pairs.data + 2 * i, _mm_unpacklo_ps(x, y));
    _mm_storeu_ps(pairs.data + 2 * i + 4, _mm_unpackhi_ps(x, y));
  }
  return true;
}
