// One camera's calibration as the processing uses it: the rectified camera
// model and the two rectification maps (for each rectified pixel, the raw x
// and y position to sample; NaN where no raw pixel maps there).
//
// Owns its maps (deep copies on copy); not thread-safe. The process-wide
// pair is rebuilt only while no processing runs.
#pragma once

#include <cstdint>

#include "capture/calibration/CameraModel.h"
#include "capture/calibration/DeviceCalibration.h"
#include "capture/image/FastFloatImage.h"

class CameraCalibration {
 public:
  CameraCalibration() = default;
  CameraCalibration(const CameraCalibration& other);
  CameraCalibration& operator=(const CameraCalibration& other);
  virtual ~CameraCalibration();

  // Size of the calibration and of its maps; set only when it differs.
  virtual void SetWidth(std::int32_t width);
  virtual std::int32_t GetWidth() const;
  virtual void SetHeight(std::int32_t height);
  virtual std::int32_t GetHeight() const;

  CameraModel& Model() { return model_; }
  const CameraModel& Model() const { return model_; }
  const FastFloatImage& MapX() const { return map_x_; }
  const FastFloatImage& MapY() const { return map_y_; }

  // Copies both maps in (reallocating to their size); width and height
  // become map_x's. False when a map cannot be copied.
  bool SetMaps(const FastFloatImage& map_x, const FastFloatImage& map_y);
  // Copies both maps out, reallocating the targets to the maps' size.
  bool CopyMaps(FastFloatImage& map_x, FastFloatImage& map_y) const;

 private:
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  CameraModel model_;
  FastFloatImage map_x_;
  FastFloatImage map_y_;
};

// The process-wide calibrations: index 0 the left camera, 1 the right one
// (any other index gives camera 0).
CameraCalibration& GetCameraCalibration(int index);

// The rectification maps of camera 0 or 1 at width x height pixels: the
// forward lens model (ComputeForwardMaps) inverted with InvertWarpMaps. False
// for an invalid calibration or camera index, or a width that is not a
// positive multiple of 4.
bool BuildRectificationMaps(const DeviceCalibration& calibration, int camera, int width, int height,
                            FastFloatImage& map_x, FastFloatImage& map_y);
// The same at the calibration image size of the configuration store.
bool BuildRectificationMaps(const DeviceCalibration& calibration, int camera, FastFloatImage& map_x,
                            FastFloatImage& map_y);

// Camera model (BuildCameraModel) and maps of camera 0 or 1 into target, at
// width x height or at the configuration store's calibration image size.
// False, with target unchanged, when the maps cannot be built.
bool BuildCameraCalibration(const DeviceCalibration& calibration, int camera, int width, int height,
                            CameraCalibration& target);
bool BuildCameraCalibration(const DeviceCalibration& calibration, int camera, CameraCalibration& target);
