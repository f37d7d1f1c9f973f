// How well a calibration block measures what a mirror-target scene's own
// block (the one its images are rendered through) shows: on held-out points
// spread through the view, the RMS of the rectified row mismatch between the
// cameras and of the triangulated range error. Also a block drifted from a
// scene's one, as a device's stored calibration drifts, for recordings
// whose device holds a calibration that needs correcting.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "capture/calibration/DeviceCalibration.h"
#include "tools/scenegen/StereoGeometry.h"

namespace scenegen {

// The lens model and rectification of a block: raw image pixel (column,
// row) of camera 0 or 1 to its rectified position.
std::array<double, 2> RectifyRaw(const DeviceCalibration& block, int camera, double column, double row);

// A point of the view with its raw positions in both cameras of a block.
struct HeldOutPoint {
  Vec3 position;
  std::array<double, 2> raw[2];
};

// `count` points spread through the view of `truth` at depths from `nearZ`
// to `farZ` millimetres, at least 12 pixels inside both raw images.
std::vector<HeldOutPoint> HeldOutPoints(const DeviceCalibration& truth, int count, double nearZ, double farZ,
                                        uint32_t seed = 7);

struct CalibrationQuality {
  double rowMismatch = 0.0;  // RMS of the rectified row difference, pixels
  double depthError = 0.0;   // RMS of the triangulated range error, millimetres
};

// A block's quality on held-out points. The range (distance from the
// midpoint between the cameras) is compared, since a block may place its
// rectified frame turned a little against the true one.
CalibrationQuality MeasureCalibration(const DeviceCalibration& block,
                                      const std::vector<HeldOutPoint>& points);

// `block` drifted: both raw focal lengths 3 pixels longer, camera 0's
// principal point 8 pixels off in x and y, and the three rectification
// values two steps of the kind of device a revision names off (the steps
// 0.004, 0.004, 0.01 for revisions 2 and 3 and any but 4; 0.01, 0.01, 0.02
// for 4).
DeviceCalibration DriftedBlock(const DeviceCalibration& block, int revision);

}  // namespace scenegen
