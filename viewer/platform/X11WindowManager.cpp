// The window manager's full-screen support, read from the root window's
// properties on a short-lived connection of its own.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "viewer/WindowManager.h"
#include "viewer/platform/X11ErrorTrap.h"

namespace {

// The one window a root or check window names in `property`; 0 without one.
Window NamedWindow(Display* display, Window window, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window named = 0;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      type == XA_WINDOW && format == 32 && count == 1 && data)
    named = *reinterpret_cast<Window*>(data);
  if (data) XFree(data);
  return named;
}

}  // namespace

bool windowManagerTakesFullscreen() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const Window root = DefaultRootWindow(display);
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
  const Atom fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
  bool takes = false;
  // A running manager's check window names itself; a stale property of a
  // manager that has gone names a window that is no more (or another).
  const Window wm = NamedWindow(display, root, check);
  if (wm != 0) {
    // A manager that has gone can leave its property naming a window that is
    // no more: an error to trap, not to end the process with.
    bool alive = false;
    {
      X11ErrorTrap errors(display);
      alive = NamedWindow(display, wm, check) == wm;
      XSync(display, False);
      alive = alive && !errors.failed();
    }
    if (alive) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, root, supported, 0, 4096, False, XA_ATOM, &type, &format, &count, &after,
                             &data) == Success &&
          type == XA_ATOM && format == 32 && data) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count && !takes; ++i) takes = atoms[i] == fullscreen;
      }
      if (data) XFree(data);
    }
  }
  XCloseDisplay(display);
  return takes;
}
