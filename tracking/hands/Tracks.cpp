/*
 * Follows pointables and hands from frame to frame. A new track seeds its windows and filters from
 * its first measurement. MatchCost then prices pairing a track with a new measurement, and Update
 * takes one in: it saves the previous smoothed position, filters with noise chosen by distance
 * from the origin, derives the velocity from the smoothed step and records the raw values and the
 * time. Pointables need Predict before MatchCost and settle their kind in Classify; hands settle
 * whether they are hidden in UpdateVisibility.
 */
#include "tracking/hands/Tracks.h"

#include <algorithm>
#include <cmath>

#include "tracking/hands/Assignment.h"

namespace {

using Vec1 = Eigen::Matrix<double, 1, 1>;
using Vec4 = Eigen::Vector4d;

// Class weights of the tool (row 0) and finger (row 1) scores over the features
// (1, major radius, bend, elongation, length, |direction x|, |direction y|).
constexpr double kClassWeights[2][7] = {
    {-15.747, 0.6374, -76.9918, 7.6574, 0.0857, -0.9658, 8.5499},
    {-26.1273, 6.482, -18.4378, -2.9509, 0.0029, -21.5006, 3.1634},
};

const Eigen::Matrix3d kZero3 = Eigen::Matrix3d::Zero();

// Centre and radius share one vector so that a single filter smooths both; HandTrack::Update
// unpacks them in the same order.
Vec4 SphereVector(const SpherePoint& s) { return Vec4(s.centre.x(), s.centre.y(), s.centre.z(), s.radius); }

}  // namespace

// Blends in squared distance: with limits 1 and 500, a distance of 250 gives about 0.25, not 0.5.
// Equal limits cannot divide by zero, because one of the two returns takes every ordinary value
// first.
double DistanceBlend(double d2, double nearDist, double farDist) {
  const double n2 = nearDist * nearDist, f2 = farDist * farDist;
  if (d2 <= n2) return 0.0;
  if (d2 >= f2) return 1.0;
  return (d2 - n2) / (f2 - n2);
}

// The three calls write their results into the chain itself; the copy lets a track work without
// holding on to the chain.
ChainMeasures ChainMeasures::Of(Chain& chain, std::vector<double>* scratch) {
  chain.FitCurve();
  chain.ComputeShapeStats(scratch);
  chain.ComputeTipCentres();
  ChainMeasures m;
  m.tip = chain.tipCentre;
  m.direction = chain.fitDirection;
  m.length = chain.fitLength;
  m.bend = chain.fitBend;
  m.majorRadius = chain.medianMajorRadius;
  m.meanRadius = chain.medianMeanRadius;
  m.elongation = chain.medianElongation;
  m.component = chain.component;
  return m;
}

// A NaN or infinity that enters a RollingWindow spoils its running sum even after the sample has
// left, until the window empties, so measures need this test before they reach a track.
bool ChainMeasures::Finite() const {
  return IsFinite(tip) && IsFinite(direction) && std::isfinite(length) && std::isfinite(bend) &&
         std::isfinite(majorRadius) && std::isfinite(meanRadius) && std::isfinite(elongation);
}

// The previous values equal the current ones, so the first Update sees no movement and computes
// both adaptation rates as 0. The bend window is not filled here; Update adds to it before reading
// its mean.
PointableTrack::PointableTrack(const ChainMeasures& c, double t, const PointableFilterSettings& s)
    : tip(c.tip),
      direction(c.direction),
      rawTip(c.tip),
      rawDirection(c.direction),
      previousTip(c.tip),
      previousDirection(c.direction),
      lastUpdateTime(t),
      positionFilter(1e-6, s.positionAdaptRate),
      directionFilter(1e-6, s.directionAdaptRate) {
  majorRadiusWindow.Add(c.majorRadius, t);
  meanRadiusWindow.Add(c.meanRadius, t);
  lengthWindow.Add(c.length, t);
  elongationWindow.Add(c.elongation, t);
  length = c.length;
  positionFilter.Update(1, c.tip, kZero3);
  directionFilter.Update(1, c.direction, kZero3);
}

void PointableTrack::Predict(double t) { predictedTip = tip + (t - lastUpdateTime) * velocity; }

// The 125 mm gate measures from the last raw tip, while the cost measures from the predicted one.
// A fast track thus gets no wider reach, only a better ranking among the chains within it.
double PointableTrack::MatchCost(const ChainMeasures& chain, const PointableTrack& track) {
  if ((track.rawTip - chain.tip).norm() > 125.0) return AssignmentProblem::kFill;
  return (track.predictedTip - chain.tip).norm();
}

void PointableTrack::Update(const ChainMeasures& c, double t, const PointableFilterSettings& s) {
  // Both rates grow with the square of the last smoothed step, so they must be computed before the
  // previous values are overwritten. With positionAdaptRate 1e-5, a step of 2 gives 8e-5, and a
  // step of 3 gives 1.8e-4, capped to 1e-4.
  const double directionRate = std::min(5000.0 * s.directionAdaptRate * (direction - previousDirection).squaredNorm(), 0.1);
  const double positionRate = std::min(2.0 * s.positionAdaptRate * (tip - previousTip).squaredNorm(), 1e-4);
  previousTip = tip;
  previousDirection = direction;

  lengthWindow.Add(c.length, t);
  majorRadiusWindow.Add(c.majorRadius, t);
  meanRadiusWindow.Add(c.meanRadius, t);
  elongationWindow.Add(c.elongation, t);
  bendWindow.Add(c.bend, t);
  length = lengthWindow.Mean();

  const double meanMajor = majorRadiusWindow.Mean();
  // Only thin, long enough pointables with three lengths are scored. The direction used is still
  // the one smoothed in the last update, since filtering comes further down.
  if (meanMajor <= 16.0 && lengthWindow.Count() >= 3 && length >= 25.0) {
    const double x[7] = {1.0,
                         meanMajor,
                         bendWindow.Mean(),
                         elongationWindow.Mean(),
                         length,
                         std::abs(direction.x()),
                         std::abs(direction.y())};
    double score[2];
    for (int k = 0; k < 2; ++k) {
      score[k] = 0.0;
      // For major radius 5, bend 0, elongation 1.2, length 50 and both direction terms 0.1, the
      // tool scores 1.67 and the finger 1.05, which the softmax turns into 0.65 and 0.35.
      for (int f = 0; f < 7; ++f) score[k] += kClassWeights[k][f] * x[f];
    }
    // Softmax with the larger score taken out, so that no exponential overflows.
    const double top = std::max(score[0], score[1]);
    const double e0 = std::exp(score[0] - top), e1 = std::exp(score[1] - top);
    if (std::isfinite(e0) && std::isfinite(e1)) {
      // Both windows gain and lose scores together, so Classify checks the count of one. The
      // constant time 0.0 keeps RollingWindow from ageing scores out; they leave when it is full
      // or cleared.
      toolScoreWindow.Add(e0 / (e0 + e1), 0.0);
      fingerScoreWindow.Add(e1 / (e0 + e1), 0.0);
    }
  }

  if (s.filteringEnabled) {
    const double u = DistanceBlend(c.tip.squaredNorm(), s.nearDist, s.farDist);
    const double sp = (1.0 - u) * s.positionSmoothNear + u * s.positionSmoothFar;
    // For a unit direction, 1 - z * z is the squared sine of its angle to the z axis, so a
    // pointable across that axis gets the far setting even when close.
    const double j = std::max(u, 1.0 - c.direction.z() * c.direction.z());
    const double sd = (1.0 - j) * s.directionSmoothNear + j * s.directionSmoothFar;
    const double tipLength = c.tip.norm();
    // lean is 1 minus the cosine of the angle between the tip and +y: 0 on that axis, 1 at right
    // angles. The divisor below is then 0.8 or 2000.8, so the noise falls steeply away from the
    // axis.
    const double lean = tipLength > 0.0 ? 1.0 - c.tip.y() / tipLength : 1.0;
    positionFilter.SetProcessNoise(sp / (2000.0 * lean * lean * lean * lean + 0.8));
    positionFilter.SetAdaptationRate(positionRate);
    positionFilter.Update(1, c.tip, kZero3);
    directionFilter.SetProcessNoise(sd);
    directionFilter.SetAdaptationRate(directionRate);
    directionFilter.Update(1, c.direction, kZero3);
    tip = positionFilter.Estimate(0);
    direction = UnitOr(directionFilter.Estimate(0), c.direction);
  } else {
    tip = c.tip;
    direction = c.direction;
  }

  // A velocity needs time to have passed; a repeated or earlier timestamp keeps the last one.
  if (t > lastUpdateTime) velocity = (tip - previousTip) / (t - lastUpdateTime);
  rawTip = c.tip;
  rawDirection = c.direction;
  lastUpdateTime = t;
  // This is a mean radius, not a diameter.
  width = meanRadiusWindow.Mean();
  Classify(s.classifyThreshold);
  if (kind != TRACK_UNDECIDED) ++classifiedUpdates;
}

// The kind is sticky: when neither score reaches the threshold, the earlier decision stands. Too
// thick or too elongated a shape withdraws it and clears the scores, so at least three new ones
// are needed. Elongations from 2.5 to 3.5 can still become a tool but not a finger.
void PointableTrack::Classify(double threshold) {
  if (lengthWindow.Count() < 3 || toolScoreWindow.Count() < 3) return;
  const double major = majorRadiusWindow.Mean();
  const double elongation = elongationWindow.Mean();
  if (major > 16.0 || elongation > 3.5) {
    kind = TRACK_UNDECIDED;
    toolScoreWindow.Clear();
    fingerScoreWindow.Clear();
    return;
  }
  if (lengthWindow.Mean() >= 25.0) {
    if (toolScoreWindow.Mean() >= threshold && major < 16.0) {
      kind = TRACK_TOOL;
    } else if (fingerScoreWindow.Mean() >= threshold && major < 16.0 && elongation < 2.5) {
      kind = TRACK_FINGER;
    }
  }
}

HandTrack::HandTrack(const HandCandidate& c, double t)
    : palmNormal(c.palmNormal),
      direction(c.direction),
      palmPosition(c.palmPosition),
      sphere(c.sphere),
      size(c.weightSum),
      rawPalmNormal(c.palmNormal),
      rawDirection(c.direction),
      rawPalmPosition(c.palmPosition),
      rawSphere(c.sphere),
      rawSize(c.weightSum),
      previousPalmPosition(c.palmPosition),
      creationTime(t),
      lastUpdateTime(t) {
  visibilityWindow.Add(c.visibility, t);
  normalFilter.Update(1, c.palmNormal, kZero3);
  directionFilter.Update(1, c.direction, kZero3);
  palmFilter.Update(1, c.palmPosition, kZero3);
  sphereFilter.Update(1, SphereVector(c.sphere), Eigen::Matrix4d::Zero());
  sizeFilter.Update(1, Vec1(c.weightSum), Vec1::Zero());
}

// The size ratio, at least 1, penalises unlike sizes: sizes 100 and 200 at distance 30 cost 2 *
// 900 = 1800. Both sizes must be above zero, or the ratio is not finite.
double HandTrack::MatchCost(const HandCandidate& c, const HandTrack& track) {
  const double s = track.size, w = c.weightSum;
  return (std::max(s, w) / std::min(s, w)) * (track.palmPosition - c.palmPosition).squaredNorm();
}

void HandTrack::Update(const HandCandidate& c, double t, const HandFilterGains& g) {
  previousPalmPosition = palmPosition;
  visibilityWindow.Add(c.visibility, t);
  if (g.filteringEnabled) {
    const double u = DistanceBlend(c.palmPosition.squaredNorm(), g.nearDist, g.farDist);
    // With the default gains and a palm 250 from the origin, u is about 0.25 and the palm noise is
    // 0.75 * 0.025 + 0.25 * 0.25 = 0.081.
    auto blend = [u](double nearGain, double farGain) { return (1.0 - u) * nearGain + u * farGain; };
    normalFilter.SetProcessNoise(blend(g.normalNear, g.normalFar));
    directionFilter.SetProcessNoise(blend(g.directionNear, g.directionFar));
    palmFilter.SetProcessNoise(blend(g.palmNear, g.palmFar));
    sphereFilter.SetProcessNoise(blend(g.sphereNear, g.sphereFar));
    sizeFilter.SetProcessNoise(blend(g.sizeNear, g.sizeFar));
    palmFilter.SetAdaptationRate(1e-4);
    normalFilter.Update(1, c.palmNormal, kZero3);
    directionFilter.Update(1, c.direction, kZero3);
    palmFilter.Update(1, c.palmPosition, kZero3);
    sphereFilter.Update(1, SphereVector(c.sphere), Eigen::Matrix4d::Zero());
    sizeFilter.Update(1, Vec1(c.weightSum), Vec1::Zero());
    palmNormal = normalFilter.Estimate(0);
    direction = directionFilter.Estimate(0);
    palmPosition = palmFilter.Estimate(0);
    const Vec4 sv = sphereFilter.Estimate(0);
    sphere.centre = sv.head<3>();
    sphere.radius = sv[3];
    size = sizeFilter.Estimate(0)[0];
  } else {
    palmNormal = c.palmNormal;
    direction = c.direction;
    palmPosition = c.palmPosition;
    sphere.centre = c.sphere.centre;
    sphere.radius = c.sphere.radius;
    size = c.weightSum;
  }
  // The label is an identifier, so it is copied unfiltered in both modes.
  sphere.label = c.sphere.label;
  if (t > lastUpdateTime) palmVelocity = (palmPosition - previousPalmPosition) / (t - lastUpdateTime);
  rawPalmNormal = c.palmNormal;
  rawDirection = c.direction;
  rawPalmPosition = c.palmPosition;
  rawSphere = c.sphere;
  rawSize = c.weightSum;
  lastUpdateTime = t;
  // Runs before the count, so an update that hides the hand is not counted as visible.
  UpdateVisibility();
  if (hidden != 1) ++visibleUpdates;
}

// Two thresholds keep the state from flickering: a hidden hand appears at a mean of 80000, a shown
// one hides at 50000, and a mean of 60000 changes neither. Fewer than ten samples decide nothing.
void HandTrack::UpdateVisibility() {
  if (visibilityWindow.Count() < 10) return;
  const double mean = visibilityWindow.Mean();
  if (hidden == 1 && mean >= 80000.0) hidden = 0;
  else if (hidden == 0 && mean <= 50000.0) hidden = 1;
}
