// What the plug-in host adds to every frame: LegacyListener::onFrame with
// the X11 foreground query (the display of $DISPLAY, else a private Xvfb)
// and the search of an application list of 20 entries, no plug-in loaded.
// Prints the median and 99th percentile per frame; targets 0.25 ms and 1 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "Vorn/Vorn.h"
#include "app/plugins/LegacyListener.h"
#include "runtime/Json.h"
#include "tests/fixtures/XvfbDisplay.h"

namespace {

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main() {
  std::unique_ptr<fixtures::XvfbDisplay> display;
  if (!std::getenv("DISPLAY")) {
    display = std::make_unique<fixtures::XvfbDisplay>();
    if (!display->available()) {
      std::fprintf(stderr, "no X display\n");
      return 1;
    }
  }
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vorn-bench-plugins-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  Value::Array elements;
  for (int i = 0; i < 20; ++i)
    elements.push_back(Value(Value::Object{{"title", Value("window " + std::to_string(i))},
                                           {"app", Value("program" + std::to_string(i))}}));
  std::ofstream(folder / "plugins.json")
      << WriteJsonString(Value(Value::Object{{"plugins", Value(elements)}}), false, true);
  OutputPlatform platform;
  platform.hid = CreateSimulatedHidBackend((folder / "reports.log").string());
  platform.foreground = CreateX11ForegroundSource();
  platform.overlays = nullptr;
  LegacyListener host((folder / "plugins.json").string(), std::move(platform));
  Vorn::Controller controller;

  for (int round = 0; round < 2; ++round) {
    std::vector<double> ms;
    for (int i = 0; i < 5000; ++i) {
      const auto start = std::chrono::steady_clock::now();
      host.onFrame(controller);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    if (round == 1)
      std::printf(
          "LegacyListener::onFrame with the X11 foreground query: median %.4f ms   p99 %.4f ms   "
          "(targets 0.25 ms, 1 ms; %zu frames)\n",
          Percentile(ms, 0.5), Percentile(ms, 0.99), ms.size());
  }
  std::filesystem::remove_all(folder);
  return 0;
}
