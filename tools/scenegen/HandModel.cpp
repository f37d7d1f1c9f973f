/*
 * Builds the solid bodies of a scene from limbs, each a base point, a unit axis, a length and two
 * cross directions with their radii. For a hand, MakeHandFrame gives the pose and HandShape the
 * dimensions in the palm's own directions; BuildHand combines the two, placing each finger and the
 * thumb through Digit. Tools and plain cylinders are single limbs and need no frame.
 */
#include "tools/scenegen/HandModel.h"

#include <cmath>

namespace scenegen {

namespace {

constexpr double kDegree = M_PI / 180.0;

// v turned by `angle` about the height axis, from +z toward +x.
Vec3 Yaw(const Vec3& v, double angle) {
  // At 90 degrees +z becomes +x and +x becomes -z; the height is untouched.
  const double c = std::cos(angle), s = std::sin(angle);
  return Vec3(v.x() * c + v.z() * s, v.y(), -v.x() * s + v.z() * c);
}

Limb Digit(const HandFrame& f, const DigitShape& d, bool roundTip) {
  const double angle = d.angleDeg * kDegree, tilt = d.tiltDeg * kDegree;
  const Vec3 planar = (std::sin(angle) * f.side + std::cos(angle) * f.forward).normalized();
  Limb limb;
  limb.axis = tilt == 0.0 ? planar : Vec3(std::cos(tilt) * planar - std::sin(tilt) * f.up);
  // The base moves back by the inset and the length grows by it, so the tip stays `length` beyond
  // the root: a 62 mm finger with a 20 mm inset is an 82 mm limb.
  limb.base = f.centre + d.across * f.side + d.along * f.forward - d.inset * limb.axis;
  limb.length = d.length + d.inset;
  limb.e1 = limb.axis.cross(f.up).normalized();
  // Untilted, the cross product would give `up` anyway; taking it directly avoids rounding.
  limb.e2 = tilt == 0.0 ? f.up : limb.e1.cross(limb.axis).normalized();
  limb.r1 = limb.r2 = d.radius;
  limb.roundTip = roundTip;
  return limb;
}

}  // namespace

HandFrame MakeHandFrame(const Vec3& palmCentre, double yawDeg, double pitchDeg, double rollDeg, bool upsideDown) {
  const double roll = rollDeg * kDegree, pitch = pitchDeg * kDegree;
  // The unturned forward is +z, so an upright hand needs the half turn: at yaw 0 its fingers point
  // to -z and its thumb side to -x.
  const double yaw = (yawDeg + (upsideDown ? 0.0 : 180.0)) * kDegree;
  // Roll about forward, then pitch about side, then yaw about the height axis.
  const Vec3 side1 = std::cos(roll) * Vec3::UnitX() + std::sin(roll) * Vec3::UnitY();
  const Vec3 up1 = -std::sin(roll) * Vec3::UnitX() + std::cos(roll) * Vec3::UnitY();
  const Vec3 forward2 = std::cos(pitch) * Vec3::UnitZ() + std::sin(pitch) * up1;
  const Vec3 up2 = -std::sin(pitch) * Vec3::UnitZ() + std::cos(pitch) * up1;
  HandFrame f;
  f.centre = palmCentre;
  f.forward = Yaw(forward2, yaw);
  f.side = Yaw(side1, yaw);
  f.up = Yaw(up2, yaw);
  return f;
}

HandShape HandShape::Standard(double thumbOffset, double fingerTiltDeg) {
  HandShape s;
  const double across[4] = {-30.0, -10.0, 10.0, 30.0};
  const double angle[4] = {-15.0, -5.0, 5.0, 15.0};
  const double length[4] = {62.0, 74.0, 78.0, 72.0};
  const double radius[4] = {8.0, 8.5, 8.5, 8.5};
  for (int k = 0; k < 4; ++k) {
    DigitShape& d = s.fingers[k];
    d.across = across[k];
    d.along = s.palmLength / 2;
    d.angleDeg = angle[k];
    d.tiltDeg = fingerTiltDeg;
    d.length = length[k];
    d.radius = radius[k];
    d.inset = 20.0;
  }
  // Rooted just inside the palm's edge, the thumb's outline leaves the palm's
  // soon enough for the tracker to follow it as a finger of its own.
  s.thumb.across = s.palmWidth / 2 - 2.0;
  // With the default offset the root lies 45 - 35 = 10 mm ahead of the palm centre and 42.5 - 2 =
  // 40.5 mm to the side.
  s.thumb.along = s.palmLength / 2 - thumbOffset;
  s.thumb.angleDeg = 45.0;
  s.thumb.tiltDeg = 0.0;
  s.thumb.length = 55.0;
  s.thumb.radius = 10.0;
  s.thumb.inset = 20.0;
  return s;
}

Body BuildHand(const HandFrame& f, const HandShape& shape) {
  Body hand;
  Limb palm;
  palm.base = f.centre - (shape.palmLength / 2) * f.forward;
  palm.axis = f.forward;
  palm.length = shape.palmLength;
  palm.e1 = f.side;
  palm.r1 = shape.palmWidth / 2;
  palm.e2 = f.up;
  palm.r2 = shape.palmThickness / 2;
  hand.limbs.push_back(palm);
  for (const DigitShape& d : shape.fingers) hand.limbs.push_back(Digit(f, d, shape.roundTips));
  if (shape.hasThumb) hand.limbs.push_back(Digit(f, shape.thumb, shape.roundTips));
  if (shape.hasWrist) {
    Limb wrist;
    wrist.axis = f.forward;
    wrist.base = f.centre - (shape.palmLength / 2 + shape.wristLength) * f.forward;
    // The extra quarter of the palm's length buries the wrist's front end in the palm. For the
    // standard hand it runs from 85 mm to 22.5 mm behind the palm centre.
    wrist.length = shape.wristLength + shape.palmLength / 4;
    wrist.e1 = f.side;
    wrist.e2 = f.up;
    wrist.r1 = wrist.r2 = shape.wristRadius;
    wrist.roundBase = true;
    hand.limbs.push_back(wrist);
  }
  return hand;
}

Body BuildTool(const Vec3& centre, const Vec3& direction, double radius, double length, bool flatEnds) {
  Limb t;
  t.axis = direction.normalized();
  t.base = centre - 0.5 * length * t.axis;
  t.length = length;
  // The helper must not be nearly parallel to the axis, or the cross product would shrink toward
  // zero and lose its direction; a steep tool therefore uses x.
  const Vec3 helper = std::abs(t.axis.y()) < 0.9 ? Vec3::UnitY() : Vec3::UnitX();
  t.e1 = t.axis.cross(helper).normalized();
  t.e2 = t.axis.cross(t.e1).normalized();
  t.r1 = t.r2 = radius;
  t.roundBase = t.roundTip = !flatEnds;
  return Body{{t}};
}

Body BuildRowCylinder(const Vec3& centre, double radius, double length) {
  Limb c;
  // The row's plane holds the x axis and the line from the origin to the centre, and this vector
  // is perpendicular to both. A centre at (0, 250, 0) gives the axis +z. Height and z must not
  // both be 0.
  c.axis = Vec3(0.0, -centre.z(), centre.y()).normalized();
  c.base = centre - 0.5 * length * c.axis;
  c.length = length;
  c.e1 = Vec3::UnitX();
  c.e2 = c.axis.cross(c.e1);
  c.r1 = c.r2 = radius;
  return Body{{c}};
}

}  // namespace scenegen
