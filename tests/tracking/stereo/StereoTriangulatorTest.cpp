/*
 * Projects synthetic cylinders of known centre and radius into two camera models, hands the
 * resulting edge columns to the triangulator and checks that the same section comes back. A Slice
 * carries one image row with its four edges: RenderSlice fills it, Triangulate passes it on and
 * ExpectCircle judges the returned CurvePoint. Cameras must be set before a slice is triangulated,
 * and the triangulator keeps the lines of its last slice, which the elongation test reads again
 * through FitCircle. Other tests compare results with a second triangulator, a closed-form
 * solution or the two-slice calls, and check that broken input is labelled -1.
 */
#include "tracking/stereo/StereoTriangulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "capture/calibration/RectificationMaps.h"
#include "tests/fixtures/CalibrationBlocks.h"
#include "tests/fixtures/StereoScene.h"

namespace {

using fixtures::Vec3;

// Any indexable vector of three doubles.
template <class V>
Vec3 ToVec(const V& v) {
  return {v[0], v[1], v[2]};
}

struct Slice {
  // Image row, then the edge columns: a is the left and b the right edge of the object, 0 and 1
  // the camera. Both cameras share the one row, so a slice has no second y.
  double y, xa0, xb0, xa1, xb1;
};

// The silhouette edges of a perpendicular cylinder in image row y.
bool RenderSlice(const CameraModel& m0, const CameraModel& m1, double y, Vec3 centre, double radius, Slice& s) {
  // The cylinder is built from camera 0's row plane alone, and both cameras then view that same
  // object. If camera 0 finds no edges, the && skips camera 1 and xa1 and xb1 stay unwritten, so
  // use the slice only after a true result.
  const fixtures::Cylinder c = fixtures::PerpendicularCylinder(m0, y, centre, radius);
  s.y = y;
  return fixtures::CylinderEdges(m0, c, y, s.xa0, s.xb0) && fixtures::CylinderEdges(m1, c, y, s.xa1, s.xb1);
}

CurvePoint Triangulate(StereoTriangulator& t, const Slice& s) { return t.TriangulateSlice(s.y, s.xa0, s.xb0, s.xa1, s.xb1); }

bool AllFinite(const CurvePoint& p) {
  // The label is not looked at here; callers check it separately.
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(p.axis_a[i]) || !std::isfinite(p.axis_b[i]) || !std::isfinite(p.position[i])) return false;
  return std::isfinite(p.row);
}

// Checks that p is the circle of `radius` about `centre` in the plane with `normal`.
void ExpectCircle(const CurvePoint& p, Vec3 centre, double radius, Vec3 normal, double tolerance) {
  // A failed ASSERT leaves only this helper, not the test that called it. Loops that should stop
  // at the first bad section therefore look at HasFailure() after the call.
  ASSERT_EQ(p.label, 0);
  ASSERT_TRUE(AllFinite(p));
  EXPECT_TRUE(p.principal_axes);
  const Vec3 a = ToVec(p.axis_a), b = ToVec(p.axis_b);
  EXPECT_LT(fixtures::Norm(ToVec(p.position) - centre), tolerance);
  // Both axes are held to the same radius, so it does not matter which of them comes first.
  EXPECT_NEAR(fixtures::Norm(a), radius, tolerance);
  EXPECT_NEAR(fixtures::Norm(b), radius, tolerance);
  // Both axes are as long as the radius, so rounding in their dot product grows with its square;
  // the products with the normal below contain only one axis and scale with the radius itself.
  EXPECT_NEAR(fixtures::Dot(a, b), 0.0, 1e-9 * radius * radius);
  EXPECT_NEAR(fixtures::Dot(a, normal), 0.0, 1e-9 * radius);
  EXPECT_NEAR(fixtures::Dot(b, normal), 0.0, 1e-9 * radius);
}

TEST(StereoTriangulatorTest, RecoversThinCylindersAcrossTheView) {
  // Image pixels of 1 x 1, 1 x 2 and 2 x 4 calibration pixels (the camera modes).
  // Either sign of the stored baseline.
  struct Setup {
    // Calibration pixels covered by one image pixel, down and across. With 4 and 2 the image is
    // 120 rows by 320 columns, which sets the row range and the right border used below.
    int row, column;
    double baseline;
  } setups[] = {{1, 1, -40.0}, {2, 1, -40.0}, {4, 2, -40.0}, {1, 1, 40.0}, {2, 1, 55.0}};
  // The fixed seed repeats the same sequence of objects on every run, so a failure can be
  // reproduced.
  std::mt19937_64 rng(20240611);
  for (const Setup& scale : setups) {
    auto [m0, m1] =
        fixtures::MakeStereoPair(640, 480, 405.0, scale.baseline, 321.5, 317.0, 242.5, scale.row, scale.column);
    StereoTriangulator t;
    t.SetCameras(&m0, &m1);
    std::uniform_real_distribution<double> row(0.0, 480.0 / scale.row), range(80.0, 500.0), side(-0.7, 0.7),
        radius(0.5, 11.0);
    int tried = 0;
    for (int n = 0; n < 3000; ++n) {
      const double y = row(rng), r = range(rng), R = radius(rng);
      // The sideways offset is a fraction of the range, up to 0.7 of it either way, so near and
      // far objects spread over the same viewing angles.
      const Vec3 centre = fixtures::PointInRowPlane(m0, y, side(rng) * r, r);
      Slice s;
      ASSERT_TRUE(RenderSlice(m0, m1, y, centre, R, s));
      // Keep only slices both cameras see whole.
      const double right = 640.0 / scale.column;
      if (s.xa0 < 0 || s.xa1 < 0 || s.xb0 >= right || s.xb1 >= right) continue;
      ++tried;
      const CurvePoint p = Triangulate(t, s);
      SCOPED_TRACE(testing::Message() << "row " << y << " centre (" << centre.x << ", " << centre.y << ", "
                                      << centre.z << ") radius " << R);
      ExpectCircle(p, centre, R, fixtures::RowPlaneNormal(m0, y), 0.2);
      // The result's row is in calibration rows, not image rows: with a row scale of 4, image row
      // 100 comes back as 400. It is stored in single precision, hence the cast.
      EXPECT_FLOAT_EQ(p.row, static_cast<float>(scale.row * y));
      if (HasFailure()) return;
    }
    // Skipped slices are not failures, so this makes sure that more than two thirds of the 3000
    // draws were really tested.
    EXPECT_GT(tried, 2000);
  }
}

TEST(StereoTriangulatorTest, ModelsOfACalibrationBlockTriangulateWhatTheyProject) {
  const DeviceCalibration c = fixtures::KnownCalibration();
  ASSERT_TRUE(c.valid);
  CameraModel m0, m1;
  ASSERT_TRUE(BuildCameraModel(c, 0, 640, 480, m0));
  ASSERT_TRUE(BuildCameraModel(c, 1, 640, 480, m1));
  EXPECT_EQ(m0.XOffset(), 0.0);
  EXPECT_EQ(m1.XOffset(), -40.0);
  EXPECT_EQ(m0.CenterX(), 321.5);
  EXPECT_EQ(m1.CenterX(), 316.5);
  EXPECT_EQ(m0.CenterY(), 239.0);
  EXPECT_EQ(m0.FocalLength(), 400.0);
  // 0.025f widened to double is not the double 0.025, so an exact comparison needs the
  // single-precision literal.
  EXPECT_EQ(m0.InverseBaseline(), double(0.025f));  // -1 / baseline in single precision
  // The difference of the two centre columns over the baseline: (321.5 - 316.5) / 40 = 0.125.
  EXPECT_EQ(m0.DisparityOffset(), 0.125);
  m0.SplitBaseline(m1);
  StereoTriangulator t;
  t.SetCameras(&m0, &m1);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> row(40.0, 440.0), range(100.0, 400.0), side(-0.4, 0.4), radius(1.0, 11.0);
  for (int n = 0; n < 200; ++n) {
    const double y = row(rng), r = range(rng), R = radius(rng);
    const Vec3 centre = fixtures::PointInRowPlane(m0, y, side(rng) * r, r);
    Slice s;
    ASSERT_TRUE(RenderSlice(m0, m1, y, centre, R, s));
    ExpectCircle(Triangulate(t, s), centre, R, fixtures::RowPlaneNormal(m0, y), 0.2);
    if (HasFailure()) return;
  }
}

TEST(StereoTriangulatorTest, RecoversObjectsStraightAboveTheMiddleOfTheBaseline) {
  // The ellipse's cross term vanishes here and the textbook ratio meets 0/0.
  auto [m0, m1] = fixtures::MakeStereoPair(640, 480, 400.0, -40.0, 320.0, 320.0, 240.0);
  StereoTriangulator t;
  t.SetCameras(&m0, &m1);
  struct Case {
    double row, range, radius;
  } cases[] = {{240, 100, 5}, {240, 200, 8}, {240, 400, 3}, {240, 600, 5}, {100, 150, 11}, {400, 90, 1}, {240, 250, 0.3}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "row " << k.row << " range " << k.range << " radius " << k.radius);
    // Lateral position 0 puts the object at equal distance from both cameras.
    const Vec3 centre = fixtures::PointInRowPlane(m0, k.row, 0.0, k.range);
    Slice s;
    ASSERT_TRUE(RenderSlice(m0, m1, k.row, centre, k.radius, s));
    const CurvePoint p = Triangulate(t, s);
    ExpectCircle(p, centre, k.radius, fixtures::RowPlaneNormal(m0, k.row), 0.2);
    // Far tighter than the 0.2 allowed for the centre as a whole: with a symmetric pair of cameras
    // the sideways errors must cancel, not merely stay small.
    EXPECT_NEAR(p.position[0], 0.0, 1e-9);
  }
}

TEST(StereoTriangulatorTest, WideSectionsAreElongatedUnlessThinnessIsZero) {
  auto [m0, m1] = fixtures::MakeStereoPair(640, 480, 400.0, -40.0, 320.0, 320.0, 240.0);
  StereoTriangulator t;
  // The tests that expect circles at these defaults use radii up to 11, just under the threshold
  // of 12. The radius of 20 used here lies above it.
  EXPECT_EQ(t.Threshold(), 12.0);
  EXPECT_EQ(t.Thinness(), 1.2);
  t.SetCameras(&m0, &m1);
  const Vec3 centre = fixtures::PointInRowPlane(m0, 200, 30.0, 300.0);
  Slice s;
  ASSERT_TRUE(RenderSlice(m0, m1, 200, centre, 20.0, s));
  const CurvePoint elongated = Triangulate(t, s);
  ASSERT_EQ(elongated.label, 0);
  const double a = fixtures::Norm(ToVec(elongated.axis_a)), b = fixtures::Norm(ToVec(elongated.axis_b));
  // Either axis may be the longer one, so the ratio is taken as larger over smaller.
  EXPECT_GT(std::fmax(a, b) / std::fmin(a, b), 1.1);
  t.SetThinness(0.0);
  ExpectCircle(Triangulate(t, s), centre, 20.0, fixtures::RowPlaneNormal(m0, 200), 0.2);
  // Thinness goes back to 1.2 first, so that the circle below is due to the threshold alone: 25
  // now lies above the radius of 20.
  t.SetThinness(1.2);
  t.SetThreshold(25.0);
  ExpectCircle(Triangulate(t, s), centre, 20.0, fixtures::RowPlaneNormal(m0, 200), 0.2);
}

TEST(StereoTriangulatorTest, SectionsMoreElongatedThanAHundredToOneAreRefused) {
  auto [m0, m1] = fixtures::MakeStereoPair(640, 480, 400.0, -40.0, 320.0, 320.0, 240.0);
  const Vec3 centre = fixtures::PointInRowPlane(m0, 240, 30.0, 300.0);
  Slice s;
  ASSERT_TRUE(RenderSlice(m0, m1, 240, centre, 40.0, s));
  // Ever stronger thinness stretches the fitted section of a wide object.
  struct Case {
    // Bounds for the fitted ratio and the label that goes with it. The middle case may reach up to
    // 100 and is still accepted; the last must exceed 100 and is refused.
    double thinness, min_ratio, max_ratio;
    int label;
  } cases[] = {{1.2, 1.5, 5.0, 0}, {100.0, 15.0, 100.0, 0}, {1e4, 100.0, 1e6, -1}};
  for (const Case& k : cases) {
    StereoTriangulator t;
    t.SetCameras(&m0, &m1);
    t.SetThinness(k.thinness);
    const CurvePoint p = Triangulate(t, s);
    // Must directly follow Triangulate on the same object, because it fits whatever lines the last
    // slice left there.
    const CrossSection section = t.FitCircle();  // the lines of the slice are still in the block
    // The fit itself succeeds even in the refused case, which shows that the -1 label comes from
    // the ratio and not from a failed fit.
    ASSERT_NE(section.row, StereoTriangulator::kFailedRow) << k.thinness;
    EXPECT_GT(section.ratio, k.min_ratio) << k.thinness;
    EXPECT_LT(section.ratio, k.max_ratio) << k.thinness;
    EXPECT_EQ(p.label, k.label) << k.thinness;
  }
}

// The slices of one row share the row's ray direction; a camera model
// changed (or swapped) between two slices of the same row must still give
// the changed model's section, as a fresh triangulator does.
TEST(StereoTriangulatorTest, ARowAfterTheModelChangedUsesTheChangedModel) {
  auto [m0, m1] = fixtures::MakeStereoPair(640, 480, 400.0, -40.0, 320.0, 320.0, 240.0);
  Slice s;
  ASSERT_TRUE(RenderSlice(m0, m1, 300, fixtures::PointInRowPlane(m0, 300, 10.0, 200.0), 8.0, s));
  StereoTriangulator t;
  t.SetCameras(&m0, &m1);
  const CurvePoint before = Triangulate(t, s);
  ASSERT_EQ(before.label, 0);
  // Copied before the loop rescales m0, so this model differs from the original only in its centre
  // row, 200 instead of 240.
  CameraModel moved = m0;
  moved.Init(640, 480, m0.XOffset(), m0.CenterX(), 200.0, m0.FocalLength(), m0.InverseBaseline(),
             m0.DisparityOffset());
  for (CameraModel* changed : {&m0, &moved}) {
    // The first pass changes m0 in place, so the triangulator gets the same address with new
    // contents; the second pass gives it another address. Both must drop what was kept for row
    // 300.
    if (changed == &m0) m0.SetPixelScale(2, 1);
    t.SetCameras(changed, &m1);
    StereoTriangulator fresh;
    fresh.SetCameras(changed, &m1);
    const CurvePoint again = Triangulate(t, s), expected = Triangulate(fresh, s);
    EXPECT_EQ(again.position, expected.position);
    EXPECT_EQ(again.axis_a, expected.axis_a);
    // Without this the test would also pass if the change had no effect on the section at all.
    EXPECT_NE(again.position, before.position);
  }
}

TEST(StereoTriangulatorTest, FailedSlicesAreLabelledInvalid) {
  auto [m0, m1] = fixtures::MakeStereoPair(640, 480, 400.0, -40.0, 320.0, 320.0, 240.0);
  Slice good;
  ASSERT_TRUE(RenderSlice(m0, m1, 240, fixtures::PointInRowPlane(m0, 240, 10.0, 200.0), 8.0, good));
  CameraModel same = m1;
  // Has camera 0's offset, so the two cameras coincide, while the inverse baseline stays an
  // ordinary finite number. The failure has to be noticed from the positions.
  same.Init(640, 480, m0.XOffset(), 320.0, 240.0, 400.0, m0.InverseBaseline(), m0.DisparityOffset());
  const double nan = std::nan("");
  struct Case {
    const char* what;
    const CameraModel* c0;
    const CameraModel* c1;
    Slice s;
  } cases[] = {
      {"no camera 0", nullptr, &m1, good},
      {"no camera 1", &m0, nullptr, good},
      {"cameras at one place", &m0, &same, good},
      {"negative disparity", &m0, &m1, {240, good.xa0, good.xb0, good.xa0 - 5, good.xb0 - 5}},
      {"zero disparity", &m0, &m1, {240, good.xa0, good.xb0, good.xa0, good.xb0}},
      {"edges swapped", &m0, &m1, {240, good.xb0, good.xa0, good.xb1, good.xa1}},
      {"no width", &m0, &m1, {240, good.xa0, good.xa0, good.xa1, good.xa1}},
      {"not a number", &m0, &m1, {240, nan, good.xb0, good.xa1, good.xb1}},
      {"row not a number", &m0, &m1, {nan, good.xa0, good.xb0, good.xa1, good.xb1}},
  };
  StereoTriangulator t;
  t.SetCameras(&m0, &m1);
  // The unbroken slice must succeed first; otherwise the -1 labels below would prove nothing. It
  // also leaves a valid result behind that the broken slices must not pick up.
  ASSERT_EQ(Triangulate(t, good).label, 0);
  for (const Case& k : cases) {
    // Set anew for each case, so that a missing or coinciding camera does not carry over into the
    // cases that break only the edges.
    t.SetCameras(k.c0, k.c1);
    EXPECT_EQ(Triangulate(t, k.s).label, -1) << k.what;
  }
}

TEST(StereoTriangulatorTest, TangentLinesPassThroughCameraAndProjectedPoint) {
  // The line is u = offset + slope * r. From -20 at r = 0 to 5 at r = 100 the slope is 25 / 100 =
  // 0.25.
  const TangentLine line = MakeTangentLine(20.0, -5.0, 100.0, 12.0);
  EXPECT_DOUBLE_EQ(line.offset, -20.0);                       // the camera at r = 0
  EXPECT_DOUBLE_EQ(line.offset + line.slope * 100.0, 5.0);    // the point at u = -lateral
  EXPECT_EQ(line.row, 12.0);
  // Range 0 defines no line. The slope must be NaN, not the infinity that a plain 25 / 0 would
  // give.
  EXPECT_TRUE(std::isnan(MakeTangentLine(20.0, -5.0, 0.0, 12.0).slope));
  // Close to the largest double, but still finite.
  EXPECT_TRUE(StereoTriangulator::IsFinite(1e308));
  EXPECT_FALSE(StereoTriangulator::IsFinite(INFINITY));
  EXPECT_FALSE(StereoTriangulator::IsFinite(-INFINITY));
  EXPECT_FALSE(StereoTriangulator::IsFinite(NAN));
}

// The closed form the factored axes replace: sqrt(2X -+ T1), sqrt(2O -+ T2)
// and ratio sqrt(2L / (U V) + 1).
SectionAxes TextbookAxes(double a, double b, double c, double cx, double cy, double lambda) {
  // The three tangents are u = -1 + a r, u = -1 + b r and u = 1 + c r. G, H and J are what is left
  // over when the scaled centre (lambda cx, lambda cy) is put into each of them.
  const double G = (cx - a * cy) * lambda + 1, H = (cx - b * cy) * lambda + 1, J = (cx - c * cy) * lambda - 1;
  // The denominator factors into (a - b)(a - c)(b - c), so two equal slopes make m infinite.
  const double m = 1 / (a * a * (b - c) + a * (c * c - b * b) + b * c * (b - c));
  const double X = (a * (J * J - H * H) + (b - c) * G * G + c * H * H - b * J * J) * m;
  const double L = (a * a * (H * H - J * J) + (c * c - b * b) * G * G + b * b * J * J - c * c * H * H) * m;
  const double O = (a * a * (b * J * J - c * H * H) + a * (c * c * H * H - b * b * J * J) + b * c * (b - c) * G * G) * m;
  // For a circle O equals X and L is 0, so q is infinite and T1 and T2 become 0 times infinity,
  // which is NaN.
  const double q = 1 / std::sqrt((O - X) * (O - X) + L * L);
  const double T1 = (2 * X * (X - O) + L * L) * q, T2 = (2 * O * (O - X) + L * L) * q;
  SectionAxes s;
  // The sign of L decides whether T1 and T2 are added or subtracted. Subtracting nearly equal
  // terms loses digits when an axis is very short, so tiny axes are no use as a reference.
  s.v = L < 0 ? std::sqrt(T1 + 2 * X) : std::sqrt(2 * X - T1);
  s.u = L < 0 ? std::sqrt(T2 + 2 * O) : std::sqrt(2 * O - T2);
  s.ratio = std::sqrt(2 * L / (s.u * s.v) + 1);
  return s;
}

TEST(StereoTriangulatorTest, FactoredAxesAgreeWithTheClosedFormWhereItIsDefined) {
  // Quadrilaterals of tangents to random circles seen from u = -1 and u = +1,
  // with every inscribed ellipse between the two degenerate ones.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> along(-6, 6), depth(2.5, 25), size(0.02, 0.6), fraction(0.02, 0.98);
  int compared = 0;
  for (int n = 0; n < 2000; ++n) {
    // The circle is at least 2.5 deep and at most 0.6 in radius, so it never reaches a camera and
    // the argument of asin stays below 0.24.
    const double uc = along(rng), rc = depth(rng), R = size(rng);
    auto slopes = [&](double cam, double& lo, double& hi) {
      // Angles are measured from the depth axis, so their tangents are sideways steps per unit of
      // depth, the slope that the lines use.
      const double d = std::hypot(uc - cam, rc), mid = std::atan2(uc - cam, rc), half = std::asin(R / d);
      lo = std::tan(mid - half);
      hi = std::tan(mid + half);
    };
    double p_lo, p_hi, q_lo, q_hi;
    slopes(-1, p_lo, p_hi);
    slopes(1, q_lo, q_hi);
    const double a1 = p_lo, a2 = p_hi, a3 = q_hi, a4 = q_lo;
    // Where u = -1 + x r meets u = 1 + y r, as (u, r). For x = 0.1 and y = -0.1 this gives u = 0
    // and r = 10.
    auto cross = [](double x, double y) { return std::array<double, 2>{(x + y) / (x - y), 2 / (x - y)}; };
    // The corners of the quadrilateral in opposite pairs: p1 with p2 and q1 with q2 are its
    // diagonals.
    const auto p1 = cross(a2, a3), p2 = cross(a1, a4), q1 = cross(a2, a4), q2 = cross(a1, a3);
    // The centre starts at the middle of the p diagonal, and t is the factor that scales its depth
    // to the middle of the q diagonal. The centres of the inscribed ellipses lie between these two
    // points.
    const double cx = (p1[0] + p2[0]) / 2, cy = (p1[1] + p2[1]) / 2, t = (q1[1] + q2[1]) / 2 / cy;
    // At lambda = 1 and lambda = t the ellipse collapses onto a diagonal; the fraction of 0.02 to
    // 0.98 stays clear of both ends.
    const double lambda = 1 + fraction(rng) * (t - 1);
    const SectionAxes ours = CrossSectionAxes(a1, a2, a3, cx, cy, lambda);
    // Required for every draw, including those where the closed form below gives NaN or a tiny
    // axis and the comparison is skipped.
    ASSERT_TRUE(std::isfinite(ours.u) && std::isfinite(ours.v) && std::isfinite(ours.ratio));
    const SectionAxes ref = TextbookAxes(a1, a2, a3, cx, cy, lambda);
    // Compare only where the closed form is well conditioned.
    if (!(ref.u > 1e-3 && ref.v > 1e-3)) continue;
    ++compared;
    const double scale = std::hypot(ref.u, ref.v);
    EXPECT_NEAR(ours.u, ref.u, 1e-7 * scale);
    EXPECT_NEAR(ours.v, ref.v, 1e-7 * scale);
    EXPECT_NEAR(ours.ratio, ref.ratio, 1e-7 * ref.ratio);
  }
  EXPECT_GT(compared, 1000);
}

// Two slices at once must give each slice's TriangulateSlice bit for bit,
// whichever of them fails and wherever it fails: every pair of a row's
// slices (fitted objects of all sizes, in front of and beside the cameras,
// thin and elongated, and broken edges), for both signs of the baseline,
// several thinness settings and missing or coinciding cameras; the second
// slice from the same row and from another row.
TEST(StereoTriangulatorTest, TwoSlicesAtOnceMatchOneAtATime) {
  // Compares bytes because == would call two equal NaNs different and would let 0.0 pass for -0.0.
  auto same_bits = [](const CurvePoint& a, const CurvePoint& b) {
    return std::memcmp(a.axis_a.data(), b.axis_a.data(), 3 * sizeof(double)) == 0 &&
           std::memcmp(a.axis_b.data(), b.axis_b.data(), 3 * sizeof(double)) == 0 &&
           std::memcmp(a.position.data(), b.position.data(), 3 * sizeof(double)) == 0 &&
           std::memcmp(&a.row, &b.row, sizeof a.row) == 0 && a.label == b.label &&
           a.principal_axes == b.principal_axes;
  };
  const double nan = std::nan("");
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> range(30.0, 900.0), side(-1.2, 1.2), radius(0.2, 60.0),
      column(-20.0, 660.0);
  int compared = 0, valid = 0;
  for (double baseline : {-40.0, 40.0}) {
    auto [m0, m1] = fixtures::MakeStereoPair(640, 480, 400.0, baseline, 321.5, 318.0, 240.0);
    CameraModel same = m1;
    same.Init(640, 480, m0.XOffset(), 318.0, 240.0, 400.0, m0.InverseBaseline(), m0.DisparityOffset());
    std::vector<std::vector<Slice>> rows;
    for (double y : {3.0, 121.25, 240.0, 397.5}) {
      std::vector<Slice>& slices = rows.emplace_back();
      for (int n = 0; n < 14; ++n) {
        const double r = range(rng);
        Slice s;
        if (RenderSlice(m0, m1, y, fixtures::PointInRowPlane(m0, y, side(rng) * r, r), radius(rng), s))
          slices.push_back(s);
      }
      // With every slice paired with every other, the copy also puts equal edges from two separate
      // entries into both places.
      slices.push_back(slices[0]);  // one section twice
      // Lies midway between the cameras, where the ellipse's cross term vanishes. The slice is
      // written straight into its new place in the vector.
      RenderSlice(m0, m1, y, fixtures::PointInRowPlane(m0, y, 0.0, 250.0), 6.0, slices.emplace_back());
      // A copy, not a reference, since the insertion below may move the vector's storage.
      const Slice g = slices[1];
      const Slice broken[] = {{y, g.xa0, g.xb0, g.xa0 - 5, g.xb0 - 5}, {y, g.xa0, g.xb0, g.xa0, g.xb0},
                              {y, g.xb0, g.xa0, g.xb1, g.xa1},         {y, g.xa0, g.xa0, g.xa1, g.xa1},
                              {y, nan, g.xb0, g.xa1, g.xb1},           {y, g.xa0, g.xb0, g.xa1, INFINITY}};
      slices.insert(slices.end(), std::begin(broken), std::end(broken));
      // Arbitrary columns, partly outside the 640 of the image and in no particular order, so
      // these slices may fail at different stages.
      for (int n = 0; n < 6; ++n) slices.push_back({y, column(rng), column(rng), column(rng), column(rng)});
    }
    {
      struct Setup {
        const CameraModel *c0, *c1;
        double thinness;
      } setups[] = {{&m0, &m1, 1.2}, {&m0, &m1, 0.0},   {&m0, &m1, 100.0},
                    {&m0, &m1, 1e4}, {&m0, &same, 1.2}, {nullptr, &m1, 1.2}};
      for (const Setup& setup : setups) {
        // Two triangulators, so that neither can profit from what the other has kept of a row or
        // slice.
        StereoTriangulator pair, single;
        pair.SetCameras(setup.c0, setup.c1);
        single.SetCameras(setup.c0, setup.c1);
        pair.SetThinness(setup.thinness);
        single.SetThinness(setup.thinness);
        for (size_t r = 0; r < rows.size(); ++r) {
          // First the row with itself, then with the next one; the modulo pairs the last row with
          // the first.
          for (const std::vector<Slice>* others : {&rows[r], &rows[(r + 1) % rows.size()]}) {
            for (const Slice& a : rows[r]) {
              for (const Slice& b : *others) {
                const double first[4] = {a.xa0, a.xb0, a.xa1, a.xb1},
                             second[4] = {b.xa0, b.xb0, b.xa1, b.xb1};
                CurvePoint pa, pb;
                // Slices of one row go through the call with a single y, the others through the
                // one that takes a row for each slice.
                if (a.y == b.y) {
                  pair.TriangulateSlices(a.y, first, second, pa, pb);
                } else {
                  pair.TriangulateSlices(a.y, first, b.y, second, pa, pb);
                }
                const CurvePoint ea = Triangulate(single, a), eb = Triangulate(single, b);
                ASSERT_TRUE(same_bits(pa, ea) && same_bits(pb, eb))
                    << "rows " << a.y << " / " << b.y << " baseline " << baseline << " thinness "
                    << setup.thinness << " edges " << a.xa0 << " " << a.xb0 << " " << a.xa1 << " " << a.xb1
                    << " / " << b.xa0 << " " << b.xb0 << " " << b.xa1 << " " << b.xb1;
                ++compared;
                valid += (ea.label == 0) + (eb.label == 0);
              }
            }
          }
        }
      }
    }
  }
  // Each pair adds up to two valid slices, so for 1000 pairs more than 500 of the 2000 results
  // must be valid. Agreement among failed slices alone is not enough.
  EXPECT_GT(valid, compared / 2);
}

}  // namespace
