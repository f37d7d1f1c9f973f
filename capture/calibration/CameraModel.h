// One rectified camera of the stereo pair: image size, principal point,
// focal length, position along the baseline and the disparity terms. Plain
// value; not thread-safe, read-only while the processing thread uses it.
//
// Frame: x runs along the baseline, y along the optical axis (away from the
// device) and z along the image rows; lengths are in the baseline's unit
// (millimetres); image columns run toward -x. A pair triangulates
// consistently when the cameras sit at c0 and c1 with inverse_baseline =
// 1 / (c1 - c0) and disparity_offset = (center_x0 - center_x1) *
// inverse_baseline; a camera sits at x = -x_offset when inverse_baseline is
// positive and at x = +x_offset when it is negative.
#pragma once

class CameraModel {
 public:
  // Stores the values and derives the focal length per width and the field
  // of view (both 0 when width or focal length is not positive).
  void Init(int width, int height, double x_offset, double center_x, double center_y, double focal_length,
            double inverse_baseline, double disparity_offset);
  // The same from nine values: width, height, (unused), x offset, principal
  // point x and y, focal length, inverse baseline, disparity offset; width
  // and height are truncated toward zero.
  void Assign(const double values[9]);
  // The values Init takes (the unused ninth and the derived ones excepted).
  void GetParameters(int& width, int& height, double& x_offset, double& center_x, double& center_y,
                     double& focal_length, double& inverse_baseline, double& disparity_offset) const;
  // Calibration rows per image row and calibration columns per image column.
  void SetPixelScale(int row_scale, int column_scale);
  // Puts this camera at +d/2 and other at -d/2, d the distance between them.
  void SplitBaseline(CameraModel& other);
  // Horizontal field of view in radians.
  double FieldOfView() const { return fov_; }

  // Intersects the viewing rays of column x0 of this camera and column x1 of
  // the other camera in image row y (image pixels): lateral position along
  // the baseline and range (distance from the baseline). False when the
  // disparity term is not positive or a result is not finite.
  bool ProjectDisparity(double y, double x0, double x1, double& lateral, double& range) const;
  // ProjectDisparity of two column pairs (x0[i], x1[i]) of row y at once, the
  // same values bit for bit, with the two points' divisions paired. False
  // when either fails.
  bool ProjectDisparityPair(double y, const double x0[2], const double x1[2], double lateral[2],
                            double range[2]) const;
  // Unit direction of image row y's viewing ray in the plane of x = 0: w
  // along the optical axis, e along the image rows. False when undefined.
  bool RowDirection(double y, double& w, double& e) const;

  // True when the values describe a camera (positive size and focal length,
  // finite values, non-zero inverse baseline, positive pixel scales).
  bool IsUsable() const;

  int Width() const { return width_; }
  int Height() const { return height_; }
  double XOffset() const { return x_offset_; }
  double CenterX() const { return center_x_; }
  double CenterY() const { return center_y_; }
  double FocalLength() const { return focal_length_; }
  double InverseBaseline() const { return inverse_baseline_; }
  double DisparityOffset() const { return disparity_offset_; }
  int ColumnScale() const { return column_scale_; }
  int RowScale() const { return row_scale_; }
  double FocalPerWidth() const { return focal_per_width_; }

 private:
  void Derive();

  int width_ = 0;
  int height_ = 0;
  double fov_ = 0.0;
  double x_offset_ = 0.0;
  double center_x_ = 0.0;
  double center_y_ = 0.0;
  double focal_length_ = 0.0;
  double inverse_baseline_ = 0.0;
  double disparity_offset_ = 0.0;
  int column_scale_ = 1;
  int row_scale_ = 1;
  double focal_per_width_ = 0.0;
};
