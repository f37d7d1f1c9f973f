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

namespace viewertest {

ColourWindow::ColourWindow(int x, int y, int width, int height, const char* colour) {
  Display* display = XOpenDisplay(nullptr);
  display_ = display;
  if (!display) return;
  XColor c;
  XAllocNamedColor(display, DefaultColormap(display, DefaultScreen(display)), colour, &c, &c);
  XSetWindowAttributes attributes;
  attributes.override_redirect = True;
  attributes.background_pixel = c.pixel;
  window_ = XCreateWindow(display, DefaultRootWindow(display), x, y, unsigned(width), unsigned(height), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel,
                          &attributes);
  XMapRaised(display, window_);
  XSync(display, False);
}

ColourWindow::~ColourWindow() {
  if (!display_) return;
  Display* display = static_cast<Display*>(display_);
  XDestroyWindow(display, window_);
  XCloseDisplay(display);
}

}  // namespace viewertest
