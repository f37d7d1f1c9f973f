// The viewer's desktop picture on a private X server of 1600 x 1000 pixels
// (24 bits) showing a busy picture: one grab of the whole screen with its
// decoding and scaling into the 512 x 512 buffer (real time, target at most
// 15 ms), and the capture thread as the viewer runs it with "b" and "d" on
// (a pass every 250 ms): its share of a core, at the rate it reaches and
// scaled to 4 grabs a second (target at most 8 %).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/fixtures/XvfbDisplay.h"
#include "viewer/DesktopCapture.h"

// Last: Xlib defines None, True and False as macros.
#include <X11/Xlib.h>

namespace {

// The private X server with coloured bands on it, for the whole run.
class BusyDesktop {
 public:
  BusyDesktop() {
    if (!xvfb_.available()) return;
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    Colormap map = DefaultColormap(display_, screen);
    const char* colours[] = {"red", "dark green", "navy", "gold", "orchid", "grey60", "white", "sienna"};
    for (int i = 0; i < 40; ++i) {
      XColor c;
      XAllocNamedColor(display_, map, colours[i % 8], &c, &c);
      XSetWindowAttributes attributes;
      attributes.override_redirect = True;
      attributes.background_pixel = c.pixel;
      const Window w = XCreateWindow(display_, DefaultRootWindow(display_), 37 * i, 23 * i, 400, 300, 0,
                                     CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel, &attributes);
      XMapRaised(display_, w);
    }
    XSync(display_, False);
  }
  ~BusyDesktop() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

 private:
  fixtures::XvfbDisplay xvfb_;
  Display* display_ = nullptr;
};

BusyDesktop* desktop = nullptr;

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

void BM_Grab1600x1000(benchmark::State& state) {
  if (!desktop || !desktop->ok()) {
    state.SkipWithError("no X server");
    return;
  }
  std::unique_ptr<DesktopCapture> capture = MakeX11DesktopCapture();
  const std::vector<CaptureRect> monitors = capture ? capture->monitors() : std::vector<CaptureRect>{};
  if (monitors.empty()) {
    state.SkipWithError("no monitor");
    return;
  }
  std::vector<uint8_t> buffer(kDesktopBytes);
  for (auto _ : state) {
    if (!capture->grab(monitors[0], buffer.data())) state.SkipWithError("grab failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["width"] = monitors[0].right - monitors[0].left;
  state.counters["height"] = monitors[0].bottom - monitors[0].top;
}
BENCHMARK(BM_Grab1600x1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The capture thread for 8 s; the process's CPU time apart from the main
// thread (which sleeps) is the capture thread's.
void BM_CaptureThreadShareOfACore(benchmark::State& state) {
  if (!desktop || !desktop->ok()) {
    state.SkipWithError("no X server");
    return;
  }
  for (auto _ : state) {
    DesktopBuffers buffers;
    DesktopCaptureThread thread(buffers);
    thread.start(MakeX11DesktopCapture, [] { return true; });
    // The first pass makes the grabber and its shared image.
    while (thread.passes() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int passes0 = thread.passes();
    const double cpu0 = CpuSeconds(RUSAGE_SELF) - CpuSeconds(RUSAGE_THREAD);
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const int passes = thread.passes() - passes0;
    const double cpu = CpuSeconds(RUSAGE_SELF) - CpuSeconds(RUSAGE_THREAD) - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    thread.stop();
    state.SetIterationTime(wall);
    const double rate = passes / wall;
    state.counters["grabs_per_s"] = rate;
    state.counters["core_percent"] = 100.0 * cpu / wall;
    state.counters["core_percent_at_4_per_s"] = passes > 0 ? 100.0 * cpu / passes * 4.0 : 0.0;
  }
}
BENCHMARK(BM_CaptureThreadShareOfACore)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BusyDesktop busy;
  desktop = &busy;
  if (!busy.ok()) std::fprintf(stderr, "bench_desktop_capture: no private X server (is Xvfb installed?)\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  desktop = nullptr;
  return 0;
}
