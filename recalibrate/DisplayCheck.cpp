/*
 * Connects to the display DISPLAY names; closes the connection only if it opened.
 */
#include "recalibrate/DisplayCheck.h"

#include <X11/Xlib.h>

DisplayConnection::DisplayConnection() : display_(XOpenDisplay(nullptr)) {}

DisplayConnection::~DisplayConnection() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}
