/*
 * Both requests take the same path: open their own connection to the default display, search the
 * window tree from the root for the title, send synthetic events to the window found, then flush
 * and disconnect. No state is kept between calls, and a failed connection returns false just as a
 * missing title does.
 */
#include "tests/tracking/stereo/WindowClose.h"

#include <X11/Xlib.h>

#include <string>

unsigned long FindTitledWindow(Display* display, unsigned long window, const char* title) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name != nullptr) {
    // The comparison is exact and finishes before XFree releases the name it reads.
    const bool match = std::string(name) == title;
    XFree(name);
    if (match) return window;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count)) {
    // Depth-first, ending at the first match, so a parent wins over its descendants; the array is
    // still freed afterwards.
    for (unsigned i = 0; i < count && found == 0; ++i) found = FindTitledWindow(display, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

bool RequestWindowClose(const char* title) {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return false;
  const Window window = FindTitledWindow(x, DefaultRootWindow(x), title);
  bool sent = false;
  if (window != 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty mask the event goes to the client that created the window; nonzero means it
    // was sent, not that the window closed.
    sent = XSendEvent(x, window, False, NoEventMask, &event) != 0;
    XFlush(x);
  }
  XCloseDisplay(x);
  return sent;
}

bool PressWindowKey(const char* title, unsigned long keysym) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Window window = FindTitledWindow(display, DefaultRootWindow(display), title);
  if (window != 0) {
    XKeyEvent event{};
    event.display = display;
    event.window = window;
    event.root = DefaultRootWindow(display);
    event.subwindow = None;
    event.time = CurrentTime;
    event.x = event.y = event.x_root = event.y_root = 10;
    event.same_screen = True;
    event.keycode = XKeysymToKeycode(display, keysym);
    // No modifiers are held, so a keysym that needs Shift arrives as its key's unshifted symbol.
    event.state = 0;
    event.type = KeyPress;
    XSendEvent(display, window, True, KeyPressMask, reinterpret_cast<XEvent*>(&event));
    event.type = KeyRelease;
    XSendEvent(display, window, True, KeyReleaseMask, reinterpret_cast<XEvent*>(&event));
    XFlush(display);
  }
  XCloseDisplay(display);
  return window != 0;
}
