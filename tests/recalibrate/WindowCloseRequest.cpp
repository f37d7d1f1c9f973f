/*
 * Sends one client message over a display connection of its own, returning false if the display
 * can't be opened or sending fails.
 */
#include "tests/recalibrate/WindowCloseRequest.h"

#include <X11/Xlib.h>

bool SendCloseRequest(unsigned long window) {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = Window(window);
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  // Format 32 means the payload is read as longs, matching data.l.
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(x, event.xclient.window, False, NoEventMask, &event) != 0;
  XFlush(x);
  XCloseDisplay(x);
  return sent;
}
