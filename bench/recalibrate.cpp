// The recalibration tool's per-frame and solver costs: detecting the target
// in a VGA frame pair with the coverage redraw that follows (the worker's
// budget is half the 17 ms frame period at 57.5 fps), one evaluation of the
// full objective over 800 frames, and one 24-dimensional search pass.
#include <benchmark/benchmark.h>

#include "recalibrate/Recalibration.h"
#include "tests/recalibrate/RecalibrateTestSupport.h"

namespace {

using namespace recaltest;

// The worker's steps 3 to 5 on rendered frames of the mirror target, with
// the position history full (800 discs in the coverage).
void BM_DetectFramePairWithCoverage(benchmark::State& state) {
  const TrueDevice device = MakeTrueDevice(4);
  const scenegen::MirrorTargetScene scene(SceneOptions(device, 600));
  std::vector<FastImage> left(64), right(64);
  for (int i = 0; i < 64; ++i) scene.Render(i, left[i], right[i]);
  CalibViewer3 viewer;
  Recalibration tool(viewer);
  tool.InstallSolver(std::make_unique<CalibSolver>(4, 640, 480));
  for (int i = 0; i < 800; ++i) tool.ProcessFrame(left[i % 64], right[i % 64]);
  int frame = 0;
  int64_t observed = 0;
  for (auto _ : state) {
    observed += tool.ProcessFrame(left[frame], right[frame]) == 3;
    frame = (frame + 1) % 64;
  }
  state.counters["observed"] = double(observed) / double(state.iterations());
  for (auto& image : left) image.Release();
  for (auto& image : right) image.Release();
}
BENCHMARK(BM_DetectFramePairWithCoverage)->Unit(benchmark::kMillisecond);

std::unique_ptr<CalibSolver> SolverWith800Frames() {
  auto solver = std::make_unique<CalibSolver>(4, 640, 480);
  const TrueDevice device = MakeTrueDevice(4);
  const scenegen::MirrorTargetScene scene(SceneOptions(device, 1200));
  const Observed o = Observe(scene, 800, 0.1);
  for (std::size_t i = 0; i < o.sets.size(); ++i)
    solver->AddObservation(o.sets[i], o.positions[i][0], o.positions[i][1]);
  return solver;
}

void BM_FullObjective800Frames(benchmark::State& state) {
  auto solver = SolverWith800Frames();
  ParameterVector p{};
  p[0] = 1.5;
  p[6] = -0.5;
  double sum = 0.0;
  for (auto _ : state) sum += solver->fullObjective(p);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_FullObjective800Frames)->Unit(benchmark::kMicrosecond);

// The first pass (first stage included) and the second pass, each a
// 24-dimensional search of up to 6000 and 5700 iterations over 800 frames.
void BM_SearchPass800Frames(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto solver = SolverWith800Frames();
    solver->FirstStage();
    state.ResumeTiming();
    double F = 0.0;
    const int score = solver->Pass(&F);
    state.counters["score"] = score;
    state.counters["F"] = F;
  }
}
BENCHMARK(BM_SearchPass800Frames)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
