// The mirror target as the scene generator writes it: the scene for a kind
// of device, and a frame dump or bitmap folder of its raw VGA images with
// its ground truth (the mirror plane, the mirrored points and their raw
// pixel positions). Formats: docs/formats.md ("Dump files", "Bitmap
// folders", "Mirror target ground truth").
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tools/scenegen/MirrorTarget.h"
#include "tools/scenegen/Scene.h"

namespace scenegen {

// The name and description the scene generator lists it under.
const SceneInfo& MirrorTargetInfo();

// A device of the kind a revision names, as the recalibration tool models
// it: the lens coefficients, rectified focal length and positive baseline of
// its kind, raw focal lengths near the kind's nominal one, principal points
// and rectifying rotations a little off, and its three reference points;
// with a device id that reports that revision (2 or 3, 4, else 1).
struct MirrorTargetDevice {
  DeviceCalibration calibration;
  std::array<Vec3, 3> referencePoints;
  std::string deviceId;
};
MirrorTargetDevice MakeMirrorTargetDevice(int revision);
// The scene options for that device: its block and reference points, and
// `frames` frames.
MirrorTargetOptions MirrorTargetOptionsFor(const MirrorTargetDevice& device, int frames);

// Every frame of the scene as a frame dump (header with both cameras'
// calibrations built from the block at 640 x 480, the device's own block
// and the device id; one frame per scene frame, `frameInterval`
// microseconds apart) and its ground truth at `truthPath` unless empty.
// The device's block is the scene's, or `stored` when given: a device
// whose stored calibration no longer matches its cameras. False, with the
// reason in `error`.
bool WriteMirrorTargetDump(const MirrorTargetScene& scene, const std::string& deviceId, int64_t frameInterval,
                           const std::string& path, const std::string& truthPath, std::string& error,
                           const DeviceCalibration* stored = nullptr);
// Every frame into `folder` (created when missing, must be empty) as
// "0_NNNNNN.bmp" and "1_NNNNNN.bmp", the calibration file at
// CalibrationPathForFolder(folder) (the device's block as above), and the
// ground truth.
bool WriteMirrorTargetBitmaps(const MirrorTargetScene& scene, const std::string& deviceId,
                              const std::string& folder, const std::string& truthPath, std::string& error,
                              const DeviceCalibration* stored = nullptr);

}  // namespace scenegen
