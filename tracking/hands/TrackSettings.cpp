/*
 * Keeps one process-wide set of hand gains in a function-local static, built at the first call, so
 * it is ready even for other static initialisers. GetHandFilterGains returns the live object,
 * which later writes change; CurrentTrackerSettings returns a copy.
 */
#include "tracking/hands/TrackSettings.h"

#include "runtime/ConfigStore.h"

namespace {

HandFilterGains& Gains() {
  static HandFilterGains gains;
  return gains;
}

}  // namespace

TrackerSettings CurrentTrackerSettings() { return TrackerSettings{GetPointableFilterSettings(), Gains()}; }

const HandFilterGains& GetHandFilterGains() { return Gains(); }

void SetHandFilterGains(const HandFilterGains& gains) { Gains() = gains; }

void LoadTrackFilterGains() {
  HandFilterGains g = Gains();
  LoadAttribute("filtering_near_dist", g.nearDist);
  LoadAttribute("filtering_far_dist", g.farDist);
  LoadAttribute("filtering_enabled", g.filteringEnabled);
  // The scaling starts from the defaults, not from g, which may already be scaled. At 120 frames
  // per second scale is 0.5 and normalFar becomes 0.15.
  const HandFilterGains fixed;
  double framerate = 0.0;
  // A zero or negative rate would turn the gains into infinities.
  const double scale = LoadAttribute("camera_framerate", framerate) && framerate > 0.0 ? 60.0 / framerate : 1.0;
  g.normalFar = fixed.normalFar * scale;
  g.normalNear = fixed.normalNear * scale;
  g.directionFar = fixed.directionFar * scale;
  g.directionNear = fixed.directionNear * scale;
  g.palmFar = fixed.palmFar * scale;
  g.palmNear = fixed.palmNear * scale;
  g.sphereFar = fixed.sphereFar * scale;
  g.sphereNear = fixed.sphereNear * scale;
  g.sizeFar = fixed.sizeFar * scale;
  g.sizeNear = fixed.sizeNear * scale;
  Gains() = g;
}
