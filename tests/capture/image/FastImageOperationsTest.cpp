/*
 * Compares FastImage's pixel operations with results from scalar rules or worked out by hand:
 * maxima, border clearing, histogram, flips, two-image arithmetic, splits and bilinear sampling.
 * Each test builds its own small images, so no pixels pass from one test to another. The
 * operations that produce an image return a bool and write into a destination argument. The
 * refusal tests capture stderr around the call, then check that the destination kept its size and
 * bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <vector>

#include "tests/capture/ImageTestSupport.h"

using namespace image_test;

namespace {

// Compared whole with the captured stderr, so the spelling and the final newline have to match the
// printed text exactly.
std::string DimensionMessage(int number) {
  return "FAST_IMAGE_ERROR " + std::to_string(number) + ": Cannot operate on images with different dimentions.\n";
}

TEST(FastImageOperations, MaxValuesAndClearBorder) {
  ScopedImage image(32, 6), mask(32, 6), other(16, 6);
  FillConstant(image, 3);
  FillConstant(mask, 0x0F);
  image.at(31, 5) = 200;  // last pixel: 200 & 0x0F = 8
  image.at(5, 2) = 0x1E;  // & 0x0F = 14
  EXPECT_EQ(image.MaxValue(), 200);
  // The mask is ANDed into each pixel before the maximum is taken: 200 drops to 8, and 0x1E, only
  // 30 unmasked, wins with 14.
  EXPECT_EQ(image.MaskedMaxValue(mask), 14);
  // A mask of another width gives 0 instead of a maximum.
  EXPECT_EQ(image.MaskedMaxValue(other), 0);

  FillConstant(image, 9);
  image.ClearBorder(2);
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      // For 32 x 6 and a border of 2, columns 2 to 29 of rows 2 and 3 keep their 9, which is 56
      // pixels.
      const bool border = x < 2 || x >= 30 || y < 2 || y >= 4;
      ASSERT_EQ(image.at(x, y), border ? 0 : 9) << x << "," << y;
    }
  image.ClearBorder(100);  // wider than the image: everything, nothing beyond
  EXPECT_EQ(image.MaxValue(), 0);
}

TEST(FastImageOperations, HistogramCountsEveryFourthPixelOfEveryFourthRow) {
  ScopedImage image(32, 9);
  for (uint32_t y = 0; y < 9; ++y)
    for (uint32_t x = 0; x < 32; ++x) image.at(x, y) = uint8_t(x + y);
  uint32_t bins[256];
  // Histogram has to clear the bins itself; any 77 left over would break the sum of 24 below.
  std::fill(bins, bins + 256, 77u);
  image.Histogram(bins);
  // Rows 0, 4, 8 and columns 0, 4, ..., 28: 3 x 8 samples.
  EXPECT_EQ(std::accumulate(bins, bins + 256, 0u), 24u);
  EXPECT_EQ(bins[0], 1u);   // (0, 0)
  EXPECT_EQ(bins[4], 2u);   // (4, 0), (0, 4)
  EXPECT_EQ(bins[12], 3u);  // (12, 0), (8, 4), (4, 8)
  // Sampled x and y are both multiples of 4, so no sample sums to 1, although the skipped pixels
  // (1, 0) and (0, 1) hold that value.
  EXPECT_EQ(bins[1], 0u);
}

TEST(FastImageOperations, FlipsAndMirror) {
  // A single row, an even count without a middle row, and an odd count whose middle row (2 of 5)
  // must stay where it is.
  for (uint32_t height : {1u, 2u, 5u}) {
    SCOPED_TRACE(height);
    ScopedImage image(32, height), flipped, mirrored;
    FillRandom(image, height);
    ASSERT_TRUE(image.FlipVertical(flipped));
    ASSERT_TRUE(image.Mirror(mirrored));
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < 32; ++x) {
        ASSERT_EQ(flipped.at(x, y), image.at(x, height - 1 - y));
        ASSERT_EQ(mirrored.at(x, y), image.at(31 - x, y));
      }
    // Mirror's result has been checked by now, so its buffer can serve for the in-place flip.
    ASSERT_TRUE(FastImage::Copy(image, mirrored));
    mirrored.FlipVerticalInPlace();
    EXPECT_EQ(mirrored.pixels(), flipped.pixels());
  }
}

TEST(FastImageOperations, PerPixelCombinations) {
  struct Case {
    const char* name;
    std::function<bool(const FastImage&, const FastImage&, FastImage&)> op;
    // Works in int so that 10 - 30 = -20 or 250 + 10 = 260 exists before the rule clamps it to 0
    // or 255.
    std::function<int(int, int)> rule;
  };
  // The lambdas fit operations with one source image to the common signature and ignore the
  // second. MaxWith gets no floor argument, so its rule pins the floor used then at 15.
  const Case cases[] = {
      {"AbsDiff", FastImage::AbsDiff, [](int a, int b) { return std::abs(a - b); }},
      {"Min", FastImage::Min, [](int a, int b) { return std::min(a, b); }},
      {"Max", FastImage::Max, [](int a, int b) { return std::max(a, b); }},
      {"SubtractSaturate", FastImage::SubtractSaturate, [](int a, int b) { return std::max(0, a - b); }},
      {"AddSaturate 10", [](const FastImage& a, const FastImage&, FastImage& d) { return FastImage::AddSaturate(a, d, 10); },
       [](int a, int) { return std::min(255, a + 10); }},
      {"MaxWith", [](const FastImage& a, const FastImage&, FastImage& d) { return FastImage::MaxWith(a, d); },
       [](int a, int) { return std::max(a, 15); }},
  };
  ScopedImage a(32, 3), b(32, 3);
  FillRandom(a, 11);
  FillRandom(b, 12);
  // The named examples: 10 - 30, 250 + 10, and equal values.
  a.data[0] = 10, b.data[0] = 30;
  // A byte sum that wrapped would give 4 for 250 + 10; AddSaturate must give 255.
  a.data[1] = 250, b.data[1] = 0;
  a.data[2] = 40, b.data[2] = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedImage out;
    ASSERT_TRUE(c.op(a, b, out));
    for (size_t i = 0; i < 96; ++i) ASSERT_EQ(out.data[i], c.rule(a.data[i], b.data[i])) << i;
    // In place on the first operand gives the same.
    ScopedImage in_place;
    ASSERT_TRUE(FastImage::Copy(a, in_place));
    // Source and destination are the same object here, so an operation may not clear or replace
    // the destination before reading it.
    ASSERT_TRUE(c.op(in_place, b, in_place));
    EXPECT_EQ(in_place.pixels(), out.pixels());
  }
}

TEST(FastImageOperations, DifferentSizesAreRefusedWithTheirNumbers) {
  struct Case {
    const char* name;
    bool (*op)(const FastImage&, const FastImage&, FastImage&);
    int number;
  };
  const Case cases[] = {{"AbsDiff", FastImage::AbsDiff, 780},
                        {"Min", FastImage::Min, 727},
                        {"Max", FastImage::Max, 737},
                        {"SubtractSaturate", FastImage::SubtractSaturate, 770}};
  // The widths agree and only the heights differ, so comparing widths alone would not refuse the
  // pair. The destination is smaller than both, so resizing it before the check would show.
  ScopedImage full(640, 480), half(640, 240), out(16, 1);
  out.data[0] = 42;
  uint8_t* kept = out.data;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true so that the false checked below must come from the call.
    bool result = true;
    EXPECT_EQ(StderrOf([&] { result = c.op(full, half, out); }), DimensionMessage(c.number));
    EXPECT_FALSE(result);
    EXPECT_EQ(out.data, kept);
    EXPECT_EQ(out.width, 16u);
    EXPECT_EQ(out.data[0], 42);
  }
}

TEST(FastImageOperations, DeinterleaveSplitsEvenAndOddBytes) {
  ScopedImage frame(64, 2), first, second;
  // Each byte holds its own index, up to 127, so the outputs show where they were read from: the
  // second row of first starts at data[32] with 64.
  for (uint32_t i = 0; i < 128; ++i) frame.data[i] = uint8_t(i);
  ASSERT_TRUE(FastImage::Deinterleave(frame, first, second));
  ASSERT_EQ(first.width, 32u);
  ASSERT_EQ(first.height, 2u);
  for (uint32_t i = 0; i < 64; ++i) {
    ASSERT_EQ(first.data[i], 2 * i);
    ASSERT_EQ(second.data[i], 2 * i + 1);
  }
}

TEST(FastImageOperations, SideBySideAndHalvesLayouts) {
  ScopedImage frame(64, 3);
  FillRandom(frame, 5);
  ScopedImage left, right;
  ASSERT_TRUE(FastImage::SplitSideBySide(frame, left, right));
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      ASSERT_EQ(left.at(x, y), frame.at(x, y));
      ASSERT_EQ(right.at(x, y), frame.at(x + 32, y));
    }
  ASSERT_TRUE(FastImage::SplitHalves(frame, left, right));
  // Here the cut follows memory order, not columns: 96 bytes are one and a half rows of 64, so it
  // falls in the middle of the second row.
  for (uint32_t i = 0; i < 96; ++i) {
    ASSERT_EQ(left.data[i], frame.data[i]);
    ASSERT_EQ(right.data[i], frame.data[96 + i]);
  }
}

TEST(FastImageOperations, SplitsStopWithoutWriting) {
  using Split = bool (*)(const FastImage&, FastImage&, FastImage&);
  for (Split split : {FastImage::Deinterleave, FastImage::SplitSideBySide, FastImage::SplitHalves}) {
    // Half of 16 is not a multiple of 16.
    ScopedImage narrow(16, 2), first(16, 1), second(16, 1);
    first.data[0] = 5;
    bool result = true;
    EXPECT_EQ(StderrOf([&] { result = split(narrow, first, second); }),
              "FAST_IMAGE_ERROR: Width must be multiple of 16.\n");
    EXPECT_FALSE(result);
    EXPECT_EQ(first.width, 16u);
    EXPECT_EQ(first.data[0], 5);
  }
  // Fewer than two pixels: nothing at all.
  ScopedImage empty(32, 0), first(16, 1), second(16, 1);
  // Half of 32 is a valid width, so the width check has nothing to report; the missing rows alone
  // make the call return false, silently and with first left as it was.
  EXPECT_EQ(StderrOf([&] { EXPECT_FALSE(FastImage::Deinterleave(empty, first, second)); }), "");
  EXPECT_EQ(first.width, 16u);
}

TEST(FastImageOperations, BilinearSamplingKeepsAMarginOfTwo) {
  ScopedImage image(16, 4);
  ScopedFloatImage values(16, 4);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 16; ++x) {
      // The values are linear in x and y, so interpolation must return 10 * x + y itself, as 26.25
      // at (2.5, 1.25). The largest, 153, still fits a byte, so both image types share one table.
      image.at(x, y) = uint8_t(10 * x + y);
      values.at(x, y) = float(10 * x + y);
    }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, y, expected;
  };
  // Coordinates outside the margin and NaN ones give 0. At x = -0.5 the result is 1.5 * 1 - 0.5 *
  // 11 = -4, an extrapolation from columns 0 and 1.
  const Case cases[] = {
      {0, 0, 0},              // p(0, 0)
      {2.5f, 1.25f, 26.25f},  // between columns 2, 3 and rows 1, 2
      {13.5f, 0, 135},        // width-2.5: interpolates
      {14, 0, 0},             // width-2: outside
      {0, 2, 0},              // height-2: outside
      {0, 1.75f, 1.75f},
      {-0.5f, 1, -4},         // truncation toward zero keeps column 0: weights 1.5 and -0.5
      {-1, 1, 0},
      {nan, 1, 0},
      {1, nan, 0},
      {1e30f, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_FLOAT_EQ(image.SampleBilinear(c.x, c.y), c.expected);
    EXPECT_FLOAT_EQ(FastFloatImage::SampleBilinear(values, c.x, c.y), c.expected);
  }
  // Unlike a NaN coordinate, a NaN pixel must come through: column 3 has weight 0.5 at x = 2.5.
  values.at(3, 1) = nan;
  EXPECT_TRUE(std::isnan(values.SampleBilinear(2.5f, 1)));
}

}  // namespace
