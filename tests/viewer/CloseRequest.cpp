// A WM_DELETE_WINDOW message, as a window manager sends it; apart from the
// tests, since Xlib's macros clash with other headers.
#include "tests/viewer/HandviewTestSupport.h"

// Last: Xlib defines None, True and False as macros.
#include <X11/Xlib.h>

namespace viewertest {

bool SendCloseRequest(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

}  // namespace viewertest
