// A single-image slot that one thread overwrites with each new frame and
// that readers wait on for the next one.
//
// Threading: one writer and any number of readers. Write holds the lock
// exclusively; readers hold it shared while they wait and copy, so a reader
// never sees a half-written image. WaitRead is an interruption point of the
// threading library (ThreadBase::Stop ends the wait).
#pragma once

#include <cstdint>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "capture/image/FastImage.h"

class ImageData {
 public:
  // A rows x columns image (columns a multiple of 16), counter 0, timestamp 0.
  ImageData(uint32_t rows, uint32_t columns, bool flip);
  virtual ~ImageData();
  ImageData(const ImageData&) = delete;
  ImageData& operator=(const ImageData&) = delete;

  // Copies width x height bytes from pixels, stores counter and timestamp,
  // flips the image vertically when the flip flag is set, wakes every reader.
  void Write(const uint8_t* pixels, int64_t timestamp, int32_t counter);
  // Waits while the stored counter equals counter, then copies the image
  // (resizing image as needed), the timestamp and the counter out. Each
  // frame reaches a reader at most once.
  void WaitRead(FastImage& image, int64_t& timestamp, int32_t& counter);
  // WaitRead that gives up after `timeoutMs` milliseconds without a newer
  // frame: false then, with image, timestamp and counter unchanged.
  bool WaitReadFor(FastImage& image, int64_t& timestamp, int32_t& counter, int32_t timeoutMs);

  uint32_t Width() const { return image_.width; }
  uint32_t Height() const { return image_.height; }

 private:
  FastImage image_;
  int32_t counter_ = 0;
  int64_t timestamp_ = 0;
  bool flip_ = false;
  boost::condition_variable_any changed_;
  boost::shared_mutex mutex_;
};
