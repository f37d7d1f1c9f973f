// The image stage of the edge extraction: for each camera image a smoothed
// copy, a per-pixel brightness threshold that follows the local background,
// and a gradient mask (one bit a pixel: where the dilated gradient is at
// least 6); then the edge points where the smoothed image crosses
// its threshold, rectified and linked into contours (EdgePointSet).
//
// Ownership: owns its images and work area; they are sized on the first
// frame and again only when the image size changes, so a frame of unchanged
// size allocates nothing.
// Threading: used on the processing thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/image/FastFloatImage.h"
#include "capture/image/FastImage.h"
#include "tracking/stereo/EdgePointSet.h"

class EdgeExtractor {
 public:
  EdgeExtractor() = default;
  ~EdgeExtractor();
  EdgeExtractor(const EdgeExtractor&) = delete;
  EdgeExtractor& operator=(const EdgeExtractor&) = delete;

  // One camera's inverse rectification maps (x and y) and, optionally, the
  // two interleaved (InterleaveMaps), which rectification then reads instead.
  struct InverseMaps {
    const FastFloatImage* x = nullptr;
    const FastFloatImage* y = nullptr;
    const FastFloatImage* pairs = nullptr;
  };

  // Smooths both images and computes the frame's threshold offset. The two
  // images must have one size (a multiple of 16 wide, at least 16 x 16);
  // the radial mask is rebuilt, at map_width x map_height and rescaled, when
  // that size changes. False (with a "CONTOUR_ERROR" line) for images that
  // cannot be processed; nothing is extracted then.
  bool Preprocess(const FastImage& left, const FastImage& right, int revision, uint32_t map_width,
                  uint32_t map_height);
  // Threshold image and gradient mask bits of camera 0 (left) or 1 (right),
  // from the smoothed image of Preprocess.
  bool ProcessImage(int camera);
  // Extracts, rectifies, links and resolves camera's edge points into set.
  void ExtractEdges(int camera, const InverseMaps& maps, EdgePointSet& set);

  // Preprocess, ProcessImage and ExtractEdges for both cameras. On false
  // both sets are left empty.
  bool Run(const FastImage& left, const FastImage& right, int revision, const InverseMaps& left_maps,
           const InverseMaps& right_maps, uint32_t map_width, uint32_t map_height, EdgePointSet& left_set,
           EdgePointSet& right_set);

  // The threshold offset of the smoothed images' means above 20: devices of
  // revision 2 and 3 take the larger of (m / 3 clamped to 8..30); others
  // (larger of min(m, 60)) / 2 + 10.
  static int ThresholdOffset(uint8_t mean_left, uint8_t mean_right, int revision);

  int threshold() const { return threshold_; }
  const FastImage& smoothed(int camera) const { return smoothed_[camera]; }
  const FastImage& threshold_image(int camera) const { return threshold_image_[camera]; }
  // Camera's gradient mask bits, as FastImage::GradientDilatedAtLeast gives
  // them for a floor of 6: gradient_words() words a row.
  const uint64_t* gradient_bits(int camera) const { return gradient_bits_[camera].data(); }
  size_t gradient_words() const { return gradient_words_; }
  const FastImage& radial_mask() const { return radial_mask_; }

 private:
  bool PrepareRadialMask(uint32_t width, uint32_t height, int revision, uint32_t map_width,
                         uint32_t map_height);

  FastImage smoothed_[2];
  FastImage threshold_image_[2];
  std::vector<uint64_t> gradient_bits_[2];
  size_t gradient_words_ = 0;
  FastImage half_work_[2];
  FastImage radial_mask_;
  bool radial_small_ = true;
  uint32_t radial_map_width_ = 0, radial_map_height_ = 0;
  int threshold_ = 0;
  std::vector<uint8_t> scratch_;   // width + height bytes of the current image size
  std::vector<uint8_t> means_[2];  // each camera's column then row means (width + height bytes)
};
