// A cursor image: premultiplied pixels, stored upright, with the hot spot at
// the image's centre.
#pragma once

#include <cstdint>
#include <memory>

#include "app/output/OutputResult.h"
#include "app/platform/OverlayBackend.h"

enum class PixelFormat { Argb32, Rgb24 };

class CursorImage {
 public:
  // Builds the image from `pixels` (rows from the top, `stride` bytes apart,
  // each pixel 0xAARRGGBB in memory order B, G, R, A): each colour channel
  // becomes channel x alpha >> 8. Only Argb32 is taken; the image keeps its
  // earlier content otherwise.
  OutputResult setFromPixels(const uint8_t* pixels, int height, int width, int stride, PixelFormat format);
  // Forgets the pixels: size and hot spot 0.
  void clear();

  int width() const { return image_ ? image_->width : 0; }
  int height() const { return image_ ? image_->height : 0; }
  int hotSpotX() const { return width() / 2; }
  int hotSpotY() const { return height() / 2; }
  // The pixels; null while empty.
  std::shared_ptr<const OverlayImage> image() const { return image_; }

 private:
  std::shared_ptr<const OverlayImage> image_;
};
