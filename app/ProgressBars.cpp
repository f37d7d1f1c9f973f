/*
 * Maps 64-bit counts onto the bar's int range by shifting total and done right by the same number
 * of bits.
 */
#include "app/ProgressBars.h"

#include <algorithm>
#include <limits>

void ShowProgress(QProgressBar* bar, qint64 done, qint64 total) {
  if (total < 0) {
    bar->setRange(0, 0);
    return;
  }
  constexpr qint64 kMax = std::numeric_limits<int>::max();
  // A total of 2^32 needs shift 2: 2^31 is still one above kMax, 2^30 fits.
  int shift = 0;
  while ((total >> shift) > kMax) ++shift;
  bar->setRange(0, int(total >> shift));
  bar->setValue(int(std::clamp<qint64>(done, 0, total) >> shift));
}
