// The curve cloud: one frame's elliptical cross-sections of the finger-like
// objects above the device, ordered by image row.
//
// Ownership and threading: the processing object owns the shared cloud and
// writes a whole frame under its lock; the pipeline copies it under the same
// lock (CopyTo) and hands its private copy to the tracker, which relabels and
// appends bridge points freely. The cloud is large (about 740 kB): allocate it
// on the heap.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "tracking/stereo/Geometry.h"

// One horizontal cross-section: the ellipse position + axis_a cos t + axis_b sin t.
struct CurvePoint {
  Vec3 axis_a = Vec3::Zero();
  Vec3 axis_b = Vec3::Zero();
  Vec3 position = Vec3::Zero();  // centre, millimetres
  float row = 0.0f;              // rectified row in calibration pixels
  int32_t label = -1;            // 0 reconstructed, -1 invalid or excluded, tracker labels otherwise
  bool principal_axes = false;   // axis_a and axis_b are the principal semi-axes

  // Copies every field.
  void Assign(const CurvePoint& other) { *this = other; }
  // A point with those vectors, label 0 and principal_axes clear; row is left at 0.
  static CurvePoint FromAxes(const Vec3& position, const Vec3& axis_b, const Vec3& axis_a);

  // a x b: the direction of the object's axis through the cross-section.
  Vec3 AxisNormal() const { return axis_a.cross(axis_b); }
  // |a x b|: the ellipse's area divided by pi.
  double AxisProduct() const { return AxisNormal().norm(); }
  double MajorRadius() const;
  double MinorRadius() const;
  // (major / minor)^2, capped at kMaxSquaredElongation for a degenerate ellipse.
  double SquaredElongation() const;
  double Elongation() const;

  // Turns conjugate semi-axes into the principal semi-axes of the same ellipse (once).
  void OrthogonalizeAxes();
  // The two foci along the major axis (both the centre for a circle); orthogonalises first.
  void Foci(Vec3* minus_focus, Vec3* plus_focus);
  // Distance of x from the line through the centre along the major axis; orthogonalises first.
  double DistanceFromMajorAxis(const Vec3& x);
  // Reconstruction's sanity test: label 0, height at most 1000, axis product at
  // most 4000 and principal axis ratio at most 12.
  bool IsPlausible() const;
  // IsPlausible() && SquaredElongation() <= max_squared_elongation, from one
  // evaluation of the ellipse's terms.
  bool IsPlausibleWithin(double max_squared_elongation) const;
};

// Largest squared elongation reported; a flat ellipse (minor radius 0) gets it
// instead of an infinity so that statistics over cross-sections stay finite.
inline constexpr double kMaxSquaredElongation = 1e12;

// Major and minor radius of the ellipse with conjugate semi-axes a and b.
void EllipseRadii(const Vec3& a, const Vec3& b, double* major, double* minor);
// Squared elongation of that ellipse, capped as above.
double EllipseSquaredElongation(const Vec3& a, const Vec3& b);
// Both of the above from one evaluation of the ellipse's terms.
void EllipseRadiiAndSquaredElongation(const Vec3& a, const Vec3& b, double* major, double* minor,
                                      double* squared_elongation);

class CurveCloud {
 public:
  static constexpr int kCapacity = 8000;

  // All labels -1, count 0.
  CurveCloud();
  CurveCloud(const CurveCloud&) = delete;
  CurveCloud& operator=(const CurveCloud&) = delete;

  // Copies count, the first count points and depth values (take the lock of this cloud first).
  void CopyTo(CurveCloud& other) const;

  // The cloud's lock (BasicLockable), held for a whole frame by the writer and by the copier.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

  // Appends a point when there is room; false when the cloud is full.
  bool Append(const CurvePoint& p, float depth_value = 0.0f) {
    if (count >= kCapacity || count < 0) return false;
    points[count] = p;
    depth[count] = depth_value;
    ++count;
    return true;
  }

  int32_t count = 0;
  std::array<CurvePoint, kCapacity> points;
  std::array<float, kCapacity> depth{};

 private:
  std::mutex mutex_;
};
