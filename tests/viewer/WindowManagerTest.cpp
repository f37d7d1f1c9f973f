// The window manager's full-screen support as read from the root window,
// under a private X server: none at first, then a stand-in manager that
// announces itself the standard way, then one that has gone and left its
// properties behind.
#include <gtest/gtest.h>

#include <vector>

#include "tests/fixtures/XvfbDisplay.h"
#include "viewer/WindowManager.h"

// Last: Xlib defines None, True and False as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

void SetWindowProperty(Display* d, Window on, const char* name, Window value) {
  XChangeProperty(d, on, XInternAtom(d, name, False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&value), 1);
}

void SetSupported(Display* d, const std::vector<const char*>& names) {
  std::vector<Atom> atoms;
  for (const char* n : names) atoms.push_back(XInternAtom(d, n, False));
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(atoms.data()), int(atoms.size()));
}

TEST(WindowManagerTest, FullScreenIsTakenOnlyByARunningManagerThatAnnouncesIt) {
  fixtures::XvfbDisplay xvfb;
  if (!xvfb.available()) GTEST_SKIP() << "no X server";
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  EXPECT_FALSE(windowManagerTakesFullscreen());

  // A manager's check window names itself, and the root names it.
  Window check = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  SetWindowProperty(d, check, "_NET_SUPPORTING_WM_CHECK", check);
  SetWindowProperty(d, root, "_NET_SUPPORTING_WM_CHECK", check);
  SetSupported(d, {"_NET_WM_STATE", "_NET_ACTIVE_WINDOW"});
  XSync(d, False);
  EXPECT_FALSE(windowManagerTakesFullscreen());  // running, but without full screen
  SetSupported(d, {"_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN"});
  XSync(d, False);
  EXPECT_TRUE(windowManagerTakesFullscreen());

  // The manager has gone: its check window with it, its properties stay.
  XDestroyWindow(d, check);
  XSync(d, False);
  EXPECT_FALSE(windowManagerTakesFullscreen());
  XCloseDisplay(d);
}

}  // namespace
