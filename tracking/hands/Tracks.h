// Tracks that live across frames: one PointableTrack per finger or tool and
// one HandTrack per hand, with their smoothing filters and shape statistics.
// Used by the HandTracker on the pipeline thread only.
#pragma once

#include <cstdint>

#include "tracking/hands/AdaptiveKalman.h"
#include "tracking/hands/Chain.h"
#include "tracking/hands/HandCandidate.h"
#include "tracking/hands/RollingWindow.h"
#include "tracking/hands/TrackSettings.h"

enum TrackKind : int32_t { TRACK_FINGER = 0, TRACK_TOOL = 1, TRACK_UNDECIDED = 2 };

// The values of a finger chain that the tracks use (computed once per frame).
struct ChainMeasures {
  Vec3 tip = Vec3::Zero();
  Vec3 direction = Vec3::Zero();
  double length = 0.0;
  double bend = 0.0;
  double majorRadius = 0.0;
  double meanRadius = 0.0;
  double elongation = 0.0;
  int32_t component = 0;

  // Computes the chain's fit, shape and tip blocks and collects them.
  static ChainMeasures Of(Chain& chain, std::vector<double>* scratch);
  bool Finite() const;
};

struct PointableTrack {
  static constexpr double kSpan = 1.7976931348623157e308;

  PointableTrack(const ChainMeasures& chain, double t, const PointableFilterSettings& s);

  // Tip extrapolated to time t, for matching.
  void Predict(double t);
  // Distance of the predicted tip from the chain's tip; kFill beyond 125 mm of the last raw tip.
  static double MatchCost(const ChainMeasures& chain, const PointableTrack& track);
  void Update(const ChainMeasures& chain, double t, const PointableFilterSettings& s);
  // Decides finger or tool from the mean class scores and shape.
  void Classify(double threshold);

  int32_t id = -1;
  int32_t handId = -1;
  int32_t kind = TRACK_UNDECIDED;
  int32_t classifiedUpdates = 0;
  RollingWindow<double, 5> majorRadiusWindow{kSpan};
  RollingWindow<double, 5> meanRadiusWindow{kSpan};
  RollingWindow<double, 20> lengthWindow{kSpan};
  RollingWindow<double, 50> toolScoreWindow{kSpan};
  RollingWindow<double, 50> fingerScoreWindow{kSpan};
  RollingWindow<double, 5> elongationWindow{kSpan};
  RollingWindow<double, 5> bendWindow{kSpan};
  double width = 0.0;
  double length = 0.0;
  Vec3 tip, direction, rawTip, rawDirection, previousTip, previousDirection;
  Vec3 velocity = Vec3::Zero();
  Vec3 predictedTip = Vec3::Zero();
  double lastUpdateTime = 0.0;
  AdaptiveKalman<3, 0> positionFilter;
  AdaptiveKalman<3, 0> directionFilter;
};

struct HandTrack {
  HandTrack(const HandCandidate& candidate, double t);

  static double MatchCost(const HandCandidate& candidate, const HandTrack& track);
  void Update(const HandCandidate& candidate, double t, const HandFilterGains& gains);
  // Shows the hand once 10 visibility samples average 80000 or more; hides it at 50000 or less.
  void UpdateVisibility();

  RollingWindow<double, 20> visibilityWindow{PointableTrack::kSpan};
  int32_t id = -1;
  int32_t hidden = 1;
  int32_t visibleUpdates = 0;
  Vec3 palmNormal, direction, palmPosition;
  SpherePoint sphere;
  double size = 0.0;
  Vec3 rawPalmNormal, rawDirection, rawPalmPosition;
  SpherePoint rawSphere;
  double rawSize = 0.0;
  Vec3 previousPalmPosition;
  Vec3 palmVelocity = Vec3::Zero();
  double creationTime = 0.0;
  double lastUpdateTime = 0.0;
  AdaptiveKalman<3, 0> normalFilter{1e-6, 0.0};
  AdaptiveKalman<3, 0> directionFilter{1e-6, 0.0};
  AdaptiveKalman<3, 0> palmFilter{1e-6, 0.0};
  AdaptiveKalman<4, 0> sphereFilter{1e-6, 0.0};
  AdaptiveKalman<1, 0> sizeFilter{1e-6, 0.0};
};

// Blend factor between the near and far settings for a squared distance d2.
double DistanceBlend(double d2, double nearDist, double farDist);
