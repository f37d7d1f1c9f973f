// The "mirror target" scene: the recalibration target as the device sees it
// when the user holds a plane mirror in front of it. The device carries three
// bright reference points in a row; the cameras see their mirror images
// across the moving mirror plane. Each frame the mirror images are rendered
// as small bright balls into both raw camera images at VGA (640 x 480),
// through a calibration given as a block whose lens model the recalibration
// tool uses: principal points and focal lengths of the raw cameras, the
// tangential and the six radial coefficients (applied to raw positions to
// undistort them), the rectifying projections (K x rotation) and a positive
// baseline B, camera 0 at x = -B/2 and camera 1 at x = +B/2.
//
// Coordinates are millimetres in the rectified camera frame of the block:
// x along image columns, y along image rows, z along the optical axis, the
// origin midway between the cameras. Raw pixel positions are image pixels
// (column, row), pixel centres at whole numbers.
//
// Frames are independent (same bytes for the same scene and frame); one
// scene object may render from one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/calibration/DeviceCalibration.h"
#include "capture/image/FastImage.h"
#include "capture/platform/sim/SimulatedDevice.h"
#include "tools/scenegen/StereoGeometry.h"

namespace scenegen {

struct MirrorTargetOptions {
  DeviceCalibration calibration;        // valid, with a positive baseline
  std::array<Vec3, 3> referencePoints;  // the device's points, left to right
  int frames = 600;
  uint32_t seed = 1;        // image noise
  double ballRadius = 3.0;  // millimetres
  int brightness = 230;
  int background = 4;
  int noiseAmplitude = 3;
  // The mirror's distance from the origin along its normal, millimetres;
  // 0: chosen from the focal length and the points' spacing, so that the
  // points' images stay well apart.
  double nearDistance = 0.0;
  double farDistance = 0.0;
  // Largest tilt of the mirror's normal, as tangents of the angle from the
  // optical axis toward x and y; 0: three quarters of the raw image's half
  // width and height over the focal length.
  double tiltX = 0.0;
  double tiltY = 0.0;
  // Frames of one sideways swing of the mirror; its up-and-down swing and
  // its change of distance take 1.375 and 0.72 times as long.
  double period = 180.0;
};

struct MirrorFrameTruth {
  Vec3 normal = Vec3(0, 0, 1);                  // unit, pointing away from the device
  double distance = 0.0;                        // the plane holds the points p with normal . p = distance
  std::array<Vec3, 3> points;                   // mirror images of the reference points
  std::array<std::array<double, 2>, 3> raw[2];  // per camera: (column, row) of each point
  // Every point in front of both cameras and at least 12 pixels inside both
  // images.
  bool visible = false;
};

class MirrorTargetScene {
 public:
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 480;

  explicit MirrorTargetScene(MirrorTargetOptions options);

  int FrameCount() const { return options_.frames; }
  const MirrorTargetOptions& Options() const { return options_; }
  double NearDistance() const { return near_; }
  double FarDistance() const { return far_; }

  // The mirror of frame `frame` (any integer; the motion is periodic in no
  // short period) and what the cameras see of it.
  MirrorFrameTruth Truth(int frame) const;
  // The truth for a mirror plane of one's own.
  MirrorFrameTruth TruthFor(const Vec3& normal, double distance) const;
  // Renders the frame's raw images (sized to 640 x 480); false for a frame
  // outside 0 .. FrameCount() - 1.
  bool Render(int frame, FastImage& left, FastImage& right, MirrorFrameTruth* truth = nullptr) const;

  // The raw image position (column, row) of a point seen by camera 0 or 1
  // of the calibration; false behind the camera or where the lens model
  // cannot be inverted.
  static bool Project(const DeviceCalibration& calibration, int camera, const Vec3& point, double& column,
                      double& row);
  // The mirror image of a point across the plane normal . p = distance.
  static Vec3 Reflect(const Vec3& point, const Vec3& normal, double distance);

 private:
  void DrawBall(FastImage& image, double column, double row, double radius) const;

  MirrorTargetOptions options_;
  double near_ = 0.0;
  double far_ = 0.0;
  double tiltX_ = 0.0;
  double tiltY_ = 0.0;
};

// The scene as the simulated device streams it: both images byte-interleaved
// (even bytes left), the scene starting over after its last frame.
class MirrorTargetSource : public SimulatedFrameSource {
 public:
  explicit MirrorTargetSource(MirrorTargetOptions options);
  ~MirrorTargetSource() override;
  bool Render(int64_t index, int32_t width, int32_t height, std::vector<uint8_t>& frame) override;
  const MirrorTargetScene& Scene() const { return scene_; }

 private:
  MirrorTargetScene scene_;
  FastImage left_;
  FastImage right_;
};

}  // namespace scenegen
