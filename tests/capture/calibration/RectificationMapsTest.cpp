/*
 * Checks the coordinate maps that ComputeForwardMaps fills from a DeviceCalibration, one x and one
 * y float for each pixel, against reference values, an identity case and undefined or refused
 * input. Control runs the same way where a test alters a calibration: the parameters go into the
 * camera arrays, BuildRotations derives the rest from them, and only then are the maps computed
 * for one camera. Each test builds its own calibration, so the tests share no state.
 */
#include "capture/calibration/RectificationMaps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/fixtures/CalibrationBlocks.h"

namespace {

TEST(RectificationMapsTest, ForwardMapsOfKnownBlockMatchIndependentValues) {
  const DeviceCalibration c = fixtures::KnownCalibration();
  ASSERT_TRUE(c.valid);
  const int w = 640, h = 480;
  std::vector<float> fx[2], fy[2];
  for (int cam = 0; cam < 2; ++cam) {
    fx[cam].resize(w * h);
    fy[cam].resize(w * h);
    ASSERT_TRUE(ComputeForwardMaps(c, cam, w, h, fx[cam].data(), fy[cam].data()));
  }
  // Lens model and projection evaluated in double precision, independently.
  struct Case {
    int cam, column, row;
    double x, y;
  } cases[] = {
      {0, 0, 0, 41.787653, 46.094624},     {0, 639, 0, 568.377928, 45.520082},
      {0, 320, 240, 310.353793, 243.469402}, {0, 100, 400, 112.939291, 390.173307},
      {0, 639, 479, 573.815619, 436.470238}, {0, 17, 233, 41.067674, 239.976826},
      {1, 0, 0, 58.147541, 29.869549},     {1, 639, 0, 594.871060, 35.187699},
      {1, 320, 240, 322.257578, 234.051300}, {1, 100, 400, 121.764766, 375.297948},
      {1, 639, 479, 586.749428, 438.597791}, {1, 17, 233, 53.956742, 223.897091},
  };
  for (const Case& k : cases) {
    // The maps are row by row: column 17 of row 233 lies at 233 * 640 + 17 = 149137.
    const std::size_t at = std::size_t(k.row) * w + k.column;
    EXPECT_NEAR(fx[k.cam][at], k.x, 2e-3) << k.cam << " " << k.column << " " << k.row;
    EXPECT_NEAR(fy[k.cam][at], k.y, 2e-3) << k.cam << " " << k.column << " " << k.row;
  }
}

TEST(RectificationMapsTest, UndistortedUnrotatedCameraMapsEachPixelToItself) {
  for (float focal : {500.0f, 512.0f, 333.3f}) {
    DeviceCalibration c;
    c.baseline = -40.0f;
    for (auto& p : c.camera) {
      // Zeros leave no lens distortion and no rotation. With equal raw and rectified focal lengths
      // and centres the two projections then cancel, whatever the centre is.
      p.fill(0.0f);
      p[DeviceCalibration::kFocal] = p[DeviceCalibration::kRectFocal] = focal;
      p[DeviceCalibration::kCenterX] = p[DeviceCalibration::kRectCenterX] = 2.5f;
      p[DeviceCalibration::kCenterY] = p[DeviceCalibration::kRectCenterY] = -1.25f;
    }
    ASSERT_TRUE(c.BuildRotations());
    const int w = 64, h = 48;
    std::vector<float> fx(w * h), fy(w * h);
    ASSERT_TRUE(ComputeForwardMaps(c, 1, w, h, fx.data(), fy.data()));
    for (int row = 0; row < h; ++row)
      for (int col = 0; col < w; ++col) {
        ASSERT_NEAR(fx[row * w + col], col, 1e-4) << focal;
        ASSERT_NEAR(fy[row * w + col], row, 1e-4) << focal;
      }
  }
}

TEST(RectificationMapsTest, UndefinedLensValuesBecomeNaNAndBadArgumentsWriteNothing) {
  DeviceCalibration c = fixtures::KnownCalibration();
  // A denominator 1 + k4 r^2 that vanishes on the circle r^2 = 1 (f = 100 px).
  c.camera[0][DeviceCalibration::kFocal] = 100.0f;
  // Centres count from the middle of the image: with 0 the optical axis falls on column 160, row
  // 120 of a 320 x 240 map.
  c.camera[0][DeviceCalibration::kCenterX] = 0.0f;
  c.camera[0][DeviceCalibration::kCenterY] = 0.0f;
  c.camera[0][DeviceCalibration::kK4] = -1.0f;
  c.camera[0][DeviceCalibration::kK5] = 0.0f;
  c.camera[0][DeviceCalibration::kK6] = 0.0f;
  ASSERT_TRUE(c.BuildRotations());
  const int w = 320, h = 240;
  std::vector<float> fx(w * h, 7.0f), fy(w * h, 7.0f);
  ASSERT_TRUE(ComputeForwardMaps(c, 0, w, h, fx.data(), fy.data()));
  const std::size_t on_circle = std::size_t(120) * w + (160 + 100);  // u = 100, v = 0
  EXPECT_TRUE(std::isnan(fx[on_circle]) && std::isnan(fy[on_circle]));
  // A pixel is undefined in both maps or in neither, so a reader may test just one of them.
  for (std::size_t i = 0; i < fx.size(); ++i)
    ASSERT_EQ(std::isnan(fx[i]), std::isnan(fy[i])) << i;

  std::vector<float> untouched(4, 7.0f), also(4, 7.0f);
  // Refused in turn: camera indices outside 0 and 1, a width of 0, and a calibration that was
  // never filled.
  EXPECT_FALSE(ComputeForwardMaps(c, 2, 2, 2, untouched.data(), also.data()));
  EXPECT_FALSE(ComputeForwardMaps(c, -1, 2, 2, untouched.data(), also.data()));
  EXPECT_FALSE(ComputeForwardMaps(c, 0, 0, 2, untouched.data(), also.data()));
  EXPECT_FALSE(ComputeForwardMaps(DeviceCalibration{}, 0, 2, 2, untouched.data(), also.data()));
  EXPECT_EQ(untouched, std::vector<float>(4, 7.0f));
}

}  // namespace
