// The pulls of the fitting: bones pushed apart, fingertips pulled toward the
// tracked fingers of the best hand, every joint pulled toward the nearest
// suitable segment of the frame.
#include <cmath>
#include <limits>

#include "viewer/filters/Geometry.h"
#include "viewer/handmodel/HandModelFitting.h"

namespace {

using Eigen::Vector3d;

// The pull keeps the direction of d, but its length levels off toward 20 as the distance grows. A
// distance of 20 gives 20 * (1 - exp(-1)), about 12.6. For a segment the extra decay lets far
// targets fade: the same distance gives about 1.7, and the strongest pull, about 3, comes near a
// distance of 8.
Vector3d saturate(const Vector3d& d, bool segment) {
  const double squared = d.squaredNorm();
  // The negated test also catches NaN, and the early return keeps a zero length out of the
  // division below.
  if (!(squared > 0.000001)) return d;
  const double length = std::sqrt(squared);
  double size = 20.0 * (1.0 - std::exp(-0.05 * length));
  if (segment) size *= std::exp(-0.1 * length);
  return d * (size / length);
}

}  // namespace

Vector3d fingertipForce(const Vector3d& d) { return saturate(d, false); }
Vector3d segmentForce(const Vector3d& d) { return saturate(d, true); }

Vector3d HandModelFitter::position(int joint) {
  JointModifier* j = model_.Get_Joint(joint);
  return j != nullptr ? j->frames(0)[POSE_POSITION].vector : Vector3d::Zero();
}

// A displacement with a NaN or infinite part is dropped here, so the force functions may pass one
// through.
void HandModelFitter::pull(JointModifier* joint, const Vector3d& d) {
  if (joint != nullptr && d.allFinite()) joint->applyDisplacement(d, 0.0);
}

void HandModelFitter::separateBones() {
  pushBonesApart();
  commitPass();
}

// Each bone runs from a parent joint to its child and is named by the child's index. The positions
// are read once up front, so every pair is measured against the same pose.
void HandModelFitter::pushBonesApart() {
  const int count = model_.size();
  std::vector<Vector3d> positions(static_cast<std::size_t>(count));
  for (int j = 0; j < count; ++j) positions[static_cast<std::size_t>(j)] = position(j);
  const auto indexOf = [&](const JointModifier* joint) {
    const auto found = model_.indexOfJoint.find(joint);
    return found == model_.indexOfJoint.end() ? -1 : found->second;
  };
  for (int i = 0; i < count; ++i) {
    JointModifier* a = model_.Get_Joint(i);
    const int pa = indexOf(a->parentJoint());
    if (pa < 0) continue;
    for (int j = i + 1; j < count; ++j) {
      JointModifier* b = model_.Get_Joint(j);
      const int pb = indexOf(b->parentJoint());
      // Bones that share a joint touch there by construction, so pushing them apart would tear at
      // the joint.
      if (pb < 0 || pa == j || pb == i || pa == pb) continue;
      Vector3d onA, onB;
      if (!closestPointsOnSegments(positions[pa], positions[i], positions[pb], positions[j], onA, onB))
        continue;
      const double h = (onA - onB).norm();
      if (h > 0.0 && h < 10.0) {
        // The vector has the length of the missing distance, shared equally by both bones: at h =
        // 4 it is 6 long and each end joint is asked to move 3 away from the other bone.
        const Vector3d v = (10.0 - h) / h * (onA - onB);
        pull(a, 0.5 * v);
        pull(b, -0.5 * v);
      }
    }
  }
}

void HandModelFitter::commitPass() {
  // A joint whose requests are not finite drops them.
  for (const auto& joint : model_.joints) {
    if (joint->pendingFinite()) {
      joint->commitSteps();
    } else {
      joint->discardSteps();
    }
  }
}

// Must run before pullToSegments in a pass: it restarts the sum in meanForceMag and sets the
// finger assignment that the other method reads.
void HandModelFitter::assignFingertips(const std::vector<ModelHand>& hands, bool pullJoints) {
  meanForceMag = 0.0;
  assignedFingers.fill({-1, -1});
  modelFingerToTracked.fill(-1);

  struct Tracked {
    Vector3d tip;
    int hand, id;
  };
  std::vector<Tracked> tracked;
  std::vector<int> offsets;
  for (std::size_t h = 0; h < hands.size(); ++h) {
    // Fingers of all hands lie in one flat list, so finger j of hand h is at offsets[h] + j.
    offsets.push_back(static_cast<int>(tracked.size()));
    for (const ModelFinger& f : hands[h].fingers)
      tracked.push_back({f.tip - viewCentre, static_cast<int>(h), f.id});
  }
  if (tracked.empty()) return;

  std::array<Vector3d, 5> modelTips;
  for (std::size_t k = 0; k < 5; ++k) modelTips[k] = position(fingertipJoints[k]);

  double bestTotal = std::numeric_limits<double>::infinity();
  int bestHand = -1;
  std::vector<std::pair<int32_t, int32_t>> bestPairs;
  for (std::size_t h = 0; h < hands.size(); ++h) {
    const int n = static_cast<int>(hands[h].fingers.size()), o = offsets[h];
    // Each hand is matched to the five model fingertips on its own, with squared distances capped
    // at kFill as costs.
    InitAssignment(assignment_, 5, n);
    for (int k = 0; k < 5; ++k)
      for (int j = 0; j < n; ++j)
        assignment_.Set(
            k, j,
            std::min((modelTips[static_cast<std::size_t>(k)] - tracked[static_cast<std::size_t>(o + j)].tip)
                         .squaredNorm(),
                     AssignmentProblem::kFill));
    const double total = SolveAssignment(assignment_);
    // The strict comparison keeps the earlier hand on a tie.
    if (total < bestTotal) {
      bestTotal = total;
      bestHand = static_cast<int>(h);
      bestPairs = assignment_.pairs;
    }
  }
  if (bestHand < 0) return;
  chosenHandFingerCount = static_cast<int>(hands[static_cast<std::size_t>(bestHand)].fingers.size());
  const int o = offsets[static_cast<std::size_t>(bestHand)];
  for (const auto& [k, j] : bestPairs) {
    if (k < 0 || k >= 5) continue;
    const Tracked& t = tracked[static_cast<std::size_t>(o + j)];
    modelFingerToTracked[static_cast<std::size_t>(k)] = o + j;
    assignedFingers[static_cast<std::size_t>(k)] = {t.hand, t.id};
  }
  for (std::size_t k = 0; k < 5; ++k) {
    const int index = modelFingerToTracked[k];
    if (index < 0) continue;
    const Vector3d d = tracked[static_cast<std::size_t>(index)].tip - modelTips[k];
    // The unsaturated squared distance is summed, even when pullJoints is off, so the measure
    // still tells how far away the model is.
    meanForceMag += d.squaredNorm();
    if (pullJoints) pull(model_.Get_Joint(fingertipJoints[k]), fingertipForce(d));
  }
}

void HandModelFitter::pullToSegments(const std::vector<ModelSegment>& segments, bool pullJoints) {
  const int count = model_.size();
  std::vector<Vector3d> positions(static_cast<std::size_t>(count));
  for (int j = 0; j < count; ++j) positions[static_cast<std::size_t>(j)] = position(j);
  std::vector<Vector3d> offsets(static_cast<std::size_t>(count), Vector3d::Zero());
  std::vector<bool> found(static_cast<std::size_t>(count), false);
  const auto assignedId = [&](int finger) {
    return finger < 0 ? -1 : assignedFingers[static_cast<std::size_t>(finger)].second;
  };

  for (const ModelSegment& s : segments) {
    if (s.id < 0) continue;
    Vector3d e1, e2;
    if (!segmentEnds(s, e1, e2)) continue;  // a segment without length gives no candidate
    const Vector3d centre = s.centre - viewCentre;
    e1 -= viewCentre;
    e2 -= viewCentre;
    for (int j = 0; j < count; ++j) {
      const std::size_t u = static_cast<std::size_t>(j);
      // g is the id of the tracked finger matched to this joint's finger, or -1 without one.
      const int f = fingerOfJoint(j), g = assignedId(f);
      Vector3d target;
      if (f < 0) {
        // A joint that belongs to no finger is drawn to the centres of palm segments, those with
        // id 0.
        if (s.id != 0) continue;
        target = centre;
      } else {
        // Joint 9 gives 0 and joint 12 gives 3.
        const int place = (j - 1) % 4;  // 0 knuckle .. 3 fingertip
        bool candidate = false;
        if (place == 3) {
          // A matched fingertip already has its pull from assignFingertips and takes none from
          // segments.
          candidate = g == -1;
        } else if (place == 2) {
          candidate = g == -1 || s.id == g;
        } else {
          // The two joints nearest the palm may also follow palm segments.
          candidate = g == -1 || s.id == g || s.id == 0;
        }
        if (!candidate || !closestPointOnSegment(e1, e2, positions[u], target)) continue;
      }
      const Vector3d offset = target - positions[u];
      // The nearest candidate wins; a joint without one keeps a zero offset and adds nothing.
      if (!found[u] || offset.squaredNorm() < offsets[u].squaredNorm()) {
        offsets[u] = offset;
        found[u] = true;
      }
    }
  }

  for (int j = 0; j < count; ++j) {
    Vector3d d = offsets[static_cast<std::size_t>(j)];
    const int f = fingerOfJoint(j);
    // Without a tracked finger, the part along the palm axis is removed, so segments move the
    // joint only across that axis.
    if (f >= 0 && assignedId(f) == -1) d -= projectOnto(d, palmAxis);
    meanForceMag += d.squaredNorm();
    d = segmentForce(d);
    // Every joint is pulled, also while the hand frame is settled (light
    // segments): the frame fit then turns the palm about its normal no more,
    // and without these pulls only the five fingertips would hold the
    // palm's roll, which then drifts.
    if (pullJoints) pull(model_.Get_Joint(j), d);
  }
  // Turns the sum of both methods into a mean squared distance per joint, which the frame fits
  // compare with squared limits such as 400, a distance of 20.
  meanForceMag /= 21.0;
}
