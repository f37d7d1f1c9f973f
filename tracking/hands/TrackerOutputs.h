// The tracker's output records, read by the tracking service after each frame.
#pragma once

#include <cstdint>

#include "tracking/stereo/Geometry.h"

struct TrackedPointable {
  Vec3 tipPosition = Vec3::Zero();  // smoothed tip, mm
  Vec3 direction = Vec3::Zero();    // smoothed unit direction, from the base toward the tip
  Vec3 tipVelocity = Vec3::Zero();  // mm/s
  int32_t id = -1;
  int32_t handId = -1;  // -1 without component, 0 when the component has no hand
  double width = 0.0;   // twice the mean cross-section radius
  double length = 0.0;  // mean chain length
  bool tool = false;
  Vec3 tipDisplacement = Vec3::Zero();  // tip minus the tip before the last update
  int32_t classifiedUpdates = 0;
};

struct TrackedHand {
  Vec3 palmPosition = Vec3::Zero();
  Vec3 direction = Vec3::Zero();
  Vec3 palmVelocity = Vec3::Zero();
  Vec3 palmNormal = Vec3::Zero();
  Vec3 sphereCentre = Vec3::Zero();
  double sphereRadius = 0.0;
  int32_t sphereLabel = -1;
  int32_t id = -1;
  Vec3 palmDisplacement = Vec3::Zero();
  int32_t visibleUpdates = 0;
};

// Accumulated motion of the scene or of one hand.
struct HandTransform {
  Vec3 translation = Vec3::Zero();
  Vec3 translationStep = Vec3::Zero();
  Mat3 rotation = Mat3::Identity();
  Mat3 rotationStep = Mat3::Identity();
  double scale = 1.0;  // accumulated sum of logarithms, starting at 1.0
  double scaleStep = 1.0;
  int32_t handId = 0;
};

// Rotation matrix of the rotation vector w (angle |w| capped at 3.141).
Mat3 RotationFromVector(const Vec3& w);
// Rotation about the unit axis a by the angle, as a 4 x 4 matrix without translation.
Mat4 AxisAngleMatrix(const Vec3& a, double angle);
