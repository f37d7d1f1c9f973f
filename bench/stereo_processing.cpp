// Time and allocations per frame of the stereo processing stages on
// generated recordings (the scene generator's "hand" and "hand-and-tool"
// scenes) in HVGA and VGA: preprocessing (smoothing, threshold offset), edge
// extraction of each camera (threshold image, gradient mask, points,
// rectification through the calibration's inverse maps, contours) and
// reconstruction of the curve cloud. Prints the median and the 95th
// percentile of each stage and of their sum, and the heap allocations per
// frame after warm-up (counted by the replaced global operator new).
//
// Run on one core, e.g. `taskset -c 2 build/bench/bench_stereo_processing`.
// With --fingerprint it also prints, per scene, a hash of every frame's edge
// points, contours and cloud, so that two builds can be compared for
// identical results (the hashing is outside the timed stages). With --sse2
// the image filters keep to their SSE2 loops where the processor has AVX2.
// --repeats N replays the frames N times after warm-up instead of 40 (a small
// N keeps a run under valgrind short). --gap-ms M sleeps M milliseconds before
// each timed frame, as a service waits between a camera's frames (33 ms at 30
// frames per second): each frame then meets the caches as the service's does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "bench/support/SceneProcessing.h"
#include "capture/image/FastFloatImage.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/SceneRenderer.h"
#include "tracking/stereo/CurveCloud.h"
#include "tracking/stereo/CurveReconstructor.h"
#include "tracking/stereo/EdgeExtractor.h"
#include "tracking/stereo/EdgePointSet.h"
#include "tracking/stereo/StereoTriangulator.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double median = 0.0, p95 = 0.0;
};
Figures Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

// FNV-1a over the bytes of the values given.
struct Fingerprint {
  uint64_t hash = 14695981039346656037ull;
  template <class T>
  void Add(const T* values, size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(values);
    for (size_t i = 0; i < n * sizeof(T); ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  }
  void Add(const EdgePointSet& set) {
    Add(&set.count, 1);
    Add(&set.contour_count, 1);
    Add(&set.link_span, 1);
    Add(set.x.data(), size_t(set.count));
    Add(set.y.data(), size_t(set.count));
    Add(set.kind.data(), size_t(set.count));
    Add(set.link1.data(), size_t(set.count));
    Add(set.link2.data(), size_t(set.count));
    Add(set.contour.data(), size_t(set.count));
    Add(set.contour_start.data(), size_t(set.contour_count));
    Add(set.left_partner.data(), set.left_partner.size());
    Add(set.right_partner.data(), set.right_partner.size());
  }
  void Add(const CurveCloud& cloud) {
    Add(&cloud.count, 1);
    for (int32_t i = 0; i < cloud.count; ++i) {
      const CurvePoint& p = cloud.points[i];
      Add(p.axis_a.data(), 3);
      Add(p.axis_b.data(), 3);
      Add(p.position.data(), 3);
      Add(&p.row, 1);
      Add(&p.label, 1);
      Add(&p.principal_axes, 1);
    }
    Add(cloud.depth.data(), size_t(cloud.count));
  }
};

void RunScene(const char* scene_name, CameraMode mode, bool fingerprint, int repeats, int gap_ms) {
  scenegen::SceneOptions options;
  options.mode = mode;
  scenegen::Scene scene;
  if (!scenegen::MakeScene(scene_name, options, scene)) return;
  scenegen::SceneRenderer renderer(scene);
  if (!renderer.Ok()) return;
  const scenegen::StereoRig& rig = renderer.Rig();
  SceneProcessing processing(rig);
  EdgeExtractor& extractor = processing.extractor;
  CurveReconstructor& reconstructor = processing.reconstructor;
  EdgePointSet &left = *processing.left, &right = *processing.right;
  const CurveCloud* cloud = processing.cloud.get();

  // Frames spread over the whole scene, rendered before timing.
  constexpr int kScenes = 48;
  std::vector<std::array<FastImage, 2>> frames(kScenes);
  for (int s = 0; s < kScenes; ++s)
    renderer.Render(s * renderer.FrameCount() / kScenes, frames[s][0], frames[s][1]);

  const int kWarmUp = 2 * kScenes, kFrames = repeats * kScenes;
  std::vector<double> pre, edge_l, edge_r, recon, total;
  long allocations = 0, points = 0;
  Fingerprint hash;
  for (int f = 0; f < kWarmUp + kFrames; ++f) {
    const auto& pair = frames[f % kScenes];
    if (gap_ms > 0 && f >= kWarmUp) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    const long before = AllocationCount();
    const auto t0 = Clock::now();
    extractor.Preprocess(pair[0], pair[1], 4, processing.mapWidth, processing.mapHeight);
    const auto t1 = Clock::now();
    extractor.ProcessImage(0);
    extractor.ExtractEdges(0, processing.maps[0], left);
    const auto t2 = Clock::now();
    extractor.ProcessImage(1);
    extractor.ExtractEdges(1, processing.maps[1], right);
    const auto t3 = Clock::now();
    reconstructor.Reconstruct(left, right, true);
    const auto t4 = Clock::now();
    benchmark::DoNotOptimize(cloud->count);
    if (fingerprint) {
      hash.Add(left);
      hash.Add(right);
      hash.Add(*cloud);
    }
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
  std::printf("%s, %s (%d x %d pairs, %d frames, %.0f cloud points a frame)\n", scene_name,
              mode == CameraMode::VGA ? "VGA" : "HVGA", rig.Width(), rig.Height(), kFrames,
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
  std::printf("  heap allocations per frame after warm-up: %.3f\n", double(allocations) / kFrames);
  if (fingerprint)
    std::printf("  fingerprint of every frame's points and cloud: %016llx\n", (unsigned long long)hash.hash);
  std::printf("\n");

  for (auto& pair : frames) pair[0].Release(), pair[1].Release();
}

}  // namespace

int main(int argc, char** argv) {
  bool fingerprint = false;
  int repeats = 40, gap_ms = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fingerprint") == 0) {
      fingerprint = true;
    } else if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      repeats = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--gap-ms") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) >= 0) {
      gap_ms = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--sse2") == 0) {
      FastImage::UseAvx2(false);
    } else {
      std::fprintf(stderr, "usage: %s [--fingerprint] [--sse2] [--repeats N] [--gap-ms M]\n", argv[0]);
      return 2;
    }
  }
  std::printf("image filters: %s loops\n\n", FastImage::Avx2InUse() ? "AVX2" : "SSE2");
  for (CameraMode mode : {CameraMode::HVGA, CameraMode::VGA}) {
    RunScene("hand", mode, fingerprint, repeats, gap_ms);
    RunScene("hand-and-tool", mode, fingerprint, repeats, gap_ms);
  }
  return 0;
}
