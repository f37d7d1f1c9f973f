/*
 * Checks the geometry of elliptical cross-sections, the point cloud that stores them, and the arc
 * length of a parabola. An ellipse is given by its centre and two half-axis vectors that need not
 * be perpendicular, so radii, foci and elongation have to be derived from both vectors together.
 * Degenerate shapes, flat or without extent, must still give finite results. The random cases use
 * fixed seeds, so a failure repeats on the next run with the same library.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "tracking/hands/Chain.h"
#include "tracking/stereo/CurveCloud.h"

namespace {

CurvePoint Section(Vec3 a, Vec3 b, Vec3 centre = Vec3(0, 200, 0)) {
  // FromAxes takes the second axis before the first, so the arguments are swapped for a to end up
  // in axis_a. This order decides the sign of the normal.
  CurvePoint p = CurvePoint::FromAxes(centre, b, a);
  return p;
}

TEST(CurvePointTest, MeasuresOfAnEllipse) {
  CurvePoint p = Section(Vec3(6, 0, 0), Vec3(0, 2, 0));
  EXPECT_NEAR(p.MajorRadius(), 6.0, 1e-12);
  EXPECT_NEAR(p.MinorRadius(), 2.0, 1e-12);
  EXPECT_NEAR(p.AxisProduct(), 12.0, 1e-12);
  EXPECT_NEAR(p.SquaredElongation(), 9.0, 1e-12);
  EXPECT_NEAR(p.Elongation(), 3.0, 1e-12);
  // The normal is the cross product of a and b, so its length equals the axis product of 12.
  EXPECT_EQ(p.AxisNormal(), Vec3(0, 0, 12));
  // A flat ellipse reports a capped, finite elongation.
  CurvePoint flat = Section(Vec3(6, 0, 0), Vec3(3, 0, 0));
  // Both axes lie along x, which makes the minor radius 0. A plain ratio of the radii would divide
  // by zero.
  EXPECT_EQ(flat.SquaredElongation(), kMaxSquaredElongation);
  EXPECT_TRUE(std::isfinite(flat.Elongation()));
  EXPECT_EQ(flat.MinorRadius(), 0.0);
}

// The chain statistics take the radii and the elongation in one call: the
// same values as the two separate ones, flat and empty ellipses included.
TEST(CurvePointTest, RadiiAndElongationTogetherAsApart) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-10, 10);
  std::vector<std::pair<Vec3, Vec3>> axes = {{Vec3(6, 0, 0), Vec3(3, 0, 0)}, {Vec3::Zero(), Vec3::Zero()},
                                             {Vec3(6, 0, 0), Vec3(0, 2, 0)}};
  for (int k = 0; k < 200; ++k) axes.push_back({Vec3(u(rng), u(rng), u(rng)), Vec3(u(rng), u(rng), u(rng))});
  for (const auto& [a, b] : axes) {
    double major, minor, together_major, together_minor, squared;
    EllipseRadii(a, b, &major, &minor);
    EllipseRadiiAndSquaredElongation(a, b, &together_major, &together_minor, &squared);
    // The comparison is exact, with no tolerance, so both routes must compute equal values. A NaN
    // would fail too, as it equals nothing, and this covers the ellipse with two zero axes.
    EXPECT_EQ(together_major, major);
    EXPECT_EQ(together_minor, minor);
    EXPECT_EQ(squared, EllipseSquaredElongation(a, b));
  }
}

TEST(CurvePointTest, OrthogonalizeKeepsTheEllipse) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-10, 10);
  for (int k = 0; k < 200; ++k) {
    CurvePoint p = Section(Vec3(u(rng), u(rng), u(rng)), Vec3(u(rng), u(rng), u(rng)));
    const CurvePoint before = p;
    // Many pairs of half-axes describe the same ellipse. The call swaps the given pair for the
    // perpendicular one, so the major radius and the axis product stay as they were and the longer
    // axis now has the length of the major radius.
    p.OrthogonalizeAxes();
    EXPECT_TRUE(p.principal_axes);
    EXPECT_NEAR(p.axis_a.dot(p.axis_b), 0.0, 1e-9 * (1 + before.axis_a.squaredNorm() + before.axis_b.squaredNorm()));
    EXPECT_NEAR(p.MajorRadius(), before.MajorRadius(), 1e-9 * (1 + before.MajorRadius()));
    EXPECT_NEAR(p.AxisProduct(), before.AxisProduct(), 1e-9 * (1 + before.AxisProduct()));
    EXPECT_NEAR(std::max(p.axis_a.norm(), p.axis_b.norm()), before.MajorRadius(), 1e-9 * (1 + before.MajorRadius()));
  }
  // Once principal, nothing changes.
  CurvePoint q = Section(Vec3(1, 1, 0), Vec3(0, 1, 0));
  // The flag is believed without a check: these axes have a dot product of 1, yet they are left
  // alone. Code that changes the axes of a point marked principal must also reset the flag, or the
  // call will do nothing.
  q.principal_axes = true;
  q.OrthogonalizeAxes();
  EXPECT_EQ(q.axis_a, Vec3(1, 1, 0));
}

TEST(CurvePointTest, FociAndMajorAxisDistance) {
  CurvePoint p = Section(Vec3(0, 3, 0), Vec3(5, 0, 0), Vec3(1, 2, 3));  // major axis along x (b)
  Vec3 f1, f2;
  // The foci lie sqrt(25 - 9) = 4 from the centre along the major axis, so x is 1 - 4 = -3 and 1 +
  // 4 = 5.
  p.Foci(&f1, &f2);
  EXPECT_NEAR((f1 - Vec3(-3, 2, 3)).norm(), 0.0, 1e-12);
  EXPECT_NEAR((f2 - Vec3(5, 2, 3)).norm(), 0.0, 1e-12);
  // The distance is taken to the endless line through the major axis, here y = 2 and z = 3. The
  // point at x = 10 is beyond the ellipse's end at x = 6 and still measures 6 - 2 = 4.
  EXPECT_NEAR(p.DistanceFromMajorAxis(Vec3(10, 6, 3)), 4.0, 1e-12);
  CurvePoint circle = Section(Vec3(4, 0, 0), Vec3(0, 4, 0));
  circle.Foci(&f1, &f2);
  EXPECT_EQ(f1, circle.position);
  EXPECT_EQ(f2, circle.position);
  // With no extent there is no major direction to normalise, and the foci must not turn into NaN.
  CurvePoint none = Section(Vec3::Zero(), Vec3::Zero());
  none.Foci(&f1, &f2);
  EXPECT_TRUE(IsFinite(f1) && IsFinite(f2));
}

TEST(CurvePointTest, Plausibility) {
  struct Case {
    Vec3 a, b, centre;
    int label;
    bool plausible;
  } cases[] = {
      {{8, 0, 0}, {0, 8, 0}, {0, 300, 0}, 0, true},
      {{50, 0, 0}, {0, 3, 0}, {0, 300, 0}, 0, false},       // axis ratio above 12
      {{36, 0, 0}, {0, 3, 0}, {0, 300, 0}, 0, true},        // ratio exactly 12
      {{8, 0, 0}, {0, 8, 0}, {0, 1001, 0}, 0, false},      // too high
      {{8, 0, 0}, {0, 8, 0}, {0, 1000, 0}, 0, true},
      {{8, 0, 0}, {0, 8, 0}, {0, 300, 0}, -1, false},      // invalid label
      {{100, 0, 0}, {0, 41, 0}, {0, 300, 0}, 0, false},    // axis product 4100
      {{0, 0, 0}, {0, 0, 0}, {0, 300, 0}, 0, false},       // no extent
  };
  // The limits on ratio and height include their end values: 36 / 3 = 12 and a height of 1000
  // pass. The 100 by 41 ellipse has a ratio of only about 2.4, so it fails on its size.
  for (const Case& c : cases) {
    CurvePoint p = Section(c.a, c.b, c.centre);
    p.label = c.label;
    EXPECT_EQ(p.IsPlausible(), c.plausible) << c.a.transpose() << " / " << c.b.transpose();
    // Elongation is capped at this very value, so the extra limit excludes nothing and both checks
    // must agree.
    EXPECT_EQ(p.IsPlausibleWithin(kMaxSquaredElongation), c.plausible);
  }
  // With a limit on the elongation as well (3.5, squared 12.25).
  const struct {
    Vec3 a, b;
    bool within;
  } elongated[] = {
      {{7, 0, 0}, {0, 2, 0}, true},                                    // ratio exactly 3.5
      {{7.01, 0, 0}, {0, 2, 0}, false},                                // just above
      {{0, 0, 7}, {2, 0, 0}, true},     {{8, 0, 0}, {0, 8, 0}, true},  // a circle
      {{36, 0, 0}, {0, 3, 0}, false},                                  // plausible, but ratio 12
      {{50, 0, 0}, {0, 3, 0}, false},                                  // not plausible
  };
  // The limit is passed squared, as 12.25. A ratio of 7 / 2 gives exactly that and passes, while
  // 7.01 / 2 gives about 12.29 and fails.
  for (const auto& e : elongated)
    EXPECT_EQ(Section(e.a, e.b, Vec3(0, 300, 0)).IsPlausibleWithin(3.5 * 3.5), e.within) << e.a.transpose();
}

TEST(CurveCloudTest, StartsInvalidAndCopiesOnlyTheValidPart) {
  auto a = std::make_unique<CurveCloud>();
  auto b = std::make_unique<CurveCloud>();
  EXPECT_EQ(a->count, 0);
  EXPECT_EQ(a->points[7999].label, -1);
  CurvePoint p = Section(Vec3(1, 0, 0), Vec3(0, 1, 0));
  p.row = 3.5f;
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(a->Append(p, 2.0f + k));
  {
    // The cloud serves as its own mutex, and the caller holds the source's lock for the length of
    // the copy.
    std::lock_guard<CurveCloud> lock(*a);
    a->CopyTo(*b);
  }
  EXPECT_EQ(b->count, 3);
  EXPECT_EQ(b->points[2].row, 3.5f);
  EXPECT_EQ(b->depth[2], 4.0f);
  // The slot just past the count keeps its invalid label, so readers can tell it was not filled.
  EXPECT_EQ(b->points[3].label, -1);
  // Setting the count directly imitates a full cloud. Append must then refuse with false, as there
  // is no slot left to write.
  a->count = CurveCloud::kCapacity;
  EXPECT_FALSE(a->Append(p));
}

// Arc length of c0 + c1 t + c2 t^2, against a fine numerical integral.
double NumericArc(double t0, double t1, const Vec3& c1, const Vec3& c2) {
  const int n = 200000;
  double sum = 0.0;
  const double h = (t1 - t0) / n;
  // Midpoint rule: the speed |c1 + 2 t c2| is taken in the middle of each slice and multiplied by
  // the slice width. The constant term c0 drops out of the derivative, so it is not a parameter.
  for (int k = 0; k < n; ++k) sum += (c1 + 2.0 * (t0 + (k + 0.5) * h) * c2).norm() * h;
  return sum;
}

TEST(ParabolaArcLengthTest, MatchesTheIntegralFromCurvedToNearlyStraight) {
  struct Case {
    double t0, t1;
    Vec3 c1, c2;
  } cases[] = {
      {0, 10, {1, 0, 0}, {0, 0.5, 0}},
      {-5, 5, {0.3, 0.2, 1}, {0.01, -0.02, 0.005}},
      {100, 300, {0.1, 0.0, 0.9}, {1e-4, 0, 0}},
      {100, 300, {0.1, 0.0, 0.9}, {1e-9, 1e-10, 0}},   // nearly straight
      {100, 300, {0.1, 0.0, 0.9}, {1e-14, 0, 0}},
      {0, 10, {0, 0, 0}, {0, 0, 1}},                   // speed passes through zero at t = 0
      {-10, 10, {2, 0, 0}, {-0.1, 0, 0}},              // straight line through a stop (speed 0 at t = 10)
      {-10, 10, {2, 0, 0}, {0.3, 0, 0}},               // reverses direction halfway
      {0, 10, {1, 2, 3}, {0, 0, 0}},                   // a straight line
  };
  for (const Case& c : cases) {
    // The result is the distance travelled, not the net displacement. With c1 = 2 and c2 = 0.3
    // along x, the path from -10 to 10 turns back at t = -3.33 and measures about 66.7, though the
    // end points are 40 apart.
    const double expected = NumericArc(c.t0, c.t1, c.c1, c.c2);
    const double got = ParabolaArcLength(c.t0, c.t1, c.c1, c.c2);
    // The tolerance grows with the length, so long arcs are held to a relative error and very
    // short ones to about 1e-6. The tiny c2 cases matter because the usual closed formula divides
    // by the size of c2 and loses its digits as that nears zero.
    EXPECT_NEAR(got, expected, 1e-6 * (1 + expected)) << c.c1.transpose() << " / " << c.c2.transpose();
  }
}

}  // namespace
