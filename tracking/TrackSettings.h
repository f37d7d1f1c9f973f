// The smoothing settings the tracker reads: process-wide values written by
// the settings loaders (from the pipeline thread, the thread that changes the
// camera mode and the GUI thread) and read by the tracker once per frame.
// A mutex keeps a reload and a frame's snapshot apart, so each frame sees the
// settings wholly before or wholly after a reload.
#pragma once

struct PointableSmoothing {
  double nearDistance = 1.0;
  double farDistance = 500.0;
  double positionSmoothNear = 0.3;
  double positionSmoothFar = 0.015;
  double positionAdaptRate = 1e-7;
  // The direction values are already scaled by 60 / "camera_framerate".
  double directionSmoothNear = 0.025 * 60.0 / 57.5;
  double directionSmoothFar = 0.0001 * 60.0 / 57.5;
  double directionAdaptRate = 0.025 * 60.0 / 57.5;
  double classifyThreshold = 0.9;
  bool filteringEnabled = true;
};

struct HandFilterGains {
  // Scaled by 60 / "camera_framerate".
  double normalFar = 0.3 * 60.0 / 57.5, normalNear = 0.015 * 60.0 / 57.5;
  double directionFar = 0.1 * 60.0 / 57.5, directionNear = 0.025 * 60.0 / 57.5;
  double palmFar = 0.25 * 60.0 / 57.5, palmNear = 0.025 * 60.0 / 57.5;
  double sphereFar = 0.2 * 60.0 / 57.5, sphereNear = 0.02 * 60.0 / 57.5;
  double sizeFar = 0.1 * 60.0 / 57.5, sizeNear = 0.01 * 60.0 / 57.5;
  double nearDistance = 1.0;
  double farDistance = 500.0;
  bool filteringEnabled = true;
};

struct TrackerSettings {
  PointableSmoothing pointable;
  HandFilterGains hand;
};

// A consistent copy of the current process-wide settings.
TrackerSettings CurrentTrackerSettings();
// Replace the process-wide values (used by the loaders and by tests).
void SetPointableSmoothing(const PointableSmoothing& settings);
void SetHandFilterGains(const HandFilterGains& gains);

// Reads "filtering_near_dist", "filtering_far_dist" and "filtering_enabled"
// (a missing key keeps the previous value), sets the ten hand gains from their
// fixed values and scales them by 60 / "camera_framerate".
void LoadTrackFilterGains();
