/*
 * Simulates a plane mirror swinging in front of a stereo camera and draws the mirrored reference
 * points as anti-aliased balls. A frame number becomes a mirror plane in Truth, then raw pixel
 * positions in TruthFor by way of Reflect and Project, then pixels in Render and DrawBall. The
 * scene keeps just its options and four values settled in the constructor, so a frame's content
 * does not depend on which frames were rendered before it. MirrorTargetSource adapts the scene to
 * streaming and reuses two images between calls.
 */
#include "tools/scenegen/MirrorTarget.h"

#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace scenegen {

namespace {

constexpr double kTwoPi = 2.0 * M_PI;
constexpr double kMargin = 12.0;  // pixels inside the image for a visible point

using P = DeviceCalibration;

// The lens model as the recalibration tool applies it: raw normalised
// position (relative to the principal point, over the focal length) to the
// undistorted one.
void Undistort(const P::Parameters& p, double e, double d, double& xu, double& yu) {
  const double r2 = e * e + d * d, r4 = r2 * r2, r6 = r4 * r2;
  const double g = (1.0 + p[P::kK1] * r2 + p[P::kK2] * r4 + p[P::kK3] * r6) /
                   (1.0 + p[P::kK4] * r2 + p[P::kK5] * r4 + p[P::kK6] * r6);
  xu = g * e + 2.0 * p[P::kP1] * e * d + p[P::kP2] * (r2 + 2.0 * e * e);
  yu = g * d + p[P::kP1] * (r2 + 2.0 * d * d) + 2.0 * p[P::kP2] * e * d;
}

// Newton's method on the lens model: the raw normalised position whose
// undistorted position is (xu, yu).
bool Distort(const P::Parameters& p, double xu, double yu, double& e, double& d) {
  // The undistorted position is the starting guess, close to the answer where distortion is mild.
  e = xu;
  d = yu;
  for (int i = 0; i < 60; ++i) {
    double fx, fy;
    Undistort(p, e, d, fx, fy);
    const double rx = fx - xu, ry = fy - yu;
    if (rx * rx + ry * ry < 1e-26) return true;
    const double h = 1e-7;
    double ax, ay, bx, by;
    Undistort(p, e + h, d, ax, ay);
    Undistort(p, e, d + h, bx, by);
    const double j00 = (ax - fx) / h, j10 = (ay - fy) / h, j01 = (bx - fx) / h, j11 = (by - fy) / h;
    const double det = j00 * j11 - j01 * j10;
    // Negated so that a NaN determinant is refused as well as a nearly singular Jacobian, where
    // the Newton step would blow up.
    if (!(std::fabs(det) > 1e-12)) return false;
    e -= (j11 * rx - j01 * ry) / det;
    d -= (-j10 * rx + j00 * ry) / det;
    if (!std::isfinite(e) || !std::isfinite(d)) return false;
  }
  double fx, fy;
  Undistort(p, e, d, fx, fy);
  // Rounding can hold the residual above the loop's limit of 1e-13, so a looser 1e-9 decides after
  // 60 steps.
  return std::hypot(fx - xu, fy - yu) < 1e-9;
}

// Xor-shifts and odd multiplications are reversible modulo 2^64, so two different inputs never
// give the same output.
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

MirrorTargetScene::MirrorTargetScene(MirrorTargetOptions options) : options_(std::move(options)) {
  const P& c = options_.calibration;
  const double focal = 0.5 * (c.camera[0][P::kFocal] + c.camera[1][P::kFocal]);
  const auto& r = options_.referencePoints;
  const double spacing = 0.5 * ((r[1] - r[0]).norm() + (r[2] - r[1]).norm());
  // A mirror at distance D shows the points about 2D away, so neighbours appear focal * spacing /
  // (2D) pixels apart. This picks the D that makes it 26: focal 225 and spacing 42 give about 182
  // mm. The near distance is taken from far_, so far_ must be set first; 0.4 of it spreads the
  // points to about 65 pixels.
  far_ = options_.farDistance > 0.0 ? options_.farDistance : 0.5 * focal * spacing / 26.0;
  near_ = options_.nearDistance > 0.0 ? options_.nearDistance : 0.4 * far_;
  // The origin's mirror image lies along the normal, so tilt times focal length is its offset in
  // the image: up to 224 columns, and 168 rows for tiltY_, before lens distortion.
  tiltX_ = options_.tiltX > 0.0 ? options_.tiltX : 0.7 * (kWidth / 2.0) / focal;
  tiltY_ = options_.tiltY > 0.0 ? options_.tiltY : 0.7 * (kHeight / 2.0) / focal;
}

Vec3 MirrorTargetScene::Reflect(const Vec3& point, const Vec3& normal, double distance) {
  // Needs a unit normal. A point at z = -2.5 and a mirror at distance 100 along z give -2.5 + 2 *
  // 102.5 = 202.5.
  return point + 2.0 * (distance - normal.dot(point)) * normal;
}

bool MirrorTargetScene::Project(const DeviceCalibration& calibration, int camera, const Vec3& point,
                                double& column, double& row) {
  if (!calibration.valid) return false;
  camera = camera == 1 ? 1 : 0;
  const double half = 0.5 * calibration.baseline;
  const Vec3 q = point - Vec3(camera == 0 ? -half : half, 0.0, 0.0);
  if (!(q.z() > 0.0)) return false;
  const P::Parameters& p = calibration.camera[camera];
  const double fr = p[P::kRectFocal];
  const Eigen::Vector3d rectified(fr * q.x() / q.z() + p[P::kRectCenterX],
                                  fr * q.y() / q.z() + p[P::kRectCenterY], 1.0);
  Eigen::Matrix3d m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = calibration.projection[camera][3 * i + j];
  // The projection takes raw camera rays to rectified pixels, so its inverse leads back to the raw
  // camera, where the lens model applies.
  const Eigen::Vector3d ray = m.inverse() * rectified;
  if (!(ray.z() > 0.0)) return false;
  double e, d;
  if (!Distort(p, ray.x() / ray.z(), ray.y() / ray.z(), e, d)) return false;
  // Principal points are relative to the image centre: an x of 6 puts the axis at column 326.
  column = p[P::kFocal] * e + p[P::kCenterX] + kWidth / 2;
  row = p[P::kFocal] * d + p[P::kCenterY] + kHeight / 2;
  return std::isfinite(column) && std::isfinite(row);
}

MirrorFrameTruth MirrorTargetScene::Truth(int frame) const {
  const double t = frame;
  const double period = std::max(options_.period, 8.0);
  const double tx = tiltX_ * std::sin(kTwoPi * t / period);
  const double ty = tiltY_ * std::sin(kTwoPi * t / (1.375 * period) + 0.9);
  // Sweeps 0 to 1, from near_ to far_; at frame 0 it is 0.5 + 0.5 * sin(0.4), about 0.69.
  const double s = 0.5 + 0.5 * std::sin(kTwoPi * t / (0.72 * period) + 0.4);
  return TruthFor(Vec3(tx, ty, 1.0).normalized(), near_ + (far_ - near_) * s);
}

MirrorFrameTruth MirrorTargetScene::TruthFor(const Vec3& normal, double distance) const {
  MirrorFrameTruth truth;
  truth.normal = normal.normalized();
  truth.distance = distance;
  truth.visible = true;
  for (int i = 0; i < 3; ++i) {
    truth.points[i] = Reflect(options_.referencePoints[i], truth.normal, distance);
    for (int c = 0; c < 2; ++c) {
      double x = -1.0, y = -1.0;
      const bool seen = Project(options_.calibration, c, truth.points[i], x, y);
      truth.raw[c][i] = {x, y};
      // One point outside columns 12 to 627 or rows 12 to 467 in either camera clears the flag for
      // the whole frame; its position stays recorded.
      if (!seen || x < kMargin || x > kWidth - 1 - kMargin || y < kMargin || y > kHeight - 1 - kMargin)
        truth.visible = false;
    }
  }
  return truth;
}

void MirrorTargetScene::DrawBall(FastImage& image, double column, double row, double radius) const {
  const int x0 = std::max(0, int(std::floor(column - radius - 1))),
            x1 = std::min(kWidth - 1, int(column + radius + 1));
  const int y0 = std::max(0, int(std::floor(row - radius - 1))),
            y1 = std::min(kHeight - 1, int(row + radius + 1));
  const double r2 = radius * radius;
  constexpr int kSub = 8;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      int inside = 0;
      for (int sy = 0; sy < kSub; ++sy)
        for (int sx = 0; sx < kSub; ++sx) {
          // Pixel x covers x - 0.5 to x + 0.5, and the eight samples sit at sub-cell centres from
          // x - 0.4375 to x + 0.4375.
          const double dx = x - 0.5 + (sx + 0.5) / kSub - column;
          const double dy = y - 0.5 + (sy + 0.5) / kSub - row;
          if (dx * dx + dy * dy < r2) ++inside;
        }
      if (inside == 0) continue;
      uint8_t& pixel = image.data[std::size_t(y) * kWidth + x];
      const double value =
          options_.background + (options_.brightness - options_.background) * inside / double(kSub * kSub);
      // Taking the maximum keeps brighter noise and overlapping balls. With brightness 230 on
      // background 4, half coverage gives 117.
      pixel = uint8_t(std::max<double>(pixel, std::lround(value)));
    }
  }
}

bool MirrorTargetScene::Render(int frame, FastImage& left, FastImage& right,
                               MirrorFrameTruth* truthOut) const {
  if (frame < 0 || frame >= options_.frames) return false;
  if (!left.Allocate(kHeight, kWidth) || !right.Allocate(kHeight, kWidth)) return false;
  const MirrorFrameTruth truth = Truth(frame);
  const int amplitude = std::max(0, options_.noiseAmplitude);
  for (int c = 0; c < 2; ++c) {
    FastImage& image = c == 0 ? left : right;
    // Frame and camera fill the low 32 bits and the seed the high ones, so different images of a
    // seed get different noise keys.
    const uint64_t key = Mix((uint64_t(options_.seed) << 32) ^ (uint64_t(frame) << 1) ^ uint64_t(c));
    for (std::size_t i = 0; i < std::size_t(kWidth) * kHeight; ++i) {
      int value = options_.background;
      if (amplitude > 0) value += int(Mix(key + i) % uint64_t(2 * amplitude + 1)) - amplitude;
      image.data[i] = uint8_t(std::clamp(value, 0, 255));
    }
    const double half = 0.5 * options_.calibration.baseline;
    const double focal = options_.calibration.camera[c][P::kFocal];
    for (int i = 0; i < 3; ++i) {
      const Vec3 q = truth.points[i] - Vec3(c == 0 ? -half : half, 0.0, 0.0);
      if (!(q.z() > 0.0)) continue;
      // Apparent size shrinks with depth: focal 225, radius 3 mm and depth 300 mm give 2.25
      // pixels. The floor of one pixel keeps distant balls from vanishing between samples.
      const double radius = std::max(1.0, focal * options_.ballRadius / q.z());
      const auto& at = truth.raw[c][i];
      if (at[0] < -radius || at[1] < -radius || at[0] > kWidth + radius || at[1] > kHeight + radius) continue;
      DrawBall(image, at[0], at[1], radius);
    }
  }
  if (truthOut) *truthOut = truth;
  return true;
}

MirrorTargetSource::MirrorTargetSource(MirrorTargetOptions options) : scene_(std::move(options)) {}

MirrorTargetSource::~MirrorTargetSource() {
  left_.Release();
  right_.Release();
}

bool MirrorTargetSource::Render(int64_t index, int32_t width, int32_t height, std::vector<uint8_t>& frame) {
  // The frame count is tested here because the modulo below would divide by zero.
  if (width != MirrorTargetScene::kWidth || height != MirrorTargetScene::kHeight || scene_.FrameCount() <= 0)
    return false;
  if (!scene_.Render(int(index % scene_.FrameCount()), left_, right_)) return false;
  frame.resize(std::size_t(2) * width * height);
  for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
    frame[2 * i] = left_.data[i];
    frame[2 * i + 1] = right_.data[i];
  }
  return true;
}

}  // namespace scenegen
