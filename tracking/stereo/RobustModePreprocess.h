// Robust mode's removal of ambient light: frames with the lights off are
// subtracted from frames with them on, so that only what the device's own
// light shows remains.
//
// Threading: used on the processing thread only. Owns its images; after the
// first frame of a size nothing is allocated.
#pragma once

#include <array>
#include <cstdint>

#include "capture/image/FastImage.h"

class RobustModePreprocess {
 public:
  RobustModePreprocess() = default;
  virtual ~RobustModePreprocess();
  RobustModePreprocess(const RobustModePreprocess&) = delete;
  RobustModePreprocess& operator=(const RobustModePreprocess&) = delete;

  // Takes the frame into the ring of the last three. False while the ring's
  // frames are not one lights-off (a = 0) and one lights-on (a = 1) frame in
  // a row with matching light values b and c. For a lights-off frame, left
  // and right become min(|on(t-1) - off(t-2)|, |off(t) - on(t-1)|); a
  // lights-on frame leaves them as they are.
  bool Process(FastImage& left, FastImage& right, int32_t counter, int32_t a, int32_t b, int32_t c);

 private:
  void Reset(const FastImage& like);

  std::array<FastImage, 3> left_{};
  std::array<FastImage, 3> right_{};
  std::array<int32_t, 3> counter_{};
  std::array<int32_t, 3> a_{};
  std::array<int32_t, 3> c_{};
  std::array<int32_t, 3> b_{};
  int32_t position_ = 0;
  FastImage on_left_, on_right_, off_left_, off_right_;
};
