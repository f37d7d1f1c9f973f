#include "viewer/Linkage.h"

#include <cmath>

#include "viewer/handmodel/Joints.h"

LinkageShapes LinkageGL::shapes(int horizon) const {
  LinkageShapes out;
  for (JointModifier* joint : joints_) {
    if (!joint) continue;
    const Eigen::Vector3d at = joint->frames(horizon)[POSE_POSITION].vector;
    out.balls.push_back({at, 6});
    JointModifier* parent = joint->parentJoint();
    if (!parent) continue;
    const Eigen::Vector3d to = parent->frames(horizon)[POSE_POSITION].vector;
    const double length = (to - at).norm();
    if (!(length > 0) || !std::isfinite(length)) continue;
    out.rods.push_back({(at + to) / 2, (to - at) / length, length, 3});
  }
  return out;
}

void LinkageGLInternal::reset() {
  for (bool& f : flags) f = false;
  points.clear();
  pairedPoints.clear();
  for (auto& r : records) r.clear();
  values.clear();
  for (double& v : block) v = 0;
}
