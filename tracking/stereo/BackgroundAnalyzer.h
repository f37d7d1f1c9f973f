// Judges, from frames taken with the device's lights off, whether the ambient
// light is low enough for normal operation. Its verdict switches the
// processing thread's robust mode on and off.
//
// Threading: used on the processing thread only.
#pragma once

#include <array>
#include <cstdint>

#include "capture/image/FastImage.h"

class BackgroundAnalyzer {
 public:
  BackgroundAnalyzer() = default;
  virtual ~BackgroundAnalyzer() = default;

  // One call per eligible frame (lights off). Every period-th call votes on
  // whether both images are clear; ten clear votes make the verdict clear,
  // three unclear votes in the window make it not clear.
  void Analyze(const FastImage& left, const FastImage& right, int32_t b, int32_t c);
  // The current verdict (true at construction).
  virtual bool IsBackgroundClear() const { return clear_; }
  // A positive period replaces the period; the call counter and the write
  // position return to 0 (the votes stay).
  void SetPeriod(int32_t period);
  // The call counter and write position return to 0 (votes and period stay).
  void ResetCounters();
  // Few pixels above the bright threshold, fewer above 240, mean below 15.
  bool IsImageClear(const FastImage& image) const;

  // The bright threshold for trailer values b and c:
  // floor(2 sqrt(b + 50) c / 32 + 8.5), between 8 and 54.
  static int32_t BrightThreshold(int32_t b, int32_t c);

  int32_t Period() const { return period_; }
  int32_t CallCounter() const { return call_counter_; }
  int32_t WritePosition() const { return write_position_; }
  int32_t CurrentBrightThreshold() const { return bright_threshold_; }
  const std::array<int32_t, 10>& Votes() const { return votes_; }
  void SetBrightThreshold(int32_t t) { bright_threshold_ = t; }

 private:
  int32_t period_ = 10;
  int32_t call_counter_ = 0;
  bool clear_ = true;
  int32_t write_position_ = 0;
  std::array<int32_t, 10> votes_{};
  int32_t bright_limit_ = 240;
  double rare_fraction_ = 0.00009765625;
  int32_t bright_threshold_ = 30;
  double bright_fraction_ = 0.000390625;
  int32_t mean_limit_ = 15;
};
