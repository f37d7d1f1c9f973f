// Curve reconstruction: row sampling and cleaning, the row step, the
// one-to-one pass, matching between the cameras and the frame's cloud.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>
#include <algorithm>
#include <vector>

#include "tests/tracking/stereo/ReconstructionSupport.h"

using recon_test::FillRow;
using recon_test::Object;
using recon_test::Rig;

namespace {

using Row = CurveReconstructor::Row;

Row MakeRow(std::initializer_list<CurveReconstructor::RowEntry> entries) {
  Row r;
  for (const auto& e : entries) r.entries[r.count++] = e;
  return r;
}

std::vector<int32_t> Kinds(const Row& r) {
  std::vector<int32_t> k;
  for (int i = 0; i < r.count; ++i) k.push_back(r.entries[i].kind);
  return k;
}
std::vector<float> Xs(const Row& r) {
  std::vector<float> x;
  for (int i = 0; i < r.count; ++i) x.push_back(r.entries[i].x);
  return x;
}

// A set with one contour made of the given chain of points (link1 from each
// to the next) and the given kinds.
void Chain(EdgePointSet& s, int32_t contour, std::vector<std::pair<float, float>> points, int32_t kind) {
  const int32_t first = s.count;
  for (size_t i = 0; i < points.size(); ++i) {
    const int32_t p = s.count++;
    s.x[p] = points[i].first;
    s.y[p] = points[i].second;
    s.kind[p] = i == 0 ? EdgePointSet::kStart : kind;
    s.contour[p] = contour;
    s.link1[p] = i + 1 < points.size() ? p + 1 : -1;
    s.link2[p] = -1;
  }
  s.contour_start[contour] = first;
  s.contour_count = std::max(s.contour_count, contour + 1);
}

}  // namespace

TEST(CurveReconstructorTest, StepFactor) {
  struct Case {
    int32_t previous, height;
    float g;
  };
  const Case cases[] = {{600, 240, 1.0f}, {250, 240, 1.0f}, {50, 240, 60.0f / 260.0f},
                        {0, 480, 20.0f / 520.0f}, {9999, 120, 1.0f}};
  for (const Case& c : cases) {
    EXPECT_NEAR(CurveReconstructor::StepFactor(c.previous, c.height), c.g, 1e-6) << c.previous << " " << c.height;
  }
}

TEST(CurveReconstructorTest, SampleRowCrossingsDepthAndOrder) {
  auto s = std::make_unique<EdgePointSet>();
  // In row order: contour 0 starts at (30, 10) with a left branch down
  // (20, 11), (20, 13), (24, 15) and a right branch ending at (40, 12);
  // contour 1 is a right edge from (31, 12) to (32, 16).
  struct P {
    float x, y;
    int32_t kind, link1, link2, contour;
  };
  const P points[] = {{30, 10, 0, 1, 2, 0}, {20, 11, 1, 4, -1, 0}, {40, 12, 2, -1, -1, 0}, {31, 12, 0, 6, -1, 1},
                      {20, 13, 1, 5, -1, 0},  {24, 15, 1, -1, -1, 0}, {32, 16, 2, -1, -1, 1}};
  for (const P& p : points) {
    const int32_t i = s->count++;
    s->x[i] = p.x, s->y[i] = p.y, s->kind[i] = p.kind, s->link1[i] = p.link1, s->link2[i] = p.link2;
    s->contour[i] = p.contour;
  }
  s->contour_start[0] = 0;
  s->contour_start[1] = 3;
  s->contour_count = 2;
  CurveReconstructor r;
  Row row;
  r.SampleRow(*s, 14.0f, row);
  ASSERT_EQ(row.count, 2);
  // Sorted by x: contour 0's left edge between (20, 13) and (24, 15), then
  // contour 1's right edge between (31, 12) and (32, 16).
  EXPECT_FLOAT_EQ(row.entries[0].x, 22.0f);
  EXPECT_EQ(row.entries[0].kind, 1);
  EXPECT_EQ(row.entries[0].contour, 0);
  EXPECT_FLOAT_EQ(row.entries[0].depth, 3.0f);
  EXPECT_FLOAT_EQ(row.entries[1].x, 31.5f);
  EXPECT_EQ(row.entries[1].kind, 2);
  EXPECT_EQ(row.entries[1].contour, 1 + 160);
  EXPECT_FLOAT_EQ(row.entries[1].depth, 0.0f);
  // Just below the top the start's two successors both cross; the start's
  // own kind 0 gives way to theirs.
  r.SampleRow(*s, 10.5f, row);
  ASSERT_EQ(row.count, 2);
  EXPECT_FLOAT_EQ(row.entries[0].x, 25.0f);
  EXPECT_EQ(row.entries[0].kind, 1);
  EXPECT_FLOAT_EQ(row.entries[1].x, 32.5f);
  EXPECT_EQ(row.entries[1].kind, 2);
  EXPECT_EQ(row.entries[1].contour, 160);
}

TEST(CurveReconstructorTest, SampleRowStopsAtFortyAndStillSorts) {
  auto s = std::make_unique<EdgePointSet>();
  // 50 vertical two-point contours crossing row 5, in falling x order: the
  // 50 tops (row 4) first, then the 50 ends (row 6).
  for (int c = 0; c < 50; ++c) {
    for (int32_t p : {c, 50 + c}) {
      s->x[p] = float(500 - 10 * c);
      s->y[p] = p < 50 ? 4.0f : 6.0f;
      s->kind[p] = p < 50 ? 0 : 1;
      s->link1[p] = p < 50 ? p + 50 : -1;
      s->link2[p] = -1;
      s->contour[p] = c;
    }
    s->contour_start[c] = c;
  }
  s->count = 100;
  s->contour_count = 50;
  CurveReconstructor r;
  Row row;
  r.SampleRow(*s, 5.0f, row);
  ASSERT_EQ(row.count, CurveReconstructor::kMaxEntries);
  for (int i = 1; i < row.count; ++i) EXPECT_LT(row.entries[i - 1].x, row.entries[i].x) << i;
}

TEST(CurveReconstructorTest, RowSweepGivesSampleRowsResults) {
  // Sets of random links sampled down the rows in irregular steps: the
  // sweep must give SampleRow's entries, in SampleRow's order, every row.
  struct Case {
    const char* name;
    int points;
    float link_span;  // larger than the gap: SampleRow's first point cuts longer links off
    int starts_every;
    int reach;      // successors lie up to this many points further
    bool shuffled;  // rows out of order: SampleRow does the work
  };
  // 8000 points with far successors put several hundred links across a row.
  const Case cases[] = {{"short links", 600, 3.0f, 7, 40, false},
                        {"links longer than the gap", 600, 6.0f, 5, 40, false},
                        {"more links at once than the sweep follows", 8000, 4.0f, 3, 600, false},
                        {"rows out of order", 400, 4.0f, 5, 40, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_unique<EdgePointSet>();
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> ys(c.points);
    for (float& y : ys) y = 4.0f + 100.0f * u(rng);
    std::sort(ys.begin(), ys.end());
    if (c.shuffled) std::swap(ys[10], ys[300]);
    s->count = c.points;
    s->contour_count = EdgePointSet::kMaxContours;
    for (int32_t c2 = 0; c2 < EdgePointSet::kMaxContours; ++c2) s->contour_start[c2] = c2 * c.points / 200;
    for (int32_t p = 0; p < c.points; ++p) {
      s->x[p] = 600.0f * u(rng);
      s->y[p] = ys[p];
      s->kind[p] = p % c.starts_every == 0 ? EdgePointSet::kStart : 1 + p % 2;
      s->contour[p] = p % 7 == 3 ? -1 : p % EdgePointSet::kMaxContours;
      // Successors: a later point within the link span (sometimes none, or
      // past the end), and a second one for starts.
      auto successor = [&]() -> int32_t {
        if (u(rng) < 0.1f) return u(rng) < 0.5f ? -1 : c.points + 3;
        int32_t q = p + 1 + int32_t(u(rng) * float(c.reach));
        while (q < c.points && ys[q] - ys[p] > c.link_span) --q;
        return q < c.points && q > p ? q : -1;
      };
      s->link1[p] = successor();
      s->link2[p] = successor();
    }
    s->gap = 4.0f;
    s->link_span = c.link_span;
    CurveReconstructor r;
    CurveReconstructor::RowSweep sweep;
    sweep.Start(*s);
    Row expected, swept;
    int rows = 0, full = 0;
    // Mostly small steps, now and then a jump of more than the gap.
    for (float y = 3.0f; y < 110.0f; y += rows % 40 == 39 ? 5.0f : 0.05f + 2.0f * u(rng) * u(rng) * u(rng), ++rows) {
      r.SampleRow(*s, y, expected);
      sweep.Sample(r, y, swept);
      ASSERT_EQ(swept.count, expected.count) << "row " << y;
      full += expected.count == CurveReconstructor::kMaxEntries;
      for (int i = 0; i < expected.count; ++i) {
        const auto &a = swept.entries[i], &b = expected.entries[i];
        ASSERT_TRUE(a.x == b.x && a.kind == b.kind && a.contour == b.contour && a.depth == b.depth)
            << "row " << y << " entry " << i;
      }
    }
    EXPECT_GT(rows, 50);
    if (c.points == 8000) {
      EXPECT_GT(full, 10);
    }
  }
}

TEST(CurveReconstructorTest, CleanRow) {
  struct Case {
    const char* name;
    Row in;
    std::vector<int32_t> kinds;
    std::vector<float> xs;
  };
  const Case cases[] = {
      {"two touching objects", MakeRow({{1, 1, 1, 5}, {2, 1, 2, 5}, {3, 2, 161, 5}, {4, 2, 162, 5}}), {1, 2, 1, 2},
       {1, 2, 3, 4}},
      {"open ends trimmed", MakeRow({{1, 2, 161, 5}, {2, 1, 2, 5}, {3, 2, 162, 5}, {4, 1, 3, 5}}), {1, 2}, {2, 3}},
      {"other kinds removed", MakeRow({{1, -1, 1, 5}, {2, 1, 2, 5}, {3, 0, 1, 5}, {4, 2, 162, 5}}), {1, 2}, {2, 4}},
      {"shallower left edge removed", MakeRow({{1, 1, 1, 9}, {2, 1, 2, 3}, {3, 2, 162, 5}}), {1, 2}, {1, 3}},
      {"equal depths drop the first", MakeRow({{1, 1, 1, 4}, {2, 1, 2, 4}, {3, 2, 162, 5}}), {1, 2}, {2, 3}},
      {"shallower right edge removed", MakeRow({{1, 1, 1, 9}, {2, 2, 161, 8}, {3, 2, 162, 2}}), {1, 2}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurveReconstructor r;
    r.LeftRow() = c.in;
    r.RightRow() = c.in;
    r.CleanRow();
    EXPECT_EQ(Kinds(r.LeftRow()), c.kinds);
    EXPECT_EQ(Xs(r.LeftRow()), c.xs);
    EXPECT_EQ(Kinds(r.RightRow()), c.kinds);
  }
  // Pairs whose ids left either row are dropped.
  CurveReconstructor r;
  r.LeftRow() = MakeRow({{1, 1, 1, 5}, {2, 2, 161, 5}});
  r.RightRow() = MakeRow({{1, 1, 7, 5}, {2, 2, 167, 5}});
  ASSERT_TRUE(r.AddPair(1, 7));
  ASSERT_TRUE(r.AddPair(161, 168));
  ASSERT_TRUE(r.AddPair(3, 167));
  r.CleanRow();
  ASSERT_EQ(r.PairCount(), 1);
  EXPECT_EQ(r.PairedRightId(1), 7);
}

TEST(CurveReconstructorTest, OneToOnePassPairsRoundObjectsInOrder) {
  Rig rig;
  auto& r = rig.reconstructor;
  const std::vector<Object> objects = {{-25, 180, 7}, {20, 220, 9}};
  FillRow(rig, 0, 200, objects, r.LeftRow());
  FillRow(rig, 1, 200, objects, r.RightRow());
  r.ProcessRow(200.0f);
  ASSERT_EQ(rig.cloud->count, 2);
  EXPECT_EQ(r.PairCount(), 4);
  for (int e = 0; e < 4; ++e) EXPECT_EQ(r.PairedRightId(r.LeftRow().entries[e].contour), r.RightRow().entries[e].contour);
  // Objects come in column order: the one with the larger `along` first.
  EXPECT_LT(recon_test::CentreError(rig, 200, rig.cloud->points[0], objects[1]), 0.5);
  EXPECT_LT(recon_test::CentreError(rig, 200, rig.cloud->points[1], objects[0]), 0.5);
  EXPECT_NEAR(rig.cloud->points[1].MajorRadius(), 7.0, 0.3);
  EXPECT_FLOAT_EQ(rig.cloud->depth[0], 50.0f);  // depths are written on this pass too
}

// Matching after a failed one-to-one pass takes that pass's sections of the
// same edges; edges moved since, or another row, are triangulated anew.
TEST(CurveReconstructorTest, MatchingReusesOnlyTheSameEdgesSections) {
  Rig rig;
  auto& r = rig.reconstructor;
  FillRow(rig, 0, 200, {{-25, 180, 7}, {20, 220, 9}}, r.LeftRow());
  FillRow(rig, 1, 200, {{-25, 180, 7}, {20, 220, 9}}, r.RightRow());
  r.ProcessRow(200.0f);
  ASSERT_EQ(rig.cloud->count, 2);
  auto same = [](const CurvePoint& a, const CurvePoint& b) {
    return a.label == b.label && a.position == b.position && a.axis_a == b.axis_a && a.axis_b == b.axis_b;
  };
  auto fresh = [&](int32_t k, float y) {
    const Row &L = r.LeftRow(), &R = r.RightRow();
    return rig.triangulator.TriangulateSlice(y, L.entries[2 * k].x, L.entries[2 * k + 1].x,
                                             R.entries[2 * k].x, R.entries[2 * k + 1].x);
  };
  for (int32_t k = 0; k < 2; ++k)
    EXPECT_TRUE(same(r.Triangulate(2 * k, 2 * k + 1, 2 * k, 2 * k + 1, 200.0f), fresh(k, 200.0f)));
  EXPECT_TRUE(same(r.Triangulate(0, 1, 0, 1, 201.0f), fresh(0, 201.0f)));
  r.LeftRow().entries[1].x += 2.0f;
  const CurvePoint moved = r.Triangulate(0, 1, 0, 1, 200.0f);
  EXPECT_TRUE(same(moved, fresh(0, 200.0f)));
  EXPECT_NE(moved.position, rig.cloud->points[0].position);
}

TEST(CurveReconstructorTest, OneLeftObjectAgainstTwoRight) {
  // The right camera also sees a second object (say a reflection) whose
  // columns lie left of the real one's left-camera columns: paired with
  // the left object its disparity is negative, and so is the outermost
  // combination's. Only the real object gives a plausible section.
  Rig rig;
  auto& r = rig.reconstructor;
  const Object real{0, 200, 8};
  FillRow(rig, 0, 240, {real}, r.LeftRow());
  FillRow(rig, 1, 240, {real}, r.RightRow(), 5);
  Row& right = r.RightRow();
  const float ghost = r.LeftRow().entries[0].x - 40.0f;
  for (int i = 1; i >= 0; --i) right.entries[i + 2] = right.entries[i];
  right.entries[0] = {ghost, 1, 9, 50};
  right.entries[1] = {ghost + 15, 2, 169, 50};
  right.count = 4;
  ASSERT_FALSE(r.Triangulate(0, 1, 0, 3, 240).IsPlausible());
  r.ProcessRow(240.0f);
  ASSERT_EQ(rig.cloud->count, 1);
  EXPECT_LT(recon_test::CentreError(rig, 240, rig.cloud->points[0], real), 0.5);
  EXPECT_EQ(r.PairedRightId(1), 5);
  EXPECT_EQ(r.PairedRightId(161), 165);
}

TEST(CurveReconstructorTest, AnchorKeepsOrReplacesItsInnerSections) {
  // An anchor from the row above spans two objects on each side. Its inner
  // objects stay unless the section over the outer edges is compact and an
  // inner section lies more than 16 mm off its major axis (then the split
  // was wrong and the whole object is taken).
  struct Case {
    const char* name;
    float a1, b0, c1, d0;  // inner edges: left row a1, b0; right row c1, d0
    bool replaced;
  };
  const Case cases[] = {
      {"even split", 288.0f, 291.0f, 348.0f, 351.0f, false},
      {"split that moves one part off the axis", 270.7f, 271.7f, 331.0f, 350.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto& r = rig.reconstructor;
    FillRow(rig, 0, 240, {{0, 200, 14}}, r.LeftRow());
    FillRow(rig, 1, 240, {{0, 200, 14}}, r.RightRow());
    const float a0 = r.LeftRow().entries[0].x, b1 = r.LeftRow().entries[1].x;
    const float c0 = r.RightRow().entries[0].x, d1 = r.RightRow().entries[1].x;
    r.LeftRow() = MakeRow({{a0, 1, 1, 50}, {c.a1, 2, 161, 50}, {c.b0, 1, 2, 50}, {b1, 2, 162, 50}});
    r.RightRow() = MakeRow({{c0, 1, 11, 50}, {c.c1, 2, 171, 50}, {c.d0, 1, 12, 50}, {d1, 2, 172, 50}});
    // Preconditions: the outer section is compact, the inner ones plausible.
    CurvePoint outer = r.Triangulate(0, 3, 0, 3, 240);
    ASSERT_EQ(outer.label, 0);
    ASSERT_LT(outer.AxisProduct(), 800.0);
    CurvePoint inner[2] = {r.Triangulate(0, 1, 0, 1, 240), r.Triangulate(2, 3, 2, 3, 240)};
    ASSERT_TRUE(inner[0].IsPlausible() && inner[1].IsPlausible());
    const double off = std::max(outer.DistanceFromMajorAxis(inner[0].position),
                                outer.DistanceFromMajorAxis(inner[1].position));
    ASSERT_EQ(off > 16.0, c.replaced);

    ASSERT_TRUE(r.AddPair(1, 11));
    ASSERT_TRUE(r.AddPair(162, 172));
    r.MatchRange(0, 4, 0, 4, 240.0f);
    if (c.replaced) {
      ASSERT_EQ(rig.cloud->count, 1);
      EXPECT_NEAR((rig.cloud->points[0].position - outer.position).norm(), 0.0, 1e-9);
      EXPECT_EQ(r.LeftPairIndex(161), -1);
      EXPECT_EQ(r.LeftPairIndex(2), -1);
    } else {
      ASSERT_EQ(rig.cloud->count, 2);
      EXPECT_NEAR((rig.cloud->points[0].position - inner[0].position).norm(), 0.0, 1e-9);
      EXPECT_NEAR((rig.cloud->points[1].position - inner[1].position).norm(), 0.0, 1e-9);
      EXPECT_EQ(r.PairedRightId(161), 171);
      EXPECT_EQ(r.PairedRightId(2), 12);
    }
  }
}

TEST(CurveReconstructorTest, PairsInTheWrongOrderAreForgotten) {
  Rig rig;
  auto& r = rig.reconstructor;
  const std::vector<Object> objects = {{-25, 180, 7}, {20, 220, 9}};
  FillRow(rig, 0, 200, objects, r.LeftRow());
  FillRow(rig, 1, 200, objects, r.RightRow(), 11);
  // Pairs from the rows above that cross: left entry 0 with right entry 2,
  // left entry 1 with right entry 1. Both are dropped and the objects are
  // paired in order.
  const auto& L = r.LeftRow().entries;
  const auto& R = r.RightRow().entries;
  ASSERT_TRUE(r.AddPair(L[0].contour, R[2].contour));
  ASSERT_TRUE(r.AddPair(L[1].contour, R[1].contour));
  r.MatchRange(0, 4, 0, 4, 200.0f);
  EXPECT_EQ(rig.cloud->count, 2);
  for (int e = 0; e < 4; ++e) EXPECT_EQ(r.PairedRightId(L[e].contour), R[e].contour) << e;
}

TEST(CurveReconstructorTest, LargeSectionsNearTheTopAndBottomAreRejected) {
  // A very wide object: plausible, but sqrt(|a|^2 + |b|^2) above 100 mm.
  Rig rig;
  auto& r = rig.reconstructor;
  struct Case {
    double row;
    bool kept;
  };
  for (const Case c : {Case{30, false}, Case{240, true}, Case{450, false}, Case{49, true}}) {
    SCOPED_TRACE(c.row);
    rig.cloud->count = 0;
    r.ClearPairs();
    FillRow(rig, 0, c.row, {{0, 500, 110}}, r.LeftRow());
    FillRow(rig, 1, c.row, {{0, 500, 110}}, r.RightRow());
    const CurvePoint p = r.Triangulate(0, 1, 0, 1, float(c.row));
    ASSERT_TRUE(p.IsPlausible());
    ASSERT_GT(std::sqrt(p.axis_a.squaredNorm() + p.axis_b.squaredNorm()), 100.0);
    ASSERT_TRUE(r.AddPair(1, 1));
    EXPECT_EQ(r.PairEdges(0, 1, 0, 1, float(c.row)), c.kept ? 1 : 0);
    EXPECT_EQ(rig.cloud->count, c.kept ? 1 : 0);
    // A rejected object's pairs are removed.
    EXPECT_EQ(r.LeftPairIndex(1) >= 0, c.kept);
  }
}

TEST(CurveReconstructorTest, FullCloudTakesNoMorePoints) {
  Rig rig;
  auto& r = rig.reconstructor;
  FillRow(rig, 0, 240, {{0, 200, 8}}, r.LeftRow());
  FillRow(rig, 1, 240, {{0, 200, 8}}, r.RightRow());
  rig.cloud->count = CurveCloud::kCapacity - 1;
  EXPECT_EQ(r.PairEdges(0, 1, 0, 1, 240.0f), 1);
  EXPECT_EQ(rig.cloud->count, CurveCloud::kCapacity);
  EXPECT_EQ(r.PairEdges(0, 1, 0, 1, 240.0f), 0);
  r.ProcessRow(240.0f);
  EXPECT_EQ(rig.cloud->count, CurveCloud::kCapacity);
}

TEST(CurveReconstructorTest, FrameWithoutContoursLeavesTheCloudEmptyAndTheRowStepAsItWas) {
  Rig rig;
  auto& r = rig.reconstructor;
  rig.cloud->count = 12;
  r.SetPreviousCount(345);
  Chain(*rig.sets[0], 0, {{100, 10}, {100, 12}, {100, 14}}, 1);
  rig.sets[1]->count = 0;
  rig.sets[1]->contour_count = 0;
  r.Reconstruct(*rig.sets[0], *rig.sets[1], true);
  EXPECT_EQ(rig.cloud->count, 0);
  EXPECT_EQ(r.PreviousCount(), 345);
  // The lock was taken and released.
  ASSERT_TRUE(rig.cloud->try_lock());
  rig.cloud->unlock();
}

TEST(CurveReconstructorTest, GapSettingsAreKeptPositive) {
  CurveReconstructor r;
  r.SetGaps(0.0f, -1.0f);
  EXPECT_GT(r.MinGap(), 0.0f);
  EXPECT_GT(r.MaxGap(), 0.0f);
  r.SetGaps(NAN, 0.8f);
  EXPECT_GT(r.MinGap(), 0.0f);
  EXPECT_FLOAT_EQ(r.MaxGap(), 0.8f);
}

TEST(CurveReconstructorTest, PairEdgesWidensAcrossMergedPartnerContours) {
  // The right camera sees the object's left side split off a partner
  // contour just left of it (entries 0, 1), which merged with the object's
  // contour below. The pair of the object's left edge then moves to the
  // partner and the object is taken over the wider span.
  struct Case {
    const char* name;
    float partner_depth;
    bool branches;
    bool partner_listed;
    bool partner_paired;
    bool own_pair;
    bool widened;
  };
  const Case cases[] = {
      {"deep partner", 10.0f, true, true, false, true, true},
      {"partner too shallow", 1.0f, true, true, false, true, false},
      {"partner start without branches", 10.0f, false, true, false, true, false},
      {"not a partner", 10.0f, true, false, false, true, false},
      {"partner already paired", 10.0f, true, true, true, true, false},
      {"own pair missing", 10.0f, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto& r = rig.reconstructor;
    FillRow(rig, 0, 240, {{0, 200, 8}}, r.LeftRow());
    FillRow(rig, 1, 240, {{0, 200, 8}}, r.RightRow(), 4);
    Row& right = r.RightRow();
    right.entries[2] = right.entries[0];
    right.entries[3] = right.entries[1];
    right.entries[0] = {right.entries[2].x - 6.0f, 1, 3, c.partner_depth};
    right.entries[1] = {right.entries[2].x - 3.0f, 2, 163, c.partner_depth};
    right.count = 4;
    EdgePointSet& set = *rig.sets[1];
    set.count = 2;
    set.contour_count = 5;
    set.contour_start[3] = 0;
    set.link1[0] = 1;
    set.link2[0] = c.branches ? 1 : -1;
    set.left_partner[4] = c.partner_listed ? 3 : -1;
    if (c.own_pair) {
      ASSERT_TRUE(r.AddPair(1, 4));
    }
    if (c.partner_paired) {
      ASSERT_TRUE(r.AddPair(7, 3));
    }
    const CurvePoint wide = r.Triangulate(0, 1, 0, 3, 240.0f);
    const CurvePoint narrow = r.Triangulate(0, 1, 2, 3, 240.0f);
    ASSERT_TRUE(wide.IsPlausible());
    ASSERT_EQ(r.PairEdges(0, 1, 2, 3, 240.0f), 1);
    const CurvePoint& made = rig.cloud->points[0];
    EXPECT_EQ(made.position, (c.widened ? wide : narrow).position);
    if (c.own_pair) {
      EXPECT_EQ(r.PairedRightId(1), c.widened ? 3 : 4);
    }
  }
}
