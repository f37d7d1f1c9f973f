/*
 * Checks the image filters against plain scalar models, one pixel at a time, on random and smooth
 * images. Each model returns ints with -1 where the filter's result is undefined, and Defined puts
 * the same -1 into the actual image so the two can be compared whole. Averages use Avg, which
 * rounds up at every step, so the nesting order in a model is part of the expected result. Later
 * tests cover rescaling as a chain of factor-two steps, and check fused filters against their
 * separate steps. The remaining tests use values worked out by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "tests/capture/ImageTestSupport.h"

using namespace image_test;

namespace {

// Scalar models of the filters, written straight from their formulas, to check
// the 16-byte loops bit for bit.
int Avg(int p, int q) { return (p + q + 1) >> 1; }

// Expected values; -1 where a filter's result is not defined (its frame).
using Pixels = std::vector<int>;

// A pixel of a flat buffer of rows of `w` bytes.
struct Flat {
  // Borrowed from the image or vector it was made from, which must outlive this view.
  const uint8_t* p;
  int w;
  int operator()(int x, int y) const { return p[y * w + x]; }  // x may run past a row end
};

// The 5-tap smoothing of Blur5x5 on the interior rows 2..h-3 and columns 2..w-3.
Pixels ModelBlur(const FastImage& src) {
  const int w = int(src.width), h = int(src.height);
  std::vector<uint8_t> vertical(src.data, src.data + w * h);
  Pixels out(w * h, -1);
  Flat s{src.data, w};
  // Runs over every column, because the horizontal pass below reads two columns to either side of
  // the ones it writes.
  for (int y = 2; y < h - 2; ++y)
    for (int x = 0; x < w; ++x)
      vertical[y * w + x] = uint8_t(Avg(Avg(s(x, y), Avg(s(x, y), Avg(s(x, y - 2), s(x, y + 2)))),
                                        Avg(s(x, y - 1), s(x, y + 1))));
  Flat v{vertical.data(), w};
  for (int y = 2; y < h - 2; ++y)
    for (int x = 2; x < w - 2; ++x)
      out[y * w + x] = Avg(Avg(v(x, y), Avg(v(x, y), Avg(v(x - 2, y), v(x + 2, y)))), Avg(v(x - 1, y), v(x + 1, y)));
  return out;
}

// 3 x 3 rules on rows 2..h-3, every column (row ends take the adjacent bytes).
Pixels Model3x3(const FastImage& src, std::function<int(const int n[9])> rule) {
  // Images of fewer than five rows leave the loop below empty, so the whole result stays -1.
  const int w = int(src.width), h = int(src.height);
  Pixels out(w * h, -1);
  // One running offset covers the rows without treating their ends apart: at column 0 the left
  // neighbour is the last byte of the row above. The lowest byte read is w - 1, so no access
  // leaves the buffer.
  for (int o = 2 * w; o < (h - 2) * w; ++o) {
    int n[9];
    // k / 3 picks the row and k % 3 the column of the window, each shifted to -1..1. For k = 5
    // that is the pixel to the right of the centre.
    for (int k = 0; k < 9; ++k) n[k] = src.data[o + (k / 3 - 1) * w + (k % 3 - 1)];
    out[o] = rule(n);
  }
  return out;
}

int Erode(const int n[9]) { return *std::min_element(n, n + 9); }
int Dilate(const int n[9]) { return *std::max_element(n, n + 9); }
int Gradient(const int n[9]) {  // n: ul u ur / l c r / dl d dr
  // The largest difference between opposite neighbours; the centre n[4] is not used. An edge with
  // 10 on the left and 50 on the right gives 40.
  return std::max({std::abs(n[0] - n[8]), std::abs(n[7] - n[1]), std::abs(n[6] - n[2]), std::abs(n[5] - n[3])});
}

// Averages each pair in a row first, then the two rows. The order shows in the rounding: 0 2 over
// 1 1 gives 1 this way, but 2 if the columns were averaged first.
Pixels ModelHalfSize(const FastImage& s) {
  const int w = int(s.width) / 2, h = int(s.height) / 2;
  Flat p{s.data, int(s.width)};
  Pixels out(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      out[y * w + x] = Avg(Avg(p(2 * x, 2 * y), p(2 * x + 1, 2 * y)), Avg(p(2 * x, 2 * y + 1), p(2 * x + 1, 2 * y + 1)));
  return out;
}

// DoubleSize on the rows and columns it defines: rows 2..2h-3, columns 1..2w-2.
Pixels ModelDoubleSize(const FastImage& s) {
  // The rows are doubled first, into a buffer where each source pixel still appears twice side by
  // side, and a horizontal pass then smooths those pairs.
  const int w = int(s.width), h = int(s.height), W = 2 * w;
  Flat p{s.data, w};
  std::vector<uint8_t> doubled(W * 2 * h, 0);
  Pixels out(W * 2 * h, -1);
  // The first and last source rows lack a neighbour on one side, so they only serve as neighbours.
  // Rows 1..h-2 fill the doubled rows 2..2h-3.
  for (int i = 1; i < h - 1; ++i)
    for (int x = 0; x < W; ++x) {
      const int c = p(x / 2, i);
      // Three parts of the own row and one of the nearer neighbour: the row above for even output
      // rows, the one below for odd. With c = 100 and 20 above, Avg(100, 20) = 60 and Avg(100, 60)
      // = 80.
      doubled[2 * i * W + x] = uint8_t(Avg(c, Avg(c, p(x / 2, i - 1))));
      doubled[(2 * i + 1) * W + x] = uint8_t(Avg(c, Avg(c, p(x / 2, i + 1))));
    }
  for (int y = 2; y < 2 * h - 2; ++y)
    for (int x = 1; x < W - 1; ++x) {
      const uint8_t* r = doubled.data() + y * W;
      // The outer pixels are averaged before the centre is added, giving weights 1/4, 1/2, 1/4.
      // Swapping the order would change the rounding.
      out[y * W + x] = Avg(Avg(r[x - 1], r[x + 1]), r[x]);
    }
  return out;
}

// A single index can run across the whole image because the width is even, so no pair straddles
// two rows.
Pixels ModelHalfWidth(const FastImage& s) {
  Pixels out(s.width / 2 * s.height);
  for (size_t i = 0; i < out.size(); ++i) out[i] = Avg(s.data[2 * i], s.data[2 * i + 1]);
  return out;
}

Pixels ModelHalfHeight(const FastImage& s) {
  const int w = int(s.width);
  Pixels out(w * (s.height / 2));
  // i / w is the output row and i % w the column. With w = 64, i = 70 is row 1, column 6, and
  // averages the source bytes 134 and 198.
  for (size_t i = 0; i < out.size(); ++i) out[i] = Avg(s.data[(i / w) * 2 * w + i % w], s.data[(i / w * 2 + 1) * w + i % w]);
  return out;
}

// DoubleHeight: rows 2..2h-3.
Pixels ModelDoubleHeight(const FastImage& s) {
  // The same three-to-one blend of rows as in ModelDoubleSize, but without a horizontal pass, so
  // every column is defined.
  const int w = int(s.width), h = int(s.height);
  Flat p{s.data, w};
  Pixels out(w * 2 * h, -1);
  for (int i = 1; i < h - 1; ++i)
    for (int x = 0; x < w; ++x) {
      out[2 * i * w + x] = Avg(p(x, i), Avg(p(x, i), p(x, i - 1)));
      out[(2 * i + 1) * w + x] = Avg(p(x, i), Avg(p(x, i), p(x, i + 1)));
    }
  return out;
}

// DoubleWidth: rows 1..h-2, columns 1..2w-2.
Pixels ModelDoubleWidth(const FastImage& s) {
  const int w = int(s.width), h = int(s.height), W = 2 * w;
  Flat p{s.data, w};
  Pixels out(W * h, -1);
  // An even x = 2k blends pixel k with k - 1 and an odd one with k + 1, in both cases three parts
  // to one. Column 0 would need pixel -1, so the loop starts at 1.
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < W - 1; ++x) out[y * W + x] = Avg(Avg(p((x - 1) / 2, y), p((x + 1) / 2, y)), p(x / 2, y));
  return out;
}

Pixels ModelProjections(const FastImage& s) {
  const int w = int(s.width), h = int(s.height);
  Flat p{s.data, w};
  std::vector<int> column(w, 0), row(h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) column[x] += p(x, y), row[y] += p(x, y);
  Pixels out(w * h);
  // Each pixel is the smallest of its row mean, 40 and its column mean, with the means rounded
  // down. A row mean of 100 with a column mean of 30 gives 30; with a column mean of 90 it gives
  // 40.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out[y * w + x] = std::min(std::min(row[y] / w, 40), column[x] / h);
  return out;
}

// Recursive smoothing: plain steps vertically, eight-pixel groups horizontally.
Pixels ModelSmoothRecursive(const FastImage& s) {
  const int w = int(s.width), h = int(s.height);
  // S holds a pixel value times 256. A step keeps 40960 / 65536 = 0.625 of it and adds 95 / 256 of
  // the new pixel. S starts at 65280 at most and cannot grow beyond that, so it fits 16 bits, but
  // the product needs unsigned 32 bits.
  auto step = [](uint32_t S, int p) { return uint16_t((S * 40960 >> 16) + 95 * p); };
  Pixels out(w * h);
  for (int x = 0; x < w; ++x) {
    // The state starts from the first pixel, and that same pixel then goes through the first step
    // as well.
    uint16_t S = uint16_t(s.data[x] << 8);
    std::vector<int> forward(h);
    for (int y = 0; y < h; ++y) forward[y] = (S = step(S, s.data[y * w + x])) >> 8;
    // The upward pass starts afresh from the last source row and reads the source again, not the
    // downward result. The two are only averaged.
    S = uint16_t(s.data[(h - 1) * w + x] << 8);
    for (int y = h - 1; y >= 0; --y) out[y * w + x] = Avg((S = step(S, s.data[y * w + x])) >> 8, forward[y]);
  }
  // Entry k is 65536 times 0.625 to the power k, rounded down: 0.625 cubed gives 16000. Entry 0 is
  // a placeholder that the loops below never read.
  const uint32_t c[9] = {0, 40960, 25600, 16000, 10000, 6250, 3906, 2441, 1525};
  // One horizontal pass over the pixels in pass order; returns S >> 8 per pixel.
  auto pass = [&](const std::vector<int>& p) {
    std::vector<int> result(p.size());
    uint32_t carry = uint32_t(p[0]) << 8;
    // Groups are read in full, so the length must be a multiple of 8. The image widths used here
    // are multiples of 16.
    for (size_t g = 0; g < p.size(); g += 8) {
      uint16_t last = 0;
      for (int k = 0; k < 8; ++k) {
        // Unrolls the recurrence: pixel k takes its own share, those of the earlier pixels in its
        // group, and the carry from the group before. Every product is cut to an integer on its
        // own, so the low bits can differ from repeated single steps, and the model has to follow
        // that to match exactly.
        uint32_t S = 95 * p[g + k];
        for (int t = 1; t <= k; ++t) S += (95 * p[g + k - t]) * c[t] >> 16;
        S += carry * c[k + 1] >> 16;
        last = uint16_t(S);
        result[g + k] = last >> 8;
      }
      carry = last;
    }
    return result;
  };
  for (int y = 0; y < h; ++y) {
    // Both horizontal passes read this copy of the vertically smoothed row, so writing the
    // averages into out does not feed back into them.
    std::vector<int> row(out.begin() + y * w, out.begin() + (y + 1) * w);
    // Reversing the row makes the backward pass form its groups from the right edge. The index w -
    // 1 - x below turns its result round again.
    std::vector<int> reversed(row.rbegin(), row.rend());
    std::vector<int> forward = pass(row), backward = pass(reversed);
    for (int x = 0; x < w; ++x) out[y * w + x] = Avg(backward[w - 1 - x], forward[x]);
  }
  return out;
}

// The image's values where the model defines one, -1 elsewhere.
Pixels Defined(const FastImage& image, const Pixels& model) {
  Pixels out(model.size(), -1);
  // Stopping at the smaller of the two sizes means an image that is too small leaves -1 behind and
  // fails the comparison, instead of being read past its end.
  for (size_t i = 0; i < model.size() && i < size_t(image.width) * image.height; ++i)
    if (model[i] >= 0) out[i] = image.data[i];
  return out;
}

TEST(FastImageFilters, MatchTheirScalarFormulas) {
  struct Case {
    const char* name;
    // One common signature for every filter. Lambdas adapt those that need a scratch buffer,
    // further arguments or a call on the source object.
    std::function<bool(const FastImage&, FastImage&)> filter;
    std::function<Pixels(const FastImage&)> model;
  };
  const Case cases[] = {
      {"Blur5x5", [](const FastImage& s, FastImage& d) { return FastImage::Blur5x5(s, d); }, ModelBlur},
      {"Erode3x3", [](const FastImage& s, FastImage& d) { return s.Erode3x3(d); },
       [](const FastImage& s) { return Model3x3(s, Erode); }},
      {"Dilate3x3", FastImage::Dilate3x3, [](const FastImage& s) { return Model3x3(s, Dilate); }},
      {"Gradient", FastImage::Gradient, [](const FastImage& s) { return Model3x3(s, Gradient); }},
      {"HalfSize", FastImage::HalfSize, ModelHalfSize},
      {"DoubleSize", FastImage::DoubleSize, ModelDoubleSize},
      {"HalfWidth", FastImage::HalfWidth, ModelHalfWidth},
      {"HalfHeight", FastImage::HalfHeight, ModelHalfHeight},
      {"DoubleHeight", FastImage::DoubleHeight, ModelDoubleHeight},
      {"DoubleWidth", FastImage::DoubleWidth, ModelDoubleWidth},
      {"Projections", [](const FastImage& s, FastImage& d) {
         // One byte for each of the 64 columns and 9 rows. ProjectionsMatchTheirModelAtEverySize
         // checks what is left in it.
         uint8_t scratch[64 + 9];
         return FastImage::Projections(scratch, d, s);
       }, ModelProjections},
      {"Projections with offset and mask",
       [](const FastImage& s, FastImage& d) {
         uint8_t scratch[64 + 9];
         // Filter and model each build their mask from the same size and seed 7, so both work with
         // identical pixels.
         ScopedImage mask(64, 9);
         FillRandom(mask, 7);
         return FastImage::Projections(scratch, d, s, 230, &mask);
       },
       [](const FastImage& s) {
         ScopedImage mask(64, 9);
         FillRandom(mask, 7);
         Pixels out = ModelProjections(s);
         // The sum is capped at 255 before the mask is taken away, and the result stops at 0: 40 +
         // 230 becomes 255, and a mask value of 200 leaves 55. Subtracting first would give 70.
         for (size_t i = 0; i < out.size(); ++i) out[i] = std::max(0, std::min(255, out[i] + 230) - mask.data[i]);
         return out;
       }},
      {"SmoothRecursive", [](const FastImage& s, FastImage& d) {
         uint8_t scratch[64];
         return FastImage::SmoothRecursive(s, d, scratch);
       }, ModelSmoothRecursive},
  };
  for (const Case& c : cases) {
    for (uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << c.name << " seed " << seed);
      // Nine rows is an odd height, so the halving models produce four rows and ignore the last
      // source row.
      ScopedImage src(64, 9), dst;
      FillRandom(src, seed);
      if (seed == 2)  // smooth content too: small differences between neighbours
        for (uint32_t y = 0; y < 9; ++y)
          for (uint32_t x = 0; x < 64; ++x) src.at(x, y) = uint8_t(100 + 60 * std::sin(x * 0.2 + y * 0.7));
      ASSERT_TRUE(c.filter(src, dst));
      const Pixels expected = c.model(src);
      ASSERT_EQ(size_t(dst.width) * dst.height, expected.size());
      EXPECT_EQ(Defined(dst, expected), expected);
    }
  }
}

TEST(FastImageFilters, MeanAboveCountsOnlyPixelsBrighterThan20) {
  struct Case {
    const char* name;
    std::vector<uint8_t> values;  // repeated over the image
    int expected;
  };
  // A pixel of exactly 20 does not count, and no counted pixel at all gives 0. For 21 and 30 the
  // mean 25.5 is rounded down to 25.
  const Case cases[] = {
      {"all 20 or less", {0, 5, 20, 20}, 0},
      {"10, 21 and 30", {10, 21, 30, 10}, 25},
      {"21 only", {21, 0}, 21},
      {"all 255", {255}, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedImage image(640, 480);
    // The pattern lengths divide the pixel count, so each value has its exact share of the image.
    for (size_t i = 0; i < size_t(640) * 480; ++i) image.data[i] = c.values[i % c.values.size()];
    EXPECT_EQ(FastImage::MeanAbove(image), c.expected);
  }
}

TEST(FastImageFilters, RescaleTakesFactorsOfTwo) {
  using Filter = bool (*)(const FastImage&, FastImage&);
  struct Case {
    uint32_t w, h, W, H;
    std::vector<Filter> steps;  // the same result by hand
  };
  // Where both sides change in different directions, the width step is listed first. The order
  // matters, since every step rounds.
  const Case cases[] = {
      {640, 480, 160, 120, {FastImage::HalfSize, FastImage::HalfSize}},
      {640, 480, 320, 240, {FastImage::HalfSize}},
      {640, 480, 640, 240, {FastImage::HalfHeight}},
      {640, 240, 640, 480, {FastImage::DoubleHeight}},
      {320, 240, 640, 480, {FastImage::DoubleSize}},
      {160, 120, 640, 480, {FastImage::DoubleSize, FastImage::DoubleSize}},
      {640, 480, 320, 480, {FastImage::HalfWidth}},
      {320, 480, 640, 480, {FastImage::DoubleWidth}},
      {640, 480, 160, 480, {FastImage::HalfWidth, FastImage::HalfWidth}},
      {640, 480, 640, 120, {FastImage::HalfHeight, FastImage::HalfHeight}},
      {320, 480, 640, 240, {FastImage::DoubleWidth, FastImage::HalfHeight}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.W << "x" << c.H);
    ScopedImage src(c.w, c.h), result;
    FillRandom(src, c.w + c.h);
    ASSERT_TRUE(FastImage::Rescale(src, c.W, c.H, result));
    ScopedImage by_hand, next;
    // Works on a copy, so src stays as it was passed to Rescale.
    ASSERT_TRUE(FastImage::Copy(src, by_hand));
    for (Filter step : c.steps) {
      ASSERT_TRUE(step(by_hand, next));
      // Each result is copied back, so a step never reads and writes the same image. Releasing
      // next lets the following step start with an empty destination, as the size may change.
      ASSERT_TRUE(FastImage::Copy(next, by_hand));
      next.Release();
    }
    ASSERT_EQ(result.width, c.W);
    ASSERT_EQ(result.height, c.H);
    // Compares whole buffers, including the frames that the scalar models leave undefined.
    EXPECT_EQ(result.pixels(), by_hand.pixels());
  }
}

TEST(FastImageFilters, RescaleSameSizeAndInPlace) {
  ScopedImage image(640, 480), copy;
  FillRandom(image, 3);
  const std::vector<uint8_t> before = image.pixels();
  uint8_t* buffer = image.data;
  // Source and destination are the same image and the size does not change: this must succeed
  // silently and keep both the buffer and its contents.
  EXPECT_EQ(StderrOf([&] { EXPECT_TRUE(FastImage::Rescale(image, 640, 480, image)); }), "");
  EXPECT_EQ(image.data, buffer);
  EXPECT_EQ(image.pixels(), before);
  ASSERT_TRUE(FastImage::Rescale(image, 640, 480, copy));
  EXPECT_EQ(copy.pixels(), before);

  // The expected half is made before the image is rescaled into itself, because that replaces the
  // source pixels.
  ScopedImage half;
  ASSERT_TRUE(FastImage::HalfSize(image, half));
  ASSERT_TRUE(FastImage::Rescale(image, 320, 240, image));
  EXPECT_EQ(image.width, 320u);
  EXPECT_EQ(image.pixels(), half.pixels());
}

TEST(FastImageFilters, RescaleRefusesSizesOutOfReach) {
  struct Case {
    uint32_t w, h, W, H;
    const char* message;
  };
  const char* kNotPowers = "FAST_IMAGE_ERROR: Image Scale dimentions not powers of 2.\n";
  // 640 to 480 and 480 to 300 are no factors of two. 32 to 8 is one, but it passes through width
  // 16 to width 8, which breaks the width rule. A side of 0 stays 0 however often it is doubled.
  const Case cases[] = {
      {640, 480, 480, 480, kNotPowers},
      {640, 480, 640, 300, kNotPowers},
      {32, 32, 8, 8, "FAST_IMAGE_ERROR: Width must be multiple of 16.\n"},
      {0, 0, 32, 32, kNotPowers},  // an empty image does not grow
      {32, 0, 32, 16, kNotPowers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.W << "x" << c.H);
    // The destination holds a small image with a marker byte, so a refused call that resizes or
    // writes to it is noticed.
    ScopedImage src(c.w, c.h), dst(16, 1);
    dst.data[0] = 9;
    bool result = true;
    EXPECT_EQ(StderrOf([&] { result = FastImage::Rescale(src, c.W, c.H, dst); }), c.message);
    EXPECT_FALSE(result);
    EXPECT_EQ(dst.width, 16u);
    EXPECT_EQ(dst.data[0], 9);
  }
}

TEST(FastImageFilters, ProjectionsCapRowMeansAt40) {
  // Room for one byte per column and row: 640 + 480 = 1120.
  uint8_t scratch[1200];
  for (auto [value, expected] : {std::pair{100, 40}, {30, 30}, {0, 0}}) {
    ScopedImage image(640, 480), out;
    FillConstant(image, uint8_t(value));
    ASSERT_TRUE(FastImage::Projections(scratch, out, image));
    EXPECT_EQ(out.pixels(), std::vector<uint8_t>(640 * 480, uint8_t(expected))) << value;
  }
}

TEST(FastImageFilters, RadialMasksGrowTowardTheCorners) {
  struct Case {
    const char* name;
    void (*fill)(FastImage&);
    uint32_t w, h;
    int corner;
  };
  const Case cases[] = {
      {"FillRadialMask 640x480", FastImage::FillRadialMask, 640, 480, 19},  // 160000 >> 13
      {"FillRadialMaskSmall 320x240", FastImage::FillRadialMaskSmall, 320, 240, 39},  // 40000 >> 10
      {"FillRadialMaskSmall 640x480", FastImage::FillRadialMaskSmall, 640, 480, 60},  // capped
      {"FillRadialMask 2048x2048", FastImage::FillRadialMask, 2048, 2048, 40},       // capped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedImage image(c.w, c.h);
    c.fill(image);
    // The mask is the squared distance from (w / 2, h / 2), shifted right and capped, so it is 0
    // at that pixel.
    EXPECT_EQ(image.at(c.w / 2, c.h / 2), 0);
    EXPECT_EQ(image.at(0, 0), c.corner);
    // With the centre at w / 2 and h / 2, the corner (0, 0) is the farthest pixel, and no other
    // may exceed it.
    EXPECT_EQ(image.MaxValue(), c.corner);
  }
  ScopedImage image(640, 480);
  FastImage::FillRadialMask(image);
  // On either side of the first step at 8192: 90 squared is 8100 and gives 0, while 100 squared is
  // 10000 and gives 1.
  EXPECT_EQ(image.at(320 + 90, 240), 8100 >> 13);
  EXPECT_EQ(image.at(320, 240 + 100), 10000 >> 13);
}

TEST(FastImageFilters, SmoothRecursiveMatchesItsModelAtEverySize) {
  // Rows are smoothed in strips of 16 through transposed copies while a strip
  // fits the work area: whole and partial strips, a single row, and rows too
  // wide for the strips (eight pixels per step then).
  struct Case {
    uint32_t w, h;
  };
  // 32 x 37 makes two whole strips and one of five rows, 48 x 16 exactly one strip, and 1040 x 6
  // has the rows too wide for strips.
  const Case cases[] = {{16, 1}, {48, 16}, {32, 37}, {320, 120}, {1024, 18}, {1040, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    ScopedImage src(c.w, c.h), dst;
    FillRandom(src, c.w * 7 + c.h);
    std::vector<uint8_t> scratch(c.w);
    ASSERT_TRUE(FastImage::SmoothRecursive(src, dst, scratch.data()));
    // This model defines every pixel, so the comparison leaves out no frame.
    const Pixels expected = ModelSmoothRecursive(src);
    EXPECT_EQ(Defined(dst, expected), expected);
  }
}

TEST(FastImageFilters, ProjectionsMatchTheirModelAtEverySize) {
  // Column sums are kept in 16 bits over 256 rows at a time, and the means
  // divided through multiplications: images of bright and random pixels,
  // across the 256-row step, and sides too long for those multiplications.
  struct Case {
    uint32_t w, h;
    bool bright;  // every pixel 255, otherwise random
  };
  // 256 rows of 255 add up to 65280, which still fits 16 bits; 257 rows need a second round of
  // summing. 4112 columns and 4099 rows provide the long sides.
  const Case cases[] = {{16, 1, true},    {48, 256, true},  {32, 257, true},   {640, 480, true},
                        {640, 480, false}, {320, 600, false}, {4112, 3, true}, {16, 4099, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.bright ? " bright" : " random"));
    ScopedImage src(c.w, c.h), dst;
    if (c.bright) {
      FillConstant(src, 255);
    } else {
      FillRandom(src, c.w + 3 * c.h);
    }
    std::vector<uint8_t> scratch(c.w + c.h);
    ASSERT_TRUE(FastImage::Projections(scratch.data(), dst, src));
    const Pixels expected = ModelProjections(src);
    EXPECT_EQ(Defined(dst, expected), expected);
    // The image shows column means only below 40: check the means themselves.
    std::vector<uint64_t> column(c.w, 0), row(c.h, 0);
    for (uint32_t y = 0; y < c.h; ++y)
      for (uint32_t x = 0; x < c.w; ++x) column[x] += src.at(x, y), row[y] += src.at(x, y);
    std::vector<int> means, expected_means;
    // The scratch buffer holds the column means first, then the row means, both rounded down. For
    // bright images only these show 255, since the output is capped at 40.
    for (uint32_t x = 0; x < c.w; ++x) expected_means.push_back(int(column[x] / c.h));
    for (uint32_t y = 0; y < c.h; ++y) expected_means.push_back(int(row[y] / c.w));
    // Widened to int so that the bytes compare with the expected means and print as numbers.
    means.assign(scratch.begin(), scratch.end());
    EXPECT_EQ(means, expected_means);
  }
}

TEST(FastImageFilters, FusedStepsMatchTheStepsInTurn) {
  // Blur5x5Cleared = Blur5x5, then ClearBorder(2); GradientDilated =
  // Gradient into a new image, then Dilate3x3; DoubleSizeAtLeast =
  // DoubleSize, then the floor, on a destination whose untouched rows hold
  // earlier values. Sizes: few rows, the smallest that
  // make each part, long images, and rows too wide for the row buffers.
  struct Case {
    uint32_t w, h;  // of the source
  };
  const Case cases[] = {{16, 1}, {16, 2}, {32, 3}, {32, 4}, {48, 5}, {16, 9}, {64, 6}, {320, 120}, {640, 240}, {1040, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    ScopedImage src(c.w, c.h);
    FillRandom(src, c.w + c.h);
    // The values run from about 10 to 30, on both sides of the floor of 15 used below.
    if (c.w == 640)  // smooth content: small gradients and many pixels at the floor
      for (uint32_t y = 0; y < c.h; ++y)
        for (uint32_t x = 0; x < c.w; ++x) src.at(x, y) = uint8_t(20 + 10 * std::sin(x * 0.05 + y * 0.1));
    ScopedImage blurred, cleared;
    ASSERT_TRUE(src.Blur5x5(blurred));
    // Clearing the frame of two pixels removes what the plain blur leaves undefined there, so
    // whole buffers can be compared.
    blurred.ClearBorder(2);
    ASSERT_TRUE(src.Blur5x5Cleared(cleared));
    EXPECT_EQ(cleared.pixels(), blurred.pixels()) << "Blur5x5Cleared";

    // Dilating row 2 reads row 1, which the gradient model leaves undefined. The frame of this new
    // image therefore influences the result that the fused filter has to match.
    ScopedImage gradient(c.w, c.h), dilated, fused;
    ASSERT_TRUE(FastImage::Gradient(src, gradient));
    ASSERT_TRUE(FastImage::Dilate3x3(gradient, dilated));
    ASSERT_TRUE(FastImage::GradientDilated(src, fused));
    EXPECT_EQ(fused.pixels(), dilated.pixels()) << "GradientDilated";

    ScopedImage earlier(2 * c.w, 2 * c.h), doubled, raised;
    FillRandom(earlier, 99);
    // Both destinations start with the same random pixels. Rows that doubling does not write keep
    // them, so different starting contents would make the comparison fail for no reason.
    ASSERT_TRUE(FastImage::Copy(earlier, doubled));
    ASSERT_TRUE(FastImage::Copy(earlier, raised));
    ASSERT_TRUE(FastImage::DoubleSize(src, doubled));
    // Raises the doubled image in place, over its whole area, so the rows kept from earlier are
    // lifted to the floor too. The fused call has to do the same.
    ASSERT_TRUE(FastImage::MaxWith(doubled, doubled));
    ASSERT_TRUE(FastImage::DoubleSizeAtLeast(src, raised, 15));
    EXPECT_EQ(raised.pixels(), doubled.pixels()) << "DoubleSizeAtLeast";
  }
}

TEST(FastImageFilters, SmoothRecursiveDarkensAConstantSlightly) {
  // Each pass settles at 95 p / 0.375 / 256, about 0.99 p, rounded down: a
  // constant 100 becomes 98 after the vertical passes and 96 after the
  // horizontal ones, a little more near the ends, where the passes start.
  uint8_t scratch[640];
  ScopedImage image(640, 480), out;
  FillConstant(image, 100);
  ASSERT_TRUE(FastImage::SmoothRecursive(image, out, scratch));
  // ASSERT stops at the first pixel out of range, instead of reporting up to 307200 failures.
  for (size_t i = 0; i < size_t(640) * 480; ++i) ASSERT_TRUE(out.data[i] >= 96 && out.data[i] <= 98) << i;
  EXPECT_EQ(out.at(320, 240), 96);
  // In the corner the forward passes have only just started. Vertically 100 gives 99 forward and
  // 98 backward, averaged up to 99; horizontally that gives 98 and 97, averaged up to 98.
  EXPECT_EQ(out.at(0, 0), 98);
}

}  // namespace
