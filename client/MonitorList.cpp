/*
 * Looks up a monitor by number in one process-wide, locked source, which is created on first use
 * when none is set.
 */
#include "client/MonitorList.h"

#include <mutex>

namespace Vorn {

namespace {

std::mutex& SourceLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::unique_ptr<MonitorSource>& Source() {
  static auto* source = new std::unique_ptr<MonitorSource>;
  return *source;
}

}  // namespace

void SetMonitorSource(std::unique_ptr<MonitorSource> source) {
  std::lock_guard<std::mutex> guard(SourceLock());
  Source() = std::move(source);
}

bool FindMonitor(int k, MonitorRect& out) {
  std::vector<MonitorRect> all;
  {
    std::lock_guard<std::mutex> guard(SourceLock());
    if (!Source()) Source() = MakeX11MonitorSource();
    all = Source()->monitors();
  }
  // With two monitors, 0 and 1 are valid and 2 fails; on failure `out` is left unchanged.
  if (k < 0 || k >= static_cast<int>(all.size())) return false;
  out = all[static_cast<size_t>(k)];
  return true;
}

}  // namespace Vorn
