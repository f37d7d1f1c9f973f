// The back end's notification interface to the tray program's GUI.
//
// At most one object is registered for the whole process (the main window,
// while it exists). Capture and processing code reach it only through the
// Notify* forwarders below, which do nothing while none is registered. An
// implementation only queues a signal for the GUI thread and returns at once.
//
// Threading: forwarders may be called from any thread. Clearing the
// registration waits until no forwarder is inside a call, so the object may
// be destroyed as soon as ClearUserInterfaceLink() returns.
#pragma once

#include <string>

class UserInterfaceLink {
 public:
  virtual ~UserInterfaceLink() = default;
  // The service saw a client newer than itself: check for updates.
  virtual void OnCheckForUpdates() = 0;
  // A firmware upgrade of the device begins.
  virtual void OnUpdatingFirmware() = 0;
  // A firmware upgrade of the device has succeeded.
  virtual void OnFinishedFirmware() = 0;
  // The device is being opened for streaming.
  virtual void OnResumeApp() = 0;
  // Processing entered robust mode.
  virtual void OnEnterRobustMode() = 0;
  // Processing left robust mode.
  virtual void OnExitRobustMode() = 0;
  // The device was unplugged.
  virtual void OnDeviceUnplugged() = 0;
  // The device was plugged in.
  virtual void OnDevicePluggedIn() = 0;
  // An automatic dump was written and closed at `path` (the callee copies it).
  virtual void OnAutoDumpSaved(const std::string& path) = 0;
};

// Registers the process's link. False (nothing changes) when another object
// is registered already; registering the same object again is accepted.
bool RegisterUserInterfaceLink(UserInterfaceLink* link);
// Clears the registration; returns after any call in flight has returned.
void ClearUserInterfaceLink();
// The registered object, or null.
UserInterfaceLink* RegisteredUserInterfaceLink();

// Forwarders: each calls the operation of the same stem on the registered
// object, and does nothing when none is registered.
void NotifyCheckForUpdates();
void NotifyUpdatingFirmware();
void NotifyFinishedFirmware();
void NotifyResumeApp();
void NotifyEnterRobustMode();
void NotifyExitRobustMode();
void NotifyDeviceUnplugged();
void NotifyDevicePluggedIn();
void NotifyAutoDumpSaved(const std::string& path);
