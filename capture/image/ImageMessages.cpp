/*
 * FillImageMessage copies one byte per pixel into the message; ImageMessageIsComplete checks the
 * size a message claims against the bytes it carries.
 */
#include "capture/image/ImageMessages.h"

#include <cstdint>

void FillImageMessage(const FastImage& image, Vorn::Message::Image& message) {
  const size_t bytes = size_t(image.width) * image.height;
  message.set_width(static_cast<int32_t>(image.width));
  message.set_height(static_cast<int32_t>(image.height));
  std::string* data = message.mutable_data();
  if (bytes == 0) {
    data->clear();
  } else {
    data->assign(reinterpret_cast<const char*>(image.data), bytes);
  }
}

namespace {
bool HoldsValues(int32_t width, int32_t height, size_t bytes, uint64_t valueSize) {
  if (width < 0 || height < 0) return false;
  // Widened to 64 bits before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and so fit any
  // data string.
  return uint64_t(width) * uint64_t(height) * valueSize <= bytes;
}
}  // namespace

bool ImageMessageIsComplete(const Vorn::Message::Image& message) {
  return message.has_width() && message.has_height() && message.has_data() &&
         HoldsValues(message.width(), message.height(), message.data().size(), 1);
}
