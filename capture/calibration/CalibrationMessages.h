// Conversions between the calibration objects and their wire messages
// (dump headers carry them). A conversion from a message returns false on a
// missing required field or on values it cannot hold, and may leave the
// target partly written.
#pragma once

#include "capture/calibration/CameraCalibration.h"
#include "capture/calibration/CameraInfo.h"
#include "capture/calibration/CameraModel.h"
#include "capture/image/FastFloatImage.h"
#include "messages/Vorn.pb.h"

// width, height, extrinsic and both maps.
void CalibrationToMessage(const CameraCalibration& calibration, Vorn::Message::Calibration& message);
// Needs width, height (not negative), extrinsic, map_x and map_y.
bool CalibrationFromMessage(const Vorn::Message::Calibration& message, CameraCalibration& calibration);

// The model's values (fields 2 to 10; fov in degrees, 0 for a model without
// a positive width and focal length).
void ExtrinsicToMessage(const CameraModel& model, Vorn::Message::CameraExtrinsic& message);
// Needs width, height, offset_x, center_x, center_y, focal_length,
// inverse_baseline and disparity_offset (fov is not read); the values must
// make a usable model (CameraModel::IsUsable).
bool ExtrinsicFromMessage(const Vorn::Message::CameraExtrinsic& message, CameraModel& model);

// width, height and width x height little-endian floats.
void FloatImageToMessage(const FastFloatImage& image, Vorn::Message::FloatImage& message);
// Needs width (a multiple of 4) and height, neither negative, and at least
// width x height x 4 bytes of data; the image is reallocated to that size.
bool FloatImageFromMessage(const Vorn::Message::FloatImage& message, FastFloatImage& image);

void CameraInfoToMessage(const CameraInfo& info, Vorn::Message::CameraInfo& message);
// Needs device_id and camera_count. The one-argument form fills the
// process-wide description (GetCameraInfo).
bool CameraInfoFromMessage(const Vorn::Message::CameraInfo& message, CameraInfo& info);
bool CameraInfoFromMessage(const Vorn::Message::CameraInfo& message);
