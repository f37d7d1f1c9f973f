/*
 * Converts B, G, R, A rows into a new premultiplied image and swaps it in whole, so holders of the
 * earlier image keep their pixels unchanged.
 */
#include "app/output/CursorImage.h"

#include <cstring>

OutputResult CursorImage::setFromPixels(const uint8_t* pixels, int height, int width, int stride,
                                        PixelFormat format) {
  if (format != PixelFormat::Argb32) return kOutputWrongPixelFormat;
  // The stride may exceed width * 4 for padded rows, but a shorter or negative one is refused.
  if (!pixels || width <= 0 || height <= 0 || stride < width * 4) return kOutputImageFailed;
  auto image = std::make_shared<OverlayImage>();
  image->width = width;
  image->height = height;
  image->pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = pixels + static_cast<ptrdiff_t>(y) * stride;
    uint32_t* out = image->pixels.data() + static_cast<ptrdiff_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      const uint32_t b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2], a = row[4 * x + 3];
      // The shift divides by 256, not 255: opaque white becomes 0xFFFEFEFE, since 255 * 255 >> 8
      // is 254.
      out[x] = a << 24 | (r * a >> 8) << 16 | (g * a >> 8) << 8 | (b * a >> 8);
    }
  }
  image_ = std::move(image);
  return kOutputOk;
}

void CursorImage::clear() { image_.reset(); }
