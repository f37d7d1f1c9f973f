// Time and allocations per frame of the hand tracker on synthetic clouds of
// one hand (palm, four fingers, thumb) and a tool, moving back and forth.
// Prints the median and 95th percentile of ProcessFrame's time and the number
// of heap allocations made inside ProcessFrame after warm-up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "tests/fixtures/SyntheticScene.h"
#include "tracking/HandTracker.h"

namespace {

using namespace fixtures;

// One cycle of clouds: still, moving over 120 frames, and back again.
std::vector<std::unique_ptr<CurveCloud>> MakeClouds(int frames, double rowStep = 1.6) {
  std::vector<std::unique_ptr<CurveCloud>> clouds;
  SceneCamera camera;
  camera.rowStep = rowStep;
  std::mt19937 rng(5);
  for (int f = 0; f < frames; ++f) {
    const int phase = f % 240;
    const double s = phase < 120 ? phase : 240 - phase;
    HandPose pose;
    pose.palmCentre = Vec3(-60.0 + 0.8 * s, 230.0 + 0.5 * s, -50.0 + 0.2 * s);
    pose.yaw = 0.003 * s;
    auto cloud = std::make_unique<CurveCloud>();
    RenderScene({MakeHand(pose), MakeTool(Vec3(110.0, 200.0, -10.0 + 0.4 * s), Vec3(0.1, 0.0, 1.0))}, camera,
                cloud.get(), &rng, 0.2);
    clouds.push_back(std::move(cloud));
  }
  return clouds;
}

constexpr int64_t kFrameUs = 17391;

// rowStep: rows between cross-sections (1.6 as in half-height modes; 0.8 gives twice the points).
void ReportFrames(double rowStep) {
  const int warmUp = 100, frames = 3000;
  const auto clouds = MakeClouds(240, rowStep);
  auto work = std::make_unique<CurveCloud>();
  auto tracker = std::make_unique<HandTracker>();
  std::vector<double> micros;
  micros.reserve(frames);
  long allocations = 0, framesWithAllocations = 0, points = 0, pointables = 0, hands = 0;
  for (int f = 0; f < warmUp + frames; ++f) {
    clouds[f % clouds.size()]->CopyTo(*work);
    points += work->count;
    const long before = AllocationCount();
    const auto t0 = std::chrono::steady_clock::now();
    tracker->ProcessFrame(*work, 1000000 + f * kFrameUs);
    const auto t1 = std::chrono::steady_clock::now();
    const long made = AllocationCount() - before;
    if (f < warmUp) continue;
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    allocations += made;
    framesWithAllocations += made > 0;
    pointables += tracker->PointableCount();
    hands += tracker->HandCount();
  }
  std::sort(micros.begin(), micros.end());
  std::printf("tracker: row step %.1f, %d frames after %d warm-up frames, %.0f points per frame\n", rowStep, frames,
              warmUp, static_cast<double>(points) / (warmUp + frames));
  std::printf("tracker: reported %.2f hands and %.2f pointables per frame\n", static_cast<double>(hands) / frames,
              static_cast<double>(pointables) / frames);
  std::printf("tracker: time per frame median %.1f us, 95th percentile %.1f us, max %.1f us\n",
              micros[micros.size() / 2], micros[micros.size() * 95 / 100], micros.back());
  std::printf("tracker: allocations after warm-up %ld in %ld of %d frames (%.3f per frame)\n", allocations,
              framesWithAllocations, frames, static_cast<double>(allocations) / frames);
}

void BM_ProcessFrame(benchmark::State& state) {
  const auto clouds = MakeClouds(240);
  auto work = std::make_unique<CurveCloud>();
  auto tracker = std::make_unique<HandTracker>();
  int64_t f = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clouds[f % clouds.size()]->CopyTo(*work);
    state.ResumeTiming();
    tracker->ProcessFrame(*work, 1000000 + f * kFrameUs);
    ++f;
  }
}
BENCHMARK(BM_ProcessFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ReportFrames(1.6);
  ReportFrames(0.8);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
