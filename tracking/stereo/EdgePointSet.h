// One camera image's edge points and contours: the sub-pixel positions where
// the smoothed image crosses its per-pixel threshold, moved into rectified
// coordinates and linked, row by row, into contours that run down the left and
// right sides of bright objects.
//
// Per frame the processing object calls, for each camera: Extract, Rectify,
// Link, ResolveContours. The curve reconstruction then samples the linked
// contours row by row; the debug image viewer takes copies (CopyFrom).
//
// Storage: fixed arrays (20000 points, 160 contours), so nothing is allocated
// per frame. The record is about 490 kB: keep it on the heap.
// Threading: none inside; a set belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "capture/image/FastFloatImage.h"
#include "capture/image/FastImage.h"

class EdgePointSet {
 public:
  static constexpr int kMaxPoints = 20000;
  static constexpr int kMaxContours = 160;

  // Point kinds.
  static constexpr int32_t kStart = 0;       // first (topmost) point of a contour
  static constexpr int32_t kLeftEdge = 1;    // the image rises above its threshold toward the right
  static constexpr int32_t kRightEdge = 2;   // it falls below its threshold toward the right
  static constexpr int32_t kUpperEdge = -1;  // the row below is at or above its threshold
  static constexpr int32_t kLowerEdge = -2;  // the row below is under its threshold

  // Empty set, link distance 4 pixels.
  EdgePointSet();

  // Replaces the points with the threshold crossings of image against
  // threshold_image, at pixels where gradient_mask is at least 6 (rows and
  // columns 4 .. size-5). Stops at 20000 points. The three images must have
  // one size; otherwise a "CONTOUR_ERROR" line is printed and the set is left
  // empty.
  void Extract(const FastImage& image, const FastImage& threshold_image, const FastImage& gradient_mask);
  // The same with the gradient mask's test given as bits (as
  // FastImage::GradientDilatedAtLeast gives them for a floor of 6): bit x
  // of row y is bit x % 64 of gradient_bits[y * words + x / 64].
  void Extract(const FastImage& image, const FastImage& threshold_image, const uint64_t* gradient_bits,
               size_t words);

  // Moves every point through the camera's inverse rectification maps. The
  // maps may be k = 1, 2 or 4 times the image's height and, independently,
  // 1, 2 or 4 times its width (reduced camera modes); points are sampled at
  // (kx x, ky y) and the results divided by kx and ky. Points whose rectified
  // position is not finite are dropped. Maps of any other size print
  // "CONTOUR_ERROR: Map heights are incompatible with original image." and
  // leave the set empty: unrectified points must never reach triangulation.
  void Rectify(int image_height, const FastFloatImage& inverse_x, const FastFloatImage& inverse_y);
  // The same with the two maps interleaved (InterleaveMaps): the map size is
  // pairs.width / 2 x pairs.height. Gives the same bits as the two-map form.
  void Rectify(int image_height, const FastFloatImage& pairs);

  // SortByRow, MergeDuplicates, then links the points into contours.
  void Link();
  // Stable insertion sort by y (x and kind move along).
  void SortByRow();
  // Within each run of equal y, the later points at the run's first x are
  // merged into one (the last one's kind survives), placed at the run's end.
  void MergeDuplicates();
  // Bridges open ends, fills the partner tables and cuts short open or
  // inconsistent closed contours.
  void ResolveContours();
  // link1 of point and of every point along its link1 chain becomes -1.
  void ClearChain(int32_t point);

  // Copies the counts, the contour starts and the six point arrays.
  void CopyFrom(const EdgePointSet& other);
  // Writes the points as text (see docs/formats.md, "Debug image viewer
  // files"). True when the whole file was written.
  bool SaveText(const std::string& path) const;
  // No points, no contours.
  void Clear();

  std::array<int32_t, kMaxContours> contour_start{};
  std::array<int32_t, kMaxContours> active_tail{};
  std::array<int32_t, kMaxContours> left_partner{};
  std::array<int32_t, kMaxContours> right_partner{};
  int32_t contour_count = 0;
  int32_t active_count = 0;
  std::array<float, kMaxPoints> x{};
  std::array<float, kMaxPoints> y{};
  std::array<int32_t, kMaxPoints> link1{};  // successor; -1 none, -2 open end joined by another end
  std::array<int32_t, kMaxPoints> link2{};  // second successor, contour starts only
  std::array<int32_t, kMaxPoints> contour{};
  std::array<int32_t, kMaxPoints> kind{};
  int32_t count = 0;
  int32_t width = 0;
  int32_t height = 0;
  float gap = 4.0f;  // link distance, pixels
  // The largest row distance any link spans (ResolveContours measures it;
  // gap until then). A row's crossings come from points less than this
  // above it.
  float link_span = 4.0f;

 private:
  // Follows point's link1 chain; the chain's last point, or -1 after more
  // than 16 steps.
  int32_t ChainEnd(int32_t point) const;
  // Extract's checks of the image size; false (the set left empty) when
  // there is nothing to extract.
  bool StartExtract(const FastImage& image, const FastImage& threshold_image, uint32_t mask_width,
                    uint32_t mask_height);
  // Adds the crossing at pixel j of row i, if there is one; false when the
  // set is full.
  bool AddCrossing(int i, int j, const uint8_t* row, const uint8_t* trow, int w);
  // Active tail slot becomes point; its position and kind are copied beside
  // it, so that Link scans the tails without looking up their points.
  void SetTail(int32_t slot, int32_t point) {
    active_tail[slot] = point;
    tail_x_[slot] = x[point];
    tail_y_[slot] = y[point];
    tail_kind_[slot] = kind[point];
  }
  void MoveTail(int32_t from, int32_t to) {
    active_tail[to] = active_tail[from];
    tail_x_[to] = tail_x_[from];
    tail_y_[to] = tail_y_[from];
    tail_kind_[to] = tail_kind_[from];
  }

  // Link's copies of the active tails' x, y and kind, slot by slot.
  std::array<float, kMaxContours> tail_x_{};
  std::array<float, kMaxContours> tail_y_{};
  std::array<int32_t, kMaxContours> tail_kind_{};
};
