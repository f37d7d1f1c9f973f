/*
 * Holds one process-wide pointer and passes notifications to the object behind it. The Notify
 * functions hand a small lambda to Forward, which runs it under a shared lock, so several threads
 * may notify at once. Registering and clearing take the same lock exclusively and so wait for
 * calls in progress. An implementation must not register or clear from inside a notification, as
 * its thread would wait for itself.
 */
#include "runtime/UserInterfaceLink.h"

#include <mutex>
#include <shared_mutex>

namespace {
// Built on first use, so it is ready even for a call made during static initialisation.
std::shared_mutex& RegistrationLock() {
  static std::shared_mutex lock;
  return lock;
}
UserInterfaceLink* gLink = nullptr;  // guarded by RegistrationLock()

template <typename Call>
void Forward(Call call) {
  std::shared_lock<std::shared_mutex> lock(RegistrationLock());
  if (gLink) call(*gLink);
}
}  // namespace

bool RegisterUserInterfaceLink(UserInterfaceLink* link) {
  std::unique_lock<std::shared_mutex> lock(RegistrationLock());
  // A null link is refused too while an object is registered; ClearUserInterfaceLink() is the way
  // to remove one.
  if (gLink && link != gLink) return false;
  gLink = link;
  return true;
}

void ClearUserInterfaceLink() {
  std::unique_lock<std::shared_mutex> lock(RegistrationLock());
  gLink = nullptr;
}

UserInterfaceLink* RegisteredUserInterfaceLink() {
  std::shared_lock<std::shared_mutex> lock(RegistrationLock());
  return gLink;
}

void NotifyCheckForUpdates() { Forward([](UserInterfaceLink& l) { l.OnCheckForUpdates(); }); }
void NotifyUpdatingFirmware() { Forward([](UserInterfaceLink& l) { l.OnUpdatingFirmware(); }); }
void NotifyFinishedFirmware() { Forward([](UserInterfaceLink& l) { l.OnFinishedFirmware(); }); }
void NotifyResumeApp() { Forward([](UserInterfaceLink& l) { l.OnResumeApp(); }); }
void NotifyEnterRobustMode() { Forward([](UserInterfaceLink& l) { l.OnEnterRobustMode(); }); }
void NotifyExitRobustMode() { Forward([](UserInterfaceLink& l) { l.OnExitRobustMode(); }); }
void NotifyDeviceUnplugged() { Forward([](UserInterfaceLink& l) { l.OnDeviceUnplugged(); }); }
void NotifyDevicePluggedIn() { Forward([](UserInterfaceLink& l) { l.OnDevicePluggedIn(); }); }
void NotifyAutoDumpSaved(const std::string& path) {
  Forward([&path](UserInterfaceLink& l) { l.OnAutoDumpSaved(path); });
}
