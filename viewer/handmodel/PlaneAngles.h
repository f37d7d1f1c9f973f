// Rotations described by three plane angles relative to a reference basis, and
// back. The angles are held in an antisymmetric matrix A: A(1,2) = XY,
// A(0,1) = YZ, A(2,0) = ZX; the angle of the plane of basis vectors i < j is A(i,j).
#pragma once

#include <Eigen/Core>

#include "viewer/handmodel/JointFrame.h"

// The angle matrix of (XY, YZ, ZX).
Eigen::Matrix3d planeAngleMatrix(double xy, double yz, double zx);
// The rotation of the angles over the basis (columns b0, b1, b2, orthonormalised
// first): in the planes (1,2), (0,2), (0,1) in this order, bj turned toward bi
// by A(i,j), each turn applied after the earlier ones.
Eigen::Matrix3d rotationFromPlaneAngles(const Eigen::Matrix3d& angles, const Eigen::Matrix3d& basis);
// The angles that carry the reference basis onto the measured one, so that
// rotationFromPlaneAngles(planeAnglesBetween(M, R), R) turns R onto M for bases
// of the same handedness; zero for bases of opposite handedness.
Eigen::Matrix3d planeAnglesBetween(const Eigen::Matrix3d& measured, const Eigen::Matrix3d& reference);
// The basis (u x v, u, v) of a pose with second axis u and third axis v.
Eigen::Matrix3d basisOfPose(const JointPose& pose);
// The rotation for a hand-model row's angles over the pose's basis.
Eigen::Matrix3d basisFromModelAngles(const JointPose& pose, double xy, double yz, double zx);
// (XY, YZ, ZX) of the pose's basis relative to the start basis.
Eigen::Vector3d coordAnglesFromFrame(const JointPose& pose);
