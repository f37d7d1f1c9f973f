// Makes the recalibration window's background picture: a 960 x 720 8-bit
// bitmap, light grey, brighter toward the top, with faint rings around the
// centre where the target should move. Usage: make_recalibrate_picture FILE
#include <cmath>
#include <cstdio>

#include "capture/image/FastImage.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_recalibrate_picture FILE\n");
    return 2;
  }
  constexpr int kWidth = 960, kHeight = 720;
  FastImage picture(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double r = std::hypot(x - kWidth / 2.0, y - kHeight / 2.0);
      const double ring = 0.5 + 0.5 * std::cos(r * 2.0 * M_PI / 120.0);
      const double value = 238.0 - 50.0 * y / kHeight - 14.0 * ring * std::exp(-r / 500.0);
      picture.data[std::size_t(y) * kWidth + x] = uint8_t(std::lround(value));
    }
  }
  const bool ok = picture.SaveBmp(argv[1]);
  picture.Release();
  if (!ok) {
    std::fprintf(stderr, "make_recalibrate_picture: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
