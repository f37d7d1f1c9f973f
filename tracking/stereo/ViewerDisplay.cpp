/*
 * Owns one Xlib connection, closed on destruction only if it opened.
 */
#include "tracking/stereo/ViewerDisplay.h"

#include <X11/Xlib.h>

ViewerDisplay::ViewerDisplay() : display_(XOpenDisplay(nullptr)) {}

ViewerDisplay::~ViewerDisplay() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}
