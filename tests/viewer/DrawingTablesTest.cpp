// The drawing module's tables and colours, and the rotations its shapes use.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/viewer/HandviewTestSupport.h"
#include "viewer/DrawingTables.h"

namespace {

// Uses EXPECT rather than ASSERT, so a wrong colour reports each channel that differs, with the
// label naming the case.
void ExpectRgb(const Rgb& c, float r, float g, float b, const char* what) {
  EXPECT_NEAR(c.r, r, 1e-6) << what;
  EXPECT_NEAR(c.g, g, 1e-6) << what;
  EXPECT_NEAR(c.b, b, 1e-6) << what;
}

TEST(DrawingTablesTest, HsvCornersOfTheHueCircle) {
  ExpectRgb(hsvToRgb(0, 1, 1), 1, 0, 0, "red");
  ExpectRgb(hsvToRgb(120, 1, 1), 0, 1, 0, "green");
  ExpectRgb(hsvToRgb(240, 1, 1), 0, 0, 1, "blue");
  ExpectRgb(hsvToRgb(60, 1, 1), 1, 1, 0, "yellow");
  // Hue 300 begins the last 60-degree sector. The lowest channel is v(1 - s) = 0.8 * 0.5 = 0.4,
  // while red and blue both stay at v = 0.8.
  ExpectRgb(hsvToRgb(300, 0.5f, 0.8f), 0.8f, 0.4f, 0.8f, "magenta, half saturated");
  const Rgb wrapped = hsvToRgb(360, 0.3f, 0.6f), zero = hsvToRgb(0, 0.3f, 0.6f);
  ExpectRgb(wrapped, zero.r, zero.g, zero.b, "360 is 0");
  // A negative hue takes the last sector: (v, p, q) with f = hh - i.
  ExpectRgb(hsvToRgb(-30, 1, 1), 1, 0, 1.5f, "negative hue takes the last sector");
}

TEST(DrawingTablesTest, IdColoursAreAFifthOfTheCircleApartFromTheSeededGenerator) {
  initDrawingTables();
  const std::vector<Rgb> expected = viewertest::IdColoursFromDefinition();
  // Must stop the test on failure: the loop reads expected[0] to expected[198], one entry for each
  // id from 1 to 199.
  ASSERT_EQ(expected.size(), 199u);
  for (int i = 1; i < 200; ++i) {
    const Rgb& e = expected[std::size_t(i - 1)];
    ExpectRgb(idColour(i), e.r, e.g, e.b, "table entry");
  }
  ExpectRgb(idColour(-1), 1, 0, 0, "negative");
  ExpectRgb(idColour(0), 0.8f, 0.8f, 0.8f, "zero");
  // The first id past the table gets the same grey as 0; ids do not wrap round to the start.
  ExpectRgb(idColour(200), 0.8f, 0.8f, 0.8f, "200");
  ExpectRgb(idColour(250), 0.8f, 0.8f, 0.8f, "250");
}

TEST(DrawingTablesTest, NormalQuantilesAndRamp) {
  EXPECT_NEAR(inverseNormalCdf(0.5), 0, 1e-12);
  // The true quantiles at 0 and 1 are infinite; the function answers with the largest finite
  // doubles, so the comparison can be exact.
  EXPECT_EQ(inverseNormalCdf(0), -std::numeric_limits<double>::max());
  EXPECT_EQ(inverseNormalCdf(1), std::numeric_limits<double>::max());
  // Known quantiles of the standard normal (all three regions).
  EXPECT_NEAR(inverseNormalCdf(0.01), -2.326348, 1e-5);
  EXPECT_NEAR(inverseNormalCdf(0.975), 1.959964, 1e-5);
  // 0.8413447 is the share of a standard normal lying below one standard deviation.
  EXPECT_NEAR(inverseNormalCdf(0.8413447), 1.0, 1e-5);
  EXPECT_NEAR(normalDensity(0), 1 / std::sqrt(2 * M_PI), 1e-15);
  const auto ramp = buildNormalColourRamp();
  // The ramp spans the 1% to 99% quantiles, hence ends at -2.326 and 2.326.
  EXPECT_NEAR(ramp.front().z, -2.326, 1e-3);
  EXPECT_NEAR(ramp.back().z, 2.326, 1e-3);
  // Blue-ish in the tails (hue near 220), red-ish at the median.
  EXPECT_GT(ramp.front().colour.b, ramp.front().colour.r);
  EXPECT_GT(ramp[15].colour.r, ramp[15].colour.b);
}

TEST(DrawingTablesTest, FadeProfileRisesThenFollowsACircle) {
  EXPECT_DOUBLE_EQ(fadeProfile(0), 0);
  EXPECT_NEAR(fadeProfile(0.025), 0.5, 1e-12);
  // On the unit circle, sqrt(1 - 0.6 * 0.6) = 0.8; the same curve comes down to 0 at 1.
  EXPECT_NEAR(fadeProfile(0.6), 0.8, 1e-12);
  EXPECT_NEAR(fadeProfile(1), 0, 1e-12);
}

TEST(DrawingTablesTest, RateCounterCountsOverItsSpan) {
  RateCounter c(10);
  for (int i = 0; i < 30; ++i) c.tick();
  // 30 ticks over the span from 10 to 12 give 30 / 2 = 15.
  EXPECT_DOUBLE_EQ(c.rate(12), 15);
  c.restart(20);
  EXPECT_EQ(c.count(), 0);
  EXPECT_DOUBLE_EQ(c.start(), 20);
}

// Rotates z by an axis-angle rotation (Rodrigues).
std::array<double, 3> Turned(const AxisAngle& r) {
  // The axis may have any length except zero, which would make k NaN and fail the comparisons.
  const double n = std::sqrt(r.axis[0] * r.axis[0] + r.axis[1] * r.axis[1] + r.axis[2] * r.axis[2]);
  const double k[3] = {r.axis[0] / n, r.axis[1] / n, r.axis[2] / n};
  const double a = r.degrees * M_PI / 180, c = std::cos(a), s = std::sin(a);
  // v = z: v c + (k x v) s + k (k . v)(1 - c)
  return {k[1] * s + k[0] * k[2] * (1 - c), -k[0] * s + k[1] * k[2] * (1 - c), c + k[2] * k[2] * (1 - c)};
}

TEST(DrawingTablesTest, OrientZAxisTurnsZOntoTheVector) {
  // The last two vectors lie along z, where the cross product with z vanishes and gives no
  // rotation axis; the length 2 also shows that only direction counts.
  const double cases[][3] = {{1, 0, 0},         {0, 1, 0},  {0.3, -0.4, 0.866},
                             {0.2, 0.1, -0.97}, {0, 0, -1}, {0, 0, 2}};
  for (const auto& v : cases) {
    const AxisAngle r = orientZAxis(v);
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const auto t = Turned(r);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(t[i], v[i] / len, 1e-9) << v[0] << " " << v[1] << " " << v[2];
  }
}

TEST(DrawingTablesTest, TipRingRotationClampsItsArgument) {
  // m[10], the z axis's own z component, sits just past 1 as rounding can leave it; an unclamped
  // arccosine would return NaN.
  double m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1.0000001, 0, 0, 0, 0, 1};
  EXPECT_TRUE(std::isfinite(tipRingRotation(m).degrees));
  // Clamped to -1, this is a half turn, reported with a negative sign.
  m[10] = -1.0000001;
  EXPECT_NEAR(tipRingRotation(m).degrees, -180, 1e-9);
}

}  // namespace
