// The solids scenes are made of: segments of elliptic cylinders ("limbs"),
// optionally with rounded ends, grouped into bodies; their cross-sections in
// the planes of image rows, which is how the reconstruction slices objects;
// and the tip of a limb as the tracker defines it.
#pragma once

#include <span>
#include <vector>

#include "tools/scenegen/StereoGeometry.h"

namespace scenegen {

// A segment of an elliptic cylinder: axis from `base` along unit `axis` for
// `length`; cross-section radius r1 along unit e1 and r2 along unit e2 (e1,
// e2 and axis orthonormal). A rounded end is a hemisphere of radius r1 (for
// circular limbs, r1 == r2) whose pole is the end point, so a limb spans
// `length` along its axis either way.
struct Limb {
  Vec3 base = Vec3::Zero();
  Vec3 axis = Vec3::UnitZ();
  double length = 0.0;
  Vec3 e1 = Vec3::UnitX();
  double r1 = 0.0;
  Vec3 e2 = Vec3::UnitY();
  double r2 = 0.0;
  bool roundBase = false;
  bool roundTip = false;

  Vec3 Tip() const { return base + length * axis; }
};

// Limbs of one object (a hand, a tool, a cylinder). Where limbs of a body
// overlap they form one solid.
struct Body {
  std::vector<Limb> limbs;
};

// A limb's cross-section in a plane: for a section through the cylindrical
// part, the ellipse centre + axisA cos t + axisB sin t (conjugate semi-axes);
// near a rounded end the region's centroid, and the axes of the circle of
// equal area. `weight` is the area over pi (|axisA x axisB| for an ellipse).
struct LimbSlice {
  Vec3 centre = Vec3::Zero();
  Vec3 axisA = Vec3::Zero();
  Vec3 axisB = Vec3::Zero();
  double weight = 0.0;
  bool ellipse = true;  // false for a section that meets a rounded end
};

// The cross-section of `limb` in the plane through the origin with unit
// normal `normal`. A flat-ended limb has one when the plane meets its axis
// within [0, length] (the whole ellipse, unclipped by the flat ends); a
// rounded end also yields the part of its hemisphere the plane cuts. False
// when the plane misses the limb.
bool SliceLimb(const Limb& limb, const Vec3& normal, LimbSlice& out);

// The cross-sections of `limb` in the planes of the given calibration rows
// (ascending), skipping the rows that miss it.
std::vector<LimbSlice> SliceLimbByRows(const Limb& limb, const RowPlanes& planes, std::span<const double> rows);

// Whether the limb's tip lies in a later row than its base, so that its
// cross-sections end, rather than start, at the tip.
inline bool TipIsLastRow(const Limb& limb, const RowPlanes& planes) {
  return planes.RowOf(limb.Tip()) > planes.RowOf(limb.base);
}

// The tip of a limb as the tracker defines it: walking its cross-sections in
// the given rows from the free end (the last row when `freeEndIsLast`), the
// weight-weighted mean centre of the sections up to and including the first
// one farther than 18 mm from the first. The limb's end point when no row
// meets it.
Vec3 TruthTip(const Limb& limb, const RowPlanes& planes, std::span<const double> rows, bool freeEndIsLast);

}  // namespace scenegen
