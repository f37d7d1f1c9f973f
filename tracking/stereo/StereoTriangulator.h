// Turns one horizontal slice of an object, seen as a pair of silhouette edges
// in the same rectified row of each camera, into its elliptical cross-section:
// it intersects the four grazing rays, fits the ellipse inscribed in the
// quadrilateral they form and places it in the frame of CameraModel.
//
// Used by one thread at a time: the parameter block is scratch space for the
// current slice. The camera models are borrowed and must outlive their use.
#pragma once

#include <cfloat>
#include <cstddef>
#include <limits>
#include <memory>

#include "capture/calibration/CameraModel.h"
#include "tracking/stereo/CurveCloud.h"

// The fitted cross-section in the slice plane: u along the baseline, r the
// distance from it. row is -999 when the fit failed.
struct CrossSection {
  double axis_u = 0.0;    // first semi-axis, component along the baseline
  double axis_r = 0.0;    // first semi-axis, component along the viewing ray
  double ratio = 0.0;     // length of the second semi-axis over the first
  double center_u = 0.0;  // centre along the baseline
  double center_r = 0.0;  // centre's distance from the baseline
  float row = -999.0f;    // the slice's row in calibration pixels
};

// The first semi-axis of an inscribed ellipse, in half-units of the
// normalised frame, and the ratio of the second semi-axis to it.
struct SectionAxes {
  double u = 0.0;
  double v = 0.0;
  double ratio = 0.0;
};

// A line u = offset + slope * r through the camera at r = 0 (u = -camera
// offset) and the projected point at r = range.
struct TangentLine {
  double slope = 0.0;
  double offset = 0.0;
  double row = 0.0;  // the slice's row, calibration pixels
};
inline TangentLine MakeTangentLine(double camera_offset, double lateral, double range, double row) {
  TangentLine line;
  line.slope = range > 0.0 ? (camera_offset - lateral) / range : std::numeric_limits<double>::quiet_NaN();
  line.offset = -camera_offset;
  line.row = row;
  return line;
}

// The semi-axis (u, v) and ratio of the ellipse with centre lambda * (cx, cy)
// inscribed in the normalised quadrilateral of slopes a, b, c (and the
// fourth). Not finite when the slopes describe no ellipse.
SectionAxes CrossSectionAxes(double a, double b, double c, double cx, double cy, double lambda);

// The curve point of a fitted section in image row y of camera model.
// False (and label -1) when the model cannot give the row's ray direction.
bool MakeCurvePoint(const CameraModel& model, const CrossSection& section, double y, CurvePoint& point);
// The same from the row's ray direction (w, e), as CameraModel::RowDirection gives it.
void MakeCurvePoint(const CrossSection& section, double w, double e, CurvePoint& point);

class StereoTriangulator {
 public:
  static constexpr double kDefaultThreshold = 12.0;
  static constexpr double kDefaultThinness = 1.2;
  static constexpr float kFailedRow = -999.0f;

  StereoTriangulator();
  StereoTriangulator(const StereoTriangulator&) = delete;
  StereoTriangulator& operator=(const StereoTriangulator&) = delete;

  // Half-width (mm) above which a section is taken as thinner than wide.
  void SetThreshold(double value) { block_[0] = value; }
  // How strongly sections above the threshold are elongated.
  void SetThinness(double value) { block_[1] = value; }
  double Threshold() const { return block_[0]; }
  double Thinness() const { return block_[1]; }

  // Borrows the two camera models (left, right); either may be null.
  void SetCameras(const CameraModel* camera0, const CameraModel* camera1);

  // The cross-section of the slice in rectified image row y whose silhouette
  // edges are xa0 < xb0 in camera 0 and xa1 < xb1 in camera 1 (image
  // pixels). label -1 marks a failed slice; its other fields are undefined.
  CurvePoint TriangulateSlice(double y, double xa0, double xb0, double xa1, double xb1);
  // Two slices of row y at once, edges {xa0, xb0, xa1, xb1} each: the points
  // are TriangulateSlice's bit for bit, with both slices' steps interleaved
  // (paired in SSE2 instructions) so that their chains of divisions and
  // square roots overlap. Leaves the tangent lines of neither in the block.
  void TriangulateSlices(double y, const double first[4], const double second[4], CurvePoint& first_point,
                         CurvePoint& second_point) {
    TriangulateSlices(y, first, y, second, first_point, second_point);
  }
  // The same with the second slice on row second_y.
  void TriangulateSlices(double first_y, const double first[4], double second_y, const double second[4],
                         CurvePoint& first_point, CurvePoint& second_point);

  // Fits the cross-section to the four tangent lines in the block.
  CrossSection FitCircle() const;

  // Solves the normalised quadrilateral with camera P at u = -1 and Q at
  // u = +1: A2, A3 the slopes of P and Q through the first projected point,
  // A1, A4 through the second, g half the baseline. Fills axes, ratio and
  // centre (before the shift to the baseline's middle); false on failure.
  bool SolveCrossSection(double a1, double a2, double a3, double a4, double g, CrossSection& out) const;

  // A double within the finite range (NaN is not).
  static bool IsFinite(double value) { return value >= -DBL_MAX && value <= DBL_MAX; }

  // The four tangent lines of the current slice: slope, offset, row each.
  const double* TangentLines() const { return block_.get() + 2; }

 private:
  struct AlignedDelete {
    void operator()(double* p) const;
  };
  static constexpr std::size_t kBlockSize = 14;

  std::unique_ptr<double[], AlignedDelete> block_;
  const CameraModel* camera0_ = nullptr;
  const CameraModel* camera1_ = nullptr;
  // Camera 0's ray direction of the last row asked for (a row's slices share
  // it), with the row and the model's values it came from.
  struct RowDirectionKey {
    double row = 0.0, center_y = 0.0, focal_per_width = 0.0;
    int row_scale = 0, width = 0;
    bool operator==(const RowDirectionKey&) const = default;
  };
  // Camera 0's ray direction of row y through the cache below; false when undefined.
  bool CachedRowDirection(double y);
  RowDirectionKey direction_key_;
  double direction_w_ = 0.0, direction_e_ = 0.0;
  bool direction_valid_ = false, direction_ok_ = false;
};
