// The idle step's measurements: keeping the pointables in view, the width of
// the device's view volume for the auto zoom, the pointables' centroid and
// the service's statistics. Main thread only; no window needed.
#pragma once

#include <Eigen/Core>
#include <array>
#include <string>
#include <vector>

#include "viewer/Camera.h"

// The device's view volume: apex, far corners 1 (+x, +z), 2 (-x, +z),
// 3 (+x, -z), 4 (-x, -z), axis.
struct Frustum {
  std::array<double, 18> values{};
  // All finite and not all zero: an unanswered request gives zeros.
  bool usable() const;
  Eigen::Vector3d apex() const { return {values[0], values[1], values[2]}; }
  Eigen::Vector3d corner(int k) const { return {values[3 * k], values[3 * k + 1], values[3 * k + 2]}; }
};

// How far `offset` (a point relative to viewCentre) lies outside the four
// side planes of the picture drawn with `view`; zero inside.
Eigen::Vector3d keepInViewOffset(const Eigen::Vector3d& offset, int mode, const ViewGeometry& view);

// The width of the view volume at the height of the window's middle; NaN for
// an unusable frustum or a non-finite result.
double computeAutoZoom(double viewCentreY, const Frustum& frustum, const ViewGeometry& view);

// The horizontal and vertical angles of the view volume, degrees.
struct FrustumAngles {
  double horizontal = 0, vertical = 0;
};
FrustumAngles frustumAngles(const Frustum& frustum);

// The mean of the finite tips; false when there is none.
bool pointablesCentroid(const std::vector<Eigen::Vector3d>& tips, Eigen::Vector3d& centroid);

struct LatencySample {
  double mean = 0, deviation = 0;
};

// The last 600 statistics samples, oldest first.
class LatencyRing {
 public:
  static constexpr int kCapacity = 600;
  bool pushLatencySample(double mean, double deviation);
  void dropOldest();
  int size() const { return count_; }
  // Sample k, 0 the oldest.
  const LatencySample& operator[](int k) const { return data_[(read_ + k) % kCapacity]; }
  const LatencySample& newest() const { return (*this)[count_ - 1]; }

 private:
  std::array<LatencySample, kCapacity> data_{};
  int read_ = 0, write_ = 0, count_ = 0;
};

// The statistics of the service's frames as the overlay shows them.
class StatisticsTracker {
 public:
  // One idle step's statistics (all zeros for a frame without them).
  void update(double mean, double deviation, double rate);
  const std::string& dataRateText() const { return text_; }
  const LatencyRing& ring() const { return ring_; }
  int unchangedCount() const { return unchanged_; }
  void reset();

 private:
  LatencyRing ring_;
  double last_[3] = {0, 0, 0};
  int unchanged_ = 0;
  std::string text_;
};

// printf into a string of at most `limit` characters.
std::string boundedFormat(size_t limit, const char* format, ...) __attribute__((format(printf, 2, 3)));
