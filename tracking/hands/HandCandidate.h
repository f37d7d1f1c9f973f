// Hand candidates (one per connected group of chains) and palm spheres.
#pragma once

#include <cstdint>
#include <vector>

#include "tracking/stereo/CurveCloud.h"
#include "tracking/stereo/Geometry.h"

struct SpherePoint {
  SpherePoint() = default;
  SpherePoint(const Vec3& c, double r) : centre(c), radius(r), label(-1) {}
  Vec3 centre = Vec3::Zero();
  double radius = 1.0;
  int32_t label = -1;
};

struct HandCandidate {
  HandCandidate() {
    points.reserve(1024);
    weights.reserve(1024);
  }
  // Clears the sums for a new frame; id, matched and the sphere label stay.
  void Reset();

  int32_t id = 0;  // component number
  Vec3 palmNormal = Vec3::Zero();
  Vec3 direction = Vec3::Zero();
  Vec3 palmPosition = Vec3::Zero();
  SpherePoint sphere;
  double weightSum = 0.0;
  int32_t fociCount = 0;
  bool matched = false;
  bool valid = false;
  Vec3 reference = Vec3::Zero();
  double lastDistance2 = -1.0;
  double visibility = 0.0;
  Mat4 planeMoments = Mat4::Zero();  // sum of w (F, 1) (F, 1)^T over the foci F, w the point weight
  double fociSquareSum = 0.0;
  Vec3 fociSum = Vec3::Zero();
  Mat3 fociOuterSum = Mat3::Zero();
  Vec3 fociCubicSum = Vec3::Zero();
  std::vector<CurvePoint*> points;
  // Point weight of each point, taken while its chain was summed; negative
  // where the axes were not yet principal (the foci may still turn them).
  std::vector<double> weights;
};

// Decomposes the frame's cross-sections into spheres for clients: clears
// `output`, fills it and returns the number of spheres. A sphere whose lens
// with an earlier point's sphere exceeds `overlap_volume` is dropped.
int32_t ExtractSpheres(int32_t n, const CurvePoint* points, std::vector<SpherePoint>* output,
                       double overlap_radius, double overlap_volume);
// The spheres of one cross-section (labels -1), into `out` (cleared first).
void SpheresForCrossSection(double factor, const CurvePoint& point, std::vector<SpherePoint>* out);
// Volume shared by two spheres whose centres are d apart (0 when apart; the
// smaller sphere's volume when one holds the other, concentric ones included).
double SphereOverlapVolume(double d, double R, double r);
