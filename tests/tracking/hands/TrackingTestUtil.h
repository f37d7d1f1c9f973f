// Helpers shared by the tracking tests: cross-sections and graph invariants.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "tracking/hands/ChainGraph.h"

namespace trackingtest {

// A round cross-section of radius r in the plane normal to z, centred at (x, y, z).
inline CurvePoint Disc(double x, double y, double z, float row, double r = 8.0) {
  CurvePoint p = CurvePoint::FromAxes(Vec3(x, y, z), Vec3(0, r, 0), Vec3(r, 0, 0));
  p.row = row;
  return p;
}

inline bool FinitePoint(const CurvePoint& p) { return IsFinite(p.position) && IsFinite(p.axis_a) && IsFinite(p.axis_b); }

// Checks the graph: links symmetric (as multisets) and only between listed
// chains, no self links, no point in two chains or twice in one, no removed
// chain listed, counts within their limits, valid candidates finite. Returns
// an empty string when all hold, else the first fault found.
inline std::string GraphFault(const ChainGraph& g) {
  if (g.ClosedCount() < 0 || g.ClosedCount() > ChainGraph::kMaxChains) return "closed count out of range";
  if (g.ComponentCount() < 0 || g.ComponentCount() > ChainGraph::kMaxChains) return "component count out of range";
  if (!g.Cloud() || g.Cloud()->count < 0 || g.Cloud()->count > CurveCloud::kCapacity) return "cloud count out of range";
  std::set<const Chain*> listed;
  for (int i = 0; i < g.ClosedCount(); ++i)
    if (!listed.insert(g.Closed(i)).second) return "chain listed twice";
  std::set<const CurvePoint*> seen;
  for (int i = 0; i < g.ClosedCount(); ++i) {
    const Chain* x = g.Closed(i);
    if (x->kind == CHAIN_REMOVED) return "removed chain still listed";
    for (const CurvePoint* p : x->points) {
      if (!seen.insert(p).second) return "point in two chains or twice";
      if (p < g.Cloud()->points.data() || p >= g.Cloud()->points.data() + g.Cloud()->count)
        return "point outside the cloud";
    }
    for (const Chain* s : x->successors) {
      if (s == x) return "self link";
      if (!listed.count(s)) return "link to an unlisted chain";
      if (std::count(x->successors.begin(), x->successors.end(), s) !=
          std::count(s->predecessors.begin(), s->predecessors.end(), x))
        return "asymmetric link";
    }
    for (const Chain* p : x->predecessors) {
      if (p == x) return "self link";
      if (!listed.count(p)) return "link from an unlisted chain";
      if (std::count(x->predecessors.begin(), x->predecessors.end(), p) !=
          std::count(p->successors.begin(), p->successors.end(), x))
        return "asymmetric link";
    }
  }
  for (int k = 0; k < g.ComponentCount(); ++k) {
    const HandCandidate& c = g.Candidate(k);
    if (!c.valid) continue;
    if (!IsFinite(c.palmNormal) || !IsFinite(c.direction) || !IsFinite(c.palmPosition) ||
        !IsFinite(c.sphere.centre) || !IsFinite(c.sphere.radius) || !IsFinite(c.weightSum) || !IsFinite(c.visibility))
      return "non-finite value in a valid candidate";
  }
  return "";
}

}  // namespace trackingtest
