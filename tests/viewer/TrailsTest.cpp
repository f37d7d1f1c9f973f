// Fingertip trails: gaps, the 240 cap, ageing, filter steps from frame ids,
// and the ribbon and plain trail geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "viewer/Trails.h"
#include "viewer/filters/Geometry.h"

namespace {

using Eigen::Vector3d;

std::vector<TrailTip> Tip(int id, Vector3d at) { return {{id, at}}; }

TEST(TrailRecordTest, SumsFollowPushesAndPops) {
  TrailRecord r;
  r.push({1, 2, 3}, 0);
  r.push({3, 4, 5}, 0.1);
  EXPECT_EQ(r.sampleCount(), 2);
  EXPECT_TRUE(r.sum().isApprox(Vector3d(4, 6, 8)));
  EXPECT_TRUE(r.sumOfSquares().isApprox(Vector3d(10, 20, 34)));
  r.popOldest();
  EXPECT_TRUE(r.sum().isApprox(Vector3d(3, 4, 5)));
  EXPECT_EQ(r.point(0), Vector3d(3, 4, 5));
}

TEST(TrailRecordTest, HoldsAtMost240AndDropsTheOldestFirst) {
  TrailRecord r;
  r.maximumAge = 1e9;
  for (int i = 0; i < 241; ++i) r.append(Vector3d(i, 0, 0), 0.001 * i);
  EXPECT_EQ(r.sampleCount(), 240);
  EXPECT_EQ(r.point(0).x(), 1);
  EXPECT_EQ(r.point(239).x(), 240);
  // At 300 frames a second a one-second trail is cut at 240 samples.
  TrailRecord fast;
  for (int i = 0; i < 300; ++i) fast.append(Vector3d::Zero(), i / 300.0);
  EXPECT_EQ(fast.sampleCount(), 240);
}

TEST(TrailRecordTest, AgeTrimsSamplesOlderThanTheMaximumAge) {
  TrailRecord r;
  for (int i = 0; i <= 20; ++i) r.append(Vector3d::Zero(), 0.1 * i);  // 0 .. 2 s
  // Samples older than 1 s before the newest are gone.
  EXPECT_LE(r.latestTime - r.time(0), 1.0 + 1e-9);
  EXPECT_GE(r.sampleCount(), 10);
  r.trimByAge(10);
  EXPECT_EQ(r.sampleCount(), 0);
}

TEST(FingerTrailsTest, GapsOfMoreThanAQuarterSecondStartANewTrail) {
  FingerTrails trails;
  trails.updateFingerTrails(Tip(3, {0, 0, 0}), 1, 10.0);
  trails.updateFingerTrails(Tip(3, {1, 0, 0}), 2, 10.2);  // 0.2 s: continues
  EXPECT_EQ(trails.raw().at(3).sampleCount(), 2);
  trails.updateFingerTrails(Tip(3, {2, 0, 0}), 3, 10.5);  // 0.3 s: starts anew
  EXPECT_EQ(trails.raw().at(3).sampleCount(), 1);
  EXPECT_EQ(trails.raw().at(3).point(0).x(), 2);
}

TEST(FingerTrailsTest, FilterStepsFollowFrameIdsWithinLimits) {
  FingerTrails trails;
  constexpr int64_t kLowest = std::numeric_limits<int64_t>::min(), kHighest = std::numeric_limits<int64_t>::max();
  // Ids are told apart by their difference in 32 bits, which wraps: ahead by
  // up to 2^31 - 1, else behind.
  const struct {
    int64_t id;
    int steps;
  } cases[] = {
      {1000000, 1},                     // first feed
      {1000005, 5},                     // ids jump by 5
      {1000006, 1},                     // next frame
      {1000006, 0},                     // the same frame again: no step
      {1000006 + (1ll << 31) - 1, 64},  // far ahead (another service)
      {1000007, 1},                     // back again
      {1000007 + (1ll << 31), 1},       // 2^31 on: behind in 32 bits
      {1000007, 1},
      {(1ll << 40) + 1000010, 3},  // 2^40 + 3 on: 3 in 32 bits
      // Ids whose difference overflows 64 bits: 2^32 - 1000005 on, behind;
      // 2^32 - 6 on, behind; 3 on, round the wrap.
      {kLowest + 5, 1},
      {kHighest, 1},
      {kLowest + 2, 3},
      {kLowest + 2 + (1ll << 32), 1},  // 2^32 on: the same in 32 bits, yet another frame
  };
  double now = 1;
  for (const auto& c : cases) {
    trails.updateFingerTrails(Tip(1, {0, 0, 0}), c.id, now += 0.01);
    EXPECT_EQ(trails.lastSteps(), c.steps) << c.id;
  }
}

TEST(FingerTrailsTest, ARepeatedFrameIdFeedsNothing) {
  FingerTrails trails;
  for (int i = 0; i < 12; ++i) trails.updateFingerTrails(Tip(4, {2.0 * i, 0, 0}), i + 1, 1.0 + 0.01 * i);
  EulerFilter& filter = *trails.filters().at(4);
  ASSERT_TRUE(filter.IsInitialized());
  const auto state = filter.PathFilter().State();
  const auto velocity = filter.VelocityFilter().State();
  const int raw = trails.raw().at(4).sampleCount(), filtered = trails.filtered().at(4).sampleCount();
  // Frame 12 taken again a little later: the same tip is no new sample.
  trails.updateFingerTrails(Tip(4, {22, 0, 0}), 12, 1.2);
  EXPECT_EQ(trails.lastSteps(), 0);
  EXPECT_EQ(trails.raw().at(4).sampleCount(), raw);
  EXPECT_EQ(trails.filtered().at(4).sampleCount(), filtered);
  EXPECT_EQ(filter.PathFilter().State(), state);
  EXPECT_EQ(filter.VelocityFilter().State(), velocity);
  // The next frame steps once from frame 12.
  trails.updateFingerTrails(Tip(4, {24, 0, 0}), 13, 1.21);
  EXPECT_EQ(trails.lastSteps(), 1);
  EXPECT_EQ(trails.raw().at(4).sampleCount(), raw + 1);
  EXPECT_EQ(filter.PathFilter().LastPoint(), Vector3d(24, 0, 0));
}

TEST(FingerTrailsTest, NonFiniteTipsAreLeftOut) {
  FingerTrails trails;
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  trails.updateFingerTrails({{1, {nan, 0, 0}}, {2, {0, inf, 0}}, {3, {1, 2, 3}}}, 1, 1.0);
  EXPECT_EQ(trails.raw().size(), 1u);
  EXPECT_EQ(trails.raw().count(3), 1u);
}

TEST(FingerTrailsTest, ExpiryTrimsThenErasesTheIdEverywhere) {
  FingerTrails trails;
  for (int i = 0; i < 10; ++i) trails.updateFingerTrails(Tip(7, {double(i), 0, 0}), i + 1, 1.0 + 0.01 * i);
  EXPECT_EQ(trails.filters().count(7), 1u);
  trails.expireTrails(1.5);
  EXPECT_EQ(trails.raw().at(7).sampleCount(), 10);
  trails.expireTrails(3.0);  // the trail empties
  EXPECT_EQ(trails.raw().count(7), 1u);
  trails.expireTrails(3.1);  // and its id goes at the next expiry
  EXPECT_EQ(trails.raw().count(7), 0u);
  EXPECT_EQ(trails.filtered().count(7), 0u);
  EXPECT_EQ(trails.filters().count(7), 0u);
  // It comes back with a fresh filter.
  trails.updateFingerTrails(Tip(7, {0, 0, 0}), 100, 4.0);
  EXPECT_FALSE(trails.filters().at(7)->IsInitialized());
}

TEST(FingerTrailsTest, FilteredTrailsAreKeptEveryFrame) {
  FingerTrails trails;
  for (int i = 0; i < 30; ++i) trails.updateFingerTrails(Tip(2, {double(i), 0, 0}), i + 1, 1.0 + 0.01 * i);
  ASSERT_EQ(trails.filtered().count(2), 1u);
  EXPECT_GT(trails.filtered().at(2).sampleCount(), 20);
  const TrailRecord path = trails.predictedPath(*trails.filters().at(2));
  EXPECT_EQ(path.sampleCount(), 20);
  for (int k = 0; k < 20; ++k) EXPECT_TRUE(path.point(k).allFinite());
}

// A trail along a known curve, 10 ms apart.
TrailRecord CurveTrail(int n, double speed = 100) {
  TrailRecord r;
  r.maximumAge = 1e9;
  for (int i = 0; i < n; ++i) {
    const double t = 0.01 * i;
    r.append(Vector3d(speed * t, 20 * std::sin(3 * t), 5 * t * t), t);
  }
  return r;
}

TEST(RibbonTest, FitsNeedTwentySamplesAndFollowTheCurve) {
  EXPECT_TRUE(fitRibbon(CurveTrail(19)).empty());
  EXPECT_EQ(fitRibbon(CurveTrail(20)).size(), 1u);
  const TrailRecord trail = CurveTrail(240);
  const std::vector<RibbonFit> fits = fitRibbon(trail);
  ASSERT_EQ(fits.size(), 111u);
  // Every fit passes near the samples it covers (age measured from the newest).
  const double newest = 0.01 * 239;
  for (const RibbonFit& fit : fits) {
    for (int k = 0; k < 240; k += 7) {
      const double age = newest - trail.time(k);
      if (age > fit.span) continue;
      EXPECT_LT((fit.at(age) - trail.point(k)).norm(), 0.05) << fit.index << " " << k;
    }
  }
  const std::vector<TrailVertex> vertices = ribbonVertices(fits.back());
  EXPECT_EQ(vertices.size(), static_cast<size_t>(std::floor(fits.back().span / 0.0025 + 1e-9)) + 1);
  EXPECT_DOUBLE_EQ(vertices.front().alpha, 0);  // fades in at the tip
}

TEST(RibbonTest, NearSingularFitsAreSkippedNotDrawnAsNaN) {
  // All samples at one time: no age spread at all.
  TrailRecord r;
  r.maximumAge = 1e9;
  for (int i = 0; i < 40; ++i) r.push(Vector3d(i, 0, 0), 1.0);
  for (const RibbonFit& fit : fitRibbon(r))
    for (const TrailVertex& v : ribbonVertices(fit)) EXPECT_TRUE(v.position.allFinite());
}

TEST(PlainTrailTest, SmoothAndStraightStrips) {
  TrailRecord two;
  two.append({0, 0, 0}, 0);
  two.append({1, 0, 0}, 0.01);
  EXPECT_TRUE(plainTrailVertices(two, true).empty());
  const std::vector<TrailVertex> straight = plainTrailVertices(two, false);
  ASSERT_EQ(straight.size(), 2u);
  EXPECT_DOUBLE_EQ(straight[0].alpha, 0);                      // oldest transparent
  EXPECT_NEAR(straight[1].alpha, std::sqrt(1 - 0.25), 1e-12);  // newest
  // Smooth: five points per segment from the third sample on, starting at the newest.
  const TrailRecord curve = CurveTrail(10);
  const std::vector<TrailVertex> smooth = plainTrailVertices(curve, true);
  ASSERT_EQ(smooth.size(), 40u);
  EXPECT_TRUE(smooth[0].position.isApprox(curve.point(9)));
  EXPECT_TRUE(smooth[5].position.isApprox(curve.point(8)));
}

TEST(PlainTrailTest, CatmullRomPassesThroughItsInnerPoints) {
  const Vector3d p0(0, 0, 0), p1(1, 1, 0), p2(2, 0, 0), p3(3, 1, 0);
  EXPECT_TRUE(catmullRom(p0, p1, p2, p3, 0).isApprox(p1));
  EXPECT_TRUE(catmullRom(p0, p1, p2, p3, 1).isApprox(p2));
}

}  // namespace
