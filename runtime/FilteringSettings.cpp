#include "runtime/FilteringSettings.h"


#include "runtime/ConfigStore.h"

namespace {

// The settings as published, and the last values read from the configuration
// before scaling (so that a key that cannot be read is never scaled twice).
PointableFilterSettings& Current() {
  static PointableFilterSettings settings;
  return settings;
}

PointableFilterSettings& Unscaled() {
  static PointableFilterSettings settings;
  return settings;
}

}  // namespace

const PointableFilterSettings& GetPointableFilterSettings() { return Current(); }

void SetPointableFilterSettings(const PointableFilterSettings& settings) {
  Current() = settings;
  Unscaled() = settings;
}

void LoadFilteringSettings() {
  PointableFilterSettings& raw = Unscaled();
  LoadAttribute("filtering_near_dist", raw.nearDist);
  LoadAttribute("filtering_far_dist", raw.farDist);
  LoadAttribute("filtering_position_smooth_min", raw.positionSmoothNear);
  LoadAttribute("filtering_position_smooth_max", raw.positionSmoothFar);
  LoadAttribute("filtering_position_adapt_rate", raw.positionAdaptRate);
  LoadAttribute("filtering_direction_smooth_min", raw.directionSmoothNear);
  LoadAttribute("filtering_direction_smooth_max", raw.directionSmoothFar);
  LoadAttribute("filtering_direction_adapt_rate", raw.directionAdaptRate);
  LoadAttribute("tracking_classify_threshold", raw.classifyThreshold);
  LoadAttribute("filtering_enabled", raw.filteringEnabled);

  double framerate = 0.0;
  // A zero or negative rate would turn the direction gains into infinities.
  double scale = LoadAttribute("camera_framerate", framerate) && framerate > 0.0 ? 60.0 / framerate : 1.0;

  PointableFilterSettings scaled = raw;
  scaled.directionSmoothNear *= scale;
  scaled.directionSmoothFar *= scale;
  scaled.directionAdaptRate *= scale;
  Current() = scaled;
}
