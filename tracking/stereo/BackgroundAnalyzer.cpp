/*
 * Samples pairs of frames, stores each judgement as a vote in a ring, and changes the verdict only
 * on clear or repeated evidence, so mixed votes keep the last one.
 */
#include "tracking/stereo/BackgroundAnalyzer.h"

#include <cmath>

int32_t BackgroundAnalyzer::BrightThreshold(int32_t b, int32_t c) {
  // For b = 50 and c = 16 this is floor(2 * 10 * 0.5 + 8.5) = 18.
  return int32_t(std::floor(2.0 * std::sqrt(double(b) + 50.0) * (double(c) / 32.0) + 8.0 + 0.5));
}

void BackgroundAnalyzer::SetPeriod(int32_t period) {
  if (period > 0) period_ = period;
  ResetCounters();
}

void BackgroundAnalyzer::ResetCounters() {
  call_counter_ = 0;
  // The next vote overwrites slot 0, even if another slot is older.
  write_position_ = 0;
}

bool BackgroundAnalyzer::IsImageClear(const FastImage& image) const {
  const uint64_t n = uint64_t(image.width) * image.height;
  const uint64_t bright_allowed = uint64_t(std::floor(bright_fraction_ * double(n)));
  const uint64_t rare_allowed = uint64_t(std::floor(rare_fraction_ * double(n)));
  uint64_t bright = 0, rare = 0, sum = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const int32_t v = image.data[i];
    sum += uint64_t(v);
    if (v > bright_threshold_) {
      if (++bright > bright_allowed) return false;
      if (v > bright_limit_ && ++rare > rare_allowed) return false;
    }
  }
  // The strict comparison makes an empty image (0 < 0) not clear.
  return sum < uint64_t(mean_limit_) * n;
}

void BackgroundAnalyzer::Analyze(const FastImage& left, const FastImage& right, int32_t b, int32_t c) {
  if (++call_counter_ < period_) return;
  call_counter_ = 0;
  // Must precede IsImageClear, which reads this threshold.
  bright_threshold_ = BrightThreshold(b, c);
  const int32_t vote = IsImageClear(left) && IsImageClear(right) ? 1 : -1;
  votes_[write_position_] = vote;
  write_position_ = (write_position_ + 1) % int32_t(votes_.size());
  // Slots not yet voted on hold 0 and count for neither side.
  int clear_votes = 0, unclear_votes = 0;
  for (int32_t v : votes_) {
    clear_votes += v == 1;
    unclear_votes += v == -1;
  }
  if (clear_votes == int(votes_.size())) {
    clear_ = true;
  } else if (unclear_votes >= 3) {
    clear_ = false;
  }
}
