#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/Json.h"
#include "tests/tools/SceneTestSupport.h"
#include "tools/scenegen/StereoGeometry.h"

namespace {

using namespace scenetest;
using scenegen::ObjectKind;
using scenegen::SceneRenderer;

bool SameImage(const FastImage& a, const FastImage& b) {
  return a.width == b.width && a.height == b.height &&
         std::memcmp(a.data, b.data, std::size_t(a.width) * a.height) == 0;
}

std::string TruthText(const scenegen::FrameTruth& t) {
  return WriteJsonString(scenegen::FrameTruthToJson(t), false, false);
}

TEST(SceneRenderTest, SameSeedGivesSameBytesInAnyOrder) {
  scenegen::SceneOptions options;
  options.seed = 7;
  SceneRenderer a(Named("hand-and-tool", options)), b(Named("hand-and-tool", options));
  options.seed = 8;
  SceneRenderer other(Named("hand-and-tool", options));
  ASSERT_TRUE(a.Ok() && b.Ok() && other.Ok());
  const int frames[] = {0, 57, 120, 57};
  Pair first[4], again, different;
  scenegen::FrameTruth truths[4];
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(a.Render(frames[i], first[i].left, first[i].right, &truths[i]));
  EXPECT_TRUE(SameImage(first[1].left, first[3].left));
  EXPECT_TRUE(SameImage(first[1].right, first[3].right));
  for (int i = 2; i >= 0; --i) {  // another renderer, backwards
    scenegen::FrameTruth truth, alone;
    ASSERT_TRUE(b.Render(frames[i], again.left, again.right, &truth));
    EXPECT_TRUE(SameImage(first[i].left, again.left)) << frames[i];
    EXPECT_TRUE(SameImage(first[i].right, again.right)) << frames[i];
    EXPECT_EQ(TruthText(truths[i]), TruthText(truth));
    ASSERT_TRUE(b.Truth(frames[i], alone));
    EXPECT_EQ(TruthText(truth), TruthText(alone));
    ASSERT_TRUE(other.Render(frames[i], different.left, different.right));
    EXPECT_FALSE(SameImage(first[i].left, different.left)) << "another seed, another image";
  }
  EXPECT_FALSE(a.Render(-1, again.left, again.right));
  EXPECT_FALSE(a.Render(a.FrameCount(), again.left, again.right));
}

// The column where a row's bright run starts and ends, from area coverage:
// the run's first and last fully bright pixel less (plus) the coverage of the
// partly covered pixels before (after) it.
struct BrightRun {
  double left = 0, right = 0;
  bool found = false;
};
BrightRun MeasureRun(Pair& pair, int camera, int row, int from, int to, int background, int bright) {
  BrightRun run;
  int first = -1, last = -1;
  for (int c = from; c <= to; ++c) {
    if (pair.At(camera, c, row) == bright) {
      if (first < 0) first = c;
      last = c;
    }
  }
  if (first < 0) return run;
  auto coverage = [&](int c) { return double(pair.At(camera, c, row) - background) / (bright - background); };
  run.left = first - 0.5;
  for (int c = first - 1; c >= from && pair.At(camera, c, row) > background; --c) run.left -= coverage(c);
  run.right = last + 0.5;
  for (int c = last + 1; c <= to && pair.At(camera, c, row) > background; ++c) run.right += coverage(c);
  run.found = true;
  return run;
}

TEST(SceneRenderTest, CylinderSilhouettesLieWhereTheCameraModelPutsThem) {
  struct Case {
    CameraMode mode;
    double baseline;
    Vec3 centre;
    double radius;
  } cases[] = {
      {CameraMode::HVGA, -40, {-60, 170, 10}, 9.0}, {CameraMode::HVGA, -40, {30, 300, -20}, 5.0},
      {CameraMode::VGA, -40, {-60, 170, 10}, 9.0},  {CameraMode::VGA, 55, {40, 240, 25}, 2.75},
      {CameraMode::HVGA, 55, {10, 330, -30}, 6.0},
  };
  for (const Case& k : cases) {
    scenegen::SceneObject cylinder = Object(ObjectKind::kCylinder, At(k.centre.x(), k.centre.y(), k.centre.z()));
    cylinder.radius = k.radius;
    cylinder.length = 100.0;
    SceneRenderer renderer(Still(cylinder, k.mode, k.baseline));
    ASSERT_TRUE(renderer.Ok());
    Pair pair;
    ASSERT_TRUE(renderer.Render(0, pair.left, pair.right));
    const int bright = std::max(pair.left.MaxValue(), pair.right.MaxValue());
    ASSERT_GE(bright, 150);
    const scenegen::Body body = cylinder.BodyAt(cylinder.PoseAt(0));
    const scenegen::Cylinder axis{k.centre, body.limbs[0].axis, k.radius};
    int measured = 0;
    for (int camera = 0; camera < 2; ++camera) {
      const CameraModel& m = renderer.Rig().Model(camera);
      double column, centreRow;
      ASSERT_TRUE(scenegen::ProjectPoint(m, k.centre, column, centreRow));
      // Rows well inside the cylinder's length, away from its flat ends.
      const int reach = int(0.3 * 100.0 * m.FocalLength() / k.centre.y() / m.RowScale());
      for (int row = int(centreRow) - reach; row <= int(centreRow) + reach; ++row) {
        double xa, xb;
        ASSERT_TRUE(scenegen::CylinderEdges(m, axis, row, xa, xb));
        const BrightRun run = MeasureRun(pair, camera, row, int(xa) - 4, int(xb) + 4, 4, bright);
        ASSERT_TRUE(run.found) << row;
        EXPECT_NEAR(run.left, xa, 0.02) << "camera " << camera << " row " << row;
        EXPECT_NEAR(run.right, xb, 0.02) << "camera " << camera << " row " << row;
        ++measured;
      }
    }
    EXPECT_GT(measured, 20);
  }
}

// Whether the ray c + t d (t > 0) meets the limb, solved in the limb's own
// coordinates (u, v across, scaled to a unit disc, s along the axis), apart
// from the renderer's scan-line planes.
bool RayHitsLimb(const scenegen::Limb& limb, const Vec3& c, const Vec3& d) {
  const Vec3 w = c - limb.base;
  const double u0 = limb.e1.dot(w) / limb.r1, u1 = limb.e1.dot(d) / limb.r1;
  const double v0 = limb.e2.dot(w) / limb.r2, v1 = limb.e2.dot(d) / limb.r2;
  const double s0 = limb.axis.dot(w), s1 = limb.axis.dot(d);
  // Roots of a t^2 + 2 b t + c = 0 as an interval where the expression is <= 0 (a > 0).
  auto within = [](double a, double b, double cc, double& lo, double& hi) {
    const double disc = b * b - a * cc;
    if (disc < 0.0 || a <= 0.0) return false;
    lo = (-b - std::sqrt(disc)) / a;
    hi = (-b + std::sqrt(disc)) / a;
    return true;
  };
  const double lo = limb.roundBase ? limb.r1 : 0.0, hi = limb.roundTip ? limb.length - limb.r1 : limb.length;
  double t0, t1;
  if (within(u1 * u1 + v1 * v1, u0 * u1 + v0 * v1, u0 * u0 + v0 * v0 - 1.0, t0, t1)) {
    double a = (lo - s0) / s1, b = (hi - s0) / s1;
    if (a > b) std::swap(a, b);
    if (std::max({t0, a, 0.0}) <= std::min(t1, b)) return true;
  }
  for (int end = 0; end < 2; ++end) {
    if (!(end == 0 ? limb.roundBase : limb.roundTip)) continue;
    const Vec3 q = c - (limb.base + (end == 0 ? lo : hi) * limb.axis);
    if (within(d.dot(d), d.dot(q), q.dot(q) - limb.r1 * limb.r1, t0, t1) && t1 > 0.0) return true;
  }
  return false;
}

// Share of a pixel's area whose rays hit the body: 32 x 32 rays.
double RayCastCoverage(const CameraModel& m, const scenegen::Body& body, int column, int row) {
  const Vec3 centre = scenegen::CameraCentre(m);
  int hits = 0;
  for (int j = 0; j < 32; ++j) {
    for (int i = 0; i < 32; ++i) {
      const Vec3 ray = scenegen::PixelRay(m, column - 0.5 + (i + 0.5) / 32, row - 0.5 + (j + 0.5) / 32);
      bool hit = false;
      for (const scenegen::Limb& limb : body.limbs) hit = hit || RayHitsLimb(limb, centre, ray);
      hits += hit;
    }
  }
  return hits / 1024.0;
}

TEST(SceneRenderTest, EdgePixelsCarryTheAreaTheObjectCovers) {
  // Objects of one brightness (the renderer makes limbs at equal heights
  // equally bright): a hand with fingers in its palm plane, and a pen.
  scenegen::SceneObject hand = Object(ObjectKind::kHand, At(10, 240, -30, 20));
  hand.hand = scenegen::HandShape::Standard(35.0, 0.0);
  scenegen::SceneObject pen = Object(ObjectKind::kTool, At(0, 200, 0, 0, 0));
  scenegen::SceneObject tiltedPen = Object(ObjectKind::kTool, At(-20, 210, 10, 35, 0));
  struct Case {
    const char* name;
    scenegen::SceneObject object;
    CameraMode mode;
  } cases[] = {{"hand", hand, CameraMode::HVGA}, {"pen", pen, CameraMode::VGA}, {"turned pen", tiltedPen, CameraMode::HVGA}};
  for (const Case& k : cases) {
    SceneRenderer renderer(Still(k.object, k.mode));
    ASSERT_TRUE(renderer.Ok());
    Pair pair;
    ASSERT_TRUE(renderer.Render(0, pair.left, pair.right));
    const scenegen::Body body = k.object.BodyAt(k.object.PoseAt(0));
    for (int camera = 0; camera < 2; ++camera) {
      const FastImage& image = pair[camera];
      const int bright = image.MaxValue();
      int checked = 0, partial = 0;
      for (uint32_t r = 0; r < image.height; ++r) {
        for (uint32_t c = 0; c < image.width; ++c) {
          const int v = pair.At(camera, c, r);
          if (v <= 4) continue;
          // Every 5th pixel with some coverage.
          if (++partial % 5 != 0) continue;
          const double rendered = double(v - 4) / (bright - 4);
          const double expected = RayCastCoverage(renderer.Rig().Model(camera), body, c, r);
          EXPECT_NEAR(rendered, expected, 0.02) << k.name << " camera " << camera << " pixel " << c << ", " << r;
          ++checked;
        }
      }
      EXPECT_GT(checked, 10) << k.name;
    }
  }
}

TEST(SceneRenderTest, MatteSurfacesDarkenTowardTheirSilhouettes) {
  // A cylinder across the rows, flat and matte: along the middle row the
  // matte profile rises to about the flat brightness in the middle and falls
  // toward both edges, where it is far darker than the flat one.
  struct Case {
    const char* name;
    CameraMode mode;
    bool distorted;
  } cases[] = {{"HVGA", CameraMode::HVGA, false}, {"VGA distorted", CameraMode::VGA, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    scenegen::SceneObject cylinder = Object(ObjectKind::kCylinder, At(0, 200, 0));
    cylinder.radius = 8.0;
    scenegen::Scene flat = Still(cylinder, k.mode), matte = flat;
    flat.calibration.distorted = matte.calibration.distorted = k.distorted;
    matte.shading = scenegen::Shading::kMatte;
    SceneRenderer flatRenderer(flat), matteRenderer(matte);
    Pair f, m;
    ASSERT_TRUE(flatRenderer.Render(0, f.left, f.right));
    ASSERT_TRUE(matteRenderer.Render(0, m.left, m.right));
    const uint32_t row = f.left.height / 2;
    std::vector<int> columns;  // fully covered in the flat image
    for (uint32_t c = 0; c < f.left.width; ++c)
      if (f.At(0, c, row) >= 150) columns.push_back(int(c));
    ASSERT_GT(columns.size(), 20u);
    int peak = columns.front();
    for (int c : columns) {
      EXPECT_LE(m.At(0, c, row), f.At(0, c, row)) << c;
      if (m.At(0, c, row) > m.At(0, peak, row)) peak = c;
    }
    EXPECT_GT(m.At(0, peak, row), 0.95 * f.At(0, peak, row));
    for (int c : columns) {
      const int inner = c < peak ? c + 1 : c - 1;  // the neighbour toward the peak
      if (c != peak) {
        EXPECT_LE(m.At(0, c, row), m.At(0, inner, row)) << c;
      }
    }
    EXPECT_LT(m.At(0, columns.front(), row), 0.5 * f.At(0, columns.front(), row));
    EXPECT_LT(m.At(0, columns.back(), row), 0.5 * f.At(0, columns.back(), row));
  }
}

TEST(SceneRenderTest, RectifyingDistortedImagesGivesTheIdealView) {
  for (const char* name : {"hand-and-tool", "cylinders"}) {
    scenegen::SceneOptions options;
    scenegen::Scene ideal = Named(name, options);
    ideal.noise = {4, 0, 0.0};
    scenegen::Scene distorted = ideal;
    distorted.calibration.distorted = true;
    SceneRenderer idealRenderer(ideal), rawRenderer(distorted);
    ASSERT_TRUE(idealRenderer.Ok() && rawRenderer.Ok());
    Pair want, raw, rectified;
    ASSERT_TRUE(idealRenderer.Render(0, want.left, want.right));
    ASSERT_TRUE(rawRenderer.Render(0, raw.left, raw.right));
    for (int camera = 0; camera < 2; ++camera) {
      const CameraCalibration& calibration = rawRenderer.Rig().Calibration(camera);
      ASSERT_TRUE(FastImage::Warp(raw[camera], rectified[camera], calibration.MapX(), calibration.MapY()));
      // The rectified models of both calibrations are the same cameras.
      EXPECT_EQ(rawRenderer.Rig().Model(camera).FocalLength(), idealRenderer.Rig().Model(camera).FocalLength());
      EXPECT_EQ(rawRenderer.Rig().Model(camera).CenterX(), idealRenderer.Rig().Model(camera).CenterX());
      // Compare where the ideal view has objects, with a margin.
      double rectifiedError = 0.0, rawError = 0.0, worstEdge = 0.0;
      int pixels = 0, edges = 0;
      const int width = int(want.left.width), height = int(want.left.height);
      for (int r = 4; r < height - 4; ++r) {
        for (int c = 8; c < width - 8; ++c) {
          const int w = want.At(camera, c, r);
          bool near = false;
          for (int d = -3; d <= 3 && !near; ++d) near = want.At(camera, c + d, r) > 8;
          if (near) {
            rectifiedError += std::abs(w - rectified.At(camera, c, r));
            rawError += std::abs(w - raw.At(camera, c, r));
            ++pixels;
          }
          // Edges that cross the row steeply: where each image crosses the
          // level halfway between the background and the object's brightness
          // next to the edge (interpolated between pixels, nearest to c).
          const int a = want.At(camera, c, r), b = want.At(camera, c + 1, r);
          if (std::abs(a - b) < 100 || (a < 79) == (b < 79)) continue;
          int bright = 0;
          for (int d = -3; d <= 4; ++d) bright = std::max<int>(bright, want.At(camera, c + d, r));
          const double level = (4.0 + bright) / 2;
          auto crossing = [&](Pair& p) {
            double best = 1e9;
            for (int x = c - 2; x <= c + 2; ++x) {
              const double u = p.At(camera, x, r) - level, v = p.At(camera, x + 1, r) - level;
              if ((u < 0) == (v < 0)) continue;
              const double at = x + u / (u - v);
              if (std::abs(at - (c + 0.5)) < std::abs(best - (c + 0.5))) best = at;
            }
            return best;
          };
          worstEdge = std::max(worstEdge, std::abs(crossing(want) - crossing(rectified)));
          ++edges;
        }
      }
      ASSERT_GT(pixels, 500);
      EXPECT_GT(edges, 100);
      // Bilinear resampling of the raw image moves edges by a few tenths of
      // a pixel (most where the lens squeezes the raw image, near its edges)
      // and blurs them a little; a wrong lens model moves them by several
      // pixels.
      EXPECT_LT(worstEdge, 0.75) << name << " camera " << camera;
      EXPECT_LT(rectifiedError / pixels, 3.5) << name << " camera " << camera;
      EXPECT_GT(rawError / pixels, 5 * rectifiedError / pixels) << "the raw image is not the ideal view";
    }
  }
}

TEST(SceneRenderTest, FingersStayApartAtTheLargestHeight) {
  // The standard hand at 350 mm: beyond 20 mm from the palm, every row
  // through the fingers shows four bright runs with at least 3 dark pixels
  // between neighbours, in both images and both camera modes. Upright, the
  // fingers run toward smaller rows.
  for (CameraMode mode : {CameraMode::HVGA, CameraMode::VGA}) {
    scenegen::SceneObject hand = Object(ObjectKind::kHand, At(0, 350, 20));
    SceneRenderer renderer(Still(hand, mode));
    ASSERT_TRUE(renderer.Ok());
    Pair pair;
    ASSERT_TRUE(renderer.Render(0, pair.left, pair.right));
    const scenegen::Body body = hand.BodyAt(hand.PoseAt(0));
    const scenegen::Limb& middle = body.limbs[3];
    const double inset = hand.hand.fingers[2].inset;
    for (int camera = 0; camera < 2; ++camera) {
      const CameraModel& m = renderer.Rig().Model(camera);
      double c0, r0, c1, r1;
      ASSERT_TRUE(scenegen::ProjectPoint(m, middle.base + (inset + 20.0) * middle.axis, c0, r0));
      ASSERT_TRUE(scenegen::ProjectPoint(m, middle.base + (inset + 50.0) * middle.axis, c1, r1));
      ASSERT_GT(r0 - r1, 3.0);
      for (int row = int(std::ceil(r1)); row <= int(r0); ++row) {
        std::vector<int> runStarts, runEnds;
        for (int c = 4; c < int(pair.left.width) - 4; ++c) {
          const bool on = pair.At(camera, c, row) > 79, before = pair.At(camera, c - 1, row) > 79;
          if (on && !before) runStarts.push_back(c);
          if (!on && before) runEnds.push_back(c);
        }
        ASSERT_EQ(runStarts.size(), 4u) << "camera " << camera << " row " << row;
        for (int k = 0; k + 1 < 4; ++k) {
          int dark = 0;
          for (int c = runEnds[k]; c < runStarts[k + 1]; ++c) dark += pair.At(camera, c, row) <= 8;
          EXPECT_GE(dark, 3) << "camera " << camera << " row " << row << " gap " << k;
        }
      }
    }
  }
}

}  // namespace
