// Writes a rendered scene to disk: as a bitmap folder with its calibration
// file beside it, or as a frame dump, each with its ground-truth file.
// Formats: docs/formats.md ("Dump files", "Bitmap folders", "Scene ground
// truth").
#pragma once

#include <string>

#include "tools/scenegen/SceneRenderer.h"

namespace scenegen {

// The ground-truth file that goes with a recording or folder: the path with
// a ".bin" ending replaced (or a folder's path extended) by ".truth.jsonl".
std::string DefaultTruthPath(const std::string& recording);
// The calibration file beside a bitmap folder: the folder's path followed by "-calib.bin".
std::string CalibrationPathForFolder(const std::string& folder);

// The device id written into recordings and calibration files (revision 4).
inline constexpr const char* kSyntheticDeviceId = "RIG-05-SYNTHETIC";

// The rig's calibration as a calibration file: a "HEAD" chunk of type
// "CALIB" with both cameras' calibrations (as built from the block, at the
// calibration size) and the device id, then "ENDD". False, with the reason
// in `error`, when it cannot be written.
bool WriteCalibrationFile(const StereoRig& rig, const std::string& path, std::string& error);

// Every frame of the scene as a frame dump at `path`: "HEAD" (type "DUMP",
// the calibrations and the device id), one "FRME" per frame with both images
// and the frame's timestamp, "ENDD"; the ground truth at `truthPath` unless
// it is empty. False, with the reason in `error`, when anything cannot be
// written.
bool WriteDump(SceneRenderer& renderer, const std::string& path, const std::string& truthPath, std::string& error);

// Every frame of the scene into `folder` (created when missing) as
// "0_NNNNNN.bmp" (left) and "1_NNNNNN.bmp" (right), NNNNNN the frame number
// with six digits, and "goodframes.txt" naming nine frames spread over the
// scene; the calibration file at CalibrationPathForFolder(folder); the
// ground truth at `truthPath` unless it is empty. False, with the reason in
// `error`, when anything cannot be written.
bool WriteBitmapFolder(SceneRenderer& renderer, const std::string& folder, const std::string& truthPath,
                       std::string& error);

}  // namespace scenegen
