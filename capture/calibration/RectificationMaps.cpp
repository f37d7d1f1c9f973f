/*
 * Applies the lens model of a calibrated camera to each raw pixel and sets up the matching
 * rectified camera model. ComputeForwardMaps normalises a pixel, applies the distortion terms and
 * projects the result with the camera's combined matrix. Both functions need a calibration marked
 * valid, since they divide by its focal length or baseline.
 */
#include "capture/calibration/RectificationMaps.h"

#include <cmath>
#include <limits>

bool ComputeForwardMaps(const DeviceCalibration& calibration, int camera, int width, int height,
                        float* forward_x, float* forward_y) {
  if (!calibration.valid || camera < 0 || camera > 1 || width <= 0 || height <= 0) return false;
  using P = DeviceCalibration::Parameter;
  const DeviceCalibration::Parameters& p = calibration.camera[camera];
  const DeviceCalibration::Matrix3& m = calibration.projection[camera];
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inverse_focal = 1.0f / p[P::kFocal];  // positive in a valid calibration
  // Principal points count from the image centre, so the loops do too. Width 640 runs from -320 to
  // 319, and an odd width of 5 from -2 to 2.
  const int half_w = width / 2, half_h = height / 2;
  for (int v = -half_h; v < height - half_h; ++v) {
    for (int u = -half_w; u < width - half_w; ++u) {
      const float x = (u - p[P::kCenterX]) * inverse_focal;
      const float y = (v - p[P::kCenterY]) * inverse_focal;
      const float r2 = x * x + y * y;
      const float numerator = ((p[P::kK3] * r2 + p[P::kK2]) * r2 + p[P::kK1]) * r2 + 1.0f;
      const float denominator = ((p[P::kK6] * r2 + p[P::kK5]) * r2 + p[P::kK4]) * r2 + 1.0f;
      float fx = nan, fy = nan;
      if (denominator != 0.0f) {
        const float radial = numerator / denominator;
        const float xd = radial * x + 2 * p[P::kP1] * x * y + p[P::kP2] * (r2 + 2 * x * x);
        const float yd = radial * y + p[P::kP1] * (r2 + 2 * y * y) + 2 * p[P::kP2] * x * y;
        const float w = m[6] * xd + m[7] * yd + m[8];
        if (w != 0.0f) {
          const float s = 1.0f / w;
          fx = (m[0] * xd + m[1] * yd + m[2]) * s + half_w;
          fy = (m[3] * xd + m[4] * yd + m[5]) * s + half_h;
          // One unusable coordinate voids both, so a pixel has either a full position or NaN
          // twice.
          if (!std::isfinite(fx) || !std::isfinite(fy)) fx = fy = nan;
        }
      }
      // Shifts back to a row-major index from 0: at 640 x 480 the centre u = v = 0 lands at 240 *
      // 640 + 320 = 153920.
      const std::size_t at = std::size_t(v + half_h) * width + (u + half_w);
      forward_x[at] = fx;
      forward_y[at] = fy;
    }
  }
  return true;
}

bool BuildCameraModel(const DeviceCalibration& calibration, int camera, int width, int height, CameraModel& model) {
  if (!calibration.valid || camera < 0 || camera > 1) return false;
  using P = DeviceCalibration::Parameter;
  const DeviceCalibration::Parameters& p = calibration.camera[camera];
  // Both cameras get the same negative reciprocal: a baseline of 50 gives -0.02.
  const float inverse_baseline = -1.0f / calibration.baseline;  // baseline is non-zero when valid
  model.Init(width, height, camera == 1 ? calibration.baseline : 0.0, p[P::kRectCenterX] + width / 2,
             p[P::kRectCenterY] + height / 2, p[P::kRectFocal], inverse_baseline, calibration.disparity_offset);
  // Init does not touch the scales, so a reused model would otherwise keep its old ones.
  model.SetPixelScale(1, 1);
  return true;
}
