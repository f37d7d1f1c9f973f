/*
 * Measures the drawn view by unprojecting window pixels into scene rays and setting points or the
 * device's frustum against them. Unusable input gives a neutral answer (zero offset, NaN width,
 * false) instead of spreading into the camera. The statistics part stands apart: the tracker
 * compares each step with the last one it accepted, and a new one refreshes the rate text and
 * enters the ring, whose oldest sample must be dropped first because a full ring refuses a push.
 */
#include "viewer/AutoCamera.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

bool Frustum::usable() const {
  bool nonZero = false;
  for (double v : values) {
    if (!std::isfinite(v)) return false;
    nonZero = nonZero || v != 0;
  }
  return nonZero;
}

// Adds up, for each side plane the point lies beyond, the excess along its outward normal. In the
// front view, a point 3 beyond the right plane and 2 above the top one gives (3, 2, 0), so
// subtracting the result brings it back to the edge.
Eigen::Vector3d keepInViewOffset(const Eigen::Vector3d& p, int mode, const ViewGeometry& view) {
  const double w = view.viewport[2], h = view.viewport[3];
  const Ray tl = unprojectPixel(0, 0, view), tr = unprojectPixel(w - 1, 0, view);
  const Ray bl = unprojectPixel(0, h - 1, view), br = unprojectPixel(w - 1, h - 1, view);
  struct Plane {
    Eigen::Vector3d point, normal;
  };
  std::array<Plane, 4> planes;
  if (mode == kPerspective) {
    // Each side plane holds the two corner rays of its side; the normal is
    // turned outward, away from the middle of the view.
    const Eigen::Vector3d middle = tl.direction + tr.direction + bl.direction + br.direction;
    auto side = [&](const Ray& a, const Ray& b) {
      Eigen::Vector3d n = a.direction.cross(b.direction);
      if (n.norm() > 0) n.normalize();
      // This test settles the sign, so the order of the two rays in the cross product doesn't
      // matter.
      if (n.dot(middle) > 0) n = -n;
      return Plane{a.origin, n};
    };
    planes = {side(tl, tr), side(tl, bl), side(tr, br), side(bl, br)};
  } else {
    Eigen::Vector3d top, left, right, bottom;
    switch (mode) {
      case kTopView:
        top = {0, 0, -1}, left = {-1, 0, 0}, right = {1, 0, 0}, bottom = {0, 0, 1};
        break;
      case kFrontView:
        top = {0, 1, 0}, left = {-1, 0, 0}, right = {1, 0, 0}, bottom = {0, -1, 0};
        break;
      // The side view looks from +x, so the right of the picture is -z.
      default:
        top = {0, 1, 0}, left = {0, 0, 1}, right = {0, 0, -1}, bottom = {0, -1, 0};
        break;
    }
    // In a parallel view the top-left ray lies in both the top and left planes and the
    // bottom-right ray in the other two, so two corners are enough.
    planes = {Plane{tl.origin, top}, Plane{tl.origin, left}, Plane{br.origin, right},
              Plane{br.origin, bottom}};
  }
  Eigen::Vector3d result = Eigen::Vector3d::Zero();
  if (!p.allFinite()) return result;
  for (const Plane& plane : planes) {
    const double s = (p - plane.point).dot(plane.normal);
    if (s > 0) result += s * plane.normal;
  }
  return result.allFinite() ? result : Eigen::Vector3d::Zero();
}

double computeAutoZoom(double viewCentreY, const Frustum& frustum, const ViewGeometry& view) {
  if (!frustum.usable()) return std::numeric_limits<double>::quiet_NaN();
  const double w = view.viewport[2], h = view.viewport[3];
  const Ray centre = unprojectPixel(w / 2, h / 2, view), bottom = unprojectPixel(w / 2, h - 1, view);
  const double height = viewCentreY + (centre.origin.y() + bottom.origin.y()) / 2;
  const Eigen::Vector3d apex = frustum.apex();
  // Element 0 stays unset so that the indices match corner numbers 1 to 4.
  Eigen::Vector3d q[5];
  for (int k = 1; k <= 4; ++k) {
    Eigen::Vector3d d = frustum.corner(k) - apex;
    // An edge of zero length has no direction to normalise.
    if (!(d.norm() > 0)) return std::numeric_limits<double>::quiet_NaN();
    d.normalize();
    q[k] = d * (height * d.y());
  }
  // Corners 2 and 4 form the -x side, 1 and 3 the +x side; each side is averaged before the two
  // are compared.
  const double width = 2 * std::fabs((q[4].x() + q[2].x()) / 2 - (q[3].x() + q[1].x()) / 2);
  return std::isfinite(width) ? width : std::numeric_limits<double>::quiet_NaN();
}

static double angleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  const double denominator = a.norm() * b.norm();
  if (!(denominator > 0)) return 0;
  // Rounding can push the cosine of parallel vectors just past 1, where acos gives NaN, hence the
  // clamp. The factor turns radians into degrees.
  return std::acos(std::clamp(a.dot(b) / denominator, -1.0, 1.0)) * 57.29577951308232;
}

// Each angle is taken at the apex between the midpoints of two opposite far edges. Midpoints at
// (100, 100, 0) and (-100, 100, 0) from the apex give 90 degrees.
FrustumAngles frustumAngles(const Frustum& f) {
  const Eigen::Vector3d apex = f.apex();
  FrustumAngles a;
  a.horizontal = angleBetween((f.corner(1) + f.corner(3)) / 2 - apex, (f.corner(2) + f.corner(4)) / 2 - apex);
  a.vertical = angleBetween((f.corner(1) + f.corner(2)) / 2 - apex, (f.corner(3) + f.corner(4)) / 2 - apex);
  return a;
}

// Non-finite tips count neither in the sum nor in the divisor. On false, centroid keeps its former
// value.
bool pointablesCentroid(const std::vector<Eigen::Vector3d>& tips, Eigen::Vector3d& centroid) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  int n = 0;
  for (const Eigen::Vector3d& t : tips) {
    if (!t.allFinite()) continue;
    sum += t;
    ++n;
  }
  if (n == 0) return false;
  const Eigen::Vector3d mean = sum / n;
  if (!mean.allFinite()) return false;  // finite tips whose sum overflows
  centroid = mean;
  return true;
}

// The read and write positions coincide both when the ring is empty and when it is full, so count_
// tells the two apart.
bool LatencyRing::pushLatencySample(double mean, double deviation) {
  if (count_ == kCapacity) return false;
  data_[write_] = {mean, deviation};
  write_ = (write_ + 1) % kCapacity;
  ++count_;
  return true;
}

void LatencyRing::dropOldest() {
  if (count_ == 0) return;
  read_ = (read_ + 1) % kCapacity;
  --count_;
}

// A step is new only if all three values differ from the last accepted ones; a single repeated
// value makes it count as unchanged. On the 31st unchanged step in a row the text falls to 0.00,
// while the ring keeps its samples.
void StatisticsTracker::update(double mean, double deviation, double rate) {
  if (rate != last_[2] && mean != last_[0] && deviation != last_[1]) {
    text_ = boundedFormat(100, "Data fps: %4.2f", rate);
    if (ring_.size() == LatencyRing::kCapacity) ring_.dropOldest();
    ring_.pushLatencySample(mean, deviation);
    last_[0] = mean;
    last_[1] = deviation;
    last_[2] = rate;
    unchanged_ = 0;
  } else if (++unchanged_ > 30) {
    text_ = boundedFormat(100, "Data fps: %4.2f", 0.0);
  }
}

void StatisticsTracker::reset() {
  ring_ = LatencyRing();
  last_[0] = last_[1] = last_[2] = 0;
  unchanged_ = 0;
  text_.clear();
}

std::string boundedFormat(size_t limit, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return {};
  // vsnprintf returns the length the whole text would need, which may exceed the buffer; the
  // minimum keeps the copy within the 511 characters it can hold.
  std::string s(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
  if (s.size() > limit) s.resize(limit);
  return s;
}
