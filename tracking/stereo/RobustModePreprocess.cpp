/*
 * Keeps the last three stereo frames in a ring and replaces a lights-off frame with the smaller of
 * two on/off differences. Process stores a frame before it tests the ring, so a frame that gets
 * false can still serve as the neighbour of the next. The difference saved by a lights-on call is
 * combined with that of a later lights-off call.
 */
#include "tracking/stereo/RobustModePreprocess.h"

#include <cmath>
#include <cstdlib>

RobustModePreprocess::~RobustModePreprocess() {
  for (int i = 0; i < 3; ++i) {
    left_[i].Release();
    right_[i].Release();
  }
  on_left_.Release();
  on_right_.Release();
  off_left_.Release();
  off_right_.Release();
}

void RobustModePreprocess::Reset(const FastImage& like) {
  for (int i = 0; i < 3; ++i) {
    left_[i].Allocate(like.height, like.width);
    right_[i].Allocate(like.height, like.width);
    counter_[i] = -1;
    // These values keep unfilled slots from matching: a new frame with a = 1 sums to -9 with this
    // one, not 1.
    a_[i] = -10;
    b_[i] = -100;
    c_[i] = -100;
  }
  on_left_.Allocate(like.height, like.width);
  on_right_.Allocate(like.height, like.width);
  off_left_.Allocate(like.height, like.width);
  off_right_.Allocate(like.height, like.width);
  position_ = 0;
}

bool RobustModePreprocess::Process(FastImage& left, FastImage& right, int32_t counter, int32_t a, int32_t b,
                                   int32_t c) {
  if (left.width != left_[0].width || left.height != left_[0].height || right.width != left.width ||
      right.height != left.height) {
    if (right.width != left.width || right.height != left.height) return false;
    Reset(left);
  }
  const int k = position_;
  position_ = (position_ + 1) % 3;
  // The slot filled by the previous call: k = 0 gives 2.
  const int p = (k + 2) % 3;
  counter_[k] = counter;
  FastImage::Copy(left, left_[k]);
  FastImage::Copy(right, right_[k]);
  a_[k] = a;
  b_[k] = b;
  c_[k] = c;

  if (a_[k] + a_[p] != 1) return false;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (i == j) continue;
      if (std::abs(c_[i] - c_[j]) > 6) return false;
      // Trying each pair in both orders makes the limit symmetric: 100 / 124 = 0.81 passes, but
      // 124 / 100 = 1.24 fails.
      const double q = double(b_[i]) / double(b_[j]);
      if (std::fabs(q - 1.0) > 0.2) return false;  // a 0/0 quotient (NaN) passes
    }
  }
  if (a == 0) {
    FastImage::AbsDiff(left_[p], left_[k], off_left_);
    FastImage::AbsDiff(right_[p], right_[k], off_right_);
    // The minimum keeps what changed in both steps: pixel values 20, 90, 25 give min(70, 65) = 65,
    // while 20, 20, 200 give min(0, 180) = 0.
    FastImage::Min(off_left_, on_left_, left);
    FastImage::Min(off_right_, on_right_, right);
  } else {
    FastImage::AbsDiff(left_[p], left_[k], on_left_);
    FastImage::AbsDiff(right_[p], right_[k], on_right_);
  }
  return true;
}
