// A chain: a run of cross-sections, one per row, that follows one finger, tool
// or part of a palm, linked to the chains before and after it where objects
// split or meet. Chains live in the ChainGraph's pool and refer to points of
// the frame's cloud; their derived blocks are computed once per frame on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tracking/stereo/CurveCloud.h"
#include "tracking/stereo/Geometry.h"

enum ChainKind : int32_t {
  CHAIN_REMOVED = 0,     // taken out; its points are labelled -1
  CHAIN_PLAIN = 1,       // as built, or the inner part left by a split
  CHAIN_OPEN_FIRST = 2,  // no predecessors: the free end is the first point
  CHAIN_OPEN_LAST = 3,   // predecessors but no successors: the free end is the last point
};

struct Chain {
  Chain();

  std::vector<Chain*> predecessors;
  std::vector<Chain*> successors;
  std::vector<CurvePoint*> points;  // increasing row order
  int32_t component = 0;            // 1-based component number, 0 until assigned
  int32_t kind = CHAIN_PLAIN;
  bool visited = false;
  bool matched = false;

  // Tip block.
  bool tipValid = false;
  Vec3 tipCentre = Vec3::Zero();
  double tipWeight = 0.0;
  // Shape block.
  bool shapeValid = false;
  double medianMajorRadius = 0.0;
  double medianMeanRadius = 0.0;
  double meanAxisProduct = 0.0;
  double medianElongation = 0.0;
  // Fit block: p(t) = fitConstant + fitLinear t + fitQuadratic t^2, t = row value.
  bool fitValid = false;
  double fitLength = 0.0;
  double fitBend = 0.0;
  Vec3 fitDirection = Vec3::Zero();  // unit, along the first points toward the free end
  Vec3 fitQuadratic = Vec3::Zero();
  Vec3 fitLinear = Vec3::Zero();
  Vec3 fitConstant = Vec3::Zero();

  // Makes this record a one-point chain (visited is kept).
  void Reset(CurvePoint* point);
  // Appends y to x's successors and x to y's predecessors.
  static void LinkTo(Chain* x, Chain* y);
  // Gives every point whose label is not -1 the label; -1 also marks the chain removed.
  void SetPointLabels(int32_t label);
  // Largest elongation / axis product over the points; 0 without points.
  double MaxElongation() const;
  double MaxAxisProduct() const;
  // Row value of the last point minus that of the first; 0 for fewer than two points.
  double RowSpan() const;

  // Curve fit of the centres against the row value (once per frame).
  void FitCurve();
  // Median radii and elongation measured across the fitted curve (once per frame).
  void ComputeShapeStats(std::vector<double>* scratch);
  // Weighted centre of the points near the free end (once per frame).
  void ComputeTipCentres();
};

// Length of the curve c0 + c1 t + c2 t^2 between rows t0 and t1 (the integral
// of |c1 + 2 c2 t|), computed without cancellation for nearly straight curves.
double ParabolaArcLength(double t0, double t1, const Vec3& c1, const Vec3& c2);

// squared[i] = points[i]->SquaredElongation() for i < n, bit for bit, four
// points at a time in AVX2 or two in SSE2 where they are available.
void SquaredElongations(const CurvePoint* const* points, std::size_t n, double* squared);
// For i < n, the radii and squared elongation of points[i]'s ellipse across
// d = 2 row quadratic + linear at its row, bit for bit as
// EllipseRadiiAndSquaredElongation(RejectFrom(axis_a, d), RejectFrom(axis_b, d)),
// four points at a time in AVX2 or two in SSE2 where they are available.
void RadiiAcross(const CurvePoint* const* points, std::size_t n, const Vec3& quadratic, const Vec3& linear,
                 double* major, double* minor, double* squared);

// The value std::nth_element(values, values + k, values + n) puts at k (k < n)
// and, where below is given and k >= 1, the one std::max_element then finds
// among the first k: the k-th smallest value and the one before it. Values
// all above 0 and finite are selected by branch-free partitions (equal values
// then have equal bits, so any exact selection gives the same bits); others
// go to std::nth_element itself. values is left in any order; work holds n
// values.
double NthValue(double* values, std::size_t n, std::size_t k, double* work, double* below = nullptr);
// Whether NthValue's partitions, SquaredElongations and RadiiAcross take
// their AVX2 steps (where the processor has AVX2; the default):
// UseAvx2ChainSteps(false) holds them to the SSE2 and scalar loops (tests
// compare the two). Returns whether the AVX2 steps are now in use. Not
// while another thread tracks.
bool UseAvx2ChainSteps(bool on);

// Point weight of a cross-section: 0.01 |p| |a x b|.
inline double PointWeight(const CurvePoint& p) { return 0.01 * p.position.norm() * p.AxisProduct(); }
