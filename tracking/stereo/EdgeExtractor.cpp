#include "tracking/stereo/EdgeExtractor.h"

#include <algorithm>
#include <cstdio>

namespace {
bool Revision2or3(int revision) { return revision == 2 || revision == 3; }
}  // namespace

EdgeExtractor::~EdgeExtractor() {
  for (int i = 0; i < 2; ++i) {
    smoothed_[i].Release();
    threshold_image_[i].Release();
    half_work_[i].Release();
  }
  radial_mask_.Release();
}

int EdgeExtractor::ThresholdOffset(uint8_t mean_left, uint8_t mean_right, int revision) {
  if (Revision2or3(revision)) {
    const int l = std::clamp(mean_left / 3, 8, 30);
    const int r = std::clamp(mean_right / 3, 8, 30);
    return std::max(l, r);
  }
  const int l = std::min<int>(mean_left, 60);
  const int r = std::min<int>(mean_right, 60);
  return std::max(l, r) / 2 + 10;
}

bool EdgeExtractor::PrepareRadialMask(uint32_t width, uint32_t height, int revision, uint32_t map_width,
                                      uint32_t map_height) {
  const bool small = !Revision2or3(revision);
  if (radial_mask_.width == width && radial_mask_.height == height && radial_map_width_ == map_width &&
      radial_map_height_ == map_height && radial_small_ == small)
    return true;
  // Made at the calibration's size and rescaled, so that the mask falls off
  // with the distance in calibration pixels whatever the camera mode.
  if (map_width == 0 || map_height == 0) {
    map_width = width;
    map_height = height;
  }
  FastImage full(map_width, map_height);
  if (full.data == nullptr) return false;
  if (small) {
    FastImage::FillRadialMaskSmall(full);
  } else {
    FastImage::FillRadialMask(full);
  }
  const bool ok = FastImage::Rescale(full, width, height, radial_mask_);
  full.Release();
  if (!ok) return false;
  radial_small_ = small;
  radial_map_width_ = map_width;
  radial_map_height_ = map_height;
  return true;
}

bool EdgeExtractor::Preprocess(const FastImage& left, const FastImage& right, int revision,
                               uint32_t map_width, uint32_t map_height) {
  if (left.data == nullptr || right.data == nullptr || left.width != right.width ||
      left.height != right.height || left.width < 16 || left.height < 16 || left.width % 16 != 0 ||
      left.height % 2 != 0) {
    std::fprintf(stderr, "CONTOUR_ERROR: Cannot extract edges from images of %ux%u and %ux%u.\n", left.width,
                 left.height, right.width, right.height);
    return false;
  }
  // Projections needs width + height bytes, the recursive smoothing width.
  const size_t need = size_t(left.width) + left.height;
  if (scratch_.size() != need) scratch_.assign(need, 0);
  if (!PrepareRadialMask(left.width, left.height, revision, map_width, map_height)) return false;
  // The smoothing also takes the means the threshold needs, while each row
  // is in the cache.
  for (auto& m : means_)
    if (m.size() != need) m.assign(need, 0);
  uint8_t bright[2] = {0, 0};
  if (!left.Blur5x5ClearedMeans(smoothed_[0], means_[0].data(), &bright[0]) ||
      !right.Blur5x5ClearedMeans(smoothed_[1], means_[1].data(), &bright[1]))
    return false;
  threshold_ = ThresholdOffset(bright[0], bright[1], revision);
  return true;
}

bool EdgeExtractor::ProcessImage(int camera) {
  const FastImage& s = smoothed_[camera];
  FastImage& t = threshold_image_[camera];
  // Only the test of the dilated gradient against 6 is taken: as bits, made
  // without the gradient image.
  gradient_words_ = (s.width + 63) / 64;
  for (auto& bits : gradient_bits_)
    if (bits.size() != gradient_words_ * s.height) bits.assign(gradient_words_ * s.height, 0);
  // The threshold: the projections raised by the frame's offset, lowered by
  // the radial mask and halved (one pass, from the means the smoothing took),
  // smoothed, doubled and raised to at least 15 (one pass).
  return FastImage::GradientDilatedAtLeast(s, 6, gradient_bits_[camera].data(), gradient_words_) &&
         FastImage::ProjectionsHalved(means_[camera].data(), s.width, s.height, uint8_t(threshold_),
                                      &radial_mask_, half_work_[0]) &&
         FastImage::SmoothRecursive(half_work_[0], half_work_[1], scratch_.data()) &&
         FastImage::DoubleSizeAtLeast(half_work_[1], t, 15);
}

void EdgeExtractor::ExtractEdges(int camera, const InverseMaps& maps, EdgePointSet& set) {
  set.Extract(smoothed_[camera], threshold_image_[camera], gradient_bits_[camera].data(), gradient_words_);
  if (maps.pairs != nullptr) {
    set.Rectify(int(smoothed_[camera].height), *maps.pairs);
  } else if (maps.x == nullptr || maps.y == nullptr) {
    static const FastFloatImage kNone;
    set.Rectify(int(smoothed_[camera].height), kNone, kNone);
  } else {
    set.Rectify(int(smoothed_[camera].height), *maps.x, *maps.y);
  }
  set.Link();
  set.ResolveContours();
}

bool EdgeExtractor::Run(const FastImage& left, const FastImage& right, int revision,
                        const InverseMaps& left_maps, const InverseMaps& right_maps, uint32_t map_width,
                        uint32_t map_height, EdgePointSet& left_set, EdgePointSet& right_set) {
  if (!Preprocess(left, right, revision, map_width, map_height) || !ProcessImage(0) || !ProcessImage(1)) {
    left_set.Clear();
    right_set.Clear();
    return false;
  }
  ExtractEdges(0, left_maps, left_set);
  ExtractEdges(1, right_maps, right_set);
  return true;
}
