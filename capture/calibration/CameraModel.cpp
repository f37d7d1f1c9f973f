/*
 * Models a rectified camera and turns matching columns of a stereo pair into a lateral position
 * and a range. Init or Assign stores the parameters and runs Derive, whose focal length per width
 * feeds IsUsable and RowDirection. The projection methods work from the stored values and the
 * pixel scales, without checking the model, so IsUsable should be asked first.
 */
#include "capture/calibration/CameraModel.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void CameraModel::Init(int width, int height, double x_offset, double center_x, double center_y,
                       double focal_length, double inverse_baseline, double disparity_offset) {
  width_ = width;
  height_ = height;
  x_offset_ = x_offset;
  center_x_ = center_x;
  center_y_ = center_y;
  focal_length_ = focal_length;
  inverse_baseline_ = inverse_baseline;
  disparity_offset_ = disparity_offset;
  Derive();
}

// Skips values[2]. A width of 640.9 becomes 640, while NaN becomes 0, which IsUsable then refuses.
void CameraModel::Assign(const double values[9]) {
  // Out-of-range sizes become 0 rather than undefined conversions.
  auto to_int = [](double v) { return std::isfinite(v) && std::fabs(v) < 2147483647.0 ? static_cast<int>(v) : 0; };
  Init(to_int(values[0]), to_int(values[1]), values[3], values[4], values[5], values[6], values[7], values[8]);
}

void CameraModel::GetParameters(int& width, int& height, double& x_offset, double& center_x, double& center_y,
                                double& focal_length, double& inverse_baseline,
                                double& disparity_offset) const {
  width = width_;
  height = height_;
  x_offset = x_offset_;
  center_x = center_x_;
  center_y = center_y_;
  focal_length = focal_length_;
  inverse_baseline = inverse_baseline_;
  disparity_offset = disparity_offset_;
}

// Init leaves the scales alone, so a model that is initialised again keeps them until this is
// called.
void CameraModel::SetPixelScale(int row_scale, int column_scale) {
  row_scale_ = row_scale;
  column_scale_ = column_scale;
}

void CameraModel::SplitBaseline(CameraModel& other) {
  // Offsets of 0 and 50 become 25 and -25. Only the distance survives, not which camera had the
  // larger offset.
  const double d = std::fabs(other.x_offset_ - x_offset_);
  x_offset_ = d / 2;
  other.x_offset_ = -d / 2;
}

void CameraModel::Derive() {
  if (width_ > 0 && focal_length_ > 0.0 && std::isfinite(focal_length_)) {
    // Half the width over the focal length is the tangent of half the angle: width 1000 and focal
    // length 500 give 0.5 here, then 2 * atan(1), which is 90 degrees.
    focal_per_width_ = focal_length_ / width_;
    fov_ = 2.0 * std::atan(0.5 / focal_per_width_);
  } else {
    focal_per_width_ = 0.0;
    fov_ = 0.0;
  }
}

bool CameraModel::IsUsable() const {
  // A positive focal_per_width_ also vouches for a positive, finite focal length, because Derive
  // sets it to 0 otherwise.
  return width_ > 0 && height_ > 0 && focal_per_width_ > 0.0 && std::isfinite(x_offset_) &&
         std::isfinite(center_x_) && std::isfinite(center_y_) && std::isfinite(inverse_baseline_) &&
         inverse_baseline_ != 0.0 && std::isfinite(disparity_offset_) && column_scale_ > 0 && row_scale_ > 0;
}

bool CameraModel::ProjectDisparity(double y, double x0, double x1, double& lateral, double& range) const {
  // With scales of 1, inverse baseline 0.01, no disparity offset, x0 = 380 and x1 = 410, d is 0.3.
  // A centre column of 320 then gives side = 60 / 0.3 = 200, and a focal length of 600 gives a
  // depth of 2000.
  const double d = (x1 - x0) * column_scale_ * inverse_baseline_ + disparity_offset_;
  // A zero term would put the point at infinity; reject it with the negative ones.
  if (!(d > 0.0)) return false;
  const double side = (column_scale_ * x0 - center_x_) / d;
  lateral = inverse_baseline_ > 0.0 ? side + x_offset_ : side - x_offset_;
  range = std::hypot(focal_length_ / d, (row_scale_ * y - center_y_) / d);
  return std::isfinite(lateral) && std::isfinite(range);
}

bool CameraModel::ProjectDisparityPair(double y, const double x0[2], const double x1[2], double lateral[2],
                                       double range[2]) const {
#if defined(__SSE2__)
  // ProjectDisparity's arithmetic in the same order, one point per lane: each
  // lane rounds as the scalar operation does.
  const __m128d column0 = _mm_loadu_pd(x0);
  const __m128d columns = _mm_set1_pd(column_scale_);
  const __m128d d = _mm_add_pd(
      _mm_mul_pd(_mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(x1), column0), columns), _mm_set1_pd(inverse_baseline_)),
      _mm_set1_pd(disparity_offset_));
  // A zero term would put the point at infinity; reject it with the negative ones.
  if (_mm_movemask_pd(_mm_cmpgt_pd(d, _mm_setzero_pd())) != 3) return false;
  const __m128d side = _mm_div_pd(_mm_sub_pd(_mm_mul_pd(columns, column0), _mm_set1_pd(center_x_)), d);
  const __m128d offset = _mm_set1_pd(x_offset_);
  _mm_storeu_pd(lateral, inverse_baseline_ > 0.0 ? _mm_add_pd(side, offset) : _mm_sub_pd(side, offset));
  double focal[2], row[2];
  _mm_storeu_pd(focal, _mm_div_pd(_mm_set1_pd(focal_length_), d));
  _mm_storeu_pd(row, _mm_div_pd(_mm_set1_pd(row_scale_ * y - center_y_), d));
  range[0] = std::hypot(focal[0], row[0]);
  range[1] = std::hypot(focal[1], row[1]);
  // The outputs are already stored when this test fails, so callers must not use them after a
  // false result.
  return std::isfinite(lateral[0]) && std::isfinite(range[0]) && std::isfinite(lateral[1]) &&
         std::isfinite(range[1]);
#else
  return ProjectDisparity(y, x0[0], x1[0], lateral[0], range[0]) &&
         ProjectDisparity(y, x0[1], x1[1], lateral[1], range[1]);
#endif
}

bool CameraModel::RowDirection(double y, double& w, double& e) const {
  if (!(width_ > 0)) return false;
  // Both components are in units of the image width, which cancels in the division by norm. Width
  // 1000, focal length 400 and a row 300 from the centre give 0.4 and 0.3, norm 0.5, so w = 0.8
  // and e = 0.6.
  const double v = (row_scale_ * y - center_y_) / width_;
  const double b = focal_per_width_;
  const double norm = std::hypot(b, v);
  if (!(norm > 0.0) || !std::isfinite(norm)) return false;
  w = b / norm;
  e = v / norm;
  return true;
}
