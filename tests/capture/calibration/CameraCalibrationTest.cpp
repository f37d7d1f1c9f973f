/*
 * Builds rectification maps from a device calibration and checks them against the lens model they
 * are meant to invert. MapX and MapY give the raw position behind each rectified pixel,
 * ComputeForwardMaps gives the rectified position of each raw pixel, and following one after the
 * other has to lead back to the start. The remaining tests cover an ideal camera, refused
 * arguments and who owns the map buffers. A calibration filled by hand needs BuildRotations()
 * before maps can be built from it.
 */
#include "capture/calibration/CameraCalibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "capture/calibration/RectificationMaps.h"
#include "runtime/ConfigStore.h"
#include "tests/fixtures/CalibrationBlocks.h"

namespace {

// Bilinear value of a row-major width-wide map at (x, y); NaN outside.
double Interpolate(const std::vector<float>& map, int width, int height, double x, double y) {
  // floor, not a plain cast, since a cast would turn -0.5 into column 0 and let it pass the range
  // check. The position must not be NaN, which has no int value. At x = 2.25 column 2 weighs 0.75
  // and column 3 weighs 0.25.
  const int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
  if (ix < 0 || iy < 0 || ix + 1 >= width || iy + 1 >= height) return NAN;
  const double fx = x - ix, fy = y - iy;
  auto at = [&](int c, int r) { return double(map[std::size_t(r) * width + c]); };
  return (at(ix, iy) * (1 - fx) + at(ix + 1, iy) * fx) * (1 - fy) +
         (at(ix, iy + 1) * (1 - fx) + at(ix + 1, iy + 1) * fx) * fy;
}

TEST(CameraCalibrationTest, MapsOfKnownBlockUndoTheLensModel) {
  const DeviceCalibration c = fixtures::KnownCalibration();
  const int w = 640, h = 480;
  for (int cam = 0; cam < 2; ++cam) {
    CameraCalibration calibration;
    ASSERT_TRUE(BuildCameraCalibration(c, cam, w, h, calibration));
    EXPECT_EQ(calibration.GetWidth(), w);
    EXPECT_EQ(calibration.GetHeight(), h);
    CameraModel expected;
    ASSERT_TRUE(BuildCameraModel(c, cam, w, h, expected));
    EXPECT_EQ(calibration.Model().CenterX(), expected.CenterX());
    EXPECT_EQ(calibration.Model().XOffset(), cam == 1 ? -40.0 : 0.0);
    ASSERT_EQ(calibration.MapX().width, unsigned(w));
    ASSERT_EQ(calibration.MapX().height, unsigned(h));
    ASSERT_EQ(calibration.MapY().width, unsigned(w));
    ASSERT_EQ(calibration.MapY().height, unsigned(h));

    std::vector<float> fx(w * h), fy(w * h);
    ASSERT_TRUE(ComputeForwardMaps(c, cam, w, h, fx.data(), fy.data()));
    // Each rectified pixel's raw position goes forward to that pixel again.
    int checked = 0;
    for (int row = 0; row < h; row += 3)
      for (int col = 0; col < w; col += 3) {
        const std::size_t at = std::size_t(row) * w + col;
        const float mx = calibration.MapX().data[at], my = calibration.MapY().data[at];
        // The middle of the view always has a raw pixel behind it.
        if (std::abs(col - w / 2) < 200 && std::abs(row - h / 2) < 150) {
          ASSERT_FALSE(std::isnan(mx) || std::isnan(my)) << col << "," << row;
        }
        // Only rectified pixels with raw pixels around them; beyond the raw
        // image's edge the inversion extrapolates and clamps.
        if (std::isnan(mx) || std::isnan(my) || mx < 1 || my < 1 || mx > w - 2 || my > h - 2) continue;
        EXPECT_NEAR(Interpolate(fx, w, h, mx, my), col, 0.01) << cam << " " << col << "," << row;
        EXPECT_NEAR(Interpolate(fy, w, h, mx, my), row, 0.01) << cam << " " << col << "," << row;
        ++checked;
      }
    // Guards against the skip above emptying the test. A step of 3 visits 160 rows * 214 columns =
    // 34240 pixels per camera, so roughly three quarters of them must really be compared.
    EXPECT_GT(checked, 25000);
  }
}

TEST(CameraCalibrationTest, IdealCameraGivesIdentityMaps) {
  DeviceCalibration c;
  c.baseline = -40.0f;
  for (auto& p : c.camera) {
    p.fill(0.0f);
    p[DeviceCalibration::kFocal] = p[DeviceCalibration::kRectFocal] = 300.0f;
  }
  ASSERT_TRUE(c.BuildRotations());
  // The size comes from the configuration store.
  SetCalibImageSize(64, 48);
  CameraCalibration calibration;
  // This overload takes no size, so SetCalibImageSize has to run before it. With equal raw and
  // rectified focal lengths and no rotation or distortion, each pixel maps to itself.
  ASSERT_TRUE(BuildCameraCalibration(c, 0, calibration));
  ASSERT_EQ(calibration.GetWidth(), 64);
  ASSERT_EQ(calibration.GetHeight(), 48);
  for (const FastFloatImage* map : {&calibration.MapX(), &calibration.MapY()}) {
    ASSERT_EQ(map->width, 64u);
    ASSERT_EQ(map->height, 48u);
  }
  for (int row = 0; row < 48; ++row)
    for (int col = 0; col < 64; ++col) {
      ASSERT_NEAR(calibration.MapX().data[row * 64 + col], col, 1e-3);
      ASSERT_NEAR(calibration.MapY().data[row * 64 + col], row, 1e-3);
    }
}

TEST(CameraCalibrationTest, RefusedBuildsLeaveTheTargetAlone) {
  const DeviceCalibration good = fixtures::KnownCalibration();
  CameraCalibration target;
  // A marker that no build below asks for: any other width at the end means that a refused build
  // wrote to the target.
  target.SetWidth(7);
  FastFloatImage map_x, map_y;
  EXPECT_FALSE(BuildCameraCalibration(DeviceCalibration{}, 0, 64, 48, target));
  EXPECT_FALSE(BuildCameraCalibration(good, 2, 64, 48, target));
  EXPECT_FALSE(BuildCameraCalibration(good, 0, 66, 48, target));  // maps need a multiple of 4
  // Zero is a multiple of 4, so the width rule alone would not refuse it.
  EXPECT_FALSE(BuildCameraCalibration(good, 0, 0, 48, target));
  EXPECT_FALSE(BuildRectificationMaps(good, -1, 64, 48, map_x, map_y));
  EXPECT_EQ(target.GetWidth(), 7);
  EXPECT_EQ(target.MapX().data, nullptr);
  EXPECT_EQ(map_x.data, nullptr);
}

TEST(CameraCalibrationTest, MapsAreCopiedInAndOutAndWithTheObject) {
  FastFloatImage x(8, 2), y(8, 2);
  // The two maps differ in sign, so swapping them in any copy would show: element 5 is 5 in x and
  // -5 in y.
  for (int i = 0; i < 16; ++i) {
    x.data[i] = float(i);
    y.data[i] = float(-i);
  }
  CameraCalibration a;
  ASSERT_TRUE(a.SetMaps(x, y));
  EXPECT_EQ(a.GetWidth(), 8);
  EXPECT_EQ(a.GetHeight(), 2);
  // Different addresses prove that each object has its own buffer. The copy constructor and the
  // assignment are exercised separately, and the data compared at the end has passed through both.
  EXPECT_NE(a.MapX().data, x.data);
  CameraCalibration b = a;
  EXPECT_NE(b.MapX().data, a.MapX().data);
  CameraCalibration c;
  c = b;
  FastFloatImage out_x, out_y;
  ASSERT_TRUE(c.CopyMaps(out_x, out_y));
  EXPECT_EQ(std::memcmp(out_x.data, x.data, 16 * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(out_y.data, y.data, 16 * sizeof(float)), 0);
  for (FastFloatImage* image : {&x, &y, &out_x, &out_y}) image->Release();

  EXPECT_NE(&GetCameraCalibration(0), &GetCameraCalibration(1));
  // Index 5 names no camera and yields the object of camera 0.
  EXPECT_EQ(&GetCameraCalibration(0), &GetCameraCalibration(5));
}

}  // namespace
