// Loading of the two process-wide camera calibrations (GetCameraCalibration,
// index 0 left, 1 right) for the current image size: from the device's
// calibration block when the device holds a valid one, otherwise from a
// calibration dump file ("camera_calib_file" for live cameras,
// "camera_specification_0" for dump and bitmap playback; a recording's own
// image size, or the one its bitmap folder's camera plays, becomes the image
// size whatever the camera mode). Also the
// process-wide cache of the device's calibration block.
//
// Threading: runs on the thread that starts the pipeline or changes the
// camera mode, while no processing runs; nothing here is locked.
#pragma once

#include "capture/calibration/DeviceCalibration.h"

// Copies the cached device calibration into `out`; while no valid block has
// been read, reads the device first (the process-wide camera is built when
// needed).
void GetDeviceCalibration(DeviceCalibration& out);

// Fills both process-wide calibrations and splits the baseline between their
// models. True when both were loaded; false (with a line on standard output)
// when neither the device nor the calibration file gave them, in which case
// the calibrations may be partly written and must not be used.
bool LoadCameraCalibration();

// Forgets the cached device calibration (for a new device, and for tests).
void ResetDeviceCalibrationCache();
