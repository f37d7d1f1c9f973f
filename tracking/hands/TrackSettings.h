// The smoothing settings the tracker reads: the pointable settings of
// runtime/FilteringSettings.h and the hand filter gains below, both
// process-wide values written by their loaders (in the service on the
// pipeline thread, after a start or a reset; other callers keep their writes
// apart from a tracked frame). The tracker copies both once at the start of
// every frame.
#pragma once

#include "runtime/FilteringSettings.h"

struct HandFilterGains {
  // Process noise of each hand filter far from and near the device; scaled by
  // 60 / "camera_framerate" by LoadTrackFilterGains (unscaled before the first load).
  double normalFar = 0.3, normalNear = 0.015;
  double directionFar = 0.1, directionNear = 0.025;
  double palmFar = 0.25, palmNear = 0.025;
  double sphereFar = 0.2, sphereNear = 0.02;
  double sizeFar = 0.1, sizeNear = 0.01;
  double nearDist = 1.0;          // "filtering_near_dist"
  double farDist = 500.0;         // "filtering_far_dist"
  bool filteringEnabled = true;   // "filtering_enabled": hand filtering on
};

struct TrackerSettings {
  PointableFilterSettings pointable;
  HandFilterGains hand;
};

// A copy of the current process-wide settings.
TrackerSettings CurrentTrackerSettings();

const HandFilterGains& GetHandFilterGains();
// Replaces the current gains (as they are, no scaling).
void SetHandFilterGains(const HandFilterGains& gains);

// Reads "filtering_near_dist", "filtering_far_dist" and "filtering_enabled"
// with LoadAttribute (a missing key keeps its earlier value), sets the ten
// gains from their fixed values and scales them by 60 / "camera_framerate"; a
// frame rate that cannot be read or is not above 0 leaves them unscaled.
// Repeated calls never compound the scaling.
void LoadTrackFilterGains();
