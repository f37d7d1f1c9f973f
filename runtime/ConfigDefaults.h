// The table of every setting with its default and access class, and the
// camera modes: the resolution named by "camera_mode" and the image geometry
// it gives.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/ConfigStore.h"

enum class CameraMode : int32_t {
  VGA = 1,    // 640 x 480
  HVGA = 2,   // 640 x 240
  QVGA = 3,   // 320 x 240
  HHVGA = 4,  // 640 x 120
  QHVGA = 5,  // 320 x 120
};

// The name of `mode` as "camera_mode" holds it; "HVGA" for a number outside 1 to 5.
const char* CameraModeName(int32_t mode);

// The geometry a camera mode gives (the calibration size is always 640 x 480).
ImageGeometry CameraModeGeometry(CameraMode mode);

// Every setting with its default and access class, in registration order.
const std::vector<ConfigDefault>& ConfigDefaultsTable();

// Empties the settings, section files and persisted changes of `store` (its
// callbacks stay), registers the whole defaults table, makes ApplyCameraMode
// the store's load hook (every LoadConfigFile applies the camera mode), then
// ApplyCameraMode.
void RegisterConfigDefaults(ConfigStore& store = GetConfigStore());

// The mode named by "camera_mode" (exact, case-sensitive); HVGA for any other text.
CameraMode GetCameraMode(ConfigStore& store = GetConfigStore());

// Applies "camera_mode": for one of the five names, writes that mode's image
// geometry and sets "uvccamera_use_compression" (true only for VGA; not
// persisted) and returns true. For any other text, sets compression on and
// reads the geometry from "image_width", "image_height", "image_calib_width",
// "image_calib_height", "image_source_width" and "image_source_height",
// stopping at the first that cannot be read; true when all six were read.
bool ApplyCameraMode(ConfigStore& store = GetConfigStore());

// Sets "camera_mode" to the name of `mode` (persisted when `save`), saves the
// section "configuration" when `save`, then returns ApplyCameraMode().
bool StoreCameraMode(int32_t mode, bool save, ConfigStore& store = GetConfigStore());
inline bool StoreCameraMode(CameraMode mode, bool save, ConfigStore& store = GetConfigStore()) {
  return StoreCameraMode(static_cast<int32_t>(mode), save, store);
}

// The nine default numbers of "screen_calibration0": a screen's corner,
// horizontal axis and vertical axis. Built on first use.
const std::vector<double>& DefaultScreenCalibration();
