// Exact geometry of the rectified stereo pair that scenes are rendered
// through: pinhole projection, pixel rays, the planes that image rows see and
// the silhouette edges of circular cylinders, in a CameraModel's frame (x
// along the baseline, y along the optical axis, which is the height above the
// device, z along the image rows; image columns run toward -x). A camera with
// x offset o sits at x = -o when its inverse baseline is positive and at
// x = +o when it is negative, which is where the triangulation puts it.
//
// Header-only and free of state; the test fixtures use it too.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>
#include <utility>

#include "capture/calibration/CameraModel.h"

namespace scenegen {

using Vec3 = Eigen::Vector3d;

// Two models that triangulate consistently, as a calibration block with this
// (signed) baseline gives them once centred: x offsets +|baseline| / 2 for
// camera 0 and -|baseline| / 2 for camera 1, inverse baseline -1 / baseline,
// disparity offset (cx0 - cx1) x inverse baseline; common focal length and
// row centre, and image pixels `column_scale` and `row_scale` calibration
// pixels wide and high. A negative baseline puts camera 0 at -x.
inline std::pair<CameraModel, CameraModel> MakeStereoPair(int width, int height, double focal, double baseline,
                                                           double cx0, double cx1, double cy, int row_scale = 1,
                                                           int column_scale = 1) {
  const double inverse_baseline = -1.0 / baseline;
  const double disparity_offset = (cx0 - cx1) * inverse_baseline;
  const double half = std::fabs(baseline) / 2;
  std::pair<CameraModel, CameraModel> pair;
  pair.first.Init(width, height, half, cx0, cy, focal, inverse_baseline, disparity_offset);
  pair.second.Init(width, height, -half, cx1, cy, focal, inverse_baseline, disparity_offset);
  pair.first.SetPixelScale(row_scale, column_scale);
  pair.second.SetPixelScale(row_scale, column_scale);
  return pair;
}

inline Vec3 CameraCentre(const CameraModel& m) {
  return Vec3(m.InverseBaseline() > 0 ? -m.XOffset() : m.XOffset(), 0.0, 0.0);
}

// Image pixel (column, row) of a point in front of the camera; false otherwise.
inline bool ProjectPoint(const CameraModel& m, const Vec3& p, double& column, double& row) {
  const Vec3 q = p - CameraCentre(m);
  if (!(q.y() > 0.0)) return false;
  column = (m.CenterX() - m.FocalLength() * q.x() / q.y()) / m.ColumnScale();
  row = (m.CenterY() + m.FocalLength() * q.z() / q.y()) / m.RowScale();
  return true;
}

// Direction (not normalised, forward component 1) of the viewing ray
// through image pixel (column, row); the ray starts at CameraCentre.
inline Vec3 PixelRay(const CameraModel& m, double column, double row) {
  return Vec3(-(m.ColumnScale() * column - m.CenterX()) / m.FocalLength(), 1.0,
              (m.RowScale() * row - m.CenterY()) / m.FocalLength());
}

// The plane that image row `row` sees: it holds the baseline, and its unit
// directions are along the baseline and along the row's central ray.
inline Vec3 RowRayDirection(const CameraModel& m, double row) {
  return Vec3(0.0, 1.0, (m.RowScale() * row - m.CenterY()) / m.FocalLength()).normalized();
}
inline Vec3 RowPlaneNormal(const CameraModel& m, double row) { return Vec3::UnitX().cross(RowRayDirection(m, row)); }
// The point at `along` on the baseline axis and `range` from it in row's plane.
inline Vec3 PointInRowPlane(const CameraModel& m, double row, double along, double range) {
  return Vec3(along, 0.0, 0.0) + range * RowRayDirection(m, row);
}

// The planes of calibration rows, independent of a model's pixel scale: the
// plane of calibration row r holds the points with z / y = (r - centreRow) /
// focal. Every such plane contains the baseline (the x axis).
struct RowPlanes {
  double focal = 300.0;
  double centreRow = 240.0;

  static RowPlanes Of(const CameraModel& m) { return {m.FocalLength(), m.CenterY()}; }
  // Unit normal of calibration row `row`'s plane (toward -z for rows above the centre).
  Vec3 Normal(double row) const { return Vec3(0.0, -(row - centreRow), focal).normalized(); }
  // Calibration row of the plane through the point (which must not lie on the baseline).
  double RowOf(const Vec3& p) const { return centreRow + focal * p.z() / p.y(); }
};

// An infinite circular cylinder.
struct Cylinder {
  Vec3 point = Vec3::Zero();  // on the axis
  Vec3 axis = Vec3::UnitZ();  // direction, any length
  double radius = 0.0;
};

// The columns xa < xb where the cylinder's silhouette crosses image `row`:
// the pixels whose rays pass the axis at exactly the radius. False when no
// ray of the row grazes it (the camera inside, or the axis in the row's
// plane). Grazing points behind the camera are not excluded.
inline bool CylinderEdges(const CameraModel& m, const Cylinder& c, double row, double& xa, double& xb) {
  // Rays of the row: d(q) = d0 + q (1, 0, 0), q = -(column_scale column - cx) / f.
  const Vec3 d0 = PixelRay(m, m.CenterX() / m.ColumnScale(), row);
  const Vec3 a = c.axis.normalized();
  const Vec3 n0 = d0.cross(a);
  const Vec3 n1 = Vec3::UnitX().cross(a);
  const Vec3 w = CameraCentre(m) - c.point;
  // Distance from the axis = |w . n| / |n| with n = n0 + q n1; square and solve.
  const double alpha = w.dot(n0), beta = w.dot(n1), r2 = c.radius * c.radius;
  const double qa = beta * beta - r2 * n1.dot(n1);
  const double qb = 2 * (alpha * beta - r2 * n0.dot(n1));
  const double qc = alpha * alpha - r2 * n0.dot(n0);
  const double disc = qb * qb - 4 * qa * qc;
  if (!(disc > 0.0) || qa == 0.0) return false;
  // Stable roots.
  const double h = -0.5 * (qb + std::copysign(std::sqrt(disc), qb));
  const double q1 = h / qa;
  const double q2 = qc / h;
  const double c1 = (m.CenterX() - m.FocalLength() * q1) / m.ColumnScale();
  const double c2 = (m.CenterX() - m.FocalLength() * q2) / m.ColumnScale();
  xa = std::fmin(c1, c2);
  xb = std::fmax(c1, c2);
  return true;
}

// The cylinder of `radius` whose axis is perpendicular to the plane of image
// `row` and whose cross-section there is centred at `centre`.
inline Cylinder PerpendicularCylinder(const CameraModel& m, double row, const Vec3& centre, double radius) {
  return {centre, RowPlaneNormal(m, row), radius};
}

}  // namespace scenegen
