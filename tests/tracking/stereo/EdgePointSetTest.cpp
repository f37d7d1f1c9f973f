// Edge points: extraction of threshold crossings, rectification through
// inverse maps, linking into contours and the contour clean-up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "tests/capture/ImageTestSupport.h"
#include "tests/fixtures/Fixtures.h"
#include "tracking/stereo/EdgePointSet.h"

using image_test::ScopedFloatImage;
using image_test::ScopedImage;

namespace {

// Draws a bright shape (200 on 20) with anti-aliased borders from a coverage
// test evaluated at 4 x 4 sub-pixel positions.
void DrawShape(FastImage& image, const std::function<bool(double, double)>& inside) {
  for (uint32_t r = 0; r < image.height; ++r) {
    for (uint32_t c = 0; c < image.width; ++c) {
      int hits = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) hits += inside(c + (sx + 0.5) / 4 - 0.5, r + (sy + 0.5) / 4 - 0.5);
      image.data[r * image.width + c] = uint8_t(20 + 180 * hits / 16);
    }
  }
}

// A vertical bar of half-width w around column cx from row top (rounded cap
// when rounded) down past the image bottom.
std::function<bool(double, double)> Bar(double cx, double w, double top, bool rounded) {
  return [=](double x, double y) {
    if (rounded) {
      if (y < top) return false;
      if (y < top + w) return (x - cx) * (x - cx) + (y - top - w) * (y - top - w) <= w * w;
      return std::fabs(x - cx) <= w;
    }
    return y >= top && std::fabs(x - cx) <= w;
  };
}

struct Frame {
  ScopedImage image, threshold, mask;
  Frame(uint32_t w, uint32_t h, uint8_t t = 105) : image(w, h), threshold(w, h), mask(w, h) {
    image_test::FillConstant(threshold, t);
    image_test::FillConstant(mask, 255);
  }
};

std::unique_ptr<EdgePointSet> ExtractAndLink(Frame& f) {
  auto set = std::make_unique<EdgePointSet>();
  set->Extract(f.image, f.threshold, f.mask);
  set->Link();
  set->ResolveContours();
  return set;
}

// Contours that still carry links after the clean-up.
std::set<int32_t> LiveContours(const EdgePointSet& s) {
  std::set<int32_t> live;
  for (int32_t c = 0; c < s.contour_count; ++c) {
    const int32_t start = s.contour_start[c];
    if (s.link1[start] >= 0 || s.link2[start] >= 0) live.insert(c);
  }
  return live;
}

// Points of the chain that starts at p.
std::vector<int32_t> Chain(const EdgePointSet& s, int32_t p) {
  std::vector<int32_t> out;
  while (p >= 0 && out.size() < 100000) {
    out.push_back(p);
    p = s.link1[p];
  }
  return out;
}

}  // namespace

TEST(EdgePointExtractTest, CrossingCases) {
  // Each case sets d = I - T at (i, j), at its right neighbour and below it.
  struct Case {
    const char* name;
    int d, dr, dd;
    bool found;
    float x, y;
    int32_t kind;
  };
  const Case cases[] = {
      {"equal to threshold, right above", 0, 20, 0, true, 20.0f, 10.0f, 1},
      {"rising across", -10, 30, 0, true, 20.25f, 10.0f, 1},
      {"falling across", 30, -10, 0, true, 20.75f, 10.0f, 2},
      {"touch from below, row below above", -10, 0, 5, true, 21.0f, 10.0f, -1},
      {"touch from below, row below under", -10, 0, -5, true, 21.0f, 10.0f, -2},
      {"vertical crossing downward", -10, -3, 30, true, 20.0f, 10.25f, -1},
      {"vertical crossing upward", 30, 3, -10, true, 20.0f, 10.75f, -2},
      {"both at threshold", 0, 0, 40, false, 0, 0, 0},
      {"no crossing", 10, 10, 10, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f(32, 24, 100);
    // Pixels around (10, 20) only; everything else equals the threshold
    // minus one so that no other crossing appears (d = dr = dd = -1).
    image_test::FillConstant(f.image, 99);
    f.image.at(20, 10) = uint8_t(100 + c.d);
    f.image.at(21, 10) = uint8_t(100 + c.dr);
    f.image.at(20, 11) = uint8_t(100 + c.dd);
    // Keep only the pixel under test in the mask.
    image_test::FillConstant(f.mask, 0);
    f.mask.at(20, 10) = 6;
    EdgePointSet s;
    s.Extract(f.image, f.threshold, f.mask);
    ASSERT_EQ(s.count, c.found ? 1 : 0);
    if (!c.found) continue;
    EXPECT_FLOAT_EQ(s.x[0], c.x);
    EXPECT_FLOAT_EQ(s.y[0], c.y);
    EXPECT_EQ(s.kind[0], c.kind);
  }
}

TEST(EdgePointExtractTest, MaskBorderAndLimit) {
  Frame f(64, 32, 100);
  image_test::FillRandom(f.image, 7);
  // A gradient mask of 5 hides every crossing.
  image_test::FillConstant(f.mask, 5);
  auto s = std::make_unique<EdgePointSet>();
  s->Extract(f.image, f.threshold, f.mask);
  EXPECT_EQ(s->count, 0);
  EXPECT_EQ(s->width, 64);
  EXPECT_EQ(s->height, 32);

  // Random noise has crossings nearly everywhere; all lie inside the border.
  image_test::FillConstant(f.mask, 6);
  s->Extract(f.image, f.threshold, f.mask);
  ASSERT_GT(s->count, 100);
  for (int32_t i = 0; i < s->count; ++i) {
    ASSERT_GE(s->x[i], 4.0f);
    ASSERT_LE(s->x[i], 60.0f);
    ASSERT_GE(s->y[i], 4.0f);
    ASSERT_LE(s->y[i], 28.0f);
  }

  // A large noise image stops at exactly 20000 points, and the last point
  // recorded lies far above the bottom rows (the scan stopped).
  Frame big(640, 480, 128);
  image_test::FillRandom(big.image, 3);
  s->Extract(big.image, big.threshold, big.mask);
  EXPECT_EQ(s->count, EdgePointSet::kMaxPoints);
  EXPECT_LT(s->y[s->count - 1], 200.0f);
}

// The gradient test given as bits finds the points the mask image gives:
// random images and masks around the mask's floor of 6, widths ending on a
// whole and on a part of a 64-bit word, and the 20000-point limit.
TEST(EdgePointExtractTest, GradientBitsGiveTheMaskImagesPoints) {
  const struct {
    uint32_t w, h;
    uint8_t mask_top;  // mask values 0..mask_top
  } cases[] = {{16, 12, 12},  {48, 20, 12},  {64, 32, 8},    {80, 30, 12},
               {208, 62, 40}, {640, 240, 7}, {640, 480, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    Frame f(c.w, c.h, 128);
    image_test::FillRandom(f.image, c.w + c.h);
    image_test::FillRandom(f.mask, c.w * c.h);
    const size_t words = (c.w + 63) / 64 + 1;  // one spare word a row
    std::vector<uint64_t> bits(words * c.h, 0);
    for (uint32_t y = 0; y < c.h; ++y)
      for (uint32_t x = 0; x < c.w; ++x) {
        uint8_t& m = f.mask.at(x, y);
        m = uint8_t(m % (c.mask_top + 1));
        if (m >= 6) bits[y * words + x / 64] |= uint64_t(1) << (x % 64);
      }
    auto from_mask = std::make_unique<EdgePointSet>();
    auto from_bits = std::make_unique<EdgePointSet>();
    from_mask->Extract(f.image, f.threshold, f.mask);
    from_bits->Extract(f.image, f.threshold, bits.data(), words);
    ASSERT_GT(from_mask->count, 0);
    ASSERT_EQ(from_bits->count, from_mask->count);
    EXPECT_EQ(from_bits->width, from_mask->width);
    EXPECT_EQ(from_bits->height, from_mask->height);
    for (int32_t i = 0; i < from_mask->count; ++i) {
      ASSERT_EQ(from_bits->x[i], from_mask->x[i]) << i;
      ASSERT_EQ(from_bits->y[i], from_mask->y[i]) << i;
      ASSERT_EQ(from_bits->kind[i], from_mask->kind[i]) << i;
    }
  }
}

TEST(EdgePointExtractTest, MismatchedImagesLeaveTheSetEmpty) {
  Frame f(64, 32);
  ScopedImage small(48, 32);
  DrawShape(f.image, Bar(30, 5, 0, false));
  EdgePointSet s;
  s.Extract(f.image, f.threshold, f.mask);
  ASSERT_GT(s.count, 0);
  const std::string err = image_test::StderrOf([&] { s.Extract(f.image, small, f.mask); });
  EXPECT_NE(err.find("CONTOUR_ERROR"), std::string::npos);
  EXPECT_EQ(s.count, 0);
}

TEST(EdgePointLinkTest, SortAndMergeDuplicates) {
  EdgePointSet s;
  const float xs[] = {5, 3, 5, 9, 5, 1};
  const float ys[] = {2, 1, 2, 2, 2, 2};
  const int32_t ks[] = {1, 2, -1, 2, -2, 1};
  s.count = 6;
  for (int i = 0; i < 6; ++i) s.x[i] = xs[i], s.y[i] = ys[i], s.kind[i] = ks[i];
  s.SortByRow();
  s.MergeDuplicates();
  // Row 1 first; in row 2 the three points at x = 5 become one, which takes
  // the last one's kind and goes after the other points of the row.
  ASSERT_EQ(s.count, 4);
  const float want_x[] = {3, 9, 1, 5};
  const int32_t want_kind[] = {2, 2, 1, -2};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(s.x[i], want_x[i]) << i;
    EXPECT_EQ(s.kind[i], want_kind[i]) << i;
  }
  EXPECT_EQ(s.y[0], 1.0f);
  EXPECT_EQ(s.y[3], 2.0f);
}

TEST(EdgePointLinkTest, RoundedBarIsOneContourWithTwoBranches) {
  Frame f(96, 80);
  DrawShape(f.image, Bar(40, 8, 20, true));
  auto s = ExtractAndLink(f);
  const auto live = LiveContours(*s);
  ASSERT_EQ(live.size(), 1u);
  const int32_t start = s->contour_start[*live.begin()];
  EXPECT_EQ(s->kind[start], EdgePointSet::kStart);
  EXPECT_LT(s->y[start], 21.5f);
  ASSERT_GE(s->link1[start], 0);
  ASSERT_GE(s->link2[start], 0);
  // Below the cap each branch keeps one side's kind, left 1 and right 2.
  for (int32_t branch : {s->link1[start], s->link2[start]}) {
    const auto chain = Chain(*s, branch);
    ASSERT_GT(chain.size(), 40u);
    const bool left = s->x[chain.back()] < 40;
    for (int32_t p : chain) {
      if (s->y[p] < 32) continue;
      EXPECT_EQ(s->kind[p], left ? 1 : 2) << "y " << s->y[p];
      EXPECT_NEAR(s->x[p], left ? 32 : 48, 0.6);
    }
  }
}

TEST(EdgePointLinkTest, OpenBranchesSurviveOnlyWhenLong) {
  // A bar crossing the whole image gives two single-branch contours with
  // open ends: cut when they have at most 16 links, kept when longer (rows
  // 4 to height-5 carry points).
  struct Case {
    uint32_t height;
    size_t live;
  };
  for (const Case c : {Case{24, 0}, Case{25, 0}, Case{26, 2}, Case{40, 2}}) {
    SCOPED_TRACE(c.height);
    Frame f(64, c.height);
    DrawShape(f.image, Bar(30, 6, -5, false));
    auto s = ExtractAndLink(f);
    EXPECT_EQ(s->contour_count, 2);
    EXPECT_EQ(LiveContours(*s).size(), c.live);
  }
}

TEST(EdgePointLinkTest, ClosedContoursKeepOnlyDarkHoles) {
  // A small bright spot is a closed contour of a bright object: removed. A
  // small dark hole in a bright area is kept.
  Frame spot(64, 48);
  DrawShape(spot.image, [](double x, double y) { return (x - 30) * (x - 30) + (y - 24) * (y - 24) <= 9; });
  EXPECT_TRUE(LiveContours(*ExtractAndLink(spot)).empty());

  Frame hole(64, 48);
  DrawShape(hole.image, [](double x, double y) { return (x - 30) * (x - 30) + (y - 24) * (y - 24) > 9; });
  image_test::FillConstant(hole.mask, 0);
  for (uint32_t r = 12; r < 36; ++r)
    for (uint32_t c = 18; c < 42; ++c) hole.mask.at(c, r) = 255;
  auto s = ExtractAndLink(hole);
  const auto live = LiveContours(*s);
  ASSERT_EQ(live.size(), 1u);
  const int32_t start = s->contour_start[*live.begin()];
  EXPECT_GE(s->link1[start], 0);
  EXPECT_GE(s->link2[start], 0);
}

TEST(EdgePointLinkTest, TwoBarsJoinedBelowBridgeTheirGap) {
  // Two fingers that merge into one body lower down: the gap between them
  // closes, so the right side of the left bar and the left side of the
  // right bar end in each other.
  Frame f(128, 90);
  DrawShape(f.image, [](double x, double y) {
    if (y < 15) return false;
    if (y > 50) return x >= 30 && x <= 90;
    return std::fabs(x - 40) <= 10 || std::fabs(x - 80) <= 10;
  });
  auto s = ExtractAndLink(f);
  ASSERT_EQ(s->contour_count, 2);
  EXPECT_EQ(LiveContours(*s).size(), 2u);
  // The two ends of the gap are bridged: one of them links into the other.
  int joined = 0;
  for (int32_t i = 0; i < s->count; ++i) joined += s->link1[i] == -2;
  EXPECT_EQ(joined, 1);
}

TEST(EdgePointRectifyTest, MapScalesAndMisfits) {
  // Inverse maps of 64 x 48 that send (mx, my) to (mx + 1000, 2 my + 500),
  // recognisable values that show where the sample was taken.
  ScopedFloatImage ix(64, 48), iy(64, 48);
  for (uint32_t r = 0; r < 48; ++r)
    for (uint32_t c = 0; c < 64; ++c) ix.at(c, r) = c + 1000.0f, iy.at(c, r) = 2.0f * r + 500.0f;
  ix.at(12, 20) = NAN;

  struct Case {
    const char* name;
    int32_t width, height;
    bool fits;
    float kx, ky;  // map size over image size
  };
  const Case cases[] = {
      {"full size", 64, 48, true, 1, 1},
      {"half height", 64, 24, true, 1, 2},
      {"quarter height", 64, 12, true, 1, 4},
      {"half width and height", 32, 24, true, 2, 2},
      {"three quarters", 64, 36, false, 0, 0},
      {"wider than map", 128, 48, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgePointSet s;
    s.width = c.width;
    s.height = c.height;
    s.count = 3;
    s.x = {};
    s.x[0] = 5.5f, s.y[0] = 5.0f, s.kind[0] = 1;
    s.x[1] = 12.0f / c.kx, s.y[1] = 20.0f / c.ky, s.kind[1] = 2;  // NaN cell when the map fits
    s.x[2] = 8.0f, s.y[2] = 7.25f, s.kind[2] = 2;
    std::string err = image_test::StderrOf([&] { s.Rectify(c.height, ix, iy); });
    if (!c.fits) {
      EXPECT_NE(err.find("CONTOUR_ERROR: Map heights are incompatible with original image."), std::string::npos);
      EXPECT_EQ(s.count, 0);
      continue;
    }
    EXPECT_TRUE(err.empty());
    ASSERT_EQ(s.count, 2);
    EXPECT_FLOAT_EQ(s.x[0], (c.kx * 5.5f + 1000.0f) / c.kx);
    EXPECT_FLOAT_EQ(s.y[0], (2.0f * c.ky * 5.0f + 500.0f) / c.ky);
    EXPECT_EQ(s.kind[0], 1);
    EXPECT_FLOAT_EQ(s.x[1], (c.kx * 8.0f + 1000.0f) / c.kx);
    EXPECT_FLOAT_EQ(s.y[1], (2.0f * c.ky * 7.25f + 500.0f) / c.ky);
    EXPECT_EQ(s.kind[1], 2);
  }
}

TEST(EdgePointRectifyTest, InterleavedMapsGiveTheTwoMapResultBitForBit) {
  // Uneven map values (with a NaN and an infinite cell) so every weight and
  // corner matters; points on a grid reaching past the maps' inner area.
  constexpr uint32_t kMapW = 64, kMapH = 48;
  ScopedFloatImage ix(kMapW, kMapH), iy(kMapW, kMapH), pairs;
  for (uint32_t r = 0; r < kMapH; ++r)
    for (uint32_t c = 0; c < kMapW; ++c) {
      ix.at(c, r) = c + 0.37f * std::sin(0.9f * r + 0.3f * c) + 1000.0f;
      iy.at(c, r) = r * 1.7f + 0.21f * std::cos(0.5f * c - 0.8f * r) - 40.0f;
    }
  ix.at(30, 10) = NAN;
  iy.at(7, 33) = INFINITY;
  ASSERT_TRUE(InterleaveMaps(ix, iy, pairs));
  ASSERT_EQ(pairs.width, 2 * kMapW);
  ASSERT_EQ(pairs.height, kMapH);
  EXPECT_EQ(pairs.at(2 * 5, 9), ix.at(5, 9));
  EXPECT_EQ(pairs.at(2 * 5 + 1, 9), iy.at(5, 9));

  const struct {
    int32_t width, height;
  } sizes[] = {{64, 48}, {32, 48}, {64, 24}, {32, 12}, {16, 24}, {16, 12}, {48, 48}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    auto two = std::make_unique<EdgePointSet>(), one = std::make_unique<EdgePointSet>();
    for (EdgePointSet* s : {two.get(), one.get()}) {
      s->width = size.width;
      s->height = size.height;
      s->count = 0;
      for (float y = -2.0f; y < size.height + 2.0f; y += 0.73f)
        for (float x = -2.0f; x < size.width + 2.0f; x += 0.61f) {
          s->x[s->count] = x, s->y[s->count] = y, s->kind[s->count] = s->count % 3;
          ++s->count;
        }
    }
    const std::string err_two = image_test::StderrOf([&] { two->Rectify(size.height, ix, iy); });
    const std::string err_one = image_test::StderrOf([&] { one->Rectify(size.height, pairs); });
    EXPECT_EQ(err_one, err_two);
    ASSERT_EQ(one->count, two->count);
    if (size.width != 48) {
      EXPECT_GT(one->count, 100);
    }
    for (int32_t i = 0; i < one->count; ++i) {
      ASSERT_EQ(std::memcmp(&one->x[i], &two->x[i], sizeof(float)), 0) << i;
      ASSERT_EQ(std::memcmp(&one->y[i], &two->y[i], sizeof(float)), 0) << i;
      ASSERT_EQ(one->kind[i], two->kind[i]) << i;
    }
  }
}

TEST(EdgePointSetTest, CopyAndSaveText) {
  Frame f(64, 40);
  DrawShape(f.image, Bar(30, 6, 10, true));
  auto s = ExtractAndLink(f);
  auto copy = std::make_unique<EdgePointSet>();
  copy->CopyFrom(*s);
  ASSERT_EQ(copy->count, s->count);
  ASSERT_EQ(copy->contour_count, s->contour_count);
  for (int32_t i = 0; i < s->count; ++i) {
    ASSERT_EQ(copy->x[i], s->x[i]);
    ASSERT_EQ(copy->link1[i], s->link1[i]);
    ASSERT_EQ(copy->link2[i], s->link2[i]);
    ASSERT_EQ(copy->kind[i], s->kind[i]);
  }

  fixtures::TempDir dir;
  EdgePointSet few;
  few.count = 2;
  few.x[0] = 1.5f, few.y[0] = 10.0f, few.link1[0] = 1, few.link2[0] = -1;
  few.x[1] = 0.333333343f, few.y[1] = 1234567.0f, few.link1[1] = -2, few.link2[1] = -1;
  ASSERT_TRUE(few.SaveText((dir / "c.txt").string()));
  EXPECT_EQ(fixtures::ReadFile(dir / "c.txt"),
            "### Points ### (x, y, link1, link2)\n1.5 10 1 -1\n0.333333 1.23457e+06 -2 -1\n");
  EXPECT_FALSE(few.SaveText((dir / "missing" / "c.txt").string()));
}
