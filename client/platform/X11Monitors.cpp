// Monitors of an X display through RandR: the active CRTCs' rectangles, in
// the order of the screen resources, with the primary output's CRTC first.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "client/MonitorList.h"

namespace Vorn {

namespace {

class X11MonitorSource : public MonitorSource {
 public:
  std::vector<MonitorRect> monitors() override {
    std::vector<MonitorRect> out;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return out;
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
      int count = 0;
      XRRMonitorInfo* info = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
      if (info) {
        for (int i = 0; i < count; ++i) {
          MonitorRect r{info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height};
          if (info[i].primary)
            out.insert(out.begin(), r);
          else
            out.push_back(r);
        }
        XRRFreeMonitors(info);
      }
    }
    if (out.empty()) {
      // No RandR monitors: the whole screen as one monitor.
      const int screen = DefaultScreen(display);
      out.push_back({0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)});
    }
    XCloseDisplay(display);
    return out;
  }
};

}  // namespace

std::unique_ptr<MonitorSource> MakeX11MonitorSource() { return std::make_unique<X11MonitorSource>(); }

}  // namespace Vorn
