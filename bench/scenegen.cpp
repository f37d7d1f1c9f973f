// Time per frame of the synthetic scene generator: both images of a frame
// (ideal and raw distorted views, both camera modes) and the ground truth
// alone. Tests generate a few hundred frames, so a frame should take a few
// milliseconds.
#include <benchmark/benchmark.h>

#include "capture/image/FastImage.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/SceneRenderer.h"

namespace {

scenegen::Scene MakeBenchScene(CameraMode mode, bool distorted) {
  scenegen::SceneOptions options;
  options.mode = mode;
  options.distorted = distorted;
  scenegen::Scene scene;
  scenegen::MakeScene("hand-and-tool", options, scene);
  return scene;
}

// Arguments: camera mode (1 VGA, 2 HVGA), distorted (0 or 1).
void BM_RenderFrame(benchmark::State& state) {
  scenegen::SceneRenderer renderer(
      MakeBenchScene(static_cast<CameraMode>(state.range(0)), state.range(1) != 0));
  FastImage left, right;
  int frame = 0;
  for (auto _ : state) {
    renderer.Render(frame, left, right);
    frame = (frame + 1) % renderer.FrameCount();
  }
  left.Release();
  right.Release();
}
BENCHMARK(BM_RenderFrame)
    ->Args({2, 0})
    ->Args({1, 0})
    ->Args({2, 1})
    ->Args({1, 1})
    ->ArgNames({"mode", "distorted"})
    ->Unit(benchmark::kMillisecond);

void BM_FrameTruth(benchmark::State& state) {
  scenegen::SceneRenderer renderer(MakeBenchScene(static_cast<CameraMode>(state.range(0)), false));
  scenegen::FrameTruth truth;
  int frame = 0;
  for (auto _ : state) {
    renderer.Truth(frame, truth);
    frame = (frame + 1) % renderer.FrameCount();
  }
}
BENCHMARK(BM_FrameTruth)->Arg(2)->Arg(1)->ArgName("mode")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
