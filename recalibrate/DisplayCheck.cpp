#include "recalibrate/DisplayCheck.h"

#include <X11/Xlib.h>

bool CanOpenDisplay() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}
