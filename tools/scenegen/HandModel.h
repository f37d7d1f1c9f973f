// The objects of a scene as bodies of limbs: a hand (palm, four fingers and
// a thumb), a tool (a thin cylinder with rounded ends) and a plain cylinder
// lying across the planes of the image rows.
#pragma once

#include <array>

#include "tools/scenegen/SceneLimb.h"

namespace scenegen {

// Where a hand is and which way it faces: its palm centre and three
// directions: forward (wrist toward the fingers), side (toward the thumb) and
// up (the back of the hand; the palm faces -up).
struct HandFrame {
  Vec3 centre = Vec3(0.0, 250.0, 0.0);
  Vec3 forward = Vec3::UnitZ();
  Vec3 side = Vec3::UnitX();
  Vec3 up = Vec3::UnitY();
};

// A hand over the device, palm down: upright it points its fingers away from
// the user, toward -z (smaller image rows), with its arm coming from +z and
// the thumb toward -x; yaw turns it about the height axis (a positive yaw
// turns +z toward +x), pitch raises the fingers (toward +y), roll lifts the
// thumb side; angles in degrees. Upside down turns it by half a turn about
// the height axis, so its fingers point toward larger rows, as a device used
// upside down sees an upright hand.
HandFrame MakeHandFrame(const Vec3& palmCentre, double yawDeg, double pitchDeg = 0.0, double rollDeg = 0.0,
                        bool upsideDown = false);

// One finger or the thumb: it leaves the palm at the root point `across`
// toward side and `along` toward forward from the palm centre, turned
// `angleDeg` from forward toward side and tilted `tiltDeg` out of the palm
// plane toward the palm (down, for a palm-down hand); it reaches `length`
// beyond its root and continues `inset` back into the palm, where it merges
// with it.
struct DigitShape {
  double across = 0.0;
  double along = 0.0;
  double angleDeg = 0.0;
  double tiltDeg = 0.0;
  double length = 70.0;
  double radius = 8.5;
  double inset = 20.0;
};

// A hand's dimensions: the palm is an elliptic cylinder along forward
// (`palmLength` long, `palmWidth` across, `palmThickness` thick, flat ends).
struct HandShape {
  double palmWidth = 85.0;
  double palmLength = 90.0;
  double palmThickness = 25.0;
  std::array<DigitShape, 4> fingers{};  // from the little finger (-side) to the index finger (+side)
  DigitShape thumb{};
  bool hasThumb = true;
  // The wrist: a round limb along the palm's axis that reaches `wristLength`
  // beyond the palm's back end and ends rounded there, as a forearm that
  // turns away out of view; without it the palm's flat back end shows a
  // sharp corner whenever the hand turns, which no hand has.
  double wristRadius = 22.0;
  double wristLength = 40.0;
  bool hasWrist = true;
  bool roundTips = true;  // hemispherical finger and thumb tips

  // The generator's hand: palm 85 x 90 x 25 mm; fingers of radius 8 to 8.5
  // and 62 to 78 mm, roots 20 mm apart on the palm's far edge, fanned 10
  // degrees from each other and tilted 15 degrees toward the palm; a thumb
  // of radius 10 and 55 mm at 45 degrees, rooted 2 mm inside the palm's
  // thumb-side edge and `thumbOffset` mm nearer the wrist than the finger
  // roots, so that it leaves the palm's outline partway along the palm; a
  // wrist 44 mm thick reaching 40 mm behind the palm.
  static HandShape Standard(double thumbOffset = 35.0, double fingerTiltDeg = 15.0);
};

// Limb 0 is the palm, limbs 1 to 4 the fingers in HandShape order, limb 5
// the thumb (when the shape has one), then the wrist (when it has one).
// Finger and thumb limbs run from inside the palm (base) to their tip.
Body BuildHand(const HandFrame& frame, const HandShape& shape);

// A tool: a straight cylinder of `radius` and `length` centred at `centre`,
// with rounded ends unless `flatEnds`.
Body BuildTool(const Vec3& centre, const Vec3& direction, double radius = 2.75, double length = 150.0,
               bool flatEnds = false);

// A plain cylinder (flat ends) of `radius` and `length` centred at `centre`,
// its axis perpendicular to the plane of the image row through the centre,
// so that every row it crosses cuts a circle.
Body BuildRowCylinder(const Vec3& centre, double radius, double length);

}  // namespace scenegen
