// Time and allocations per frame of the stereo processing stages on rendered
// hand scenes (palm, four fingers, thumb, and a tool) in HVGA and VGA:
// preprocessing (smoothing, threshold offset), edge extraction of each
// camera (threshold image, gradient mask, points, rectification, contours)
// and reconstruction of the curve cloud. Prints the median and the 95th
// percentile of each stage and of their sum, and the heap allocations per
// frame after warm-up (counted by the replaced global operator new).
//
// Run on one core, e.g. `taskset -c 2 build/bench/bench_stereo_processing`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "capture/EdgePointSet.h"
#include "tests/fixtures/StereoRender.h"
#include "tracking/CurveCloud.h"
#include "tracking/CurveReconstructor.h"
#include "tracking/EdgeExtractor.h"
#include "tracking/StereoTriangulator.h"

namespace {

using fixtures::Capsule;
using Clock = std::chrono::steady_clock;

// A hand 160 mm above the device, shifted sideways by `dx` mm, and a tool.
std::vector<Capsule> HandScene(double dx) {
  const double h = 160.0;
  return {{{-32 + dx, h, -5}, {-33 + dx, h + 5, 45}, 7.5}, {{-11 + dx, h, -5}, {-11 + dx, h + 5, 60}, 8},
          {{10 + dx, h, -5}, {11 + dx, h + 5, 65}, 8},     {{31 + dx, h, -5}, {34 + dx, h + 5, 55}, 7},
          {{-28 + dx, h, -45}, {-66 + dx, h + 10, -5}, 9}, {{dx, h + 5, -70}, {dx, h + 5, -25}, 32},
          {{70 + dx, 140, -40}, {75 + dx, 150, 90}, 3}};
}

struct Figures {
  double median = 0.0, p95 = 0.0;
};
Figures Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

void RunMode(const char* name, int rows) {
  auto models = fixtures::MakeStereoPair(640, 480, 300.0, -40.0, 320.0, 320.0, 240.0, 480 / rows, 1);
  StereoTriangulator triangulator;
  triangulator.SetCameras(&models.first, &models.second);
  FastFloatImage map_x, map_y;
  fixtures::IdentityMaps(640, 480, map_x, map_y);
  const EdgeExtractor::InverseMaps maps{&map_x, &map_y};

  // A few frames of the hand moving sideways, rendered before timing.
  constexpr int kScenes = 8;
  std::vector<std::array<FastImage, 2>> frames(kScenes);
  for (int s = 0; s < kScenes; ++s) {
    const auto scene = HandScene(-20.0 + 5.0 * s);
    fixtures::RenderCapsules(models.first, scene, frames[s][0]);
    fixtures::RenderCapsules(models.second, scene, frames[s][1]);
  }

  EdgeExtractor extractor;
  auto left = std::make_unique<EdgePointSet>(), right = std::make_unique<EdgePointSet>();
  auto cloud = std::make_unique<CurveCloud>();
  CurveReconstructor reconstructor;
  reconstructor.SetTriangulator(&triangulator);
  reconstructor.SetCloud(cloud.get());
  reconstructor.SetGaps(0.1f, 0.8f);

  constexpr int kWarmUp = 50, kFrames = 2000;
  std::vector<double> pre, edge_l, edge_r, recon, total;
  long allocations = 0, points = 0;
  for (int f = 0; f < kWarmUp + kFrames; ++f) {
    const auto& pair = frames[f % kScenes];
    const long before = AllocationCount();
    const auto t0 = Clock::now();
    extractor.Preprocess(pair[0], pair[1], 4, 640, 480);
    const auto t1 = Clock::now();
    extractor.ProcessImage(0);
    extractor.ExtractEdges(0, maps, *left);
    const auto t2 = Clock::now();
    extractor.ProcessImage(1);
    extractor.ExtractEdges(1, maps, *right);
    const auto t3 = Clock::now();
    reconstructor.Reconstruct(*left, *right, true);
    const auto t4 = Clock::now();
    benchmark::DoNotOptimize(cloud->count);
    if (f < kWarmUp) continue;
    allocations += AllocationCount() - before;
    points += cloud->count;
    auto ms = [](Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };
    pre.push_back(ms(t0, t1));
    edge_l.push_back(ms(t1, t2));
    edge_r.push_back(ms(t2, t3));
    recon.push_back(ms(t3, t4));
    total.push_back(ms(t0, t4));
  }
  std::printf("%s (%d x %d pairs, %d frames, %.0f cloud points a frame)\n", name, 640, rows, kFrames,
              double(points) / kFrames);
  const struct {
    const char* stage;
    std::vector<double>* v;
  } stages[] = {{"preprocessing", &pre},
                {"edge extraction, left", &edge_l},
                {"edge extraction, right", &edge_r},
                {"reconstruction", &recon},
                {"whole frame", &total}};
  for (const auto& s : stages) {
    const Figures f = Summarise(*s.v);
    std::printf("  %-24s median %7.3f ms   95th percentile %7.3f ms\n", s.stage, f.median, f.p95);
  }
  std::printf("  heap allocations per frame after warm-up: %.3f\n\n", double(allocations) / kFrames);

  for (auto& pair : frames) pair[0].Release(), pair[1].Release();
  map_x.Release();
  map_y.Release();
}

}  // namespace

int main() {
  RunMode("HVGA", 240);
  RunMode("VGA", 480);
  return 0;
}
