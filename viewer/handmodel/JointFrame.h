// Value types of the kinematic hand model: a direction or point with its
// uncertainty (JointFrame), a joint's pose, its four coordinates with their
// variances and their limits; and the first-order propagation of the
// covariances through the operations that build poses.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>

using RowMatrix3d = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

// One direction or point with its covariance (stored row by row). An exact
// frame is a unit direction: accumulation and scaling leave it alone, and
// rotating it keeps it at unit length with its covariance perpendicular to it.
struct JointFrame {
  Eigen::Vector3d vector = Eigen::Vector3d::Zero();
  RowMatrix3d covariance = RowMatrix3d::Zero();
  bool exact = false;
};

// First axis, second axis, third axis, position.
using JointPose = std::array<JointFrame, 4>;
enum JointPoseIndex { POSE_FIRST_AXIS = 0, POSE_SECOND_AXIS = 1, POSE_THIRD_AXIS = 2, POSE_POSITION = 3 };

// Axes (0, 0, -1), (0, -1, 0), (-1, 0, 0), exact with zero covariance; position 0, not exact.
JointPose startBasisPose();

// A coordinate value with its variance; the same pair serves as a step.
struct Coord {
  double value = 0.0;
  double variance = 0.0;
};
using JointCoords = std::array<Coord, 4>;
enum JointCoordIndex { Bend = 0, Twist = 1, Flex = 2, Dist = 3 };

enum CoordLimitMode { LIMIT_FREE = 0, LIMIT_PERIODIC = 1, LIMIT_CLAMPED = 2, LIMIT_FIXED = 3 };
struct CoordLimit {
  double min = 0.0;
  double max = 0.0;
  int mode = LIMIT_FREE;
};
using JointLimits = std::array<CoordLimit, 4>;

// Bend, Twist and Flex periodic over [-pi, pi]; Dist free (0 .. 0, mode 0).
JointLimits defaultJointLimits();

// Applies step to c under the limit and leaves in step the part not applied.
void applyCoordLimit(Coord& c, Coord& step, const CoordLimit& limit);
// Brings c into its limit.
void limitCoord(Coord& c, const CoordLimit& limit);

// The joints' plane rotation R(angle; i, j): the identity but cos at (i, i) and
// (j, j), e sin at (i, j) and -e sin at (j, i), e = 1 when (j - i) % 2 is 1,
// else -1 (the transpose of rotationInAxisPlane).
Eigen::Matrix3d jointPlaneRotation(double angle, int i, int j);

// Rotates f by r; quarter is the same rotation a quarter turn further, whose
// image of the vector carries the angle's variance into the covariance:
// C' = r C r' + variance w w', w = quarter v.
void rotateFrame(JointFrame& f, const Eigen::Matrix3d& r, const Eigen::Matrix3d& quarter, double variance);
// Rotates f by angle (with its variance) in the plane of the axes i and j.
void rotateFrameInAxisPlane(JointFrame& f, const Coord& angle, int i, int j);
// Rotates f rigidly by r (no added variance).
void rotateFrameBy(JointFrame& f, const Eigen::Matrix3d& r);
// Turns x toward the direction of `toward` by angle (rotationInPlane).
JointFrame turnToward(const JointFrame& x, const JointFrame& toward, const Coord& angle);
// a x b with its covariance (a and b independent).
JointFrame crossFrames(const JointFrame& a, const JointFrame& b);
// The unit vector of a (exact), or a zero exact frame for a zero vector.
JointFrame unitFrame(const JointFrame& a);
// Scales a frame that is not exact (vector by factor, covariance by factor^2).
void scaleFrame(JointFrame& f, double factor);

// The pose of a child from its coordinates and its parent's pose:
//   first axis  = unit(p2 x p3) turned toward p2 by Flex,
//   second axis = unit(p3 x a1) turned toward p3 by Twist,
//   third axis  = unit(a1 x a2) turned toward a1 by Bend,
//   position    = parent position + Dist a1.
JointPose composeJointPose(const JointCoords& coords, const JointPose& parent);
// The inverse: each angle measured from the unturned axis toward the joint's
// axis in the plane of its rule, Dist as the distance between the positions.
JointCoords measureJointCoords(const JointPose& own, const JointPose& parent);
