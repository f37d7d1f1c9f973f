/*
 * Holds one camera's rectified model with its own copies of the two rectification maps, and builds
 * both from a device calibration. BuildCameraCalibration prepares maps and model in local objects
 * and copies them into the target once both are ready. GetCameraCalibration hands out references
 * to shared objects, so a change made through one is seen by every other user.
 */
#include "capture/calibration/CameraCalibration.h"

#include "capture/calibration/RectificationMaps.h"
#include "runtime/ConfigStore.h"

CameraCalibration::CameraCalibration(const CameraCalibration& other)
    : width_(other.width_), height_(other.height_), model_(other.model_) {
  // The destructor releases the maps of its own object, so the pixel data must be copied here
  // rather than shared.
  FastFloatImage::Copy(other.map_x_, map_x_);
  FastFloatImage::Copy(other.map_y_, map_y_);
}

CameraCalibration& CameraCalibration::operator=(const CameraCalibration& other) {
  if (this == &other) return *this;
  width_ = other.width_;
  height_ = other.height_;
  model_ = other.model_;
  FastFloatImage::Copy(other.map_x_, map_x_);
  FastFloatImage::Copy(other.map_y_, map_y_);
  return *this;
}

CameraCalibration::~CameraCalibration() {
  map_x_.Release();
  map_y_.Release();
}

void CameraCalibration::SetWidth(std::int32_t width) {
  if (width_ != width) width_ = width;
}

std::int32_t CameraCalibration::GetWidth() const { return width_; }

void CameraCalibration::SetHeight(std::int32_t height) {
  if (height_ != height) height_ = height;
}

std::int32_t CameraCalibration::GetHeight() const { return height_; }

// The size changes only after both copies succeeded, and it goes through the virtual setters, so
// an override sees it.
bool CameraCalibration::SetMaps(const FastFloatImage& map_x, const FastFloatImage& map_y) {
  if (!FastFloatImage::Copy(map_x, map_x_) || !FastFloatImage::Copy(map_y, map_y_)) return false;
  SetWidth(static_cast<std::int32_t>(map_x.width));
  SetHeight(static_cast<std::int32_t>(map_x.height));
  return true;
}

bool CameraCalibration::CopyMaps(FastFloatImage& map_x, FastFloatImage& map_y) const {
  return FastFloatImage::Copy(map_x_, map_x) && FastFloatImage::Copy(map_y_, map_y);
}

CameraCalibration& GetCameraCalibration(int index) {
  // Created on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static CameraCalibration calibrations[2];
  return calibrations[index == 1 ? 1 : 0];
}

bool BuildRectificationMaps(const DeviceCalibration& calibration, int camera, int width, int height,
                            FastFloatImage& map_x, FastFloatImage& map_y) {
  if (!calibration.valid || camera < 0 || camera > 1 || width <= 0 || height <= 0 || width % 4 != 0)
    return false;
  FastFloatImage forward_x, forward_y;
  // The chain stops at the first failure, so ComputeForwardMaps runs only with both buffers
  // allocated. It gives the rectified position of each raw pixel; the inversion below turns this
  // into the raw position for each rectified pixel.
  bool ok = forward_x.Allocate(height, width) && forward_y.Allocate(height, width) &&
            ComputeForwardMaps(calibration, camera, width, height, forward_x.data, forward_y.data);
  if (ok) InvertWarpMaps(forward_x, forward_y, map_x, map_y);
  forward_x.Release();
  forward_y.Release();
  return ok;
}

bool BuildRectificationMaps(const DeviceCalibration& calibration, int camera, FastFloatImage& map_x,
                            FastFloatImage& map_y) {
  // A size still at zero after the call is refused by the checks of the longer overload.
  std::int32_t width = 0, height = 0;
  GetCalibImageSize(&width, &height);
  return BuildRectificationMaps(calibration, camera, width, height, map_x, map_y);
}

bool BuildCameraCalibration(const DeviceCalibration& calibration, int camera, int width, int height,
                            CameraCalibration& target) {
  FastFloatImage map_x, map_y;
  CameraModel model;
  bool ok = BuildRectificationMaps(calibration, camera, width, height, map_x, map_y) &&
            BuildCameraModel(calibration, camera, width, height, model);
  if (ok) {
    target.Model() = model;
    ok = target.SetMaps(map_x, map_y);
  }
  map_x.Release();
  map_y.Release();
  return ok;
}

bool BuildCameraCalibration(const DeviceCalibration& calibration, int camera, CameraCalibration& target) {
  std::int32_t width = 0, height = 0;
  GetCalibImageSize(&width, &height);
  return BuildCameraCalibration(calibration, camera, width, height, target);
}
