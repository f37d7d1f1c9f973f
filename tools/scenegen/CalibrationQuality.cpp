/*
 * Judges a stereo calibration by points whose true positions are known. HeldOutPoints draws random
 * points and projects them through the true block to raw pixels, then MeasureCalibration sends
 * those pixels through RectifyRaw with the block under test and triangulates them again.
 * DriftedBlock makes a block that is off by known amounts. The raw positions depend only on the
 * true block, so one set of points can compare several candidate blocks.
 */
#include "tools/scenegen/CalibrationQuality.h"

#include <cmath>
#include <random>

#include "tools/scenegen/MirrorTarget.h"

namespace scenegen {

namespace {
using P = DeviceCalibration;
}  // namespace

// Undoes the focal scale, applies the radial ratio and the tangential terms, then maps the result
// through the camera's 3 x 3 projection. The stored centre is an offset from the image point (320,
// 240), not an absolute pixel.
std::array<double, 2> RectifyRaw(const DeviceCalibration& c, int cam, double column, double row) {
  const P::Parameters& p = c.camera[cam];
  const double e = (column - 320.0 - p[P::kCenterX]) / p[P::kFocal];
  const double d = (row - 240.0 - p[P::kCenterY]) / p[P::kFocal];
  const double r2 = e * e + d * d;
  const double g = (1 + r2 * (p[P::kK1] + r2 * (p[P::kK2] + r2 * p[P::kK3]))) /
                   (1 + r2 * (p[P::kK4] + r2 * (p[P::kK5] + r2 * p[P::kK6])));
  const double x = g * e + 2 * p[P::kP1] * e * d + p[P::kP2] * (r2 + 2 * e * e);
  const double y = g * d + p[P::kP1] * (r2 + 2 * d * d) + 2 * p[P::kP2] * e * d;
  const auto& m = c.projection[cam];
  const double w = m[6] * x + m[7] * y + m[8];
  return {(m[0] * x + m[1] * y + m[2]) / w, (m[3] * x + m[4] * y + m[5]) / w};
}

std::vector<HeldOutPoint> HeldOutPoints(const DeviceCalibration& truth, int count, double nearZ, double farZ,
                                        uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0), depth(nearZ, farZ);
  std::vector<HeldOutPoint> points;
  // Bounded: a block whose view holds no such points gives none.
  for (int tries = 0; int(points.size()) < count && tries < 1000 * count; ++tries) {
    const double z = depth(rng);
    const double f = truth.camera[0][P::kRectFocal];
    HeldOutPoint h;
    // Scaling by z / f makes the spread constant in rectified pixels at every depth: up to 0.8 *
    // 250 = 200 across and 0.8 * 190 = 152 down.
    h.position = Vec3(unit(rng) * 0.8 * 250.0 / f * z, unit(rng) * 0.8 * 190.0 / f * z, z);
    bool ok = true;
    for (int c = 0; c < 2 && ok; ++c) {
      ok = MirrorTargetScene::Project(truth, c, h.position, h.raw[c][0], h.raw[c][1]) && h.raw[c][0] > 12 &&
           h.raw[c][0] < 627 && h.raw[c][1] > 12 && h.raw[c][1] < 467;
    }
    if (ok) points.push_back(h);
  }
  return points;
}

// With no points both errors stay 0, which then means nothing was measured.
CalibrationQuality MeasureCalibration(const DeviceCalibration& c, const std::vector<HeldOutPoint>& points) {
  CalibrationQuality q;
  if (points.empty()) return q;
  for (const HeldOutPoint& h : points) {
    const auto a = RectifyRaw(c, 0, h.raw[0][0], h.raw[0][1]);
    const auto b = RectifyRaw(c, 1, h.raw[1][0], h.raw[1][1]);
    q.rowMismatch += (a[1] - b[1]) * (a[1] - b[1]);
    const double fr = c.camera[1][P::kRectFocal];
    const double disparity = a[0] - b[0];
    // Without a positive disparity there is no depth, so the range stays 0 and the point's whole
    // distance counts as error: one at 300 mm adds 90000 to the sum.
    double range = 0.0;
    if (disparity > 0) {
      const double z = c.baseline * fr / disparity;
      range = Vec3(0.5 * (a[0] + b[0]) / fr * z, 0.5 * (a[1] + b[1]) / fr * z, z).norm();
    }
    const double error = range - h.position.norm();
    q.depthError += error * error;
  }
  q.rowMismatch = std::sqrt(q.rowMismatch / points.size());
  q.depthError = std::sqrt(q.depthError / points.size());
  return q;
}

DeviceCalibration DriftedBlock(const DeviceCalibration& block, int revision) {
  const std::array<float, 3> step =
      revision == 4 ? std::array<float, 3>{0.01f, 0.01f, 0.02f} : std::array<float, 3>{0.004f, 0.004f, 0.01f};
  DeviceCalibration c = block;
  for (int cam = 0; cam < 2; ++cam) {
    c.camera[cam][P::kFocal] += 3.0f;
    const float sign = cam == 0 ? 1.0f : -1.0f;
    for (int k = 0; k < 3; ++k) c.camera[cam][P::kAlpha + k] += sign * 2.0f * step[k];
  }
  c.camera[0][P::kCenterX] += 8.0f;
  c.camera[0][P::kCenterY] += 8.0f;
  // Comes after the parameter changes, since RectifyRaw reads the projection matrices and not the
  // kAlpha values themselves.
  c.BuildRotations();
  return c;
}

}  // namespace scenegen
