// The rectification of one camera of a DeviceCalibration: the lens model and
// rectifying projection that move each raw pixel to its rectified position.
#pragma once

#include "capture/calibration/CameraModel.h"
#include "capture/calibration/DeviceCalibration.h"

// Fills width x height forward maps (row-major, stride width): for each raw
// pixel, its x and y position in the rectified image of the camera
// (0 or 1). Entries where the lens model or projection is undefined (a zero
// denominator or a non-finite result) are NaN. False, with nothing written,
// for an invalid calibration, a bad camera index or a size that is not
// positive.
bool ComputeForwardMaps(const DeviceCalibration& calibration, int camera, int width, int height,
                        float* forward_x, float* forward_y);

// The rectified camera model of camera 0 or 1 for a calibration of width x
// height pixels: principal point (parameters 12, 13) from the image centre,
// focal length parameter 11, x offset 0 for camera 0 and the baseline for
// camera 1, inverse baseline -1 / baseline and the block's disparity offset.
// False, leaving the model alone, for an invalid calibration or camera index.
bool BuildCameraModel(const DeviceCalibration& calibration, int camera, int width, int height, CameraModel& model);
