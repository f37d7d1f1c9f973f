// The stereo camera a scene is rendered through, made from a device
// calibration block the way the system makes it: the camera calibrations
// (rectified camera models and rectification maps at the calibration image
// size), the models as the processing uses them for the camera mode's image
// size (pixel scales set, pair centred on the baseline), and the forward lens
// model that takes raw pixels to rectified positions.
//
// A rig is built once and then only read; it may be shared between threads.
#pragma once

#include <string>
#include <vector>

#include "capture/calibration/CameraCalibration.h"
#include "capture/calibration/CameraModel.h"
#include "capture/calibration/DeviceCalibration.h"
#include "runtime/ConfigDefaults.h"

namespace scenegen {

// The calibration of a synthetic device.
struct CalibrationChoice {
  double focal = 300.0;     // rectified focal length, calibration pixels
  double baseline = -40.0;  // as the block stores it, millimetres (the sign says which way disparity runs)
  // False: raw and rectified cameras coincide (identity rectification maps).
  // True: lens distortion, raw focal lengths and principal points that
  // differ from the rectified ones, and small rectifying rotations.
  bool distorted = false;
};

// The 156-byte calibration of a synthetic device, parsed (valid).
DeviceCalibration MakeDeviceCalibration(const CalibrationChoice& choice);

class StereoRig {
 public:
  // Builds the rig for images of width x height (a camera mode's image
  // size) and a calibration of calibWidth x calibHeight (a multiple of the
  // image size in each direction). False when the calibration cannot be
  // built or the sizes do not fit.
  bool Build(const CalibrationChoice& choice, int width, int height, int calibWidth = 640, int calibHeight = 480);
  // The same for a camera mode's geometry.
  bool Build(const CalibrationChoice& choice, CameraMode mode);

  const CalibrationChoice& Choice() const { return choice_; }
  const DeviceCalibration& Device() const { return device_; }
  // Camera 0 (left) or 1 as built from the block at the calibration size:
  // the model with x offset 0 or the baseline and pixel scale 1, and the
  // maps. This is what dump headers and calibration files hold.
  const CameraCalibration& Calibration(int camera) const { return calibration_[camera == 1 ? 1 : 0]; }
  // Camera 0 or 1 as the processing uses it after loading the calibration
  // for this image size: pixel scales calibration / image size, the pair
  // centred (x offsets +-|baseline| / 2).
  const CameraModel& Model(int camera) const { return model_[camera == 1 ? 1 : 0]; }

  int Width() const { return width_; }
  int Height() const { return height_; }
  int CalibWidth() const { return calibWidth_; }
  int CalibHeight() const { return calibHeight_; }
  bool Distorted() const { return choice_.distorted; }

  // The rectified position, in calibration pixels, of the raw position (x, y)
  // in calibration pixels of camera 0 or 1: the forward lens model,
  // interpolated bilinearly between its values at whole pixels. False where
  // it is undefined or (x, y) lies outside the calibration image.
  bool RawToRectified(int camera, double x, double y, double& rx, double& ry) const;

 private:
  CalibrationChoice choice_;
  DeviceCalibration device_;
  CameraCalibration calibration_[2];
  CameraModel model_[2];
  std::vector<float> forwardX_[2];
  std::vector<float> forwardY_[2];
  int width_ = 0;
  int height_ = 0;
  int calibWidth_ = 0;
  int calibHeight_ = 0;
};

}  // namespace scenegen
