// A window of one colour, made with Xlib; apart from the tests, since Xlib's
// macros clash with other headers.
#include "tests/viewer/HandviewTestSupport.h"

// Last: Xlib defines None, True and False as macros.
#include <X11/Xlib.h>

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
