// Time per operation of the image toolkit's per-frame operations at the two
// processing sizes, 640 x 240 and 640 x 480 (one camera image; the raw frame
// of both cameras is twice as wide).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "capture/image/FastFloatImage.h"
#include "capture/image/FastImage.h"

namespace {

// The images of one run, made once outside the timed loop.
struct Frame {
  FastImage image, other, out, half, half_smoothed, raw, first, second;
  FastFloatImage map_x, map_y, inverse_x, inverse_y;
  uint8_t scratch[4096];

  Frame(uint32_t width, uint32_t height) {
    std::mt19937 rng(7);
    image.Allocate(height, width);
    other.Allocate(height, width);
    raw.Allocate(height, 2 * width);
    for (size_t i = 0; i < size_t(width) * height; ++i) {
      // A dark background with a bright smooth blob, like an IR frame.
      const float x = float(i % width) - width / 2.0f, y = float(i / width) - height / 2.0f;
      image.data[i] = uint8_t(std::min(255.0f, 10 + 200 * std::exp(-(x * x + y * y) / 8000.0f) + rng() % 8));
      other.data[i] = uint8_t(rng());
    }
    for (size_t i = 0; i < size_t(2 * width) * height; ++i) raw.data[i] = uint8_t(rng());
    FastImage::Copy(image, out);  // in-place operations work on out
    // A mild lens distortion at full sensor height (480 rows).
    map_x.Allocate(480, width);
    map_y.Allocate(480, width);
    for (uint32_t i = 0; i < 480; ++i)
      for (uint32_t j = 0; j < width; ++j) {
        const float dx = j - width / 2.0f, dy = i - 240.0f, k = 1 + 1e-6f * (dx * dx + dy * dy);
        map_x.data[i * width + j] = width / 2.0f + dx * k;
        map_y.data[i * width + j] = 240.0f + dy * k;
      }
  }
  ~Frame() {
    for (FastImage* i : {&image, &other, &out, &half, &half_smoothed, &raw, &first, &second}) i->Release();
    for (FastFloatImage* i : {&map_x, &map_y, &inverse_x, &inverse_y}) i->Release();
  }
};

void Run(benchmark::State& state, const std::function<void(Frame&)>& op) {
  Frame frame(uint32_t(state.range(0)), uint32_t(state.range(1)));
  op(frame);  // warm-up: outputs get their buffers
  for (auto _ : state) {
    op(frame);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

#define IMAGE_BENCH(name, body)             \
  void BM_##name(benchmark::State& state) { \
    Run(state, [](Frame& f) { body; });     \
  }                                         \
  BENCHMARK(BM_##name)->Args({640, 240})->Args({640, 480})->Unit(benchmark::kMicrosecond)

// Frame splitting (the raw frame holds both cameras).
IMAGE_BENCH(Deinterleave, FastImage::Deinterleave(f.raw, f.first, f.second));
IMAGE_BENCH(SplitSideBySide, FastImage::SplitSideBySide(f.raw, f.first, f.second));
IMAGE_BENCH(Copy, FastImage::Copy(f.image, f.out));
// The edge-extraction chain, step by step.
IMAGE_BENCH(Blur5x5, FastImage::Blur5x5(f.image, f.out));
IMAGE_BENCH(ClearBorder2, f.out.ClearBorder(2));
IMAGE_BENCH(MeanAbove, benchmark::DoNotOptimize(FastImage::MeanAbove(f.image)));
IMAGE_BENCH(Gradient, FastImage::Gradient(f.image, f.out));
IMAGE_BENCH(Dilate3x3, FastImage::Dilate3x3(f.image, f.out));
IMAGE_BENCH(Erode3x3, f.image.Erode3x3(f.out));
IMAGE_BENCH(Projections, FastImage::Projections(f.scratch, f.out, f.image));
IMAGE_BENCH(AddSaturate, FastImage::AddSaturate(f.out, f.out, 20));
IMAGE_BENCH(SubtractSaturate, FastImage::SubtractSaturate(f.image, f.other, f.out));
IMAGE_BENCH(HalfSize, FastImage::HalfSize(f.image, f.half));
IMAGE_BENCH(SmoothRecursiveHalf, {
  FastImage::HalfSize(f.image, f.half);
  FastImage::SmoothRecursive(f.half, f.half_smoothed, f.scratch);
});
IMAGE_BENCH(DoubleSizeFromHalf, {
  FastImage::HalfSize(f.image, f.half);
  FastImage::DoubleSize(f.half, f.out);
});
IMAGE_BENCH(MaxWith, FastImage::MaxWith(f.out, f.out));
// One camera image through the whole threshold and mask chain.
IMAGE_BENCH(ThresholdChain, {
  FastImage::Blur5x5(f.image, f.other);
  f.other.ClearBorder(2);
  benchmark::DoNotOptimize(FastImage::MeanAbove(f.other));
  FastImage::Gradient(f.other, f.first);
  FastImage::Dilate3x3(f.first, f.second);
  FastImage::Projections(f.scratch, f.out, f.other);
  FastImage::AddSaturate(f.out, f.out, 20);
  FastImage::SubtractSaturate(f.out, f.first, f.out);
  FastImage::HalfSize(f.out, f.half);
  FastImage::SmoothRecursive(f.half, f.half_smoothed, f.scratch);
  FastImage::DoubleSize(f.half_smoothed, f.out);
  FastImage::MaxWith(f.out, f.out);
});
// The fused filters the edge extraction runs per camera image.
IMAGE_BENCH(Blur5x5ClearedMeans, {
  uint8_t bright = 0;
  f.image.Blur5x5ClearedMeans(f.other, f.scratch, &bright);
  benchmark::DoNotOptimize(bright);
});
IMAGE_BENCH(GradientDilated, FastImage::GradientDilated(f.image, f.out));
// The image's first bytes stand for the means, the other image for the mask.
IMAGE_BENCH(ProjectionsHalved,
            FastImage::ProjectionsHalved(f.image.data, f.image.width, f.image.height, 20, &f.other, f.first));
IMAGE_BENCH(SmoothRecursiveOnly, {
  if (f.half.data == nullptr) FastImage::HalfSize(f.image, f.half);
  FastImage::SmoothRecursive(f.half, f.half_smoothed, f.scratch);
});
IMAGE_BENCH(DoubleSizeAtLeast, {
  if (f.half.data == nullptr) FastImage::HalfSize(f.image, f.half);
  FastImage::DoubleSizeAtLeast(f.half, f.out, 15);
});
// Other per-frame operations.
IMAGE_BENCH(Histogram, {
  uint32_t bins[256];
  f.image.Histogram(bins);
  benchmark::DoNotOptimize(bins);
});
IMAGE_BENCH(AbsDiff, FastImage::AbsDiff(f.image, f.other, f.out));
IMAGE_BENCH(FlipVertical, f.image.FlipVertical(f.out));
IMAGE_BENCH(Mirror, f.image.Mirror(f.out));
IMAGE_BENCH(Warp, FastImage::Warp(f.image, f.out, f.map_x, f.map_y));

// Bitmap playback loads one file per camera and frame.
void BM_LoadBmp(benchmark::State& state) {
  Frame frame(uint32_t(state.range(0)), uint32_t(state.range(1)));
  const std::string path = "/tmp/vorn_bench_" + std::to_string(getpid()) + ".bmp";
  frame.image.SaveBmp(path);
  for (auto _ : state) benchmark::DoNotOptimize(frame.out.LoadBmp(path));
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}
BENCHMARK(BM_LoadBmp)->Args({640, 240})->Args({640, 480})->Unit(benchmark::kMicrosecond);

// Once per calibration, not per frame: for scale.
void BM_InvertWarpMaps(benchmark::State& state) {
  Frame frame(640, 480);
  for (auto _ : state) InvertWarpMaps(frame.map_x, frame.map_y, frame.inverse_x, frame.inverse_y);
}
BENCHMARK(BM_InvertWarpMaps)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
