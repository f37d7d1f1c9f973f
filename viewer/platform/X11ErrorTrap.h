// Catches X errors on chosen display connections of the viewer's own. Xlib's
// default error handler ends the process; a trap turns errors on its
// connection into a flag instead. Errors on other connections go to the
// handler that was installed before the first trap. A trap is made and used
// on the thread that uses its connection; up to eight live at a time (a
// connection beyond them keeps Xlib's handling).
#pragma once

#include <X11/Xlib.h>

class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(Display* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // Forgets earlier errors.
  void clear();
  // An error on the connection since the last clear (or since the trap was made).
  bool failed() const;

 private:
  int slot_ = -1;
};
