/*
 * Write replaces the one stored frame and signals; both readers sleep until the stored counter
 * differs from the one they pass in, so a caller hands back the counter of its last read to get
 * the next frame.
 */
#include "capture/image/ImageData.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

ImageData::ImageData(uint32_t rows, uint32_t columns, bool flip) : image_(columns, rows), flip_(flip) {}

ImageData::~ImageData() { image_.Release(); }

void ImageData::Write(const uint8_t* pixels, int64_t timestamp, int32_t counter) {
  {
    std::unique_lock<boost::shared_mutex> lock(mutex_);
    // With a null pointer on either side the old pixels stay, but counter and timestamp are still
    // stored and readers wake.
    if (image_.data != nullptr && pixels != nullptr) {
      std::memcpy(image_.data, pixels, size_t(image_.width) * image_.height);
      if (flip_) image_.FlipVerticalInPlace();
    }
    counter_ = counter;
    timestamp_ = timestamp;
  }
  changed_.notify_all();
}

void ImageData::WaitRead(FastImage& image, int64_t& timestamp, int32_t& counter) {
  std::shared_lock<boost::shared_mutex> lock(mutex_);
  // Any difference ends the wait: with 7 stored and 5 passed in, frame 7 is returned at once and 6
  // is skipped.
  changed_.wait(lock, [&] { return counter_ != counter; });
  FastImage::Copy(image_, image);
  timestamp = timestamp_;
  counter = counter_;
}

bool ImageData::WaitReadFor(FastImage& image, int64_t& timestamp, int32_t& counter, int32_t timeoutMs) {
  std::shared_lock<boost::shared_mutex> lock(mutex_);
  if (!changed_.wait_for(lock, boost::chrono::milliseconds(timeoutMs), [&] { return counter_ != counter; })) {
    return false;
  }
  FastImage::Copy(image_, image);
  timestamp = timestamp_;
  counter = counter_;
  return true;
}
