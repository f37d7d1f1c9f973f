// The per-frame segmentation of the tracker: the cloud's cross-sections become
// chains (one cross-section per row along one object), linked where objects
// split or meet; the graph is cleaned, its connected components numbered and
// each component turned into a hand candidate.
//
// Stages, in order: BuildChains, RejectShapeOutliers, PruneJunctions,
// SplitChainEnds, FindComponents, BuildHandCandidates.
//
// One graph per tracker, reused every frame, used by the pipeline thread only.
// All chains come from a fixed pool of 200 records; lists are fixed arrays.
// Links are symmetric: X is in Y's successors as often as Y is in X's predecessors.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tracking/hands/Chain.h"
#include "tracking/hands/HandCandidate.h"
#include "tracking/stereo/CurveCloud.h"

// Link test of a cross-section P of a later row with Q of an earlier row:
// their sideways extents, seen from the device, overlap.
bool CrossSectionsOverlap(const CurvePoint& P, const CurvePoint& Q);
// The sideways extent of P seen from the device against an earlier row's
// centre c: the interval of x / y over P's support points along
// +-(P's axis normal x c).
struct SideInterval {
  double lo, hi;
};
SideInterval SideExtent(const CurvePoint& P, const Vec3& c);
// extents[i] = SideExtent(*points[i], points[i]->position) for i < n, bit
// for bit, two points at a time in SSE2 where it is available.
void OwnSideExtents(const CurvePoint* const* points, int n, SideInterval* extents);
// An interval that holds SideExtent(P, c) for every c (infinite when P
// reaches y <= 0): chain building skips the exact extents of the open
// chains it cannot overlap.
SideInterval SideBound(const CurvePoint& P);
// An interval around P's centre's x / y that every SideExtent(P, c)
// overlaps, from P's finite SideBound (not a number when that is infinite):
// an open chain's extent that holds it overlaps P's, without the exact extent.
SideInterval SideCore(const CurvePoint& P, const SideInterval& bound);
// bounds[i] = SideBound(*points[i]) and cores[i] = SideCore(*points[i],
// bounds[i]) for i < n, bit for bit, two points at a time in SSE2 where it is
// available.
void SideBoundsAndCores(const CurvePoint* const* points, int n, SideInterval* bounds, SideInterval* cores);
// True when the major radius of P's ellipse across t (its axes without their
// parts along t, as chain ends are measured) cannot exceed `radius`, judged
// from the axes' lengths alone; false means it has to be measured.
//
// The major radius across t is at most sqrt(L), L the sum of the squared
// lengths of the axes with their parts along t removed, and removing a part
// never lengthens an axis: sqrt(|a|^2 + |b|^2) bounds it. The 0.4 % margin is
// far above the rounding of the removal and of the radius, as long as |t|^2
// is neither tiny nor huge (or exactly 0, when the axes stay as they are).
inline bool SurelyNarrowAcross(const CurvePoint& P, const Vec3& t, double radius) {
  const double reach2 = P.axis_a.squaredNorm() + P.axis_b.squaredNorm();
  const double tt = t.squaredNorm();
  return reach2 <= 0.996 * radius * radius && (tt == 0.0 || (tt >= 1e-100 && tt <= 1e100));
}
// Point of the cross-section ellipse farthest along d (the centre when d is
// across the ellipse's plane).
Vec3 EllipseSupportPoint(const CurvePoint& point, const Vec3& d);
// k cross-sections evenly between A and B (exclusive), written to destination[0..k).
void InterpolateCrossSections(const CurvePoint& A, const CurvePoint& B, int k, CurvePoint* destination);

class ChainGraph {
 public:
  static constexpr int kMaxChains = 200;

  ChainGraph();
  ChainGraph(const ChainGraph&) = delete;
  ChainGraph& operator=(const ChainGraph&) = delete;

  // Starts a frame on `cloud` (which the bridges of crossings may extend).
  void BeginFrame(CurveCloud* cloud);

  void BuildChains();          // stage 1
  void RejectShapeOutliers();  // stage 2
  void PruneJunctions();       // stage 3
  void SplitChainEnds();       // stage 4
  void FindComponents();       // stage 5
  void BuildHandCandidates();  // stage 6

  // Index of the first point after the run of points sharing point s's row value.
  int RowGroupEnd(int s) const;

  // Graph edits (closed-list indices). Removing an entry moves the last one into its slot.
  Chain* SplitChain(int i, int k);
  void MergeChain(Chain* x, Chain* y);
  void RemoveChain(int i);
  Chain* UnlinkChain(int i);
  void DissolveChain(int i);
  bool ResolveCrossing(int i);

  // Pool access (tests build graphs by hand with these).
  Chain* TakeChain();
  void ReleaseChain(Chain* chain);
  Chain* AllocateChainLike(const Chain& model);
  // Appends to the closed list; false when it is full.
  bool AppendClosed(Chain* chain);
  int IndexOfClosed(const Chain* chain) const;

  int ClosedCount() const { return closedCount_; }
  Chain* Closed(int i) const { return closed_[i]; }
  int ComponentCount() const { return componentCount_; }
  HandCandidate& Candidate(int i) { return candidates_[i]; }
  const HandCandidate& Candidate(int i) const { return candidates_[i]; }
  CurveCloud* Cloud() const { return cloud_; }
  // Scratch space for chain statistics (reused, so steady frames do not allocate).
  std::vector<double>* Scratch() { return &scratch_; }

 private:
  void RemoveClosedAt(int i);
  void CloseActive(int a);
  void DropNode(Chain* node);
  void DetachLinks(Chain* x);
  static void EraseAll(std::vector<Chain*>& list, const Chain* x);
  void SortCandidatePoints(HandCandidate& c);
  void FinishCandidate(HandCandidate& c);

  int closedCount_ = 0;
  int componentCount_ = 0;
  std::array<HandCandidate, kMaxChains> candidates_;
  std::array<Chain*, kMaxChains> closed_{};
  std::array<Chain*, kMaxChains> active_{};
  int activeCount_ = 0;
  CurveCloud* cloud_ = nullptr;
  std::array<Chain, kMaxChains> pool_;
  std::array<bool, kMaxChains> inUse_{};
  std::array<int32_t, kMaxChains> freeStack_{};
  int highWater_ = 0;
  int freeCount_ = 0;
  std::array<Chain*, kMaxChains> rowNodes_{};
  std::array<SideInterval, kMaxChains> activeExtent_{};
  // Chain building's row state: each open chain's last point and successor
  // count, each node's point, bound, core and the open chains it overlaps.
  std::array<const CurvePoint*, kMaxChains> activeEnd_{};
  std::array<int32_t, kMaxChains> activeLinks_{};
  std::array<CurvePoint*, kMaxChains> rowPoints_{};
  std::array<SideInterval, kMaxChains> rowBound_{}, rowCore_{};
  std::array<int32_t, kMaxChains + 1> rowLinkStart_{};
  std::array<int16_t, kMaxChains * kMaxChains> rowLinks_{};
  std::array<Chain*, kMaxChains> visitStack_{};
  std::vector<double> scratch_;
  // Sort keys of a candidate's points, run starts and the gathered results.
  struct SortKey {
    float row;
    uint32_t index;
  };
  std::vector<SortKey> sortKeys_, sortKeysScratch_;
  std::vector<uint32_t> sortRuns_;
  std::vector<CurvePoint*> sortPoints_;
  std::vector<double> sortWeights_;
};
