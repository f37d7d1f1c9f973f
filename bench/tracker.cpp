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
// The "hand" and "hand-and-tool" scenes run in VGA too.
//
// Run on one core, e.g. `taskset -c 2 build/bench/bench_tracker`.
// With `--dump FILE` it only writes the tracker's outputs of every frame of
// each scene (one pass forwards from a fresh tracker, values as hexadecimal
// floating point, plus a hash of the relabelled cloud) to FILE, so that two
// builds can be compared frame by frame with cmp or diff.
// `--clouds PREFIX` first keeps each scene's clouds in a file PREFIX-<scene>-<mode>
// (made by the first run, read by later ones), so that runs under a
// profiler or instruction counter spend their time in the tracker, not in
// rendering and processing the scenes.
// `--sse2` (first, before the others) holds the tracker's chain steps and the
// image filters to their SSE2 loops, so that a dump can be compared with the
// AVX2 one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "bench/support/SceneProcessing.h"
#include "capture/image/FastFloatImage.h"
#include "capture/image/FastImage.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/SceneRenderer.h"
#include "tracking/hands/Chain.h"
#include "tracking/hands/HandTracker.h"
#include "tracking/stereo/CurveCloud.h"
#include "tracking/stereo/CurveReconstructor.h"
#include "tracking/stereo/EdgeExtractor.h"
#include "tracking/stereo/EdgePointSet.h"
#include "tracking/stereo/StereoTriangulator.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kFrameUs = 17391;

const char* ModeName(CameraMode mode) { return mode == CameraMode::VGA ? "VGA" : "HVGA"; }

// The clouds of every frame of a named scene, as the processing makes them.
std::vector<std::unique_ptr<CurveCloud>> SceneClouds(const char* name, CameraMode mode = CameraMode::HVGA) {
  std::vector<std::unique_ptr<CurveCloud>> clouds;
  scenegen::SceneOptions options;
  options.mode = mode;
  scenegen::Scene scene;
  if (!scenegen::MakeScene(name, options, scene)) return clouds;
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

// Where the clouds are kept between runs (nullptr: made every run).
const char* cloudPrefix = nullptr;

// SceneClouds, read from the cloud file when there is one, else made and
// written to it.
std::vector<std::unique_ptr<CurveCloud>> CachedClouds(const char* name, CameraMode mode) {
  if (cloudPrefix == nullptr) return SceneClouds(name, mode);
  char path[512];
  std::snprintf(path, sizeof path, "%s-%s-%s", cloudPrefix, name, ModeName(mode));
  std::vector<std::unique_ptr<CurveCloud>> clouds;
  if (FILE* in = std::fopen(path, "rb")) {
    int32_t count = 0;
    bool ok = true;
    while (ok && std::fread(&count, sizeof count, 1, in) == 1) {
      auto cloud = std::make_unique<CurveCloud>();
      ok = count >= 0 && count <= CurveCloud::kCapacity &&
           std::fread(cloud->points.data(), sizeof(CurvePoint), count, in) == size_t(count) &&
           std::fread(cloud->depth.data(), sizeof(float), count, in) == size_t(count);
      cloud->count = count;
      if (ok) clouds.push_back(std::move(cloud));
    }
    std::fclose(in);
    if (ok) return clouds;
    std::fprintf(stderr, "bench_tracker: %s is damaged; making the clouds again\n", path);
    clouds.clear();
  }
  clouds = SceneClouds(name, mode);
  if (FILE* out = std::fopen(path, "wb")) {
    for (const auto& cloud : clouds) {
      std::fwrite(&cloud->count, sizeof cloud->count, 1, out);
      std::fwrite(cloud->points.data(), sizeof(CurvePoint), cloud->count, out);
      std::fwrite(cloud->depth.data(), sizeof(float), cloud->count, out);
    }
    if (std::fclose(out) != 0) std::fprintf(stderr, "bench_tracker: cannot write %s\n", path);
  }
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

void ReportScene(const char* scene, CameraMode mode) {
  const auto clouds = CachedClouds(scene, mode);
  char name[64];
  std::snprintf(name, sizeof name, "%s %s", scene, ModeName(mode));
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
  std::printf(
      "tracker: %s: %d frames after %d warm-up frames, %.0f points per frame; %.2f hands, %.2f fingers, "
      "%.2f tools reported per frame\n",
      name, frames, warmUp, double(points) / frames, double(hands) / frames, double(pointables) / frames,
      double(tools) / frames);
  std::printf("tracker: %s: time per frame median %.1f us, 95th percentile %.1f us, max %.1f us\n", name,
              micros[micros.size() / 2], micros[micros.size() * 95 / 100], micros.back());
  std::printf(
      "tracker: %s: %.3f allocations per frame (%ld in %ld frames); %ld frames opened a track; "
      "%ld allocations in frames that opened none\n",
      name, double(allocations) / frames, allocations, allocatingFrames, newTrackFrames,
      allocationsWithoutNewTrack);
}

// Writes the outputs of every frame of a scene to out, exactly (%a).
void DumpScene(const char* scene, CameraMode mode, FILE* out) {
  const auto clouds = CachedClouds(scene, mode);
  auto work = std::make_unique<CurveCloud>();
  auto tracker = std::make_unique<HandTracker>();
  TrackerSettings settings;
  tracker->OverrideSettings(&settings);
  auto vec = [out](const char* tag, const Vec3& v) {
    std::fprintf(out, " %s %a %a %a", tag, v.x(), v.y(), v.z());
  };
  for (size_t f = 0; f < clouds.size(); ++f) {
    clouds[f]->CopyTo(*work);
    const bool ok = tracker->ProcessFrame(*work, 1000000 + int64_t(f) * kFrameUs);
    uint64_t hash = 14695981039346656037ull;
    auto add = [&hash](const void* p, size_t n) {
      for (size_t i = 0; i < n; ++i)
        hash = (hash ^ static_cast<const unsigned char*>(p)[i]) * 1099511628211ull;
    };
    for (int32_t i = 0; i < work->count; ++i) {
      const CurvePoint& p = work->points[i];
      add(p.axis_a.data(), 3 * sizeof(double));
      add(p.axis_b.data(), 3 * sizeof(double));
      add(p.position.data(), 3 * sizeof(double));
      add(&p.label, sizeof p.label);
    }
    std::fprintf(out, "%s %s frame %zu ok %d cloud %d %016llx\n", scene, ModeName(mode), f, int(ok),
                 work->count, (unsigned long long)hash);
    for (const TrackedHand& h : tracker->Hands()) {
      std::fprintf(out, "  hand %d", h.id);
      vec("palm", h.palmPosition);
      vec("dir", h.direction);
      vec("vel", h.palmVelocity);
      vec("normal", h.palmNormal);
      vec("sphere", h.sphereCentre);
      std::fprintf(out, " r %a label %d updates %d\n", h.sphereRadius, h.sphereLabel, h.visibleUpdates);
    }
    for (const TrackedPointable& p : tracker->Pointables()) {
      std::fprintf(out, "  pointable %d hand %d tool %d", p.id, p.handId, int(p.tool));
      vec("tip", p.tipPosition);
      vec("dir", p.direction);
      vec("vel", p.tipVelocity);
      std::fprintf(out, " width %a length %a updates %d\n", p.width, p.length, p.classifiedUpdates);
    }
    auto motion = [&](const HandTransform& m) {
      std::fprintf(out, "  motion %d", m.handId);
      vec("t", m.translation);
      for (int r = 0; r < 3; ++r) vec("r", m.rotation.row(r).transpose());
      std::fprintf(out, " scale %a\n", m.scale);
    };
    motion(tracker->FrameTransform());
    for (const HandTransform& m : tracker->HandTransforms()) motion(m);
  }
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
  if (argc >= 2 && std::strcmp(argv[1], "--sse2") == 0) {
    UseAvx2ChainSteps(false);
    FastImage::UseAvx2(false);
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--clouds") == 0) {
    cloudPrefix = argv[2];
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  if (argc == 3 && std::strcmp(argv[1], "--dump") == 0) {
    FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr) {
      std::fprintf(stderr, "bench_tracker: cannot write %s\n", argv[2]);
      return 1;
    }
    for (CameraMode mode : {CameraMode::HVGA, CameraMode::VGA})
      for (const char* name : {"hand", "hand-and-tool", "sample"}) DumpScene(name, mode, out);
    return std::fclose(out) == 0 ? 0 : 1;
  }
  for (CameraMode mode : {CameraMode::HVGA, CameraMode::VGA})
    for (const char* name : {"hand", "hand-and-tool"}) ReportScene(name, mode);
  ReportScene("sample", CameraMode::HVGA);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
