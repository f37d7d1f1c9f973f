// Time and allocations per frame of the hand tracker on generated recordings:
// each frame of the scene generator's "hand", "hand-and-tool" and "sample"
// scenes (HVGA) goes through the processing steps (edge extraction through
// the calibration's inverse maps, reconstruction) once, before timing; the
// tracker then runs over the clouds of the whole scene, forwards and back
// again, several times, with steadily rising timestamps. Prints the median
// and 95th percentile of ProcessFrame's time, and the heap allocations made
// inside ProcessFrame after warm-up, split by whether the frame opened a
// track (a track record is allocated when no released one is at hand).
//
// Run on one core, e.g. `taskset -c 2 build/bench/bench_tracker`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "bench/support/SceneProcessing.h"
#include "tracking/stereo/EdgePointSet.h"
#include "capture/image/FastFloatImage.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/SceneRenderer.h"
#include "tracking/stereo/CurveCloud.h"
#include "tracking/stereo/CurveReconstructor.h"
#include "tracking/stereo/EdgeExtractor.h"
#include "tracking/hands/HandTracker.h"
#include "tracking/stereo/StereoTriangulator.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kFrameUs = 17391;

// The clouds of every frame of a named scene, as the processing makes them.
std::vector<std::unique_ptr<CurveCloud>> SceneClouds(const char* name) {
  std::vector<std::unique_ptr<CurveCloud>> clouds;
  scenegen::Scene scene;
  if (!scenegen::MakeScene(name, scenegen::SceneOptions{}, scene)) return clouds;
  scenegen::SceneRenderer renderer(scene);
  if (!renderer.Ok()) return clouds;
  SceneProcessing processing(renderer.Rig());
  FastImage images[2];
  for (int f = 0; f < renderer.FrameCount(); ++f) {
    renderer.Render(f, images[0], images[1]);
    if (!processing.Process(images[0], images[1])) continue;
    clouds.push_back(std::make_unique<CurveCloud>());
    processing.cloud->CopyTo(*clouds.back());
  }
  for (FastImage& image : images) image.Release();
  return clouds;
}

// Frame k of a run over the clouds forwards and back again (so that the
// scene has no jump where it repeats).
const CurveCloud& Bounce(const std::vector<std::unique_ptr<CurveCloud>>& clouds, int k) {
  const int n = static_cast<int>(clouds.size());
  const int period = 2 * n - 2;
  const int phase = k % period;
  return *clouds[phase < n ? phase : period - phase];
}

// The ids of the tracks the tracker holds.
std::set<int> TrackIds(const HandTracker& tracker) {
  std::set<int> ids;
  for (const PointableTrack& p : tracker.PointableTracks()) ids.insert(p.id);
  for (const HandTrack& h : tracker.HandTracks()) ids.insert(h.id);
  return ids;
}

void ReportScene(const char* name) {
  const auto clouds = SceneClouds(name);
  if (clouds.size() < 2) {
    std::printf("tracker: %s: no clouds\n", name);
    return;
  }
  const int n = static_cast<int>(clouds.size());
  const int warmUp = 2 * n, frames = 10 * (2 * n - 2);
  auto work = std::make_unique<CurveCloud>();
  auto tracker = std::make_unique<HandTracker>();
  TrackerSettings settings;  // the defaults
  tracker->OverrideSettings(&settings);
  std::vector<double> micros;
  micros.reserve(frames);
  long points = 0, pointables = 0, tools = 0, hands = 0;
  long allocations = 0, allocatingFrames = 0, newTrackFrames = 0, allocationsWithoutNewTrack = 0;
  std::set<int> before = TrackIds(*tracker);
  for (int f = 0; f < warmUp + frames; ++f) {
    Bounce(clouds, f).CopyTo(*work);
    const long count = AllocationCount();
    const auto t0 = Clock::now();
    tracker->ProcessFrame(*work, 1000000 + f * kFrameUs);
    const auto t1 = Clock::now();
    const long made = AllocationCount() - count;
    std::set<int> after = TrackIds(*tracker);
    const bool opened = std::any_of(after.begin(), after.end(), [&](int id) { return !before.count(id); });
    before = std::move(after);
    if (f < warmUp) continue;
    points += work->count;
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    allocations += made;
    allocatingFrames += made > 0;
    newTrackFrames += opened;
    if (!opened) allocationsWithoutNewTrack += made;
    hands += tracker->HandCount();
    for (const TrackedPointable& p : tracker->Pointables()) (p.tool ? tools : pointables) += 1;
  }
  std::sort(micros.begin(), micros.end());
  std::printf("tracker: %s: %d frames after %d warm-up frames, %.0f points per frame; %.2f hands, %.2f fingers, "
              "%.2f tools reported per frame\n",
              name, frames, warmUp, double(points) / frames, double(hands) / frames, double(pointables) / frames,
              double(tools) / frames);
  std::printf("tracker: %s: time per frame median %.1f us, 95th percentile %.1f us, max %.1f us\n", name,
              micros[micros.size() / 2], micros[micros.size() * 95 / 100], micros.back());
  std::printf("tracker: %s: %.3f allocations per frame (%ld in %ld frames); %ld frames opened a track; "
              "%ld allocations in frames that opened none\n",
              name, double(allocations) / frames, allocations, allocatingFrames, newTrackFrames,
              allocationsWithoutNewTrack);
}

void BM_ProcessFrame(benchmark::State& state) {
  static const auto clouds = SceneClouds("hand-and-tool");
  auto work = std::make_unique<CurveCloud>();
  auto tracker = std::make_unique<HandTracker>();
  TrackerSettings settings;
  tracker->OverrideSettings(&settings);
  int f = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Bounce(clouds, f).CopyTo(*work);
    state.ResumeTiming();
    tracker->ProcessFrame(*work, 1000000 + int64_t(f) * kFrameUs);
    ++f;
  }
}
BENCHMARK(BM_ProcessFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"hand", "hand-and-tool", "sample"}) ReportScene(name);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
