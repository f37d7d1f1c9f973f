// The display monitors, in the order the system reports them.
//
// Screens match a screen calibration to a monitor by its position in this
// list. The monitor source is process-wide: X11 (RandR) by default; tests
// install a fixed list.
#pragma once

#include <memory>
#include <vector>

#include "Vorn/Export.h"

namespace Vorn {

// A monitor's whole area in virtual-screen pixels.
struct MonitorRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

class VORN_EXPORT MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  // Every monitor, enumerated anew on each call; empty when none can be found.
  virtual std::vector<MonitorRect> monitors() = 0;
};

// Reads the monitors of the X display named by DISPLAY through RandR.
std::unique_ptr<MonitorSource> MakeX11MonitorSource();

// A fixed list of monitors.
class FixtureMonitorSource : public MonitorSource {
 public:
  explicit FixtureMonitorSource(std::vector<MonitorRect> rects) : rects_(std::move(rects)) {}
  std::vector<MonitorRect> monitors() override { return rects_; }

 private:
  std::vector<MonitorRect> rects_;
};

// Replaces the process-wide source (null restores the X11 one).
VORN_EXPORT void SetMonitorSource(std::unique_ptr<MonitorSource> source);
// Monitor number `k`; false when there are fewer monitors.
VORN_EXPORT bool FindMonitor(int k, MonitorRect& out);

}  // namespace Vorn
