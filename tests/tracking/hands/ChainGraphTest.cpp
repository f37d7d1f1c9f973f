#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "tests/tracking/hands/TrackingTestUtil.h"
#include "tracking/hands/ChainGraph.h"

using trackingtest::Disc;
using trackingtest::GraphFault;

namespace {

class ChainGraphTest : public ::testing::Test {
 protected:
  std::unique_ptr<CurveCloud> cloud = std::make_unique<CurveCloud>();
  std::unique_ptr<ChainGraph> graph = std::make_unique<ChainGraph>();

  void Add(const CurvePoint& p) { ASSERT_TRUE(cloud->Append(p)); }
  void Build() {
    graph->BeginFrame(cloud.get());
    graph->BuildChains();
  }
  // A straight finger along z at (x, y): n cross-sections from row r0, one per row step.
  void Column(double x, double y, float r0, int n, float step = 1.0f, double radius = 8.0) {
    for (int k = 0; k < n; ++k) Add(Disc(x, y, r0 + k * step, r0 + k * step, radius));
  }
};

TEST_F(ChainGraphTest, EmptyOrInvalidCloudGivesNoChains) {
  Build();
  EXPECT_EQ(graph->ClosedCount(), 0);
  Column(0, 200, 0, 10);
  for (int k = 0; k < cloud->count; ++k) cloud->points[k].label = -1;
  Build();
  EXPECT_EQ(graph->ClosedCount(), 0);
}

TEST_F(ChainGraphTest, OverlappingRowsFormOneChain) {
  Column(0, 200, 0, 30);
  Build();
  ASSERT_EQ(graph->ClosedCount(), 1);
  EXPECT_EQ(graph->Closed(0)->points.size(), 30u);
  EXPECT_EQ(GraphFault(*graph), "");
}

TEST_F(ChainGraphTest, RowGapAboveEightClosesTheChain) {
  struct Case {
    float gap;
    int chains;
  } cases[] = {{8.0f, 1}, {8.01f, 2}};
  for (const Case& c : cases) {
    cloud->count = 0;
    Add(Disc(0, 200, 0, 10.0f));
    Add(Disc(0, 200, 0, 10.0f + c.gap));
    Build();
    EXPECT_EQ(graph->ClosedCount(), c.chains) << c.gap;
  }
}

TEST_F(ChainGraphTest, MeetingObjectsStartAChainWithTwoPredecessors) {
  // Two columns at x = -12 and +12 (rows 0..9), then one wide section spanning both.
  for (int k = 0; k < 10; ++k) {
    Add(Disc(-12, 200, k, k));
    Add(Disc(12, 200, k, k));
  }
  for (int k = 10; k < 20; ++k) {
    CurvePoint p = Disc(0, 200, k, k);
    p.axis_a = Vec3(22, 0, 0);
    Add(p);
  }
  Build();
  ASSERT_EQ(graph->ClosedCount(), 3);
  const Chain* merged = nullptr;
  for (int i = 0; i < 3; ++i)
    if (graph->Closed(i)->predecessors.size() == 2) merged = graph->Closed(i);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->points.size(), 10u);
  for (const Chain* p : merged->predecessors) EXPECT_EQ(p->points.size(), 10u);
  EXPECT_EQ(GraphFault(*graph), "");
}

TEST_F(ChainGraphTest, ShapeOutliersLeaveShortAndUniformChains) {
  struct Case {
    int points;
    int outlierIndex;  // -1: none
    std::size_t kept;
  } cases[] = {{4, 1, 4}, {12, -1, 12}, {12, 5, 11}};
  for (const Case& c : cases) {
    cloud->count = 0;
    for (int k = 0; k < c.points; ++k) {
      CurvePoint p = Disc(0, 200, k, k);
      if (k == c.outlierIndex) p.axis_a = Vec3(60, 0, 0);  // elongation 7.5, product 480
      Add(p);
    }
    Build();
    graph->RejectShapeOutliers();
    ASSERT_EQ(graph->ClosedCount(), 1);
    EXPECT_EQ(graph->Closed(0)->points.size(), c.kept) << c.points;
    for (const CurvePoint* p : graph->Closed(0)->points) EXPECT_GE(p->label, 0);
    EXPECT_EQ(GraphFault(*graph), "");
  }
}

// Two fingers crossing in a few rows: P0, P1 above, a one-point junction X, S0, S1 below.
class CrossingTest : public ChainGraphTest {
 protected:
  void MakeCrossing(int filler) {
    cloud->count = 0;
    for (int k = 0; k < filler; ++k) Add(Disc(500, 200, 0, -1000.0f));  // fills the cloud
    const int base = cloud->count;
    Add(Disc(-10, 200, 0, 0));
    Add(Disc(10, 200, 0, 0));
    Add(Disc(0, 200, 0, 1));
    Add(Disc(-10, 200, 0, 2));
    Add(Disc(10, 200, 0, 2));
    graph->BeginFrame(cloud.get());
    Chain* c[5];
    for (int k = 0; k < 5; ++k) {
      c[k] = graph->TakeChain();
      c[k]->Reset(&cloud->points[base + k]);
      graph->AppendClosed(c[k]);
    }
    Chain::LinkTo(c[0], c[2]);
    Chain::LinkTo(c[1], c[2]);
    Chain::LinkTo(c[2], c[3]);
    Chain::LinkTo(c[2], c[4]);
    junction = c[2];
  }
  Chain* junction = nullptr;
};

TEST_F(CrossingTest, JunctionIsRefusedWhenTheBridgesWouldFillTheCloud) {
  struct Case {
    int count;
    bool resolved;
  } cases[] = {{7998, false}, {7997, true}};
  for (const Case& c : cases) {
    MakeCrossing(c.count - 5);
    ASSERT_EQ(cloud->count, c.count);
    EXPECT_EQ(graph->ResolveCrossing(graph->IndexOfClosed(junction)), c.resolved);
    EXPECT_EQ(GraphFault(*graph), "");
    if (c.resolved) {
      EXPECT_EQ(cloud->count, c.count + 2);
      EXPECT_EQ(graph->ClosedCount(), 2);  // P0 + S0 and P1 + S1
      for (int i = 0; i < graph->ClosedCount(); ++i) EXPECT_EQ(graph->Closed(i)->points.size(), 3u);
    }
  }
}

TEST(InterpolateTest, BridgePointsSitStrictlyBetweenTheEnds) {
  CurvePoint a = Disc(0, 200, 0, 10.0f, 8);
  CurvePoint b = Disc(30, 230, 60, 40.0f, 10);
  CurvePoint out[3];
  InterpolateCrossSections(a, b, 3, out);
  for (int j = 0; j < 3; ++j) {
    const double u = (j + 1) / 4.0;
    EXPECT_NEAR((out[j].position - ((1 - u) * a.position + u * b.position)).norm(), 0.0, 1e-12);
    EXPECT_FLOAT_EQ(out[j].row, static_cast<float>(10 + 30 * u));
    EXPECT_EQ(out[j].label, 0);
    EXPECT_FALSE(out[j].principal_axes);
    EXPECT_NEAR(out[j].MajorRadius(), 8 + 2 * u, 1e-9);
  }
}

// Chain building skips the exact extents that SideBound cannot overlap: the
// bound must hold the extent against every centre, including cross-sections
// that straddle x = 0, flat or zero axes, and centres on either side.
TEST(SideBoundTest, HoldsTheExtentAgainstAnyCentre) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> lateral(-300.0, 300.0), range(20.0, 600.0), unit(-1.0, 1.0),
      length(0.0, 40.0);
  auto direction = [&] { return Vec3(unit(random), unit(random), unit(random)).normalized(); };
  for (int i = 0; i < 20000; ++i) {
    CurvePoint p;
    p.label = 0;
    p.position = Vec3(i % 5 == 0 ? unit(random) : lateral(random), range(random), lateral(random));
    p.axis_a = (i % 7 == 0 ? 0.0 : length(random)) * direction();
    p.axis_b = i % 11 == 0 ? Vec3(0.5 * p.axis_a) : Vec3(length(random) * direction());
    const Vec3 c(lateral(random), range(random), lateral(random));
    const SideInterval bound = SideBound(p), extent = SideExtent(p, c);
    // The ellipse's half-height: no support point lies lower.
    const double reachY = std::hypot(p.axis_a.y(), p.axis_b.y());
    SCOPED_TRACE(testing::Message() << "case " << i);
    if (p.position.y() <= reachY) {
      EXPECT_EQ(bound.lo, -std::numeric_limits<double>::infinity());
      EXPECT_EQ(bound.hi, std::numeric_limits<double>::infinity());
      continue;
    }
    // The extent's ends are the support points' x / y.
    const Vec3 side = p.AxisNormal().cross(c);
    for (const Vec3& s : {EllipseSupportPoint(p, side), EllipseSupportPoint(p, -side)}) {
      EXPECT_GE(s.x() / s.y(), extent.lo);
      EXPECT_LE(s.x() / s.y(), extent.hi);
    }
    EXPECT_LE(bound.lo, extent.lo);
    EXPECT_GE(bound.hi, extent.hi);
  }
  // No wider than the ellipse's own box around the centre: a disc of radius
  // 8 at 200 mm, flat in z, spans 8 mm either way in x and y (widened by 0.1 %).
  const SideInterval disc = SideBound(Disc(0, 200, 0, 0.0f, 8));
  EXPECT_NEAR(disc.hi, 8.0 / 192.0, 1e-3);
  EXPECT_NEAR(disc.lo, -8.0 / 192.0, 1e-3);
  // A flat ellipse standing on edge, as a palm seen side-on: the box is
  // 30 mm tall but only 2 mm wide.
  CurvePoint edge = Disc(50, 100, 0, 0.0f);
  edge.axis_a = Vec3(2, 0, 0);
  edge.axis_b = Vec3(0, 30, 0);
  const SideInterval tall = SideBound(edge);
  EXPECT_NEAR(tall.lo, 48.0 / 130.0, 1e-3);
  EXPECT_NEAR(tall.hi, 52.0 / 70.0, 1e-3);
}

// The open chains' extents, two at a time: the same bits as SideExtent for
// every point, also for zero axes (the centre alone), centres on the
// baseline (x / 0), values that are not numbers and an odd count; so are
// the row's bounds and cores (unbounded below the baseline and for values
// that are not numbers or infinite).
TEST(OwnSideExtentsTest, MatchTheSingleExtentBitForBit) {
  std::mt19937 random(13);
  std::uniform_real_distribution<double> lateral(-300.0, 300.0), range(20.0, 600.0), unit(-1.0, 1.0),
      length(0.0, 40.0);
  auto direction = [&] { return Vec3(unit(random), unit(random), unit(random)).normalized(); };
  constexpr int kCount = 2001;
  std::vector<CurvePoint> points(kCount);
  std::vector<const CurvePoint*> order(kCount);
  for (int i = 0; i < kCount; ++i) {
    CurvePoint& p = points[i];
    p.position = Vec3(lateral(random), range(random), lateral(random));
    p.axis_a = length(random) * direction();
    p.axis_b = length(random) * direction();
    if (i % 9 == 1) p.axis_a = p.axis_b = Vec3::Zero();
    if (i % 9 == 2) p.axis_b = -2.0 * p.axis_a;
    if (i % 9 == 3) p.position.y() = 0.0;
    if (i % 9 == 4) p.position = Vec3::Zero();
    if (i % 9 == 5) p.axis_a.x() = std::numeric_limits<double>::quiet_NaN();
    if (i % 9 == 6) p.axis_b.z() = std::numeric_limits<double>::infinity();
    if (i % 9 == 7) p.position.x() = -std::numeric_limits<double>::infinity();
    if (i % 9 == 8) p.axis_a.y() = 1e300;  // its square overflows
    order[i] = &p;
  }
  std::vector<SideInterval> extents(kCount), bounds(kCount), cores(kCount);
  OwnSideExtents(order.data(), kCount, extents.data());
  SideBoundsAndCores(order.data(), kCount, bounds.data(), cores.data());
  for (int i = 0; i < kCount; ++i) {
    const SideInterval single = SideExtent(points[i], points[i].position);
    SCOPED_TRACE(testing::Message() << "point " << i);
    EXPECT_EQ(std::memcmp(&extents[i].lo, &single.lo, sizeof(double)), 0)
        << extents[i].lo << " " << single.lo;
    EXPECT_EQ(std::memcmp(&extents[i].hi, &single.hi, sizeof(double)), 0)
        << extents[i].hi << " " << single.hi;
    // The row's bounds and cores, two at a time, as well.
    const SideInterval bound = SideBound(points[i]), core = SideCore(points[i], bound);
    EXPECT_EQ(std::memcmp(&bounds[i], &bound, sizeof bound), 0)
        << bounds[i].lo << " " << bound.lo << ", " << bounds[i].hi << " " << bound.hi;
    EXPECT_EQ(std::memcmp(&cores[i], &core, sizeof core), 0)
        << cores[i].lo << " " << core.lo << ", " << cores[i].hi << " " << core.hi;
  }
}

// Chain building links without the exact extent when an open extent holds
// SideCore: every exact extent must overlap the core, also for tiny axes
// (the support points then differ from the centre by little more than the
// rounding), flat ellipses seen edge-on, centres near x = 0 and far to the
// side.
TEST(SideCoreTest, EveryExtentOverlapsIt) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> lateral(-300.0, 300.0), range(20.0, 600.0), unit(-1.0, 1.0),
      length(0.0, 40.0), exponent(-14.0, 1.0);
  auto direction = [&] { return Vec3(unit(random), unit(random), unit(random)).normalized(); };
  int cores = 0;
  for (int i = 0; i < 40000; ++i) {
    CurvePoint p;
    p.label = 0;
    p.position = Vec3(i % 5 == 0 ? 1e-3 * unit(random) : lateral(random), range(random), lateral(random));
    const double scale = i % 3 == 0 ? std::pow(10.0, exponent(random)) : 1.0;
    p.axis_a = (i % 7 == 0 ? 0.0 : scale * length(random)) * direction();
    p.axis_b = i % 11 == 0 ? Vec3(0.5 * p.axis_a) : Vec3(scale * length(random) * direction());
    if (i % 4 == 1) {
      // Flat along the line of sight: both support points have the centre's
      // x / y but for rounding, which may put both on one side of it.
      p.axis_a = 0.05 * unit(random) * p.position;
      p.axis_b = 1e-9 * p.axis_b;
    }
    const Vec3 c(lateral(random), range(random), lateral(random));
    const SideInterval bound = SideBound(p), core = SideCore(p, bound), extent = SideExtent(p, c);
    SCOPED_TRACE(testing::Message() << "case " << i);
    if (!std::isfinite(bound.lo) || !std::isfinite(bound.hi)) {
      EXPECT_TRUE(std::isnan(core.lo) && std::isnan(core.hi));
      continue;
    }
    ++cores;
    EXPECT_LE(core.lo, core.hi);
    EXPECT_LE(extent.lo, core.hi);
    EXPECT_GE(extent.hi, core.lo);
    // Narrow: far inside the extent of anything much wider than the rounding.
    EXPECT_LE(core.hi - core.lo, 1e-9 * (bound.hi - bound.lo) + 1e-9);
  }
  EXPECT_GT(cores, 30000);
}

// Chain-end splitting skips the measurement where the axes' lengths decide:
// the ellipse measured across t is then never wider than the radius, also for
// axes just inside the limit, flat ellipses and directions at any angle.
TEST(SurelyNarrowAcrossTest, NeverPassesAWideEllipse) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0), share(0.0, 1.0), scale(-60.0, 60.0);
  auto direction = [&] { return Vec3(unit(random), unit(random), unit(random)).normalized(); };
  int passed = 0;
  for (int i = 0; i < 50000; ++i) {
    CurvePoint p;
    p.label = 0;
    p.position = Vec3(unit(random), 200.0, unit(random));
    // Squared axis lengths summing to just below or around 16^2.
    const double reach2 = 256.0 * (i % 2 == 0 ? 0.99 + 0.0065 * share(random) : 1.5 * share(random));
    const double u = i % 5 == 0 ? 1.0 : 0.01 + 0.99 * share(random);
    p.axis_a = std::sqrt(u * reach2) * direction();
    p.axis_b = i % 7 == 0 ? Vec3(std::sqrt((1.0 - u) / u) * p.axis_a)
                          : Vec3(std::sqrt((1.0 - u) * reach2) * direction());
    const Vec3 t = i % 13 == 0 ? Vec3::Zero() : Vec3(std::pow(10.0, scale(random)) * direction());
    if (!SurelyNarrowAcross(p, t, 16.0)) continue;
    ++passed;
    double major, minor;
    EllipseRadii(RejectFrom(p.axis_a, t), RejectFrom(p.axis_b, t), &major, &minor);
    EXPECT_LE(major, 16.0) << "case " << i;
  }
  EXPECT_GT(passed, 10000);
  // A finger-sized disc passes; a palm-sized one, or any across a direction
  // too short or too long to trust, is measured.
  EXPECT_TRUE(SurelyNarrowAcross(Disc(0, 200, 0, 0.0f, 9), Vec3(0, 0, 10), 16.0));
  EXPECT_FALSE(SurelyNarrowAcross(Disc(0, 200, 0, 0.0f, 12), Vec3(0, 0, 10), 16.0));
  EXPECT_FALSE(SurelyNarrowAcross(Disc(0, 200, 0, 0.0f, 9), Vec3(0, 0, 1e-60), 16.0));
  EXPECT_FALSE(SurelyNarrowAcross(Disc(0, 200, 0, 0.0f, 9), Vec3(0, 0, 1e60), 16.0));
  EXPECT_FALSE(SurelyNarrowAcross(Disc(0, 200, 0, 0.0f, 9), Vec3(0, 0, std::nan("")), 16.0));
}

TEST_F(ChainGraphTest, SplitChainEndsCutsTheWideEnd) {
  struct Case {
    int wideFrom, wideTo;  // wide points [from, to)
    std::size_t firstPart;
  } cases[] = {{0, 6, 20}, {17, 20, 17}};
  for (const Case& c : cases) {
    cloud->count = 0;
    for (int k = 0; k < 20; ++k) Add(Disc(0, 200, 2.0 * k, k, k >= c.wideFrom && k < c.wideTo ? 20.0 : 8.0));
    Build();
    ASSERT_EQ(graph->ClosedCount(), 1);
    graph->SplitChainEnds();
    EXPECT_EQ(graph->Closed(0)->kind, CHAIN_OPEN_FIRST);
    EXPECT_EQ(graph->Closed(0)->points.size(), c.firstPart);
    if (c.firstPart < 20) {
      ASSERT_EQ(graph->ClosedCount(), 2);
      EXPECT_EQ(graph->Closed(1)->kind, CHAIN_PLAIN);
    }
    EXPECT_EQ(GraphFault(*graph), "");
  }
}

TEST_F(ChainGraphTest, MergingAnUnlistedChainReportsAndKeepsTheGraphConsistent) {
  Column(0, 200, 0, 3);
  Column(0, 200, 3, 3);
  graph->BeginFrame(cloud.get());
  Chain* y = graph->TakeChain();
  Chain* x = graph->TakeChain();
  Chain* s = graph->TakeChain();
  y->Reset(&cloud->points[0]);
  x->Reset(&cloud->points[1]);
  s->Reset(&cloud->points[2]);
  graph->AppendClosed(y);
  graph->AppendClosed(s);  // x is not listed
  Chain::LinkTo(y, x);
  Chain::LinkTo(x, s);
  testing::internal::CaptureStdout();
  graph->MergeChain(x, y);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Bad Remove 2\n");
  EXPECT_EQ(y->points.size(), 2u);
  EXPECT_TRUE(x->points.empty());
  EXPECT_EQ(GraphFault(*graph), "");
  ASSERT_EQ(y->successors.size(), 1u);
  EXPECT_EQ(y->successors[0], s);
}

TEST_F(ChainGraphTest, FlaggedRootSeparatesItsBranches) {
  // A long root (rows 0..9) that splits into two long branches (rows 10..29).
  for (int k = 0; k < 10; ++k) {
    CurvePoint p = Disc(0, 200, k, k);
    p.axis_a = Vec3(30, 0, 0);
    Add(p);
  }
  for (int k = 10; k < 30; ++k) {
    Add(Disc(-15, 200, k, k));
    Add(Disc(15, 200, k, k));
  }
  Build();
  graph->RejectShapeOutliers();
  graph->PruneJunctions();
  graph->SplitChainEnds();
  graph->FindComponents();
  EXPECT_EQ(graph->ComponentCount(), 2);
  int rootComponent = -1;
  for (int i = 0; i < graph->ClosedCount(); ++i)
    if (graph->Closed(i)->predecessors.empty() && graph->Closed(i)->successors.size() == 2)
      rootComponent = graph->Closed(i)->component;
  EXPECT_EQ(rootComponent, 0);
  EXPECT_EQ(GraphFault(*graph), "");
}

// Every stage, on many random clouds, keeps the graph consistent.
TEST(ChainGraphInvariantTest, RandomCloudsKeepTheGraphConsistent) {
  std::mt19937 rng(1234);
  auto cloud = std::make_unique<CurveCloud>();
  auto graph = std::make_unique<ChainGraph>();
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 300; ++trial) {
    cloud->count = 0;
    const int objects = 1 + static_cast<int>(unit(rng) * 12);
    const int rows = 5 + static_cast<int>(unit(rng) * 120);
    const bool dense = trial % 7 == 0;
    for (int r = 0; r < rows && cloud->count < CurveCloud::kCapacity - 50; ++r) {
      const int here = dense ? 1 + static_cast<int>(unit(rng) * 40) : objects;
      for (int o = 0; o < here; ++o) {
        if (unit(rng) < 0.1) continue;
        const double x = -150 + 300 * unit(rng) * (dense ? 1.0 : 0.2) + o * 25.0 * (dense ? 0.2 : 1.0);
        const double y = trial % 11 == 0 ? 200 * (unit(rng) - 0.5) : 150 + 200 * unit(rng) * 0.1;
        CurvePoint p =
            Disc(x, y, r * 0.8, static_cast<float>(r * (trial % 5 == 0 ? 4.5 : 1.6)), 2 + 20 * unit(rng));
        p.axis_b = Vec3(30 * (unit(rng) - 0.5), 20 * unit(rng), 10 * (unit(rng) - 0.5));
        if (unit(rng) < 0.03) p.axis_b = p.axis_a * 0.5;  // flat section
        if (unit(rng) < 0.02) p.axis_a = p.axis_b = Vec3::Zero();
        if (unit(rng) < 0.05) p.label = -1;
        cloud->Append(p);
      }
    }
    graph->BeginFrame(cloud.get());
    const std::string where = " (trial " + std::to_string(trial) + ")";
    graph->BuildChains();
    ASSERT_EQ(GraphFault(*graph), "") << "BuildChains" << where;
    graph->RejectShapeOutliers();
    ASSERT_EQ(GraphFault(*graph), "") << "RejectShapeOutliers" << where;
    graph->PruneJunctions();
    ASSERT_EQ(GraphFault(*graph), "") << "PruneJunctions" << where;
    graph->SplitChainEnds();
    ASSERT_EQ(GraphFault(*graph), "") << "SplitChainEnds" << where;
    graph->FindComponents();
    ASSERT_EQ(GraphFault(*graph), "") << "FindComponents" << where;
    graph->BuildHandCandidates();
    ASSERT_EQ(GraphFault(*graph), "") << "BuildHandCandidates" << where;
    for (int i = 0; i < graph->ClosedCount(); ++i) {
      Chain* c = graph->Closed(i);
      c->ComputeShapeStats(graph->Scratch());
      c->ComputeTipCentres();
      ASSERT_TRUE(IsFinite(c->tipCentre) && IsFinite(c->fitDirection) && std::isfinite(c->fitLength) &&
                  std::isfinite(c->medianElongation) && std::isfinite(c->medianMajorRadius))
          << "chain values" << where;
    }
  }
}

}  // namespace
