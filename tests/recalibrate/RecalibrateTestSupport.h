// Shared pieces of the recalibration tests: true device calibrations of the
// solver's kinds of device (typed in here from the device constants, not
// taken from the solver), a perturbed copy, the mirror-target scene over
// them, observations with noise, and the two quality figures of a
// calibration measured on held-out points: the rectified row mismatch and
// the depth error (the last two the scene generator's).
#pragma once

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "capture/calibration/DeviceCalibration.h"
#include "recalibrate/CalibSolver.h"
#include "tools/scenegen/CalibrationQuality.h"
#include "tools/scenegen/MirrorTarget.h"

namespace recaltest {

using scenegen::Vec3;
using P = DeviceCalibration;

// The constants of a kind of device: lens coefficients, rectified focal
// length, baseline, and where its three reference points are nominally.
struct DeviceKind {
  std::array<float, 6> radial;
  float rectifiedFocal;
  float baseline;
  float focal;  // nominal raw focal length
  std::array<Vec3, 3> nominalPoints;
};

inline DeviceKind KindForRevision(int revision) {
  const std::array<float, 6> ab = {0.9624f, -0.2805f, 0.03697f, 0.9795f, -0.4249f, 0.0526f};
  const std::array<float, 6> c = {1.272f, 0.2982f, 0.0177f, 1.464f, 0.3432f, -0.006705f};
  if (revision == 2 || revision == 3)
    return {ab, 200.0f, 50.0f, 225.0f, {Vec3(-42, 0, -2.5), Vec3(0, 0, -2.5), Vec3(42, 0, -2.5)}};
  if (revision == 4)
    return {ab, 200.0f, 40.0f, 225.0f, {Vec3(-32.4, 0, -5.5), Vec3(0, 0, -5.5), Vec3(32.4, 0, -5.5)}};
  return {c, 120.0f, 40.0f, 133.0f, {Vec3(-33.85, 0, -0.1), Vec3(0, 0, -0.1), Vec3(33.85, 0, -0.1)}};
}

// A device of that kind as built: raw focal lengths, principal points,
// tangential coefficients and rectifying rotations of its own, reference
// points a little off their nominal places.
struct TrueDevice {
  DeviceCalibration calibration;
  std::array<Vec3, 3> referencePoints;
};

inline DeviceCalibration MakeBlock(const DeviceKind& kind, const std::array<float, 5>& camera0,
                                   const std::array<float, 5>& camera1,
                                   const std::array<float, 3>& rotation) {
  DeviceCalibration c;
  c.baseline = kind.baseline;
  c.disparity_offset = 0.0f;
  c.time_stamp = 1700000000;
  c.byte3 = uint8_t(2.0 * std::atan(320.0 / kind.rectifiedFocal) * 180.0 / M_PI);
  for (int cam = 0; cam < 2; ++cam) {
    const auto& own = cam == 0 ? camera0 : camera1;
    for (int k = 0; k < 5; ++k) c.camera[cam][k] = own[k];
    for (int k = 0; k < 6; ++k) c.camera[cam][5 + k] = kind.radial[k];
    c.camera[cam][P::kRectFocal] = kind.rectifiedFocal;
    const float sign = cam == 0 ? 1.0f : -1.0f;
    for (int k = 0; k < 3; ++k) c.camera[cam][P::kAlpha + k] = sign * rotation[k];
  }
  c.BuildRotations();
  return c;
}

inline TrueDevice MakeTrueDevice(int revision) {
  const DeviceKind kind = KindForRevision(revision);
  const float f = kind.focal;
  TrueDevice d;
  d.calibration = MakeBlock(kind, {f + 3.5f, 6.0f, -5.0f, 0.0002f, -0.0001f},
                            {f - 2.5f, -4.0f, 4.5f, -0.0001f, 0.0002f}, {0.012f, -0.009f, 0.018f});
  d.referencePoints = kind.nominalPoints;
  d.referencePoints[0] += Vec3(0.3, 0.25, 0.8);
  d.referencePoints[1] += Vec3(-0.2, 0.15, 0.5);
  d.referencePoints[2] += Vec3(-0.25, -0.2, 0.9);
  return d;
}

// The true calibration drifted: 3 px more focal length in both cameras,
// camera 0's principal point 8 px off in x and y, and the rectification
// values two of the solver's scale units off.
inline DeviceCalibration Perturbed(const DeviceCalibration& truth, int revision) {
  return scenegen::DriftedBlock(truth, revision);
}

inline scenegen::MirrorTargetOptions SceneOptions(const TrueDevice& device, int frames = 600) {
  scenegen::MirrorTargetOptions options;
  options.calibration = device.calibration;
  options.referencePoints = device.referencePoints;
  options.frames = frames;
  return options;
}

// Held-out points and the two quality figures of a calibration measured on
// them (the scene generator's, which its command line reports too).
using scenegen::HeldOutPoint;
using scenegen::HeldOutPoints;
using scenegen::RectifyRaw;
using Quality = scenegen::CalibrationQuality;
inline Quality Measure(const DeviceCalibration& c, const std::vector<HeldOutPoint>& points) {
  return scenegen::MeasureCalibration(c, points);
}

// Observations of the scene's visible frames (from `first` on) with
// Gaussian noise of `noise` pixels, and their target positions (the middle
// point's raw position, averaged over both cameras).
struct Observed {
  std::vector<ObservationSet> sets;
  std::vector<std::array<double, 2>> positions;
};

inline Observed Observe(const scenegen::MirrorTargetScene& scene, int count, double noise, uint32_t seed = 3,
                        int first = 0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, noise);
  Observed o;
  for (int frame = first; int(o.sets.size()) < count && frame < first + 100000; ++frame) {
    const scenegen::MirrorFrameTruth t = scene.Truth(frame);
    if (!t.visible) continue;
    ObservationSet set;
    for (int j = 0; j < 3; ++j) {
      TargetObservation obs;
      obs.j = j;
      obs.x0 = float(t.raw[0][j][0] + gauss(rng) - 320.0);
      obs.y0 = float(t.raw[0][j][1] + gauss(rng) - 240.0);
      obs.x1 = float(t.raw[1][j][0] + gauss(rng) - 320.0);
      obs.y1 = float(t.raw[1][j][1] + gauss(rng) - 240.0);
      set.push_back(obs);
    }
    o.sets.push_back(set);
    o.positions.push_back({0.5 * (t.raw[0][1][0] + t.raw[1][1][0]), 0.5 * (t.raw[0][1][1] + t.raw[1][1][1])});
  }
  return o;
}

}  // namespace recaltest
