/*
 * Keeps the recent positions of each fingertip, raw and filtered, and turns them into vertices
 * with a fading alpha. updateFingerTrails feeds both records of a finger, and expireTrails ages
 * them when no new samples arrive. For drawing, a record goes either through fitRibbon and
 * ribbonVertices or straight to plainTrailVertices. A record holds points, squares and times in
 * parallel queues, with running sums that must change along with them.
 */
#include "viewer/Trails.h"

#include <Eigen/Dense>
#include <cmath>
#include <limits>

#include "viewer/DrawingTables.h"
#include "viewer/filters/Geometry.h"

// Expects room in the queues; append sees to that by dropping the oldest sample first.
void TrailRecord::push(const Eigen::Vector3d& point, double time) {
  const Eigen::Vector3d square = point.cwiseProduct(point);
  if (!points_.full()) points_.push(point);
  if (!squares_.full()) squares_.push(square);
  if (!times_.full()) times_.push(time);
  // The first sample sets the sums instead of adding to them, which discards rounding errors left
  // by earlier subtractions.
  if (count_ == 0) {
    sum_ = point;
    sumSquares_ = square;
  } else {
    sum_ += point;
    sumSquares_ += square;
  }
  ++count_;
}

// All three queues are popped together, so that one index keeps meaning the same sample in each.
void TrailRecord::popOldest() {
  if (count_ == 0) return;
  sum_ -= points_.pop();
  sumSquares_ -= squares_.pop();
  times_.pop();
  --count_;
}

// The clock only moves forward: an equal or earlier time changes nothing. With a maximum age of 1
// and a time of 5, a sample from 3.9 goes and one from 4.0 stays.
void TrailRecord::trimByAge(double time) {
  if (!(time > latestTime)) return;
  latestTime = time;
  while (count_ > 0 && latestTime - times_[0] > maximumAge) popOldest();
}

void TrailRecord::clear() {
  points_.clear();
  squares_.clear();
  times_.clear();
  sum_.setZero();
  sumSquares_.setZero();
  count_ = 0;
  latestTime = 0;
  lastUpdate = 0;
}

void TrailRecord::append(const Eigen::Vector3d& point, double now) {
  if (count_ == kCapacity) popOldest();
  if (now > lastUpdate) lastUpdate = now;
  push(point, now);
  trimByAge(now);
}

FingerTrails::FingerTrails() = default;

void FingerTrails::updateFingerTrails(const std::vector<TrailTip>& tips, int64_t frameId, double now) {
  // The filters step once per frame of the service; a first feed or ids that
  // went back (a restarted service) step once, ids far ahead (a pause, another
  // service) at most kMaxSteps. Ids are compared by their difference in 32
  // bits, which wraps: up to 2^31 - 1 on counts as ahead, the rest as behind
  // (as does another id that is the same in 32 bits). The same frame again
  // (its id repeated) was fed already: nothing is fed, and the filters make
  // no step of length 0.
  int steps = 1;
  if (fedBefore_) {
    if (frameId == previousFrameId_) {
      lastSteps_ = 0;
      return;
    }
    // Subtracting as unsigned avoids signed overflow: from 4294967295 to 0 the difference is 1.
    const auto difference =
        static_cast<int32_t>(static_cast<uint32_t>(frameId) - static_cast<uint32_t>(previousFrameId_));
    steps = difference <= 0 ? 1 : difference > kMaxSteps ? kMaxSteps : difference;
  }
  lastSteps_ = steps;
  for (const TrailTip& t : tips) {
    // Tested before the maps are touched, so a bad position neither creates a record nor reaches
    // the filter.
    if (!t.tip.allFinite()) continue;
    TrailRecord& raw = raw_[t.id];
    // After a long pause, or a clock that jumped back, the old stroke is dropped so that it is not
    // joined to the new one.
    if (std::fabs(now - raw.lastUpdate) > kGap) raw.clear();
    raw.append(t.tip, now);
    raw.maximumAge = 1.0;
    std::unique_ptr<EulerFilter>& filter = filters_[t.id];
    // All filters share this object's three models through pointers.
    if (!filter) filter = std::make_unique<EulerFilter>(&pathModel_, &turnModel_, &velocityModel_);
    TrailRecord& smoothed = filtered_[t.id];
    if (std::fabs(now - smoothed.lastUpdate) > kGap && filter->IsInitialized()) {
      filter->Reset();
      smoothed.clear();
    }
    filter->Update(steps, t.tip, measurementCovariance_);
    // Until the filter is initialized the filtered trail gets no samples, so it can start later
    // than the raw one.
    if (filter->IsInitialized()) {
      const Eigen::Vector3d estimate = filter->Estimate(0);
      if (estimate.allFinite()) smoothed.append(estimate, now);
    }
    smoothed.maximumAge = 1.0;
  }
  previousFrameId_ = frameId;
  fedBefore_ = true;
}

// A record emptied by trimming here stays until the next call, which finds it without samples and
// removes it.
void FingerTrails::expireTrails(double now) {
  for (auto it = raw_.begin(); it != raw_.end();) {
    if (it->second.sampleCount() > 0) {
      it->second.trimByAge(now);
      auto f = filtered_.find(it->first);
      if (f != filtered_.end()) f->second.trimByAge(now);
      ++it;
    } else {
      // The raw entry is erased last, because its key is still needed for the other two maps.
      filtered_.erase(it->first);
      filters_.erase(it->first);
      it = raw_.erase(it);
    }
  }
}

// The times here are step numbers, not seconds. The huge maximum age means no step counts as too
// old.
TrailRecord FingerTrails::predictedPath(EulerFilter& filter) const {
  TrailRecord path;
  path.maximumAge = std::numeric_limits<double>::max();
  for (int k = 0; k < 20; ++k) path.push(filter.Estimate(k), k);
  return path;
}

void FingerTrails::clear() {
  raw_.clear();
  filtered_.clear();
  filters_.clear();
  // Makes the next frame count as a first feed, even if its id repeats the last one.
  fedBefore_ = false;
  previousFrameId_ = 0;
}

// Evaluates the degree-9 polynomial by Horner's rule. The age must be divided by the scale used in
// the fit; age 0 gives the constant terms.
Eigen::Vector3d RibbonFit::at(double age) const {
  const double u = age / scale;
  Eigen::Vector3d p;
  for (int c = 0; c < 3; ++c) {
    double v = 0;
    for (int k = 9; k >= 0; --k) v = v * u + coefficients[c][k];
    p[c] = v;
  }
  return p;
}

// Fits the newest half of the trail with growing windows that all start at the newest sample. Ten
// coefficients need ten samples, hence the minimum of 20. With 40 samples, half is 20 and there
// are up to 11 fits, over 10 to 20 samples.
std::vector<RibbonFit> fitRibbon(const TrailRecord& trail) {
  std::vector<RibbonFit> fits;
  const int n = trail.sampleCount();
  if (n < 20) return fits;
  const int half = n / 2;
  const double newest = trail.time(n - 1);
  auto age = [&](int k) { return newest - trail.time(n - 1 - k); };
  auto sample = [&](int k) -> const Eigen::Vector3d& { return trail.point(n - 1 - k); };
  // Ages are scaled by the longest span so that the powers stay near 1: in
  // seconds the degree-9 normal equations are close to singular.
  double scale = age(half - 1);
  // Samples that all carry the same time would give a scale of 0 and a division by zero.
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  Eigen::Matrix<double, 10, 10> normal = Eigen::Matrix<double, 10, 10>::Zero();
  Eigen::Matrix<double, 10, 3> right = Eigen::Matrix<double, 10, 3>::Zero();
  // Adds one sample to the running normal equations, so each longer window reuses the sums of the
  // shorter one.
  auto add = [&](int k) {
    Eigen::Matrix<double, 10, 1> powers;
    const double u = age(k) / scale;
    powers[0] = 1;
    for (int j = 1; j < 10; ++j) powers[j] = powers[j - 1] * u;
    normal += powers * powers.transpose();
    right += powers * sample(k).transpose();
  };
  for (int k = 0; k < 9; ++k) add(k);
  fits.reserve(half - 9);
  for (int k = 9; k < half; ++k) {
    add(k);
    const Eigen::Matrix<double, 10, 3> solution = normal.colPivHouseholderQr().solve(right);
    // A skipped fit leaves a gap in the indices, so index can differ from the position in the
    // result.
    if (!solution.allFinite()) continue;
    RibbonFit fit;
    for (int c = 0; c < 3; ++c) fit.coefficients[c] = solution.col(c);
    fit.span = age(k);
    fit.scale = scale;
    fit.index = k - 9;
    fits.push_back(fit);
  }
  return fits;
}

// Samples the curve every 0.0025 seconds from the newest end, where the alpha starts at 0. A span
// of 0.101 gives 41 vertices.
std::vector<TrailVertex> ribbonVertices(const RibbonFit& fit) {
  std::vector<TrailVertex> out;
  if (!(fit.span > 0) || !std::isfinite(fit.span)) return out;
  out.reserve(static_cast<size_t>(fit.span / 0.0025) + 2);
  for (int i = 0;; ++i) {
    // Multiplied out rather than summed up, so rounding errors do not pile up along the ribbon.
    const double m = i * 0.0025;
    if (m > fit.span) break;
    out.push_back({fit.at(m), fadeProfile(m / fit.span)});
  }
  return out;
}

// The plain form runs from the oldest sample to the newest, the smooth one from the newest back.
// Smoothing needs at least three samples and returns nothing for fewer.
std::vector<TrailVertex> plainTrailVertices(const TrailRecord& trail, bool smooth) {
  std::vector<TrailVertex> out;
  const int n = trail.sampleCount();
  if (n == 0) return out;
  if (!smooth) {
    for (int k = 0; k < n; ++k) {
      // The oldest sample has f = 1 and alpha 0; the newest has f = 1 / n and is nearly opaque.
      const double f = static_cast<double>(n - k) / n;
      out.push_back({trail.point(k), std::sqrt(std::max(0.0, 1 - f * f))});
    }
    return out;
  }
  Eigen::Vector3d window[4];
  int held = 0;
  auto append = [&](const Eigen::Vector3d& p) {
    if (held == 4) {
      for (int j = 0; j < 3; ++j) window[j] = window[j + 1];
      held = 3;
    }
    window[held++] = p;
  };
  append(trail.point(n - 1));  // the newest sample enters twice
  for (int i = 0; i < n; ++i) {
    append(trail.point(n - 1 - i));
    // The window holds four points only from the third sample on, counting the doubled newest one.
    if (i < 2) continue;
    const double f = static_cast<double>(i) / n;
    const double alpha = std::sqrt(std::max(0.0, 1 - f * f));
    // Stops at 0.8 because the next window starts where this one ends. Ten samples give 8 windows
    // and 40 vertices.
    for (int s = 0; s < 5; ++s)
      out.push_back({catmullRom(window[0], window[1], window[2], window[3], 0.2 * s), alpha});
  }
  return out;
}
