// The AVX2 loops of the image filters against the SSE2 loops, byte for byte,
// on images whose widths end on a whole 32-byte block and on a half one,
// with heights past the 256-row blocks of the column sums. Skipped where the
// processor has no AVX2 (the SSE2 loops are then the only ones).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/capture/ImageTestSupport.h"

using namespace image_test;

namespace {

// Restores the processor's choice of loops when a test ends.
struct VectorPathGuard {
  ~VectorPathGuard() { FastImage::UseAvx2(true); }
};

// Random pixels with smooth areas, bright and dark patches, so that every
// branch (dim pixels below the bright floor, saturation) is met.
void FillScene(FastImage& image, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t w = image.width, h = image.height;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const int smooth = int((x * 255) / w + (y * 97) / (h + 1)) % 256;
      const int noise = int(rng() % 41) - 20;
      int v = (x / 7 + y / 5) % 4 == 0 ? int(rng() % 256) : smooth + noise;
      if ((x / 13 + y / 11) % 6 == 0) v = int(rng() % 16);
      image.data[size_t(y) * w + x] = uint8_t(std::clamp(v, 0, 255));
    }
}

struct Operation {
  const char* name;
  // Runs the filter on src into dst (dst comes pre-filled, the same for both
  // paths, so that bytes a filter leaves alone compare too).
  std::function<bool(const FastImage& src, FastImage& dst)> run;
  uint32_t scale = 1;   // dst is scale times src's size
  bool halved = false;  // dst is half src's size
};

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> ops = {
      {"Blur5x5Cleared", [](const FastImage& s, FastImage& d) { return s.Blur5x5Cleared(d); }},
      {"GradientDilated", [](const FastImage& s, FastImage& d) { return FastImage::GradientDilated(s, d); }},
      {"Projections",
       [](const FastImage& s, FastImage& d) {
         std::vector<uint8_t> scratch(s.width + s.height);
         return FastImage::Projections(scratch.data(), d, s);
       }},
      {"Projections with offset",
       [](const FastImage& s, FastImage& d) {
         std::vector<uint8_t> scratch(s.width + s.height);
         return FastImage::Projections(scratch.data(), d, s, 23, nullptr);
       }},
      {"Projections with offset and mask",
       [](const FastImage& s, FastImage& d) {
         std::vector<uint8_t> scratch(s.width + s.height);
         ScopedImage mask(s.width, s.height);
         FastImage::FillRadialMaskSmall(mask);
         return FastImage::Projections(scratch.data(), d, s, 250, &mask);
       }},
      {"MeanAbove",
       [](const FastImage& s, FastImage& d) {
         d.data[0] = FastImage::MeanAbove(s);
         return true;
       }},
      {"SmoothRecursive",
       [](const FastImage& s, FastImage& d) {
         std::vector<uint8_t> scratch(s.width);
         return FastImage::SmoothRecursive(s, d, scratch.data());
       }},
      {"DoubleSizeAtLeast",
       [](const FastImage& s, FastImage& d) { return FastImage::DoubleSizeAtLeast(s, d, 15); }, 2},
      // The source's first width + height bytes stand for the means: any
      // bytes, so that row means above and below 40 meet every column mean.
      {"ProjectionsHalved",
       [](const FastImage& s, FastImage& d) {
         return FastImage::ProjectionsHalved(s.data, s.width, s.height, 0, nullptr, d);
       },
       1, true},
      {"ProjectionsHalved with offset and mask",
       [](const FastImage& s, FastImage& d) {
         ScopedImage mask(s.width, s.height);
         FastImage::FillRadialMaskSmall(mask);
         return FastImage::ProjectionsHalved(s.data, s.width, s.height, 200, &mask, d);
       },
       1, true},
  };
  return ops;
}

// The filter's output through the loops chosen by avx2.
std::vector<uint8_t> Filtered(const Operation& op, const FastImage& src, bool avx2) {
  FastImage::UseAvx2(avx2);
  const uint32_t divisor = op.halved ? 2 : 1;
  ScopedImage dst(op.scale * src.width / divisor, op.scale * src.height / divisor);
  FillRandom(dst, 99);
  EXPECT_TRUE(op.run(src, dst)) << op.name;
  return dst.pixels();
}

TEST(FastImageVectorPathsTest, Avx2LoopsGiveTheSseBytes) {
  if (!FastImage::UseAvx2(true)) GTEST_SKIP() << "no AVX2 on this processor";
  VectorPathGuard guard;
  // Widths: whole 32-byte blocks, a last block of 16, the widest strip and
  // one past it (the generic loops); heights even, for the halving, and the
  // fewest rows a 3 x 3 filter writes. 736 has a half width ending on a
  // block of 16.
  const struct {
    uint32_t w, h;
  } sizes[] = {{32, 5},    {48, 7},    {16, 16},   {48, 20},  {64, 38},   {208, 62},
               {640, 240}, {656, 300}, {640, 480}, {736, 50}, {1024, 40}, {1040, 24}};
  for (const auto& size : sizes) {
    ScopedImage src(size.w, size.h);
    FillScene(src, size.w * 7919 + size.h);
    for (const Operation& op : Operations()) {
      if (op.halved && size.w % 32 != 0) continue;  // the halving takes whole 32-byte blocks
      SCOPED_TRACE(std::string(op.name) + " on " + std::to_string(size.w) + " x " + std::to_string(size.h));
      const std::vector<uint8_t> sse = Filtered(op, src, false);
      const std::vector<uint8_t> avx = Filtered(op, src, true);
      ASSERT_EQ(sse.size(), avx.size());
      size_t first = 0;
      while (first < sse.size() && sse[first] == avx[first]) ++first;
      EXPECT_EQ(first, sse.size()) << "first difference at pixel (" << first % size.w << ", "
                                   << first / size.w << "): SSE2 " << int(sse[first]) << ", AVX2 "
                                   << int(avx[first]);
    }
  }
}

// The smoothing that also takes the means, and the halved projections from
// those means, against the separate passes they replace (Blur5x5Cleared,
// MeanAbove, Projections, HalfSize), on both kinds of loops; widths with a
// last 16-byte block, past the widest row buffer, heights past 256 rows.
TEST(FastImageVectorPathsTest, MergedPassesGiveTheSeparatePassesBytes) {
  VectorPathGuard guard;
  const bool avx2 = FastImage::UseAvx2(true);
  const struct {
    uint32_t w, h;
  } sizes[] = {{32, 16}, {96, 20}, {224, 62}, {640, 240}, {672, 300}, {640, 520}, {1024, 40}, {1056, 24}};
  for (const bool use_avx2 : {false, true}) {
    if (use_avx2 && !avx2) continue;
    FastImage::UseAvx2(use_avx2);
    for (const auto& size : sizes) {
      SCOPED_TRACE(std::to_string(size.w) + " x " + std::to_string(size.h) +
                   (use_avx2 ? ", AVX2" : ", SSE2"));
      ScopedImage src(size.w, size.h), mask(size.w, size.h);
      FillScene(src, size.w * 31 + size.h);
      FastImage::FillRadialMaskSmall(mask);
      const uint32_t n = size.w + size.h;
      ScopedImage blurred, full, half;
      std::vector<uint8_t> scratch(n);
      ASSERT_TRUE(src.Blur5x5Cleared(blurred));
      const uint8_t bright = FastImage::MeanAbove(blurred);
      ASSERT_TRUE(FastImage::Projections(scratch.data(), full, blurred, 37, &mask));
      ASSERT_TRUE(FastImage::HalfSize(full, half));

      ScopedImage merged_blurred, merged_half;
      std::vector<uint8_t> means(n, 0xAB);
      uint8_t merged_bright = 0xAB;
      ASSERT_TRUE(src.Blur5x5ClearedMeans(merged_blurred, means.data(), &merged_bright));
      ASSERT_TRUE(FastImage::ProjectionsHalved(means.data(), size.w, size.h, 37, &mask, merged_half));
      EXPECT_EQ(merged_blurred.pixels(), blurred.pixels());
      EXPECT_EQ(merged_bright, bright);
      EXPECT_EQ(means, scratch);
      ASSERT_EQ(merged_half.width, size.w / 2);
      ASSERT_EQ(merged_half.height, size.h / 2);
      EXPECT_EQ(merged_half.pixels(), half.pixels());
    }
  }
}

// The dilated gradient's bits against the comparison of GradientDilated's
// bytes, on both kinds of loops: widths ending on a whole and on a part of
// a 64-bit word, past the widest strip, the fewest rows the filter writes,
// bands of rows ending early; floors that meet few and most pixels.
TEST(FastImageVectorPathsTest, GradientBitsAreTheDilatedGradientsComparison) {
  VectorPathGuard guard;
  const bool avx2 = FastImage::UseAvx2(true);
  const struct {
    uint32_t w, h;
  } sizes[] = {{16, 5}, {32, 7}, {48, 16}, {64, 19}, {80, 20}, {208, 62}, {640, 240}, {656, 300}, {1040, 24}};
  for (const bool use_avx2 : {false, true}) {
    if (use_avx2 && !avx2) continue;
    FastImage::UseAvx2(use_avx2);
    for (const auto& size : sizes) {
      ScopedImage src(size.w, size.h), dilated(size.w, size.h);
      FillScene(src, size.w * 131 + size.h);
      ASSERT_TRUE(FastImage::GradientDilated(src, dilated));
      const size_t words = (size.w + 63) / 64 + 1;  // one spare word a row
      for (const uint8_t floor : {uint8_t(1), uint8_t(6), uint8_t(40), uint8_t(200)}) {
        SCOPED_TRACE(std::to_string(size.w) + " x " + std::to_string(size.h) + ", floor " +
                     std::to_string(floor) + (use_avx2 ? ", AVX2" : ", SSE2"));
        std::vector<uint64_t> bits(words * size.h, ~uint64_t(0));
        ASSERT_TRUE(FastImage::GradientDilatedAtLeast(src, floor, bits.data(), words));
        size_t set = 0;
        for (uint32_t y = 0; y < size.h; ++y)
          for (uint32_t x = 0; x < words * 64; ++x) {
            const bool bit = (bits[y * words + x / 64] >> (x % 64)) & 1;
            const bool inside = y >= 2 && y + 2 < size.h && x >= 1 && x + 1 < size.w;
            const bool expected = inside && dilated.at(x, y) >= floor;
            set += bit;
            ASSERT_EQ(bit, expected) << "at (" << x << ", " << y << ")";
          }
        if (floor <= 6) {
          EXPECT_GT(set, 0u);
        }
      }
    }
  }
  // Widths the bits do not take.
  ScopedImage odd(20, 8);
  uint64_t bits[8];
  EXPECT_FALSE(FastImage::GradientDilatedAtLeast(odd, 6, bits, 1));
  ScopedImage wide(144, 8);
  uint64_t few[16];
  EXPECT_FALSE(FastImage::GradientDilatedAtLeast(wide, 6, few, 2));
}

TEST(FastImageVectorPathsTest, SwitchingTheLoopsOffHoldsUntilSwitchedOn) {
  VectorPathGuard guard;
  const bool available = FastImage::UseAvx2(true);
  EXPECT_FALSE(FastImage::UseAvx2(false));
  EXPECT_FALSE(FastImage::Avx2InUse());
  EXPECT_EQ(FastImage::UseAvx2(true), available);
  EXPECT_EQ(FastImage::Avx2InUse(), available);
}

}  // namespace
