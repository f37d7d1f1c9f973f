/*
 * Tests of warping an image through a pair of float maps, and of inverting and turning such maps.
 * Cases fill map_x and map_y from two functions of column and row, call Warp, InvertWarpMaps or
 * the turning methods, and compare the results with values computed in the test. A map entry is a
 * source position, and NaN marks one without a value. Refused input is checked by the exact text
 * on stderr.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tests/capture/ImageTestSupport.h"

using namespace image_test;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Maps of width x height with map_x[i, j] = fx(j, i) and map_y[i, j] = fy(j, i).
void MakeMaps(FastFloatImage& map_x, FastFloatImage& map_y, uint32_t width, uint32_t height,
              std::function<float(float, float)> fx, std::function<float(float, float)> fy) {
  // Allocate takes the height first, while the ScopedFloatImage constructor takes the width first.
  // A failing ASSERT_TRUE leaves only this helper, not the calling test.
  ASSERT_TRUE(map_x.Allocate(height, width));
  ASSERT_TRUE(map_y.Allocate(height, width));
  for (uint32_t i = 0; i < height; ++i)
    for (uint32_t j = 0; j < width; ++j) {
      map_x.data[i * width + j] = fx(float(j), float(i));
      map_y.data[i * width + j] = fy(float(j), float(i));
    }
}

float Identity(float v, float) { return v; }
float IdentityY(float, float v) { return v; }

TEST(WarpMaps, WarpSamplesThroughFullOrReducedHeightMaps) {
  for (uint32_t k : {1u, 2u, 4u}) {
    SCOPED_TRACE(k);
    ScopedImage src(32, 12), dst;
    FillRandom(src, k);
    ScopedFloatImage map_x, map_y;
    // A full-resolution map k times as tall as the image: y in map rows.
    MakeMaps(map_x, map_y, 32, 12 * k, Identity, [k](float, float i) { return float(i / k * k); });
    // For k = 4 the map has 48 rows with y values up to 47, yet dst must match src row for row
    // over 12 rows, so Warp has to bring y back to image rows.
    ASSERT_TRUE(FastImage::Warp(src, dst, map_x, map_y));
    for (uint32_t i = 0; i < 12; ++i)
      for (uint32_t j = 0; j < 32; ++j) {
        // Positions need x > 0 and y > 0, and sampling keeps a margin of 2.
        const bool inside = j > 0 && i > 0 && j < 30 && i < 10;
        ASSERT_EQ(dst.at(j, i), inside ? src.at(j, i) : 0) << j << "," << i;
      }
  }
}

TEST(WarpMaps, WarpInterpolatesAndZeroesPositionsWithoutValue) {
  ScopedImage src(16, 8), dst;
  FillConstant(src, 0);
  // The only bright pixel. Sampling at x = 4.5, y = 3 mixes columns 4 and 5 of row 3 in equal
  // parts: (0 + 100) / 2 = 50.
  src.at(5, 3) = 100;
  ScopedFloatImage map_x, map_y;
  MakeMaps(map_x, map_y, 16, 8, [](float, float) { return 4.5f; }, [](float, float) { return 3.0f; });
  // One bad coordinate is enough to zero a pixel: entry 1 keeps a valid y, entry 2 a valid x.
  map_x.data[1] = kNaN;
  map_y.data[2] = kNaN;
  map_x.data[3] = 16.0f;  // x must stay below the map's width
  ASSERT_TRUE(FastImage::Warp(src, dst, map_x, map_y));
  EXPECT_EQ(dst.data[0], 50);  // halfway between 0 and 100
  EXPECT_EQ(dst.data[1], 0);
  EXPECT_EQ(dst.data[2], 0);
  EXPECT_EQ(dst.data[3], 0);
  EXPECT_EQ(dst.data[4], 50);
}

TEST(WarpMaps, WarpRefusesMapsOfAnotherShape) {
  struct Case {
    const char* name;
    uint32_t map_width, map_height, map_y_width, map_y_height;
    const char* message;
  };
  const char* kWidths = "FAST_IMAGE_ERROR: Warp map and image must have same widths.\n";
  const char* kHeights = "FAST_IMAGE_ERROR: Map heights are incompatible with image.\n";
  // Heights of 1, 2 and 4 times the image's are accepted above, so 24 and 4 rows are refused for
  // an image of 8. In the last case 16 and 8 rows would each fit alone, but the two maps must
  // agree.
  const Case cases[] = {
      {"three times the height", 32, 24, 32, 24, kHeights},
      {"half the height", 32, 4, 32, 4, kHeights},
      {"other width", 16, 8, 16, 8, kWidths},
      {"map_y narrower", 32, 8, 16, 8, kWidths},
      {"map_y shorter", 32, 16, 32, 8, kHeights},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedImage src(32, 8), dst;
    ScopedFloatImage map_x(c.map_width, c.map_height), map_y(c.map_y_width, c.map_y_height);
    bool result = true;
    EXPECT_EQ(StderrOf([&] { result = FastImage::Warp(src, dst, map_x, map_y); }), c.message);
    EXPECT_FALSE(result);
  }
}

TEST(WarpMaps, InvertingTheIdentityGivesTheIdentity) {
  ScopedFloatImage map_x, map_y, inverse_x, inverse_y;
  MakeMaps(map_x, map_y, 16, 9, Identity, IdentityY);
  InvertWarpMaps(map_x, map_y, inverse_x, inverse_y);
  for (uint32_t i = 0; i < 9; ++i)
    for (uint32_t j = 0; j < 16; ++j) {
      // The exact comparison covers the last column and row too, and fails on NaN, so no pixel of
      // the inverse may stay empty.
      ASSERT_EQ(inverse_x.at(j, i), float(j)) << j << "," << i;
      ASSERT_EQ(inverse_y.at(j, i), float(i)) << j << "," << i;
    }
}

TEST(WarpMaps, InverseSendsMappedPositionsBack) {
  // A mild lens distortion around the centre, and a shift.
  const float cx = 40, cy = 30;
  struct Case {
    const char* name;
    std::function<float(float, float)> fx, fy;
  };
  // At (5, 5) the distortion factor is 1 + 2e-5 * (35 * 35 + 25 * 25) = 1.037, which maps the
  // pixel to about (3.7, 4.1). At (0, 0) it is 1.05, and the position (-2, -1.5) falls outside the
  // image.
  const Case cases[] = {
      {"shift", [](float x, float) { return x + 0.5f; }, [](float, float y) { return y - 0.25f; }},
      {"distortion",
       [=](float x, float y) { return cx + (x - cx) * (1 + 2e-5f * ((x - cx) * (x - cx) + (y - cy) * (y - cy))); },
       [=](float x, float y) { return cy + (y - cy) * (1 + 2e-5f * ((x - cx) * (x - cx) + (y - cy) * (y - cy))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedFloatImage map_x, map_y, inverse_x, inverse_y;
    MakeMaps(map_x, map_y, 80, 60, c.fx, c.fy);
    InvertWarpMaps(map_x, map_y, inverse_x, inverse_y);
    int checked = 0;
    // The border of 5 pixels is left out because positions there can map outside the inverse.
    for (uint32_t i = 5; i < 55; ++i)
      for (uint32_t j = 5; j < 75; ++j) {
        const float x = map_x.at(j, i), y = map_y.at(j, i);
        ASSERT_NEAR(inverse_x.SampleBilinear(x, y), float(j), 0.01f) << j << "," << i;
        ASSERT_NEAR(inverse_y.SampleBilinear(x, y), float(i), 0.01f) << j << "," << i;
        ++checked;
      }
    EXPECT_EQ(checked, 50 * 70);
  }
}

TEST(WarpMaps, CellsWithoutAreaOrValueLeaveTheInverseEmpty) {
  struct Case {
    const char* name;
    std::function<float(float, float)> fx, fy;
    bool all_nan;
  };
  // The constant map folds every cell onto the point (3, 2), so no cell has an area. The huge map
  // stays finite, up to 1.5e31, but its cells are 1e30 pixels wide and must be left out as well.
  const Case cases[] = {
      {"constant", [](float, float) { return 3.0f; }, [](float, float) { return 2.0f; }, true},
      {"all NaN", [](float, float) { return kNaN; }, [](float, float) { return kNaN; }, true},
      {"infinite", [](float, float) { return INFINITY; }, IdentityY, true},
      {"huge", [](float x, float) { return x * 1e30f; }, [](float, float y) { return y * 1e30f; }, true},
      // Left half without values: the right half still inverts.
      {"half NaN", [](float x, float) { return x < 8 ? kNaN : x; }, IdentityY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedFloatImage map_x, map_y, inverse_x, inverse_y;
    MakeMaps(map_x, map_y, 16, 6, c.fx, c.fy);
    InvertWarpMaps(map_x, map_y, inverse_x, inverse_y);
    ASSERT_EQ(inverse_x.width, 16u);
    ASSERT_EQ(inverse_y.height, 6u);
    for (uint32_t i = 0; i < 6; ++i)
      for (uint32_t j = 0; j < 16; ++j) {
        // In the half NaN case the first cell with four valid corners starts at column 8, so that
        // column is already filled and column 7 is not.
        const bool empty = c.all_nan || j < 8;
        EXPECT_EQ(std::isnan(inverse_x.at(j, i)), empty) << j << "," << i;
        EXPECT_EQ(std::isnan(inverse_y.at(j, i)), empty) << j << "," << i;
        if (!empty) {
          EXPECT_EQ(inverse_x.at(j, i), float(j));
        }
      }
  }
}

TEST(WarpMaps, MapsOfDifferentSizesAreRefused) {
  ScopedFloatImage map_x(16, 6), map_y(16, 5), inverse_x, inverse_y;
  EXPECT_EQ(StderrOf([&] { InvertWarpMaps(map_x, map_y, inverse_x, inverse_y); }),
            "FAST_IMAGE_ERROR: Warp maps must have the same size.\n");
  // A refusal still has to leave both outputs allocated and full of NaN: 96 values for the 16 x 6
  // map, 80 for the 16 x 5 one.
  for (uint32_t i = 0; i < 16 * 6; ++i) ASSERT_TRUE(std::isnan(inverse_x.data[i]));
  for (uint32_t i = 0; i < 16 * 5; ++i) ASSERT_TRUE(std::isnan(inverse_y.data[i]));
}

TEST(WarpMaps, TurningAMapBy180Degrees) {
  // The device used upside down: the map is mirrored and flipped, and its
  // positions reflected, so that it still points at the same pixels.
  ScopedFloatImage map_x, map_y, mirrored, turned;
  MakeMaps(map_x, map_y, 8, 3, [](float x, float y) { return x + 0.25f * y; }, IdentityY);
  ASSERT_TRUE(map_x.Mirror(mirrored));
  ASSERT_TRUE(mirrored.FlipVertical(turned));
  // Reflecting replaces x by 7 - x, with 7 the last column. For example, turned(0, 0) comes from
  // map_x(7, 2) = 7.5 and becomes -0.5, so values are not clamped to the image.
  turned.ReflectX();
  for (uint32_t i = 0; i < 3; ++i)
    for (uint32_t j = 0; j < 8; ++j) ASSERT_FLOAT_EQ(turned.at(j, i), 7 - map_x.at(7 - j, 2 - i));
  ASSERT_TRUE(map_y.Mirror(mirrored));
  ASSERT_TRUE(mirrored.FlipVertical(turned));
  turned.ReflectY();
  // Row i holds 2 - (2 - i) = i: for an identity map the flip and the reflection cancel out.
  for (uint32_t i = 0; i < 3; ++i)
    for (uint32_t j = 0; j < 8; ++j) ASSERT_FLOAT_EQ(turned.at(j, i), float(i));
}

}  // namespace
