#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "tests/tracking/hands/TrackingTestUtil.h"
#include "tracking/hands/ChainGraph.h"
#include "tracking/hands/EllipseLanes.h"

using trackingtest::Disc;

namespace {

class ChainBlocksTest : public ::testing::Test {
 protected:
  std::unique_ptr<CurveCloud> cloud = std::make_unique<CurveCloud>();
  std::vector<double> scratch;
  Chain chain;
  // n sections along z; those from index `bendFrom` on also move in x.
  void Make(int n, int bendFrom, int kind) {
    cloud->count = 0;
    chain.Reset(nullptr);
    chain.kind = kind;
    for (int k = 0; k < n; ++k) {
      const double x = k >= bendFrom ? 5.0 * (k - bendFrom + 1) : 0.0;
      cloud->Append(Disc(x, 200, 2.0 * k, static_cast<float>(k)));
      chain.points.push_back(&cloud->points[k]);
    }
  }
};

// Sections along +z with growing rows: the direction points toward the free
// end, toward -z when the chain is free at its first point, +z at its last.
TEST_F(ChainBlocksTest, DirectionUsesTheFirstSeventyPercentButAtLeastTen) {
  struct Case {
    int n, bendFrom;
  } cases[] = {{12, 10}, {100, 70}};
  for (const Case& c : cases) {
    Make(c.n, c.bendFrom, CHAIN_OPEN_FIRST);
    chain.FitCurve();
    EXPECT_NEAR((chain.fitDirection - Vec3(0, 0, -1)).norm(), 0.0, 1e-12) << c.n;
    // One more bent point inside the line fit tilts it (the bend runs toward
    // +x at the far end, so the direction toward the free end leans to -x).
    Make(c.n, c.bendFrom - 1, CHAIN_OPEN_FIRST);
    chain.FitCurve();
    EXPECT_LT(chain.fitDirection.x(), -1e-3) << c.n;
  }
  Make(12, 12, CHAIN_OPEN_LAST);
  chain.FitCurve();
  EXPECT_NEAR((chain.fitDirection - Vec3(0, 0, 1)).norm(), 0.0, 1e-12);
  EXPECT_NEAR(chain.fitLength, 22.0, 1e-9);  // rows 0..11, 2 mm per row
  EXPECT_NEAR(chain.fitBend, 0.0, 1e-12);
}

TEST_F(ChainBlocksTest, DegenerateFitsFallBackToFiniteValues) {
  // All sections on one row: no slope, no curve.
  cloud->count = 0;
  chain.Reset(nullptr);
  for (int k = 0; k < 8; ++k) {
    cloud->Append(Disc(3.0 * k, 200, 0, 5.0f));
    chain.points.push_back(&cloud->points[k]);
  }
  chain.FitCurve();
  EXPECT_TRUE(IsFinite(chain.fitDirection));
  EXPECT_NEAR(chain.fitDirection.norm(), 1.0, 1e-12);
  EXPECT_EQ(chain.fitLength, 0.0);
  // Two distinct rows: a straight fit.
  cloud->points[7].row = 6.0f;
  chain.fitValid = false;
  chain.FitCurve();
  EXPECT_TRUE(IsFinite(chain.fitQuadratic) && IsFinite(chain.fitLinear) && IsFinite(chain.fitConstant));
  EXPECT_EQ(chain.fitBend, 0.0);
}

TEST_F(ChainBlocksTest, ShapeStatsTakeTheUpperMiddleValue) {
  Make(4, 4, CHAIN_OPEN_FIRST);
  const double radii[4] = {5, 9, 7, 6};  // sorted 5 6 7 9: index 2 is 7
  for (int k = 0; k < 4; ++k) cloud->points[k] = Disc(0, 200, 2.0 * k, static_cast<float>(k), radii[k]);
  chain.ComputeShapeStats(&scratch);
  EXPECT_NEAR(chain.medianMajorRadius, 7.0, 1e-9);
  EXPECT_NEAR(chain.medianMeanRadius, 7.0, 1e-9);
  EXPECT_NEAR(chain.medianElongation, 1.0, 1e-9);
  EXPECT_NEAR(chain.meanAxisProduct, (25 + 81 + 49 + 36) / 4.0, 1e-9);
}

// Cross-sections whose ellipse measures two at a time must keep the bits of
// the one-at-a-time measures: random axes of every size, zero and parallel
// axes (flat and point ellipses), directions along an axis or of zero length,
// axes that are not numbers or infinite, and an odd count.
std::vector<CurvePoint> AwkwardSections(int count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0), length(0.0, 40.0), exponent(-150.0, 150.0);
  auto direction = [&] { return Vec3(unit(random), unit(random), unit(random)).normalized(); };
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN(),
                   kInf = std::numeric_limits<double>::infinity();
  std::vector<CurvePoint> points(count);
  for (int i = 0; i < count; ++i) {
    CurvePoint& p = points[i];
    p.position = Vec3(100.0 * unit(random), 300.0 + 200.0 * unit(random), 100.0 * unit(random));
    p.row = static_cast<float>(240.0 * (1.0 + unit(random)));
    p.axis_a = length(random) * direction();
    p.axis_b = length(random) * direction();
    switch (i % 12) {
      case 1:
        p.axis_a = p.axis_b = Vec3::Zero();
        break;
      case 2:
        p.axis_b = -0.5 * p.axis_a;
        break;
      case 3:
        p.axis_b = Vec3::Zero();
        break;
      case 4:
        p.axis_a.y() = kNaN;
        break;
      case 5:
        p.axis_b.z() = kInf;
        break;
      case 6:
        p.axis_a *= std::pow(10.0, exponent(random));
        break;
      case 7:
        p.axis_b *= std::pow(10.0, exponent(random));
        p.row = 0.0f;
        break;
      case 8:
        p.axis_b = p.axis_a.cross(direction()).normalized() * 1e-160;
        break;
      default:
        break;
    }
  }
  return points;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Both with the AVX2 steps (four points at a time) and with the SSE2 and
// scalar loops alone.
TEST(EllipseLanesTest, PairedMeasuresKeepTheSingleMeasuresBits) {
  const bool avx2Default = UseAvx2ChainSteps(true);
  for (const bool avx2 : {false, true}) {
    if (UseAvx2ChainSteps(avx2) != avx2) continue;  // no AVX2 on this processor
    SCOPED_TRACE(avx2 ? "AVX2" : "SSE2");
    constexpr int kCount = 4001;
    std::vector<CurvePoint> points = AwkwardSections(kCount, 5);
    std::vector<const CurvePoint*> order(kCount);
    for (int i = 0; i < kCount; ++i) order[i] = &points[i];
    std::vector<double> squared(kCount);
    SquaredElongations(order.data(), kCount, squared.data());
    for (int i = 0; i < kCount; ++i)
      ASSERT_TRUE(SameBits(squared[i], points[i].SquaredElongation())) << "point " << i << ": " << squared[i];

    // Curve directions: a bend and a slope, none (every d zero, the axes kept
    // whole), one along z only, one not a number.
    const Vec3 quadratics[] = {Vec3(1e-3, -2e-4, 5e-3), Vec3::Zero(), Vec3::Zero(),
                               Vec3(0.0, std::nan(""), 0.0)};
    const Vec3 linears[] = {Vec3(0.2, -0.1, 1.0), Vec3::Zero(), Vec3(0.0, 0.0, 3.0), Vec3(0.1, 0.0, 1.0)};
    std::vector<double> major(kCount), minor(kCount);
    for (int c = 0; c < 4; ++c) {
      RadiiAcross(order.data(), kCount, quadratics[c], linears[c], major.data(), minor.data(),
                  squared.data());
      for (int i = 0; i < kCount; ++i) {
        const CurvePoint& p = points[i];
        const Vec3 d = 2.0 * static_cast<double>(p.row) * quadratics[c] + linears[c];
        double u, v, e;
        EllipseRadiiAndSquaredElongation(RejectFrom(p.axis_a, d), RejectFrom(p.axis_b, d), &u, &v, &e);
        ASSERT_TRUE(SameBits(major[i], u) && SameBits(minor[i], v) && SameBits(squared[i], e))
            << "direction " << c << ", point " << i << ": " << major[i] << " " << u << ", " << minor[i] << " "
            << v << ", " << squared[i] << " " << e;
      }
    }
  }
  UseAvx2ChainSteps(avx2Default);
}

#if defined(__SSE2__)
bool SameBits(const Vec3& a, const Vec3& b) {
  return SameBits(a.x(), b.x()) && SameBits(a.y(), b.y()) && SameBits(a.z(), b.z());
}

// The hand candidates' per-point terms two at a time: foci of principal axes
// (equal axes, a zero axis, infinite and NaN lengths among them), point
// weights and unit steps between centres (equal centres included).
TEST(EllipseLanesTest, PairedCandidateTermsKeepTheSingleTermsBits) {
  constexpr int kCount = 4000;
  std::vector<CurvePoint> points = AwkwardSections(kCount, 9);
  for (int i = 0; i < kCount; ++i) {
    if (i % 12 == 9)
      points[i].axis_b = points[i].axis_a.cross(Vec3(0.0, 0.0, 1.0)).normalized() * points[i].axis_a.norm();
    if (i % 12 == 10) points[i].position = points[i - 1].position;
    if (i % 12 == 11) points[i].position.x() = std::nan("");
    points[i].OrthogonalizeAxes();
  }
  for (int i = 0; i + 1 < kCount; i += 2) {
    CurvePoint p0 = points[i], p1 = points[i + 1];
    SCOPED_TRACE(testing::Message() << "points " << i << ", " << i + 1);
    Vec3 single[4], paired[4];
    p0.Foci(&single[0], &single[1]);
    p1.Foci(&single[2], &single[3]);
    lanes::Vec3x2 minus, plus;
    lanes::Foci(points[i], points[i + 1], &minus, &plus);
    lanes::Store(minus, &paired[0], &paired[2]);
    lanes::Store(plus, &paired[1], &paired[3]);
    for (int k = 0; k < 4; ++k)
      EXPECT_TRUE(SameBits(paired[k], single[k]))
          << k << ": " << paired[k].transpose() << " | " << single[k].transpose();

    double weights[2];
    _mm_storeu_pd(weights, lanes::PointWeights(points[i], points[i + 1]));
    EXPECT_TRUE(SameBits(weights[0], PointWeight(points[i])) &&
                SameBits(weights[1], PointWeight(points[i + 1])));

    const Vec3& next = points[(i + 2) % kCount].position;
    Vec3 step0, step1;
    lanes::Store(lanes::UnitDifference(lanes::Load(points[i].position, points[i + 1].position),
                                       lanes::Load(points[i + 1].position, next)),
                 &step0, &step1);
    EXPECT_TRUE(SameBits(step0, (points[i].position - points[i + 1].position).normalized()));
    EXPECT_TRUE(SameBits(step1, (points[i + 1].position - next).normalized()));
  }
}
#endif

// The selection of medians gives the library's value bit for bit, and the
// value before it as std::max_element over the first k: for every k of
// arrays of many sizes, drawn from wide ranges, from a few values (ties),
// sorted both ways, and with zeros of both signs, infinities and NaNs (the
// library's own path); both with the AVX2 partition step and with the
// scalar loop alone.
TEST(NthValueTest, AgreesWithTheLibrarySelection) {
  const bool avx2Default = UseAvx2ChainSteps(true);
  for (const bool avx2 : {false, true}) {
    if (UseAvx2ChainSteps(avx2) != avx2) continue;  // no AVX2 on this processor
    std::mt19937 random(17);
    std::uniform_real_distribution<double> wide(0.0, 1e6);
    std::uniform_int_distribution<int> few(1, 4);
    constexpr double kInf = std::numeric_limits<double>::infinity(),
                     kNaN = std::numeric_limits<double>::quiet_NaN();
    for (int n = 1; n <= 700; n += n < 40 ? 1 : n < 200 ? 13 : 97) {
      for (int kind = 0; kind < 6; ++kind) {
        std::vector<double> values(n);
        for (int i = 0; i < n; ++i) values[i] = kind == 1 ? few(random) : wide(random) + 1e-3;
        if (kind == 2) std::sort(values.begin(), values.end());
        if (kind == 3) std::sort(values.rbegin(), values.rend());
        if (kind == 4) values[n / 3] = (n % 2 ? -0.0 : 0.0), values[n - 1] = kInf;
        if (kind == 5) values[n / 2] = kNaN;
        for (int k = 0; k < n; ++k) {
          std::vector<double> library = values, ours = values, work(n);
          std::nth_element(library.begin(), library.begin() + k, library.end());
          const double libraryBelow = k > 0 ? *std::max_element(library.begin(), library.begin() + k) : 0.0;
          double below = 0.0;
          const double value = NthValue(ours.data(), n, k, work.data(), k > 0 ? &below : nullptr);
          SCOPED_TRACE(testing::Message()
                       << "avx2 " << avx2 << ", n " << n << ", kind " << kind << ", k " << k);
          ASSERT_TRUE(SameBits(value, library[k])) << value << " " << library[k];
          if (k > 0) {
            ASSERT_TRUE(SameBits(below, libraryBelow)) << below << " " << libraryBelow;
          }
        }
      }
    }
  }
  UseAvx2ChainSteps(avx2Default);
}

TEST_F(ChainBlocksTest, TipIsTheWeightedCentreNearTheFreeEnd) {
  // Sections 2 mm apart along z: the walk takes points until the first one beyond 18 mm.
  Make(30, 30, CHAIN_OPEN_LAST);
  chain.ComputeTipCentres();
  // From the last point (z = 58) back to z = 38 (20 mm, the first beyond 18): 11 points, mean z 48.
  EXPECT_NEAR((chain.tipCentre - Vec3(0, 200, 48)).norm(), 0.0, 1e-9);
  Chain first = chain;
  first.kind = CHAIN_OPEN_FIRST;
  first.tipValid = false;
  first.ComputeTipCentres();
  EXPECT_NEAR((first.tipCentre - Vec3(0, 200, 10)).norm(), 0.0, 1e-9);
  // Without weight the free end itself is the tip.
  for (int k = 0; k < 30; ++k) cloud->points[k].axis_b = Vec3::Zero();
  first.tipValid = false;
  first.ComputeTipCentres();
  EXPECT_EQ(first.tipCentre, Vec3(0, 200, 0));
}

TEST(SpheresTest, CrossSectionsAndOverlaps) {
  std::vector<SpherePoint> out;
  SpheresForCrossSection(0.6, Disc(0, 200, 0, 0, 7.0), &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].radius, 7.0);
  EXPECT_EQ(out[0].centre, Vec3(0, 200, 0));
  SpheresForCrossSection(0.6, Disc(0, 200, 0, 0, 4.9), &out);
  EXPECT_TRUE(out.empty());
  CurvePoint longSection = Disc(0, 200, 0, 0, 8.0);
  longSection.axis_a = Vec3(40, 0, 0);
  SpheresForCrossSection(0.6, longSection, &out);
  EXPECT_GT(out.size(), 1u);
  for (const SpherePoint& s : out) EXPECT_TRUE(IsFinite(s.centre) && s.radius >= 5.0);

  EXPECT_NEAR(SphereOverlapVolume(19.0, 10.0, 10.0), 15.4, 0.05);
  EXPECT_EQ(SphereOverlapVolume(20.0, 10.0, 10.0), 0.0);
  // Concentric or contained spheres share the smaller sphere's volume.
  EXPECT_NEAR(SphereOverlapVolume(0.0, 10.0, 6.0), 4.0 / 3.0 * std::numbers::pi * 216.0, 1e-9);
  EXPECT_NEAR(SphereOverlapVolume(2.0, 10.0, 6.0), 4.0 / 3.0 * std::numbers::pi * 216.0, 1e-9);

  CurvePoint two[2] = {Disc(0, 200, 0, 0, 10.0), Disc(19, 200, 0, 1, 10.0)};
  two[0].label = 3;
  two[1].label = 4;
  struct Case {
    double volume;
    int kept;
  } cases[] = {{2500.0, 2}, {15.0, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractSpheres(2, two, &out, 0.4, c.volume), c.kept);
    ASSERT_EQ(static_cast<int>(out.size()), c.kept);
    EXPECT_EQ(out[0].label, 3);
  }
  CurvePoint same[2] = {Disc(0, 200, 0, 0, 10.0), Disc(0, 200, 0, 1, 10.0)};
  EXPECT_EQ(ExtractSpheres(2, same, &out, 0.4, 2500.0), 1);
}

class CandidateTest : public ::testing::Test {
 protected:
  std::unique_ptr<CurveCloud> cloud = std::make_unique<CurveCloud>();
  std::unique_ptr<ChainGraph> graph = std::make_unique<ChainGraph>();
  // One chain of sections at the given z values (rows 6 apart), through every stage.
  const HandCandidate& Run(const std::vector<double>& zs, double tilt = 0.0) {
    cloud->count = 0;
    for (std::size_t k = 0; k < zs.size(); ++k) {
      CurvePoint p =
          Disc(0, 200 + tilt * static_cast<double>(k * k % 7), zs[k], static_cast<float>(6 * k), 10.0);
      p.axis_a = Vec3(20, 0, 0);
      cloud->Append(p);
    }
    graph->BeginFrame(cloud.get());
    graph->BuildChains();
    graph->RejectShapeOutliers();
    graph->PruneJunctions();
    graph->SplitChainEnds();
    graph->FindComponents();
    graph->BuildHandCandidates();
    return graph->Candidate(0);
  }
};

TEST_F(CandidateTest, FirstPointOnlySetsTheReference) {
  const HandCandidate& c = Run({0, 10, 20});
  EXPECT_EQ(c.reference, Vec3(0, 200, 0));
  EXPECT_EQ(c.fociCount, 2);
  EXPECT_NEAR(c.weightSum, PointWeight(cloud->points[1]) + PointWeight(cloud->points[2]), 1e-9);
}

TEST_F(CandidateTest, DistanceLimitsOfTheWalk) {
  struct Case {
    std::vector<double> zs;
    int foci;      // points in the sphere moments
    int weighted;  // points in the plane moments and weight
  } cases[] = {
      {{0, 100, 139, 150, 179, 181, 190},
       3,
       5},  // 150 follows 139 (< 140); 179 follows 150; 181 follows 179 (< 180); 190 follows 181: stop
      {{0, 141, 150}, 1, 2},
  };
  for (const Case& c : cases) {
    const HandCandidate& h = Run(c.zs);
    EXPECT_EQ(h.fociCount, c.foci);
    double w = 0.0;
    for (int k = 1; k <= c.weighted; ++k) w += PointWeight(cloud->points[k]);
    EXPECT_NEAR(h.weightSum, w, 1e-9);
  }
}

TEST_F(CandidateTest, FiveFociMakeAValidCandidateFourDoNot) {
  EXPECT_FALSE(Run({0, 5, 10, 15, 20}, 3.0).valid);
  const HandCandidate& c = Run({0, 5, 10, 15, 20, 25}, 3.0);
  EXPECT_EQ(c.fociCount, 5);
  EXPECT_TRUE(c.valid);
  EXPECT_EQ(trackingtest::GraphFault(*graph), "");
}

TEST_F(CandidateTest, FlatOrStraightFociGiveAFiniteSphereOrNoCandidate) {
  // All foci on one line (y and x fixed): the sphere system is singular.
  const HandCandidate& line = Run({0, 5, 10, 15, 20, 25, 30, 35});
  EXPECT_TRUE(!line.valid || (IsFinite(line.sphere.centre) && std::isfinite(line.sphere.radius)));
  EXPECT_EQ(trackingtest::GraphFault(*graph), "");
}

}  // namespace

namespace {

constexpr double kDegree = std::numbers::pi / 180.0;

// A flat hand's cross-sections as one chain: the palm (sections 84 mm across,
// point weight about 1000) from its back edge along -z for 90 mm, then four
// fingers (about 8 mm, point weight about 160) for 60 mm. The hand is raised
// by `tilt` about the x axis, its palm centre at `height`; every focus lies in
// the hand's plane, moved `jitter` mm out of it on alternate sections.
struct FlatHand {
  Vec3 normal;  // the hand plane's unit normal
  std::vector<CurvePoint> sections;
};

FlatHand MakeFlatHand(double height, double tiltDeg, double jitter) {
  const double t = tiltDeg * kDegree;
  const Vec3 forward(0.0, std::sin(t), -std::cos(t));  // wrist toward the fingers
  const Vec3 side = Vec3::UnitX();
  FlatHand hand;
  hand.normal = side.cross(forward).normalized();
  const Vec3 centre(0.0, height, 0.0);
  // Semi-axes a (in the plane, across the hand) and b (along the normal) for a point weight w.
  auto section = [&](const Vec3& at, double across, double w, int k) {
    const Vec3 p = at + (k % 2 ? jitter : -jitter) * hand.normal;
    const double b = w / (0.01 * p.norm() * across);
    CurvePoint s = CurvePoint::FromAxes(p, across * side, b * hand.normal);
    s.row = static_cast<float>(k);
    return s;
  };
  int k = 0;
  for (double u = -45.0; u <= 45.0; u += 3.0, ++k)
    hand.sections.push_back(section(centre + u * forward, 42.0, 1000.0, k));
  for (double u = 48.0; u <= 105.0; u += 3.0)
    for (double x : {-30.0, -10.0, 10.0, 30.0})
      hand.sections.push_back(section(centre + u * forward + x * side, 9.0, 160.0, k++));
  return hand;
}

}  // namespace

class PalmPlaneTest : public ::testing::Test {
 protected:
  std::unique_ptr<CurveCloud> cloud = std::make_unique<CurveCloud>();
  std::unique_ptr<ChainGraph> graph = std::make_unique<ChainGraph>();
  // The sections as one chain, through the component and candidate stages.
  const HandCandidate& Candidate(const std::vector<CurvePoint>& sections) {
    cloud->count = 0;
    for (const CurvePoint& s : sections) cloud->Append(s);
    graph->BeginFrame(cloud.get());
    Chain* chain = graph->TakeChain();
    chain->Reset(nullptr);
    chain->visited = false;
    for (int i = 0; i < cloud->count; ++i) chain->points.push_back(&cloud->points[i]);
    graph->AppendClosed(chain);
    graph->FindComponents();
    graph->BuildHandCandidates();
    return graph->Candidate(0);
  }
};

// The plane is fitted to the foci themselves: palm and finger sections of
// very different weights lie in one plane, and the fit finds it.
TEST_F(PalmPlaneTest, NormalOfAFlatHandAtEveryHeightAndTilt) {
  for (double height : {150.0, 250.0, 350.0}) {
    for (double tilt : {0.0, 20.0, 40.0}) {
      for (double jitter : {0.0, 0.5}) {
        const FlatHand hand = MakeFlatHand(height, tilt, jitter);
        const HandCandidate& c = Candidate(hand.sections);
        const std::string where = "height " + std::to_string(height) + " tilt " + std::to_string(tilt) +
                                  " jitter " + std::to_string(jitter);
        ASSERT_TRUE(c.valid) << where;  // coplanar foci (no jitter) included
        ASSERT_NEAR(c.palmNormal.norm(), 1.0, 1e-9) << where;
        EXPECT_GE(std::abs(c.palmNormal.dot(hand.normal)), std::cos(1.0 * kDegree)) << where;
      }
    }
  }
}

TEST_F(PalmPlaneTest, FociOnOneLineSpanNoPlane) {
  // Round sections along a straight line: every focus on the line.
  std::vector<CurvePoint> line;
  for (int k = 0; k < 20; ++k) line.push_back(Disc(0.0, 200.0 + k, -3.0 * k, static_cast<float>(k), 9.0));
  const HandCandidate& c = Candidate(line);
  EXPECT_GE(c.fociCount, 5);
  EXPECT_FALSE(c.valid);
  EXPECT_EQ(trackingtest::GraphFault(*graph), "");
}

namespace {

bool SameValue(double a, double b) { return SameBits(a, b) || (std::isnan(a) && std::isnan(b)); }

}  // namespace

// The candidate's moment sums, formed two sums at a time, equal the
// one-at-a-time sums bit for bit (NaNs as NaNs): sections along z, 3 mm
// apart, so the walk passes the 140 mm limit of the sphere moments and stops
// at 180 mm; principal and conjugate axes, zero axes, equal axes, tiny axes
// whose squares underflow; then again with axes whose squares overflow and
// a NaN among the axes near the end (the sums end infinite or NaN).
TEST_F(PalmPlaneTest, MomentSumsKeepTheOneAtATimeBits) {
  for (const bool awkwardEnd : {false, true}) {
    SCOPED_TRACE(awkwardEnd ? "overflow and NaN near the end" : "finite sums");
    std::mt19937 random(29);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), length(0.5, 30.0);
    auto direction = [&] { return Vec3(unit(random), unit(random), unit(random)).normalized(); };
    constexpr int kCount = 70;
    std::vector<CurvePoint> sections;
    for (int k = 0; k < kCount; ++k) {
      CurvePoint s = CurvePoint::FromAxes(Vec3(20.0 * unit(random), 250.0 + 20.0 * unit(random), 3.0 * k - 100.0),
                                          length(random) * direction(), length(random) * direction());
      s.row = static_cast<float>(k);
      if (k % 7 == 1) s.axis_a = s.axis_b = Vec3::Zero();
      if (k % 7 == 2) s.axis_b = s.axis_a.norm() * s.axis_a.cross(Vec3::UnitZ()).normalized();  // a circle
      if (k % 7 == 3) s.axis_b *= 1e-160;
      if (k % 3 != 0) s.OrthogonalizeAxes();
      if (awkwardEnd && k == 52) s.axis_a *= 1e200;
      if (awkwardEnd && k == 55) s.axis_b.y() = std::numeric_limits<double>::quiet_NaN();
      sections.push_back(s);
    }
    // Short walks too: a rounding apart in one term is lost in a long sum.
    for (const int count : {3, 4, 5, 8, kCount}) {
      SCOPED_TRACE(testing::Message() << count << " sections");
      const std::vector<CurvePoint> walked(sections.begin(), sections.begin() + count);
      // The sums as the walk forms them one point at a time, from copies of the
      // sections (the walk gives conjugate axes principal ones, after weighing them).
      double plane[10] = {}, outer[6] = {};
      Vec3 palm = Vec3::Zero(), fociSum = Vec3::Zero(), cubic = Vec3::Zero();
      double weightSum = 0.0, squareSum = 0.0, lastDistance2 = -1.0;
      int fociCount = 0;
      Vec3 reference = Vec3::Zero();
      for (const CurvePoint& original : walked) {
        CurvePoint p = original;
        if (lastDistance2 < 0.0) {
          reference = p.position;
          lastDistance2 = 0.0;
          continue;
        }
        if (!(lastDistance2 < 32400.0)) break;
        const double w = PointWeight(p);
        Vec3 f1, f2;
        p.Foci(&f1, &f2);
        const double a0 = f1.x(), a1 = f1.y(), a2 = f1.z(), b0 = f2.x(), b1 = f2.y(), b2 = f2.z();
        const double o[6] = {a0 * a0 + b0 * b0, a0 * a1 + b0 * b1, a1 * a1 + b1 * b1,
                             a0 * a2 + b0 * b2, a1 * a2 + b1 * b2, a2 * a2 + b2 * b2};
        for (int j = 0; j < 6; ++j) plane[j] += w * o[j];
        plane[6] += w * (a0 + b0);
        plane[7] += w * (a1 + b1);
        plane[8] += w * (a2 + b2);
        plane[9] += w * 2.0;
        palm += w * p.position;
        weightSum += w;
        if (lastDistance2 < 19600.0) {
          squareSum += f1.squaredNorm() + f2.squaredNorm();
          fociSum += f1 + f2;
          for (int j = 0; j < 6; ++j) outer[j] += o[j];
          cubic += f1.squaredNorm() * f1 + f2.squaredNorm() * f2;
          ++fociCount;
        }
        lastDistance2 = (p.position - reference).squaredNorm();
      }
      if (count == kCount) {
        ASSERT_GT(fociCount, 40);
        ASSERT_LT(fociCount, 55);  // the walk went on past 140 mm
      }

      const HandCandidate& c = Candidate(walked);
      EXPECT_EQ(c.fociCount, fociCount);
      int packed = 0;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i <= j; ++i, ++packed)
          EXPECT_TRUE(SameValue(c.planeMoments(i, j), plane[packed]))
              << "plane " << i << j << ": " << c.planeMoments(i, j) << " " << plane[packed];
      packed = 0;
      for (int j = 0; j < 3; ++j)
        for (int i = 0; i <= j; ++i, ++packed)
          EXPECT_TRUE(SameValue(c.fociOuterSum(i, j), outer[packed]))
              << "outer " << i << j << ": " << c.fociOuterSum(i, j) << " " << outer[packed];
      EXPECT_TRUE(SameValue(c.weightSum, weightSum));
      EXPECT_TRUE(SameValue(c.fociSquareSum, squareSum));
      for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(SameValue(c.fociSum[k], fociSum[k])) << k << ": " << c.fociSum[k] << " " << fociSum[k];
        EXPECT_TRUE(SameValue(c.fociCubicSum[k], cubic[k]))
            << k << ": " << c.fociCubicSum[k] << " " << cubic[k];
      }
      // A valid candidate's palm position is divided by the weight.
      if (!awkwardEnd && count == kCount) {
        EXPECT_TRUE(c.valid && std::isfinite(c.planeMoments(0, 0)));
      }
      const Vec3 expected = c.valid ? Vec3(palm / weightSum) : palm;
      for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(SameValue(c.palmPosition[k], expected[k]))
            << k << ": " << c.palmPosition[k] << " " << expected[k];
    }
  }
}
