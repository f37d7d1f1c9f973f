#include "viewer/handmodel/HandModelFitting.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>

#include "runtime/SystemUtilities.h"

namespace {

using Eigen::Vector3d;

bool finite(const ModelFinger& f) { return f.tip.allFinite() && f.direction.allFinite(); }
bool finite(const ModelSegment& s) { return s.a1.allFinite() && s.a2.allFinite() && s.centre.allFinite(); }

}  // namespace

HandModelFitter::HandModelFitter() : HandModelFitter(std::cout) {}

HandModelFitter::HandModelFitter(std::ostream& out) : out_(&out) {
  assignedFingers.fill({-1, -1});
  modelFingerToTracked.fill(-1);
}

int HandModelFitter::stepHandModel(const std::vector<ModelHand>& frameHands,
                                   const std::vector<ModelSegment>& frameSegments, const Vector3d& centre) {
  // The frame is outside input: fingers and segments with numbers that are
  // not finite take no part.
  std::vector<ModelHand> hands;
  hands.reserve(frameHands.size());
  for (const ModelHand& h : frameHands) {
    ModelHand kept;
    if (h.palmNormal.allFinite()) kept.palmNormal = h.palmNormal;
    for (const ModelFinger& f : h.fingers)
      if (finite(f)) kept.fingers.push_back(f);
    hands.push_back(std::move(kept));
  }
  std::vector<ModelSegment> segments;
  segments.reserve(frameSegments.size());
  for (const ModelSegment& s : frameSegments)
    if (finite(s)) segments.push_back(s);
  if (centre.allFinite()) viewCentre = centre;

  int skeletonMode = 1;
  if (hands.empty()) {
    if (++framesWithoutHand > 20) {
      knucklesFound = false;
      return 1;
    }
  } else {
    framesWithoutHand = 0;
  }

  bool initialise = false;
  if (!hands.empty() && !knucklesFound && !resetKnuckleFinding(skeletonMode, initialise, hands))
    return skeletonMode;

  const bool loaded = knucklesFound && model_.size() == kJointCount;
  if (loaded) separateBones();

  // The frame fit takes the sign of the measured palm's normal from the
  // root's own third axis, so a model that a glitch turned palm-over would
  // confirm itself frame by frame, with pulls too small to start the
  // catch-up. The tracked palm normal carries no side (the tracker turns it
  // toward the device whichever side of the palm that is), so it tells which
  // way the palm lies only where it clearly points toward the device; there
  // the model takes the palm as facing the device, as the catch-up places it,
  // and a root that points away from it for a few passes in a row is caught
  // up like a far one. A palm near edge-on, whose tracked normal flips with
  // any tremor, counts neither way.
  if (loaded && !hands.empty()) {
    const Eigen::Vector3d third = model_.Get_Joint(0)->frames(0)[POSE_THIRD_AXIS].vector;
    const Eigen::Vector3d& tracked = hands.front().palmNormal;
    const bool facesDevice = tracked.y() < -kFacingDevice * tracked.norm();
    if (facesDevice && third.dot(tracked) < 0.0)
      ++palmOpposedPasses;
    else
      palmOpposedPasses = 0;
  }
  const bool turnedOver = palmOpposedPasses >= kTurnedOverPasses;

  bool caughtUp = false;
  if (loaded &&
      (initialise || (!hands.empty() && ((meanForceMag > 6400.0 && !handFrameSettled) || turnedOver)))) {
    fitHandModel(hands, caughtUp, initialise, segments);
    // Tried once per few passes at most, whether or not it turned the root.
    if (turnedOver) palmOpposedPasses = 0;
  }

  if (loaded) {
    handFrameSettled = false;
    if (!caughtUp && !hands.empty() && !fitHandFrame(segments, hands)) {
      // No segments around the model: the hand has left it. The pass ends
      // without pulls, but their size is measured, so that the next pass
      // catches up instead of keeping the size of the last fitted pass.
      assignFingertips(hands, false);
      pullToSegments(segments, false);
      return skeletonMode;
    }
    assignFingertips(hands);
    pullToSegments(segments);
    if (rescaleEnabled) rescaleHandModel(segments);
  }
  return skeletonMode;
}

bool HandModelFitter::resetKnuckleFinding(int& skeletonMode, bool& initialise,
                                          const std::vector<ModelHand>& hands) {
  if (hands.empty() || hands.front().fingers.size() != 5) return false;
  // The fitting keeps no drawing data of its own; a drawing that does is told here.
  if (resetHandDrawingData) resetHandDrawingData();

  const std::string shownName = modelFileOverride_.empty() ? kModelFileName : modelFileOverride_;
  const std::string file = modelFileOverride_.empty() ? FindDataFile(kModelFileName) : modelFileOverride_;
  model_.clear();
  if (!file.empty()) readHandModelCsv(model_, "Right", file);
  if (model_.size() == 0) {
    *out_ << "ERROR: No joints in hand model from: " << shownName << "\n";
    skeletonMode = 0;
    return false;
  }
  // The fitting reaches joints by the fixed indices of a 21-joint hand.
  if (model_.size() != kJointCount) {
    *out_ << "ERROR: Hand model from: " << shownName << " has " << model_.size() << " joints, " << kJointCount
          << " needed\n";
    model_.clear();
    skeletonMode = 0;
    return false;
  }
  if (!checkBoneLengths()) {
    *out_ << "resetKnuckleFinding() failed -> skeletonMode = 0\n";
    skeletonMode = 0;
  }
  initialise = true;
  knucklesFound = true;
  rescaleCount = 0;
  palmOpposedPasses = 0;
  *out_ << "INFO: Using hand model: " << shownName << "\n";
  model_.Get_Joint(0)->scaleRoot(1.0);
  return true;
}

bool HandModelFitter::checkBoneLengths() {
  sumModelDist = 0.0;
  maxSumVisDist = 0.0;
  fiveFingerFrames = 0;
  fingerSpans.fill({});
  if (model_.size() < kJointCount) return false;
  for (std::size_t f = 0; f < 5; ++f) {
    const int tip = fingertipJoints[f];
    const double last = (position(tip) - position(tip - 1)).norm();
    if (!(last > 0.0)) {
      *out_ << "ERROR: Model has bone length = " << last << " -> resetKnuckleFinding failed.\n";
      return false;
    }
    const double two = last + (position(tip - 1) - position(tip - 2)).norm();
    const double three = two + (position(tip - 2) - position(tip - 3)).norm();
    modelFingerLengths[f] = {last, two, three};
    sumModelDist += (f >= 1 && f <= 3) ? three : two;
  }
  return true;
}

void HandModelFitter::rescaleHandModel(const std::vector<ModelSegment>& segments) {
  if (model_.size() < kJointCount) return;
  // Segments by id, each group in list order.
  std::map<int, std::vector<const ModelSegment*>> groups;
  for (const ModelSegment& s : segments) groups[s.id].push_back(&s);
  const auto counts = [](const auto& entry) { return entry.first > 0 && entry.second.size() >= 5; };

  int counting = 0;
  double visibleSum = 0.0;
  for (const auto& entry : groups) {
    if (!counts(entry)) continue;
    ++counting;
    visibleSum += (entry.second.front()->centre - entry.second.back()->centre).norm();
  }
  if (counting == 5) {
    ++fiveFingerFrames;
    maxSumVisDist = std::max(maxSumVisDist, visibleSum);
  }

  constexpr double kLongest[5] = {30.0, 20.0, 20.0, 20.0, 25.0};
  for (std::size_t f = 0; f < 5; ++f) {
    const auto group = groups.find(assignedFingers[f].second);
    if (assignedFingers[f].second <= 0 || group == groups.end() || !counts(*group)) continue;
    const std::vector<const ModelSegment*>& chain = group->second;
    bool tooLong = false;
    for (const ModelSegment* s : chain) {
      Vector3d e1, e2;
      if (segmentEnds(*s, e1, e2) && (e1 - e2).norm() > kLongest[f]) tooLong = true;
    }
    if (tooLong) continue;
    const Vector3d first = chain.front()->centre, last = chain.back()->centre;
    const Vector3d line = last - first;
    Vector3d middle = first;
    double farthest = 0.0;
    for (const ModelSegment* s : chain) {
      const Vector3d r = s->centre - first;
      const double distance = line.squaredNorm() > 0.0 ? line.cross(r).norm() / line.norm() : r.norm();
      if (distance > farthest) {
        farthest = distance;
        middle = s->centre;
      }
    }
    const Vector3d span1 = middle - first, span2 = last - middle;
    const double l1 = span1.norm(), l2 = span2.norm();
    if (!(l1 > 0.0) || !(l2 > 0.0)) continue;
    if (span1.dot(span2) / (l1 * l2) <= 0.8660254037844386) {
      fingerSpans[f].count += 1;
      fingerSpans[f].sum += l1;
      fingerSpans[f].sumSquares += l1 * l1;
    }
  }

  const auto apply = [&](double factor) { model_.Get_Joint(0)->scaleRoot(factor); };
  if (rescaleCount == 0 && fiveFingerFrames > 10 && sumModelDist > 0.0) {
    const double r = maxSumVisDist / sumModelDist;
    if (r > 0.0 && (r < 0.7 || r > 0.9)) {
      const double wanted = 1.25 * r, factor = std::clamp(wanted, 0.8, 1.2);
      apply(factor);
      *out_ << "Rescaled " << rescaleCount
            << " hand by Ratio = maxSumVisDist / sumModelDist = " << maxSumVisDist << " / " << sumModelDist
            << " = " << r << "\n";
      checkBoneLengths();
      if (factor == wanted) ++rescaleCount;
    }
  }
  if (rescaleCount < 4) {
    double totalWeight = 0.0, weighted = 0.0;
    for (std::size_t f = 1; f <= 3; ++f) {
      const FingerSpan& span = fingerSpans[f];
      const double twoBones = modelFingerLengths[f][1];
      if (span.count == 0 || !(twoBones > 0.0)) continue;
      const double mean = span.sum / span.count;
      const double variance = span.sumSquares / span.count - mean * mean;
      if (!(variance > 0.0)) continue;
      const double w = twoBones / variance;
      totalWeight += w;
      weighted += w * (mean / twoBones);
    }
    const double ratio = totalWeight > 0.0 ? weighted / totalWeight : 1.0;
    if (totalWeight > 10.0 && (ratio < 0.95 || ratio > 1.05) && fingerSpans[1].count > 20) {
      const double factor = std::clamp(ratio, 0.9, 1.1);
      apply(factor);
      *out_ << "Rescaled " << rescaleCount << " hand by Ratio = " << factor << " +/- "
            << std::sqrt(1.0 / totalWeight) << "\n";
      checkBoneLengths();
      if (factor == ratio) ++rescaleCount;
    }
  }
}
