// The foreground window of the desktop (its title and the executable of its
// process) and the display's idle timer, behind a small interface (tests
// give a fake one).
//
// Threading: query() and keepDisplayOn() from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct ForegroundWindowInfo {
  uint64_t window = 0;
  int processId = 0;      // 0 when unknown
  std::string title;      // UTF-8
  std::string fileName;   // the executable's file name; empty when the process is unknown
  std::string imagePath;  // the executable's full path; empty when unknown
};

class ForegroundSource {
 public:
  virtual ~ForegroundSource() = default;
  // Fills `info` with the foreground window; false, leaving it unchanged,
  // when there is none (no display, nothing focused).
  virtual bool query(ForegroundWindowInfo& info) = 0;
  // Resets the display's idle timer once, as user input would, and turns a
  // display that power management switched off back on; done when it
  // returns. Nothing without a display.
  virtual void keepDisplayOn() = 0;
};

// The X11 foreground window over a connection of its own to $DISPLAY:
// _NET_ACTIVE_WINDOW, else the top-level window of the input focus; the
// title from _NET_WM_NAME or WM_NAME; the process from _NET_WM_PID, trusted
// only when WM_CLIENT_MACHINE names this host. Without a display there is
// never a foreground window. keepDisplayOn resets the screen saver's timer
// and, where the server's DPMS is enabled, forces the display on.
std::unique_ptr<ForegroundSource> CreateX11ForegroundSource();
