// keepDisplayOn under Xvfb: the X server's idle time, as the screen-saver
// extension reports it, starts again from zero.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "AppFakes.h"
#include "app/output/OutputContext.h"
#include "tests/fixtures/XvfbDisplay.h"

// After every other header: Xlib's macros would clash with them.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace {

using namespace std::chrono_literals;

// Milliseconds since the server's last input event; -1 when it cannot tell.
long ServerIdleMilliseconds() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return -1;
  long idle = -1;
  int eventBase = 0, errorBase = 0;
  if (XScreenSaverQueryExtension(display, &eventBase, &errorBase)) {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info && XScreenSaverQueryInfo(display, DefaultRootWindow(display), info))
      idle = static_cast<long>(info->idle);
    XFree(info);
  }
  XCloseDisplay(display);
  return idle;
}

TEST(DisplayIdle, KeepDisplayOnResetsTheServersIdleTime) {
  fixtures::XvfbDisplay display;
  if (!display.available()) GTEST_SKIP() << "no X server";
  apptest::FakePlatform fake;
  OutputPlatform platform = fake.make();
  platform.foreground = CreateX11ForegroundSource();  // the system's, on the test's display
  OutputContext context(std::move(platform));

  // No input reaches the server: its idle time grows.
  long before = ServerIdleMilliseconds();
  if (before < 0) GTEST_SKIP() << "the server has no screen-saver extension";
  for (int i = 0; i < 50 && before < 1500; ++i) {
    std::this_thread::sleep_for(100ms);
    before = ServerIdleMilliseconds();
  }
  ASSERT_GE(before, 1500);

  // From a thread of the client library, as a plug-in calls it.
  std::thread([&] { context.keepDisplayOn(); }).join();
  const long after = ServerIdleMilliseconds();
  EXPECT_GE(after, 0);
  EXPECT_LT(after, 500) << "idle " << before << " ms before the call";
}

}  // namespace
