// The viewer's per-frame costs (CPU time): feeding ten fingertips to the
// trails (target under 0.5 ms a frame), and the ten full ribbon fits of
// 240-sample trails with their vertex evaluation (target under 10 ms).
#include <benchmark/benchmark.h>

#include <cmath>

#include "viewer/Trails.h"

namespace {

std::vector<TrailTip> Tips(int64_t frame) {
  std::vector<TrailTip> tips;
  const double t = frame / 100.0;
  for (int k = 0; k < 10; ++k)
    tips.push_back(
        {k + 1, Eigen::Vector3d(40 * std::sin(2 * t + k), 200 + 30 * std::cos(3 * t + k), 10 * k)});
  return tips;
}

void BM_FeedTenPointables(benchmark::State& state) {
  FingerTrails trails;
  int64_t frame = 0;
  for (auto _ : state) {
    trails.updateFingerTrails(Tips(frame), frame, frame / 100.0);
    trails.expireTrails(frame / 100.0);
    ++frame;
  }
}
BENCHMARK(BM_FeedTenPointables)->Unit(benchmark::kMicrosecond);

void BM_TenFullRibbons(benchmark::State& state) {
  std::vector<TrailRecord> trails(10);
  for (int i = 0; i < 240; ++i) {
    const std::vector<TrailTip> tips = Tips(i);
    for (int k = 0; k < 10; ++k) trails[k].append(tips[k].tip, i / 300.0);
  }
  size_t vertices = 0;
  for (auto _ : state) {
    for (const TrailRecord& trail : trails)
      for (const RibbonFit& fit : fitRibbon(trail)) vertices += ribbonVertices(fit).size();
  }
  benchmark::DoNotOptimize(vertices);
  state.counters["vertices"] = double(vertices) / double(state.iterations());
}
BENCHMARK(BM_TenFullRibbons)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
