/*
 * Routes X errors to per-connection flags through one process-wide handler. A trap claims a free
 * slot for its connection, and the handler marks the slot whose display matches. Xlib reports
 * errors late, so callers clear, send requests, sync where no reply is awaited, then ask for
 * failure.
 */
#include "viewer/platform/X11ErrorTrap.h"

#include <array>
#include <atomic>
#include <mutex>

namespace {

constexpr int kSlots = 8;
// The trapped connections; the handler reads them without a lock.
std::array<std::atomic<Display*>, kSlots> trapped{};
std::array<std::atomic<bool>, kSlots> errors{};
std::mutex installMutex;  // guards the slots' allocation and the one install
XErrorHandler previousHandler = nullptr;
bool installed = false;

int TrapHandler(Display* display, XErrorEvent* event) {
  for (int i = 0; i < kSlots; ++i)
    if (trapped[i].load() == display) {
      errors[i] = true;
      return 0;
    }
  return previousHandler ? previousHandler(display, event) : 0;
}

}  // namespace

X11ErrorTrap::X11ErrorTrap(Display* display) {
  std::lock_guard<std::mutex> lock(installMutex);
  if (!installed) {
    previousHandler = XSetErrorHandler(TrapHandler);
    installed = true;
  }
  for (int i = 0; i < kSlots; ++i)
    if (trapped[i].load() == nullptr) {
      // Reset before the display is published, so a former owner's error is not inherited.
      errors[i] = false;
      trapped[i] = display;
      slot_ = i;
      break;
    }
}

X11ErrorTrap::~X11ErrorTrap() {
  if (slot_ < 0) return;
  std::lock_guard<std::mutex> lock(installMutex);
  // The pointer is only compared, so the connection may already be closed here.
  trapped[slot_] = nullptr;
}

void X11ErrorTrap::clear() {
  if (slot_ >= 0) errors[slot_] = false;
}

bool X11ErrorTrap::failed() const { return slot_ >= 0 && errors[slot_].load(); }
