/*
 * Looks for movement by differencing one camera image per call against a stored pair and turns the
 * mean row of the changed pixels into a sign, while a counter kept between calls picks the camera
 * and the moment the pair is replaced.
 */
#include "tracking/stereo/InitMotionSensor.h"

#include <cmath>

InitMotionSensor::~InitMotionSensor() {
  stored_left_.Release();
  stored_right_.Release();
  scratch_.Release();
  difference_.Release();
}

int32_t InitMotionSensor::Test(const FastImage& left, const FastImage& right) {
  if (left.width != stored_left_.width || left.height != stored_left_.height) {
    FastImage::Copy(left, stored_left_);
    FastImage::Copy(right, stored_right_);
    // Counts -3, -2 and -1 still compare with this pair; count 0 replaces it.
    call_counter_ = -3;
    return 0;
  }
  const int32_t c = call_counter_++;
  if (c == 0) {
    FastImage::Copy(left, stored_left_);
    FastImage::Copy(right, stored_right_);
    return 0;
  }
  const bool test_left = c % 2 == 0;
  const FastImage& stored = test_left ? stored_left_ : stored_right_;
  if (!FastImage::Copy(test_left ? left : right, scratch_)) return 0;
  if (!FastImage::AbsDiff(stored, scratch_, difference_)) return 0;

  const int64_t w = stored.width, h = stored.height;
  int64_t changed = 0, row_sum = 0;
  for (int64_t r = 4; r <= h - 5; ++r) {
    const uint8_t* s = stored.data + r * w;
    const uint8_t* d = difference_.data + r * w;
    for (int64_t col = 4; col <= w - 5; ++col) {
      // The limit rises with the stored brightness: a stored 80 gives 30 + 10, so 41 is the first
      // difference that counts.
      if (int(d[col]) > int(change_threshold_) + s[col] / 8) {
        ++changed;
        row_sum += r;
      }
    }
  }
  // For 640 x 480 this is floor(460.8) = 460, so a verdict takes at least 461 changed pixels.
  const int64_t needed = int64_t(std::floor(changed_fraction_ * double(w * h)));
  if (changed <= needed || changed == 0) return 0;
  const int64_t mean_row = row_sum / changed;
  return mean_row > h / 2 ? 1 : -1;
}
