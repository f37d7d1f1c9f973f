// The process-wide smoothing settings of the tracker's pointables (fingers
// and tools), filled from the configuration by LoadFilteringSettings.
//
// Threading: plain values without a lock. The tracker reads them on the
// pipeline thread, and the service loads them there too (after a start or a
// reset, before the first frame is tracked); any other caller keeps its
// writes apart from a tracked frame.
#pragma once

struct PointableFilterSettings {
  bool filteringEnabled = true;           // "filtering_enabled": pointable filtering on
  double nearDist = 1.0;                  // "filtering_near_dist"
  double farDist = 500.0;                 // "filtering_far_dist"
  double positionSmoothNear = 0.3;        // "filtering_position_smooth_min"
  double positionSmoothFar = 0.015;       // "filtering_position_smooth_max"
  double positionAdaptRate = 1e-7;        // "filtering_position_adapt_rate"
  double directionSmoothNear = 0.025;     // "filtering_direction_smooth_min" x 60 / frame rate
  double directionSmoothFar = 0.0001;     // "filtering_direction_smooth_max" x 60 / frame rate
  double directionAdaptRate = 0.025;      // "filtering_direction_adapt_rate" x 60 / frame rate
  double classifyThreshold = 0.9;         // "tracking_classify_threshold"
};

// The current settings. Before the first load they hold the registered
// defaults, unscaled.
const PointableFilterSettings& GetPointableFilterSettings();

// Replaces the current settings (as they are, no scaling).
void SetPointableFilterSettings(const PointableFilterSettings& settings);

// Reads the nine doubles and "filtering_enabled" with LoadAttribute (a missing
// key keeps its earlier value), then scales the three direction values by
// 60 / "camera_framerate". A frame rate that cannot be read or is not above 0
// leaves them unscaled. The scaling applies to the values as read, so
// repeated calls never compound it.
void LoadFilteringSettings();
