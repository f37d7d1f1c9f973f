// What the plug-in host adds to every frame: LegacyListener::onFrame with
// the X11 foreground query (the display of $DISPLAY, else a private Xvfb)
// and the search of an application list of 20 entries, no plug-in loaded.
// Prints the median and 99th percentile per frame; targets 0.25 ms and 1 ms.
// Then what each plug-in adds to the host's start: its checking process
// (the example plug-in, or the library given as the argument), and the
// host's whole start with that one plug-in; median and largest of 30 runs,
// goal at most 50 ms for the check. Last the host's start with 8 copies of
// it, whose checks run side by side; median and largest of 10 runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "Vorn/Vorn.h"
#include "app/platform/LibraryCheck.h"
#include "app/plugins/LegacyListener.h"
#include "runtime/SystemUtilities.h"
#include "runtime/Json.h"
#include "tests/fixtures/XvfbDisplay.h"

namespace {

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

// Milliseconds since `start`.
double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The checking process per plug-in, and the host's start with one plug-in.
bool MeasurePluginStart(const std::filesystem::path& folder, const std::string& library) {
  const std::filesystem::path copy = folder / "plugin.so";
  std::error_code ec;
  std::filesystem::copy_file(library, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "cannot copy %s: %s\n", library.c_str(), ec.message().c_str());
    return false;
  }
  const std::string program = LibraryCheckProgram();
  std::vector<double> check, start;
  for (int i = 0; i < 31; ++i) {
    auto begin = std::chrono::steady_clock::now();
    const LibraryCheck result = RunLibraryCheck(program, copy.string(), {"init", "destroy"});
    const double ms = Since(begin);
    if (!result.loaded()) {
      std::fprintf(stderr, "%s: %s\n", library.c_str(), result.describe().c_str());
      return false;
    }
    std::ofstream(folder / "one.json")
        << WriteJsonString(Value(Value::Object{{"plugins", Value(Value::Array{Value(Value::Object{
                                                                {"plugin", Value("plugin.so")}})})}}),
                           false, true);
    OutputPlatform platform;
    platform.hid = CreateSimulatedHidBackend((folder / "reports.log").string());
    begin = std::chrono::steady_clock::now();
    { LegacyListener host((folder / "one.json").string(), std::move(platform)); }
    const double hostMs = Since(begin);
    if (i == 0) continue;  // the first run fills the file cache
    check.push_back(ms);
    start.push_back(hostMs);
  }
  std::printf(
      "checking process per plug-in (%s): median %.1f ms   largest %.1f ms   (goal at most 50 ms; %zu runs)\n"
      "the host's start with that plug-in, its check included: median %.1f ms   largest %.1f ms\n",
      std::filesystem::path(library).filename().c_str(), Percentile(check, 0.5), Percentile(check, 1.0),
      check.size(), Percentile(start, 0.5), Percentile(start, 1.0));

  constexpr int kCopies = 8;
  Value::Array copies;
  for (int i = 0; i < kCopies; ++i) {
    const std::string name = "plugin-" + std::to_string(i) + ".so";
    std::filesystem::copy_file(library, folder / name, std::filesystem::copy_options::overwrite_existing, ec);
    copies.push_back(Value(Value::Object{{"title", Value(name)}, {"plugin", Value(name)}}));
  }
  std::ofstream(folder / "copies.json")
      << WriteJsonString(Value(Value::Object{{"plugins", Value(copies)}}), false, true);
  std::vector<double> many;
  for (int i = 0; i < 11; ++i) {
    OutputPlatform platform;
    platform.hid = CreateSimulatedHidBackend((folder / "reports.log").string());
    const auto begin = std::chrono::steady_clock::now();
    { LegacyListener host((folder / "copies.json").string(), std::move(platform)); }
    if (i > 0) many.push_back(Since(begin));  // the first fills the file cache
  }
  std::printf("the host's start with %d copies of it, checked side by side: median %.1f ms   largest %.1f ms\n",
              kCopies, Percentile(many, 0.5), Percentile(many, 1.0));
  return true;
}

int main(int argc, char** argv) {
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
  const std::string library =
      argc > 1 ? argv[1]
               : (std::filesystem::path(ExecutableDirectory()).parent_path() / "plugins" / "fingertip_overlay.so")
                     .string();
  const bool measured = MeasurePluginStart(folder, library);
  std::filesystem::remove_all(folder);
  return measured ? 0 : 1;
}
