/*
 * Turns a calibration choice into a complete stereo rig and looks raw pixel positions up in it.
 * The choice becomes a device block, the block becomes one calibration, one scaled model and one
 * pair of forward maps per camera, and the two models are then centred as a pair. Build has to
 * return true before RawToRectified is used, because the lookup reads the sizes and maps that
 * Build stores.
 */
#include "tools/scenegen/StereoRig.h"

#include <algorithm>
#include <cmath>

#include "capture/calibration/RectificationMaps.h"

namespace scenegen {

namespace {

using P = DeviceCalibration::Parameter;

// Zeroes the whole block first, so a parameter not set here stays 0. The distortion array is
// ordered P1, P2, then K1 to K6, so the third entry of lens0, 0.11, lands in kK1.
void SetCamera(DeviceCalibration::Parameters& p, double focal, double rawFocal, double cx, double cy,
               const double (&distortion)[8], const double (&rotation)[3]) {
  p.fill(0.0f);
  p[P::kFocal] = static_cast<float>(rawFocal);
  p[P::kCenterX] = static_cast<float>(cx);
  p[P::kCenterY] = static_cast<float>(cy);
  const P lens[8] = {P::kP1, P::kP2, P::kK1, P::kK2, P::kK3, P::kK4, P::kK5, P::kK6};
  for (int i = 0; i < 8; ++i) p[lens[i]] = static_cast<float>(distortion[i]);
  p[P::kRectFocal] = static_cast<float>(focal);
  p[P::kRectCenterX] = 0.0f;
  p[P::kRectCenterY] = 0.0f;
  p[P::kAlpha] = static_cast<float>(rotation[0]);
  p[P::kBeta] = static_cast<float>(rotation[1]);
  p[P::kGamma] = static_cast<float>(rotation[2]);
}

}  // namespace

DeviceCalibration MakeDeviceCalibration(const CalibrationChoice& choice) {
  DeviceCalibration c;
  c.time_stamp = 1735689600;  // 2025-01-01
  c.baseline = static_cast<float>(choice.baseline);
  c.disparity_offset = 0.0f;  // both rectified principal points at the image centre
  if (choice.distorted) {
    // Lenses whose raw images squeeze the edges (the forward model stretches
    // them back), slightly different raw focal lengths and centres, and
    // rectifying rotations of a few tenths of a degree.
    const double lens0[8] = {0.0006, -0.0004, 0.11, -0.02, 0.004, 0.01, 0.0, 0.0};
    const double lens1[8] = {-0.0005, 0.0003, 0.10, -0.015, 0.003, 0.008, 0.0, 0.0};
    SetCamera(c.camera[0], choice.focal, choice.focal * 0.985, 3.25, -2.0, lens0, {0.008, -0.006, 0.004});
    SetCamera(c.camera[1], choice.focal, choice.focal * 1.01, -2.5, 1.5, lens1, {-0.006, 0.005, -0.003});
  } else {
    const double none[8] = {};
    SetCamera(c.camera[0], choice.focal, choice.focal, 0.0, 0.0, none, {0.0, 0.0, 0.0});
    SetCamera(c.camera[1], choice.focal, choice.focal, 0.0, 0.0, none, {0.0, 0.0, 0.0});
  }
  c.BuildRotations();
  // Through the block, exactly as a device would hand it over.
  return DeviceCalibration::Parse(c.Serialize());
}

// Takes both sizes from the mode's geometry and leaves the checks to the other overload.
bool StereoRig::Build(const CalibrationChoice& choice, CameraMode mode) {
  const ImageGeometry g = CameraModeGeometry(mode);
  return Build(choice, g.imageWidth, g.imageHeight, g.calibWidth, g.calibHeight);
}

bool StereoRig::Build(const CalibrationChoice& choice, int width, int height, int calibWidth, int calibHeight) {
  // The positive-size tests come first, so the remainders never divide by zero. A 640 x 240 image
  // fits a 640 x 480 calibration, while a height of 200 fails because 480 % 200 is 80.
  if (width <= 0 || height <= 0 || calibWidth < width || calibHeight < height || calibWidth % width != 0 ||
      calibHeight % height != 0)
    return false;
  // From here on a false return leaves the rig partly overwritten; the size check above leaves it
  // untouched.
  choice_ = choice;
  device_ = MakeDeviceCalibration(choice);
  if (!device_.valid) return false;
  width_ = width;
  height_ = height;
  calibWidth_ = calibWidth;
  calibHeight_ = calibHeight;
  for (int i = 0; i < 2; ++i) {
    if (!BuildCameraCalibration(device_, i, calibWidth, calibHeight, calibration_[i])) return false;
    model_[i] = calibration_[i].Model();
    // Rows come before columns: 640 x 240 images give a row scale of 2 and a column scale of 1.
    // Only the copy is scaled, so calibration_ keeps its own model.
    model_[i].SetPixelScale(calibHeight / height, calibWidth / width);
    forwardX_[i].assign(std::size_t(calibWidth) * calibHeight, 0.0f);
    forwardY_[i].assign(std::size_t(calibWidth) * calibHeight, 0.0f);
    if (!ComputeForwardMaps(device_, i, calibWidth, calibHeight, forwardX_[i].data(), forwardY_[i].data()))
      return false;
  }
  // Needs both models, hence after the loop. A baseline of -40 gives x offsets of +20 and -20.
  model_[0].SplitBaseline(model_[1]);
  return true;
}

bool StereoRig::RawToRectified(int camera, double x, double y, double& rx, double& ry) const {
  if (!choice_.distorted) {
    rx = x;
    ry = y;
    return x >= 0.0 && y >= 0.0 && x <= calibWidth_ - 1 && y <= calibHeight_ - 1;
  }
  // The negated form also rejects NaN, before the casts to int below.
  if (!(x >= 0.0 && y >= 0.0 && x <= calibWidth_ - 1 && y <= calibHeight_ - 1)) return false;
  const int i = camera == 1 ? 1 : 0;
  // Stops one short of the last column so that at + 1 stays in the row: x = 639 of 640 gives x0 =
  // 638 and fx = 1, all weight on column 639.
  const int x0 = std::min(static_cast<int>(x), calibWidth_ - 2);
  const int y0 = std::min(static_cast<int>(y), calibHeight_ - 2);
  const double fx = x - x0, fy = y - y0;
  const std::size_t at = std::size_t(y0) * calibWidth_ + x0;
  auto sample = [&](const std::vector<float>& map) {
    const double a = map[at], b = map[at + 1], c = map[at + calibWidth_], d = map[at + calibWidth_ + 1];
    return (1 - fy) * ((1 - fx) * a + fx * b) + fy * ((1 - fx) * c + fx * d);
  };
  rx = sample(forwardX_[i]);
  ry = sample(forwardY_[i]);
  // A single non-finite neighbour spoils the sum even at weight 0, so positions beside an
  // undefined map value are refused too.
  return std::isfinite(rx) && std::isfinite(ry);
}

}  // namespace scenegen
