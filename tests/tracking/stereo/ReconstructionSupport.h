// Shared set-up for the reconstruction tests: a calibrated stereo pair,
// its triangulator and a cloud, and row entries made from the exact
// silhouettes of perpendicular cylinders.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "tests/fixtures/StereoScene.h"
#include "tracking/stereo/CurveCloud.h"
#include "tracking/stereo/CurveReconstructor.h"
#include "tracking/stereo/StereoTriangulator.h"

namespace recon_test {

// 640 x 480 calibration, focal length 300 pixels, 40 mm baseline with camera
// 0 at x = -20 and camera 1 at x = +20; images of
// `rows` rows (480 or 240).
struct Rig {
  explicit Rig(int rows = 480) {
    auto pair = fixtures::MakeStereoPair(640, 480, 300.0, -40.0, 320.0, 320.0, 240.0, 480 / rows, 1);
    left = pair.first;
    right = pair.second;
    triangulator.SetCameras(&left, &right);
    cloud = std::make_unique<CurveCloud>();
    sets[0] = std::make_unique<EdgePointSet>();
    sets[1] = std::make_unique<EdgePointSet>();
    sets[0]->height = sets[1]->height = rows;
    sets[0]->width = sets[1]->width = 640;
    reconstructor.SetTriangulator(&triangulator);
    reconstructor.SetCloud(cloud.get());
    reconstructor.SetSets(sets[0].get(), sets[1].get());
  }
  CameraModel left, right;
  StereoTriangulator triangulator;
  std::unique_ptr<CurveCloud> cloud;
  std::unique_ptr<EdgePointSet> sets[2];
  CurveReconstructor reconstructor;
};

// An object in image row `row`: a cylinder perpendicular to the row's plane
// with its cross-section centred `along` the baseline and `range` from it.
struct Object {
  double along, range, radius;
};

// The silhouette columns of the object in camera 0 (left) or 1 (right).
inline bool Edges(const Rig& rig, int camera, double row, const Object& o, double& xa, double& xb) {
  const CameraModel& m = camera == 0 ? rig.left : rig.right;
  const auto centre = fixtures::PointInRowPlane(m, row, o.along, o.range);
  return fixtures::CylinderEdges(m, fixtures::PerpendicularCylinder(m, row, centre, o.radius), row, xa, xb);
}

// Fills one side's row with an entry per silhouette edge, sorted by column
// (ids: contour `first_contour + k` for object k; right edges plus 160).
// Image columns run against the baseline axis: the object with the largest
// `along` comes first.
inline void FillRow(const Rig& rig, int camera, double row, const std::vector<Object>& objects,
                    CurveReconstructor::Row& out, int first_contour = 1, float depth = 50.0f) {
  out.count = 0;
  for (size_t k = 0; k < objects.size(); ++k) {
    double xa = 0, xb = 0;
    EXPECT_TRUE(Edges(rig, camera, row, objects[k], xa, xb));
    const int32_t contour = first_contour + int32_t(k);
    out.entries[out.count++] = {float(xa), 1, contour, depth};
    out.entries[out.count++] = {float(xb), 2, contour + CurveReconstructor::kRightEdgeId, depth};
  }
  std::stable_sort(out.entries.begin(), out.entries.begin() + out.count,
                   [](const auto& a, const auto& b) { return a.x < b.x; });
}

// Distance of a point's centre from where the object was placed.
inline double CentreError(const Rig& rig, double row, const CurvePoint& p, const Object& o) {
  const auto c = fixtures::PointInRowPlane(rig.left, row, o.along, o.range);
  const double dx = p.position.x() - c.x, dy = p.position.y() - c.y, dz = p.position.z() - c.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace recon_test
