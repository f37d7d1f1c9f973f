// Geometry on 3-vectors and 3x3 matrices shared by the smoothing filters and
// the hand model: rotations from rotation vectors and back, projections and
// orthonormalisation, plane rotations, Catmull-Rom points and closest points.
// Pure functions; degenerate input gives false, the identity or zero, never an error.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

// Rotation by the angle |v| about v / |v|; the identity for |v|^2 above 1000.
Eigen::Matrix3d rotationFromVector(const Eigen::Vector3d& v);
// Rotation vector (angle times unit axis) of a rotation; zero when the cosine
// (trace - 1) / 2 lies clearly outside [-1, 1].
Eigen::Vector3d rotationAngle(const Eigen::Matrix3d& r);
// The orthogonal matrix nearest to m (U V' of its SVD); a reflection stays one.
Eigen::Matrix3d nearestRotation(const Eigen::Matrix3d& m);
// Projection of v onto the direction d; zero for a zero d.
Eigen::Vector3d projectOnto(const Eigen::Vector3d& v, const Eigen::Vector3d& d);
// v / |v|, or zero for a zero vector.
Eigen::Vector3d unitOrZero(const Eigen::Vector3d& v);
// Gram-Schmidt over the columns in order; a column with nothing left stays zero.
Eigen::Matrix3d orthonormalizeBasis(const Eigen::Matrix3d& columns);
// The matrix [v]x with [v]x w = v x w.
Eigen::Matrix3d skewMatrix(const Eigen::Vector3d& v);
// Rotation by angle in the plane of the axes i and j (0 to 2); the identity for i = j.
Eigen::Matrix3d rotationInAxisPlane(double angle, int i, int j);
// Rotation that turns a toward the part of b perpendicular to a by angle and
// keeps the normal of their plane; the identity when either is zero.
Eigen::Matrix3d rotationInPlane(const Eigen::Vector3d& a, const Eigen::Vector3d& b, double angle);
// Uniform Catmull-Rom curve from p1 (t = 0) to p2 (t = 1).
Eigen::Vector3d catmullRom(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1, const Eigen::Vector3d& p2,
                           const Eigen::Vector3d& p3, double t);
// Closest point to p on the segment a-b; false (and zero) for a segment of no length.
bool closestPointOnSegment(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& p,
                           Eigen::Vector3d& closest);
// Mutually closest points of the lines p + s d1 and q + t d2; false (with p and q)
// for parallel lines.
bool closestPointsOnLines(const Eigen::Vector3d& p, const Eigen::Vector3d& d1, const Eigen::Vector3d& q,
                          const Eigen::Vector3d& d2, Eigen::Vector3d& onFirst, Eigen::Vector3d& onSecond);
// Closest points of the segments a0-a1 and b0-b1; false (with a0 and b0) when
// they are parallel.
bool closestPointsOnSegments(const Eigen::Vector3d& a0, const Eigen::Vector3d& a1, const Eigen::Vector3d& b0,
                             const Eigen::Vector3d& b1, Eigen::Vector3d& onA, Eigen::Vector3d& onB);
