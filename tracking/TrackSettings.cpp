/*
 * Keeps one settings object behind one mutex: setters replace their half and the reader copies the
 * whole under the lock, so no reference to the shared state leaves this code.
 */
#include "tracking/TrackSettings.h"

#include <mutex>

namespace {

std::mutex& SettingsMutex() {
  static std::mutex m;
  return m;
}

TrackerSettings& Settings() {
  static TrackerSettings s;
  return s;
}

}  // namespace

TrackerSettings CurrentTrackerSettings() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  return Settings();
}

void SetPointableSmoothing(const PointableSmoothing& settings) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  Settings().pointable = settings;
}

void SetHandFilterGains(const HandFilterGains& gains) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  Settings().hand = gains;
}
