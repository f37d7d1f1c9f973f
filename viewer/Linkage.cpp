/*
 * Turns joint frames into plain shapes for drawing and draws nothing itself. LinkageGL::shapes
 * makes the balls and rods of the stick figure for a chosen horizon, while fillHandDrawingData
 * derives the extra axes and lines from the current frames and the tracked hand. The joints are
 * only borrowed, so they must stay alive during these calls.
 */
#include "viewer/Linkage.h"

#include <cmath>

#include "viewer/handmodel/HandModelFitting.h"
#include "viewer/handmodel/Joints.h"

LinkageShapes LinkageGL::shapes(int horizon) const {
  LinkageShapes out;
  for (JointModifier* joint : joints_) {
    if (!joint) continue;
    const Eigen::Vector3d at = joint->frames(horizon)[POSE_POSITION].vector;
    out.balls.push_back({at, 6});
    JointModifier* parent = joint->parentJoint();
    // A joint without a parent, the root of the tree, gets a ball but no rod.
    if (!parent) continue;
    const Eigen::Vector3d to = parent->frames(horizon)[POSE_POSITION].vector;
    const double length = (to - at).norm();
    // Catches coinciding joints and NaN before the division by length.
    if (!(length > 0) || !std::isfinite(length)) continue;
    // For a joint at the origin and its parent at (0, 0, 40) the rod is centred at (0, 0, 20),
    // with axis (0, 0, 1) and length 40.
    out.rods.push_back({(at + to) / 2, (to - at) / length, length, 3});
  }
  return out;
}

void LinkageGLInternal::reset() {
  for (bool& f : flags) f = false;
  points.clear();
  pairedPoints.clear();
  // The lists are emptied one by one so that their number stays the same.
  for (auto& r : records) r.clear();
  values.clear();
  for (double& v : block) v = 0;
  bases.fill(std::nullopt);
  palmLine.reset();
  fingerLines.fill(std::nullopt);
}

namespace {

std::optional<LinkageBasis> jointBasis(JointModifier* joint) {
  if (!joint) return std::nullopt;
  const JointPose pose = joint->frames(0);
  LinkageBasis basis;
  basis.origin = pose[POSE_POSITION].vector;
  for (int k = 0; k < 3; ++k) basis.axes.col(k) = pose[k].vector.normalized();
  if (!basis.origin.allFinite() || !basis.axes.allFinite()) return std::nullopt;
  return basis;
}

}  // namespace

void fillHandDrawingData(LinkageGLInternal& data, const std::vector<JointModifier*>& joints,
                         const std::optional<TrackedPalm>& palm,
                         const std::array<std::optional<Eigen::Vector3d>, 5>& assignedTips) {
  // Emptied first, so that a part which cannot be computed this time does not keep its old value.
  data.bases.fill(std::nullopt);
  data.palmLine.reset();
  data.fingerLines.fill(std::nullopt);
  const bool wholeHand = static_cast<int>(joints.size()) >= HandModelFitter::kJointCount;
  // Yields null for every index when the model has too few joints, which also keeps the indexing
  // in range.
  const auto joint = [&](int k) { return wholeHand ? joints[static_cast<size_t>(k)] : nullptr; };
  data.bases[0] = jointBasis(joint(0));
  data.bases[1] = jointBasis(joint(HandModelFitter::kMiddleMCP));
  // A zero cross product means a zero or parallel pair, which spans no frame; NaN fails the test
  // as well.
  if (palm && palm->direction.cross(palm->normal).norm() > 0) {
    LinkageBasis basis;
    basis.origin = palm->position;
    const Eigen::Vector3d direction = palm->direction.normalized(), normal = palm->normal.normalized();
    basis.axes << direction, normal, direction.cross(normal);
    if (basis.origin.allFinite() && basis.axes.allFinite()) data.bases[2] = basis;
    // The length comes from the model but start and direction from the tracked palm, so all three
    // bases are needed.
    if (data.bases[0] && data.bases[1] && data.bases[2]) {
      const double length = (data.bases[1]->origin - data.bases[0]->origin).norm();
      data.palmLine = LinkageLine{basis.origin, basis.origin + length * direction};
    }
  }
  for (size_t f = 0; f < 5; ++f) {
    JointModifier* tipJoint = joint(HandModelFitter::fingertipJoints[f]);
    if (!tipJoint || !assignedTips[f] || !assignedTips[f]->allFinite()) continue;
    const Eigen::Vector3d from = tipJoint->frames(0)[POSE_POSITION].vector;
    if (from.allFinite()) data.fingerLines[f] = LinkageLine{from, *assignedTips[f]};
  }
}
