// Watches the scene at start-up until something moves, and tells from the
// image rows where the movement shows whether the device is the right way
// up (+1: the movement is in the lower half of the rows, -1: upper half).
//
// Threading: used on the processing thread only. Owns its images.
#pragma once

#include <cstdint>

#include "capture/image/FastImage.h"

class InitMotionSensor {
 public:
  InitMotionSensor() = default;
  virtual ~InitMotionSensor();
  InitMotionSensor(const InitMotionSensor&) = delete;
  InitMotionSensor& operator=(const InitMotionSensor&) = delete;

  // +1, -1, or 0 for no verdict yet. Compares one camera per call (left on
  // even calls, right on odd ones) with the reference pair, which is taken
  // on the fourth call after a size change.
  int32_t Test(const FastImage& left, const FastImage& right);

 private:
  FastImage stored_left_, stored_right_, scratch_, difference_;
  uint8_t change_threshold_ = 30;
  double changed_fraction_ = 0.0015;
  int32_t call_counter_ = 0;
};
