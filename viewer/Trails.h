// Fingertip trails: per pointable id the raw tips, an EulerFilter fed with
// them and the filter's estimates, each kept for about a second. Fixed
// 240-entry rings; only a new id allocates. Main thread only.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "viewer/filters/EulerFilter.h"

template <typename T, int N>
class FixedRing {
 public:
  bool full() const { return count_ == N; }
  int size() const { return count_; }
  void push(const T& v) {
    if (count_ == N) return;
    data_[write_] = v;
    write_ = (write_ + 1) % N;
    ++count_;
  }
  T pop() {
    const T v = data_[read_];
    read_ = (read_ + 1) % N;
    --count_;
    return v;
  }
  // Element k, 0 the oldest.
  const T& operator[](int k) const { return data_[(read_ + k) % N]; }
  void clear() { read_ = write_ = count_ = 0; }

 private:
  std::array<T, N> data_{};
  int read_ = 0, write_ = 0, count_ = 0;
};

class TrailRecord {
 public:
  static constexpr int kCapacity = 240;

  void push(const Eigen::Vector3d& point, double time);
  void popOldest();
  void trimByAge(double time);
  void clear();
  void append(const Eigen::Vector3d& point, double now);

  int sampleCount() const { return count_; }
  // Sample k, 0 the oldest.
  const Eigen::Vector3d& point(int k) const { return points_[k]; }
  double time(int k) const { return times_[k]; }
  const Eigen::Vector3d& sum() const { return sum_; }
  const Eigen::Vector3d& sumOfSquares() const { return sumSquares_; }

  double maximumAge = 1.0;
  double latestTime = 0;
  double lastUpdate = 0;

 private:
  FixedRing<Eigen::Vector3d, kCapacity> points_, squares_;
  FixedRing<double, kCapacity> times_;
  Eigen::Vector3d sum_ = Eigen::Vector3d::Zero(), sumSquares_ = Eigen::Vector3d::Zero();
  int count_ = 0;
};

// A pointable's tip as fed to the trails.
struct TrailTip {
  int id = 0;
  Eigen::Vector3d tip = Eigen::Vector3d::Zero();
};

class FingerTrails {
 public:
  static constexpr double kGap = 0.25;  // seconds without a tip that start a new trail
  static constexpr int kMaxSteps = 64;  // filter steps per feed at most

  FingerTrails();

  // Feeds one frame's tips (non-finite ones are left out). The filters step
  // by the difference of the frame ids in 32 bits (wrapping), at most 64; 1
  // at the first feed and after ids went back. A repeated frame id feeds
  // nothing.
  void updateFingerTrails(const std::vector<TrailTip>& tips, int64_t frameId, double now);
  void expireTrails(double now);
  // The filter steps the last feed used (0 for a repeated frame id).
  int lastSteps() const { return lastSteps_; }

  const std::map<int, TrailRecord>& raw() const { return raw_; }
  const std::map<int, TrailRecord>& filtered() const { return filtered_; }
  std::map<int, std::unique_ptr<EulerFilter>>& filters() { return filters_; }
  // The 20-point predicted path of an initialised filter.
  TrailRecord predictedPath(EulerFilter& filter) const;
  void clear();

 private:
  D0_Unc2Cov<12> pathModel_{0.25};
  D0_Unc2Cov<6> turnModel_{0.0625};
  D0_Unc2Cov<3> velocityModel_{0.125};
  Eigen::Matrix3d measurementCovariance_ = Eigen::Matrix3d::Identity() * 0.5;
  std::map<int, TrailRecord> raw_, filtered_;
  std::map<int, std::unique_ptr<EulerFilter>> filters_;
  bool fedBefore_ = false;
  int64_t previousFrameId_ = 0;
  int lastSteps_ = 0;
};

// The nested polynomial fits of a ribbon trail: degree 9 in the age of the
// samples, newest first, over the newest 10 to n/2 samples.
struct RibbonFit {
  std::array<Eigen::Matrix<double, 10, 1>, 3> coefficients;  // of age / scale
  double span = 0;                                           // age of the oldest sample covered (seconds)
  double scale = 1;                                          // ages are divided by this before evaluation
  int index = 0;                                             // position among all fits (0 the shortest)
  Eigen::Vector3d at(double age) const;
};

// The fits with finite coefficients; none for fewer than 20 samples.
std::vector<RibbonFit> fitRibbon(const TrailRecord& trail);

struct TrailVertex {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  double alpha = 1;
};

// The vertices of a ribbon fit's line strip: ages 0, 0.0025, ... up to the span.
std::vector<TrailVertex> ribbonVertices(const RibbonFit& fit);
// The plain trail's line strip: smooth (Catmull-Rom, newest first) or straight
// (oldest first).
std::vector<TrailVertex> plainTrailVertices(const TrailRecord& trail, bool smooth);
