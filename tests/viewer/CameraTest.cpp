// The viewer's camera without a window: clamps, drags, pans per view, zoom,
// reshape and the window-to-scene rays.
#include <gtest/gtest.h>

#include <cmath>

#include "viewer/Camera.h"

namespace {

TEST(CameraTest, ElevationDistanceAndWidthStayInTheirRanges) {
  Camera camera;
  camera.mouseButton(0, true, 100, 100);
  camera.mouseDrag(100, 100 + 100000);  // far past the pole
  camera.updateCamera(0);
  EXPECT_DOUBLE_EQ(camera.elevation, Camera::kMinElevation);
  camera.mouseDrag(100, 100 - 200000);
  camera.updateCamera(0);
  EXPECT_DOUBLE_EQ(camera.elevation, Camera::kMaxElevation);
  for (int i = 0; i < 100; ++i) camera.zoomStep(true);
  EXPECT_DOUBLE_EQ(camera.distance, 0.1);
  for (int i = 0; i < 100; ++i) camera.zoomStep(false);
  EXPECT_DOUBLE_EQ(camera.distance, 5000);
  camera.mode = kFrontView;
  for (int i = 0; i < 100; ++i) camera.zoomStep(true);
  EXPECT_DOUBLE_EQ(camera.halfWidth, 0.5);
  for (int i = 0; i < 100; ++i) camera.mouseWheel(-1);
  EXPECT_DOUBLE_EQ(camera.halfWidth, 5000);
}

TEST(CameraTest, ReshapeCountsZeroAsOne) {
  Camera camera;
  camera.reshape(640, 0);
  EXPECT_EQ(camera.height, 1);
  EXPECT_DOUBLE_EQ(camera.aspect, 640);
  camera.reshape(0, 200);
  EXPECT_EQ(camera.width, 1);
  // The orthographic pan scale divides by the width: still finite.
  camera.mode = kFrontView;
  camera.mouseButton(2, true, 0, 0);
  camera.mouseDrag(10, 10);
  camera.updateCamera(0);
  EXPECT_TRUE(camera.lookAt.allFinite());
}

// How far one right-drag of 40 pixels to the right moves the look-at point.
double PanOf(int mode, double halfWidth, int width) {
  Camera camera;
  camera.mode = mode;
  camera.halfWidth = halfWidth;
  camera.reshape(width, 800);
  camera.mouseButton(2, true, 100, 100);
  camera.mouseDrag(140, 100);
  camera.updateCamera(0);
  return camera.lookAt.norm();
}

TEST(CameraTest, OrthographicPansScaleWithWidthAndWindow) {
  for (int mode : {kTopView, kFrontView, kSideView}) {
    const double base = PanOf(mode, 300, 1000);
    // 40 px x 0.25 x 7 x 300 / 1000.
    EXPECT_NEAR(base, 40 * 0.25 * 7 * 300 / 1000.0, 1e-9) << mode;
    EXPECT_NEAR(PanOf(mode, 600, 1000), 2 * base, 1e-9) << mode;
    EXPECT_NEAR(PanOf(mode, 300, 2000), base / 2, 1e-9) << mode;
  }
}

TEST(CameraTest, FrontViewDragUpLowersTheLookAtPoint) {
  Camera camera;
  camera.mode = kFrontView;
  camera.mouseButton(2, true, 100, 100);
  camera.mouseDrag(100, 60);
  camera.updateCamera(0);
  EXPECT_LT(camera.lookAt.y(), 0);
}

TEST(CameraTest, ReleaseClearsEveryPanAccumulator) {
  Camera camera;
  camera.mouseButton(1, true, 0, 0);
  camera.mouseButton(2, true, 0, 0);
  camera.mouseDrag(10, 30);
  EXPECT_NE(camera.pan.norm(), 0);
  camera.mouseButton(1, false, 10, 30);  // the pan button is still held
  EXPECT_EQ(camera.pan.norm(), 0);
}

TEST(CameraTest, RotationSpeedTurnsTheAzimuthWithTime) {
  Camera camera(10);
  camera.rotationSpeed = 0.5;
  camera.updateCamera(12);
  EXPECT_NEAR(camera.azimuth, 1.0, 1e-12);
}

TEST(CameraTest, PixelRaysLeaveTheEyeThroughTheirPixel) {
  Camera camera;
  camera.reshape(1280, 800);
  camera.updateCamera(0);
  const ViewGeometry view = camera.viewGeometry();
  // The window's centre looks along the view direction.
  const Ray centre = unprojectPixel(640, 400, view);
  EXPECT_NEAR(centre.direction.dot(camera.viewDirection), 1.0, 1e-9);
  EXPECT_NEAR((centre.origin - camera.eye).norm(), camera.nearPlane, 1e-6);
  // The top row lies half the field of view above it.
  const Ray top = unprojectPixel(640, 0, view);
  EXPECT_NEAR(std::acos(top.direction.dot(centre.direction)) * 180 / M_PI, 20, 1e-6);
  // In the front view a pixel's ray runs along -z, and the window's width
  // spans twice the half-width.
  camera.mode = kFrontView;
  camera.halfWidth = 200;
  const ViewGeometry front = camera.viewGeometry();
  const Ray left = unprojectPixel(0, 400, front), right = unprojectPixel(1280, 400, front);
  EXPECT_NEAR(left.direction.z(), -1, 1e-9);
  EXPECT_NEAR(right.origin.x() - left.origin.x(), 400, 1e-6);
}

}  // namespace
