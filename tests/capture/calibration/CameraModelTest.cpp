/*
 * Checks the arithmetic of CameraModel, which turns a row and a pair of matching columns into a
 * lateral position and a range. The disparity term D is the column difference times the inverse
 * baseline plus the disparity offset, and a point is accepted only when D is positive. Expected
 * values come from hand calculation, from projecting known points forward first, or from comparing
 * the paired form with two single calls. Unusable models have to report failure or 0 instead of
 * dividing.
 */
#include "capture/calibration/CameraModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "tests/fixtures/StereoScene.h"

namespace {

TEST(CameraModelTest, InitStoresValuesAndDerivesFieldOfView) {
  CameraModel m;
  m.Init(640, 480, 20.0, 321.5, 238.25, 320.0, 0.025, 0.125);
  int w, h;
  double x, cx, cy, f, ib, d;
  m.GetParameters(w, h, x, cx, cy, f, ib, d);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  EXPECT_EQ(x, 20.0);
  EXPECT_EQ(cx, 321.5);
  EXPECT_EQ(cy, 238.25);
  EXPECT_EQ(f, 320.0);
  EXPECT_EQ(ib, 0.025);
  EXPECT_EQ(d, 0.125);
  EXPECT_DOUBLE_EQ(m.FocalPerWidth(), 0.5);
  EXPECT_DOUBLE_EQ(m.FieldOfView(), std::numbers::pi / 2);
  EXPECT_TRUE(m.IsUsable());

  // Assign takes nine numbers and cuts the sizes to whole pixels: 640.9 becomes 640, where
  // rounding would give 641. The 99.0 in third place has no effect, as the field of view still
  // follows from focal length and width.
  const double values[9] = {640.9, 480.2, 99.0, 20.0, 321.5, 238.25, 320.0, 0.025, 0.125};
  CameraModel n;
  n.Assign(values);
  EXPECT_EQ(n.Width(), 640);
  EXPECT_EQ(n.Height(), 480);
  EXPECT_EQ(n.XOffset(), 20.0);
  EXPECT_EQ(n.DisparityOffset(), 0.125);
  EXPECT_DOUBLE_EQ(n.FieldOfView(), m.FieldOfView());
}

TEST(CameraModelTest, DegenerateModelsDivideByNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int width;
    double focal;
  } cases[] = {{0, 320.0}, {-640, 320.0}, {640, 0.0}, {640, -320.0}, {640, nan}};
  // The NaN case matters because a test such as focal <= 0 is false for NaN and would let it
  // through.
  for (const Case& k : cases) {
    CameraModel m;
    m.Init(k.width, 480, 0.0, 320.0, 240.0, k.focal, 0.025, 0.0);
    EXPECT_FALSE(m.IsUsable());
    EXPECT_EQ(m.FocalPerWidth(), 0.0);
    EXPECT_EQ(m.FieldOfView(), 0.0);
    double w, e;
    EXPECT_FALSE(m.RowDirection(240.0, w, e)) << k.width << " " << k.focal;
  }
  // Without a disparity scale every disparity term is the offset, 0 here.
  CameraModel m;
  m.Init(640, 480, 0.0, 320.0, 240.0, 320.0, 0.0, 0.0);
  EXPECT_FALSE(m.IsUsable());
  double lateral, range;
  EXPECT_FALSE(m.ProjectDisparity(100.0, 300.0, 310.0, lateral, range));
}

TEST(CameraModelTest, ProjectDisparityRejectsTermsThatAreNotPositive) {
  CameraModel m;
  m.Init(640, 480, 20.0, 320.0, 240.0, 400.0, 0.025, 0.0);
  double lateral = 0, range = 0;
  EXPECT_FALSE(m.ProjectDisparity(240.0, 300.0, 300.0, lateral, range));  // zero: a point at infinity
  EXPECT_FALSE(m.ProjectDisparity(240.0, 300.0, 290.0, lateral, range));  // negative
  EXPECT_FALSE(m.ProjectDisparity(240.0, std::nan(""), 300.0, lateral, range));
  ASSERT_TRUE(m.ProjectDisparity(240.0, 300.0, 310.0, lateral, range));
  // D = 10 * 0.025 = 0.25: range = 400 / 0.25 on the central row, lateral = -20 / 0.25 + 20.
  EXPECT_DOUBLE_EQ(range, 1600.0);
  // The first -20 is column 300 minus the centre 320, the last 20 is the model's own x offset: -80
  // + 20 = -60.
  EXPECT_DOUBLE_EQ(lateral, -60.0);
}

TEST(CameraModelTest, ProjectDisparityInvertsTheStereoProjection) {
  struct Case {
    double baseline;
    int row_scale, column_scale;
    fixtures::Vec3 p;
  } cases[] = {{-40, 1, 1, {0, 200, 0}},  {-40, 1, 1, {-35, 120, 40}}, {-40, 2, 1, {60, 400, -90}},
               {-40, 4, 2, {-5, 90, 10}}, {40, 1, 1, {-35, 120, 40}},  {55, 2, 1, {60, 400, -90}}};
  for (const Case& k : cases) {
    auto [m0, m1] = fixtures::MakeStereoPair(640, 480, 410.0, k.baseline, 322.5, 317.25, 236.0, k.row_scale,
                                             k.column_scale);
    double x0, y0, x1, y1, lateral, range;
    ASSERT_TRUE(fixtures::ProjectPoint(m0, k.p, x0, y0));
    ASSERT_TRUE(fixtures::ProjectPoint(m1, k.p, x1, y1));
    // ProjectDisparity takes a single row for both columns, so the pair has to see the point on
    // the same one.
    EXPECT_NEAR(y0, y1, 1e-12);
    ASSERT_TRUE(m0.ProjectDisparity(y0, x0, x1, lateral, range));
    // The triangulation frame holds the point at u = -lateral.
    EXPECT_NEAR(-lateral, k.p.x, 1e-9);
    EXPECT_NEAR(range, std::hypot(k.p.y, k.p.z), 1e-9);
    double w, e;
    // w and e split the range into its two components. For the point {60, 400, -90} the range is
    // hypot(400, 90) = 410, so w is 400 / 410 and e is -90 / 410.
    ASSERT_TRUE(m0.RowDirection(y0, w, e));
    EXPECT_NEAR(range * w, k.p.y, 1e-9);
    EXPECT_NEAR(range * e, k.p.z, 1e-9);
  }
}

TEST(CameraModelTest, SplitBaselineCentresThePair) {
  CameraModel a, b;
  a.Init(640, 480, 0.0, 320, 240, 400, 0.05, 0);
  b.Init(640, 480, 20.0, 320, 240, 400, 0.05, 0);
  // With a at 0, a receives half of b's offset and b the negative half: 20 becomes 10 and -10. The
  // call changes both models, which is why both are set up again before the second case.
  a.SplitBaseline(b);
  EXPECT_EQ(a.XOffset(), 10.0);
  EXPECT_EQ(b.XOffset(), -10.0);
  b.Init(640, 480, -40.0, 320, 240, 400, 0.05, 0);
  a.Init(640, 480, 0.0, 320, 240, 400, 0.05, 0);
  a.SplitBaseline(b);
  EXPECT_EQ(a.XOffset(), 20.0);
  EXPECT_EQ(b.XOffset(), -20.0);
}

// The paired form must give the single form's values bit for bit (its lanes
// are separate roundings of the same operations) and fail when either fails.
TEST(CameraModelTest, ProjectDisparityPairMatchesTwoSingleProjections) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Column {
    double x0, x1;
  };
  const Column columns[] = {{300.0, 310.0}, {300.0, 300.0},    {300.0, 290.0},
                            {nan, 300.0},   {12.375, 13.0625}, {611.2871, 640.93017},
                            {0.1, 0.3},     {320.0, 1e308},    {-4.5e-3, 1.1e-300}};
  for (double ib : {0.025, -0.0375}) {
    for (int row_scale : {1, 2}) {
      CameraModel m;
      // The negative scale comes with an offset of 0.5 so that some terms stay positive. Equal
      // columns 300 and 300 then give D = 0.5 and pass, while with 0.025 and offset 0 they give D
      // = 0 and fail.
      m.Init(640, 480, 20.0, 321.5, 238.25, 401.3, ib, ib < 0 ? 0.5 : 0.0);
      m.SetPixelScale(row_scale, 3 - row_scale);
      for (double y : {0.0, 117.3, 240.0, 479.5}) {
        for (const Column& a : columns) {
          // All 81 ordered combinations run, so each column pair is tried in both lanes, next to
          // good and bad neighbours.
          for (const Column& b : columns) {
            double lateral[2], range[2], la, ra, lb, rb;
            const double x0[2] = {a.x0, b.x0}, x1[2] = {a.x1, b.x1};
            const bool single_a = m.ProjectDisparity(y, a.x0, a.x1, la, ra);
            const bool single_b = m.ProjectDisparity(y, b.x0, b.x1, lb, rb);
            const bool pair = m.ProjectDisparityPair(y, x0, x1, lateral, range);
            ASSERT_EQ(pair, single_a && single_b) << y << " " << a.x0 << " " << b.x0;
            // The single results are not initialised and may be unset after a refusal, so they are
            // read only when both calls succeeded.
            if (!pair) continue;
            EXPECT_EQ(std::memcmp(&lateral[0], &la, sizeof la), 0);
            EXPECT_EQ(std::memcmp(&range[0], &ra, sizeof ra), 0);
            EXPECT_EQ(std::memcmp(&lateral[1], &lb, sizeof lb), 0);
            EXPECT_EQ(std::memcmp(&range[1], &rb, sizeof rb), 0);
          }
        }
      }
    }
  }
}

}  // namespace
