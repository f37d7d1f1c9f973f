// End to end on rendered stereo pairs: edge extraction and reconstruction
// of cylinders, a hand and a hand with a tool in both image heights, repeat
// runs, and images that drive every fixed limit.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "tests/tracking/stereo/SceneSupport.h"

using fixtures::Capsule;
using scene_test::StereoPipeline;
using scene_test::ToFixture;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Angle of a point from the optical axis, in degrees.
double OffAxisDegrees(const Vec3& p) { return std::acos(p.y() / p.norm()) * 180.0 / kPi; }

// Distance of p from the nearest capsule's surface (negative inside).
double OutsideBy(const std::vector<Capsule>& scene, const fixtures::Vec3& p) {
  double best = 1e9;
  for (const Capsule& c : scene) best = std::min(best, fixtures::PointSegmentDistance(p, c.a, c.b) - c.radius);
  return best;
}

// The bright run of image row `row` around column `col` (first, last).
std::pair<int, int> Run(const FastImage& image, int col, int row) {
  const uint8_t* r = image.data + size_t(row) * image.width;
  const int limit = 94;  // half-way between background and object
  if (r[col] < limit) return {col, col - 1};
  int a = col, b = col;
  while (a > 0 && r[a - 1] >= limit) --a;
  while (b + 1 < int(image.width) && r[b + 1] >= limit) ++b;
  return {a, b};
}

// Images of each object of a scene rendered alone, per camera.
struct SoloImages {
  SoloImages(StereoPipeline& p, const std::vector<Capsule>& scene) : images(scene.size()) {
    for (size_t k = 0; k < scene.size(); ++k) {
      fixtures::RenderCapsules(p.left, {scene[k]}, images[k][0]);
      fixtures::RenderCapsules(p.right, {scene[k]}, images[k][1]);
    }
  }
  ~SoloImages() {
    for (auto& pair : images) pair[0].Release(), pair[1].Release();
  }
  std::vector<std::array<FastImage, 2>> images;
};

// Whether the point x of object k shows in both images in a row stretch of
// its own: its bright run there is the run that the object alone makes (it
// does not merge with another object). Only such parts can be
// reconstructed on their own.
bool SeparatelyVisible(StereoPipeline& p, const SoloImages& solo, size_t k, fixtures::Vec3 x) {
  for (int cam = 0; cam < 2; ++cam) {
    double col = 0, row = 0;
    if (!fixtures::ProjectPoint(cam == 0 ? p.left : p.right, x, col, row)) return false;
    const int c = int(std::lround(col)), r = int(std::lround(row));
    if (c < 2 || r < 2 || c >= int(p.images[cam].width) - 2 || r >= int(p.images[cam].height) - 2) return false;
    const auto own = Run(solo.images[k][cam], c, r);
    const auto all = Run(p.images[cam], c, r);
    if (own.second < own.first || all.first < own.first - 1 || all.second > own.second + 1) return false;
  }
  return true;
}

struct HandScene {
  std::vector<Capsule> fingers;  // thumb last
  Capsule palm;
};

// A right hand 160 mm above the device, palm toward it, fingers along the
// image rows.
HandScene Hand() {
  const double h = 160.0;
  HandScene s;
  s.fingers = {{{-32, h, -5}, {-33, h + 5, 45}, 7.5},
               {{-11, h, -5}, {-11, h + 5, 60}, 8},
               {{10, h, -5}, {11, h + 5, 65}, 8},
               {{31, h, -5}, {34, h + 5, 55}, 7},
               {{-28, h, -45}, {-66, h + 10, -5}, 9}};
  s.palm = {{0, h + 5, -70}, {0, h + 5, -25}, 32};
  return s;
}

}  // namespace

class StereoSceneTest : public testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(ImageHeights, StereoSceneTest, testing::Values(240, 480),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 240 ? std::string("HVGA") : std::string("VGA");
                         });

TEST_P(StereoSceneTest, CylindersAlongTheRows) {
  // Cylinders crossing the whole image along the row direction. Radii up to
  // 8 mm are checked everywhere in view, 10 mm within 30 degrees of the
  // optical axis. (These capsules are flat-bright up to a sharp silhouette;
  // the threshold sits low on the smoothed step, so the extracted edges lie
  // about a pixel outside it and the radius error grows with the range;
  // these scenes stay within 140 mm. Surfaces shaded as the device shows
  // them: ScenePipelineTest.CylinderCrossSectionsMeetTheirAxesAndRadii.)
  struct Case {
    double radius, degrees, range, max_off_axis;
  };
  std::vector<Case> cases;
  for (double degrees : {-35.0, -15.0, 0.0, 20.0, 35.0}) {
    for (double range : {100.0, 140.0}) {
      cases.push_back({3.0, degrees, range, 90.0});
      cases.push_back({8.0, degrees, range, 90.0});
    }
  }
  for (double degrees : {-20.0, 0.0, 25.0}) cases.push_back({10.0, degrees, 140.0, 30.0});

  StereoPipeline p(GetParam());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "radius " << c.radius << " at " << c.degrees << " degrees, range " << c.range);
    const double x = c.range * std::tan(c.degrees * kPi / 180.0);
    const Capsule cylinder{{x, c.range, -400}, {x, c.range, 400}, c.radius};
    p.Render({cylinder});
    ASSERT_TRUE(p.Process());
    int checked = 0;
    float first_row = 1e9f, last_row = -1e9f, widest_step = 0.0f, previous_row = 0.0f;
    for (int i = 0; i < p.cloud->count; ++i) {
      CurvePoint q = p.cloud->points[i];
      if (i > 0) widest_step = std::max(widest_step, q.row - previous_row);
      previous_row = q.row;
      first_row = std::min(first_row, q.row);
      last_row = std::max(last_row, q.row);
      if (OffAxisDegrees(q.position) > c.max_off_axis) continue;
      ++checked;
      EXPECT_LE(fixtures::PointSegmentDistance(ToFixture(q.position), cylinder.a, cylinder.b), 2.0) << "row " << q.row;
      EXPECT_NEAR(q.MinorRadius(), c.radius, 1.0) << "row " << q.row;
    }
    EXPECT_GT(checked, 100);
    // Covered along its whole visible length (calibration rows 0 to 480).
    EXPECT_LT(first_row, 25.0f);
    EXPECT_GT(last_row, 455.0f);
    EXPECT_LT(widest_step, 4.0f);
  }
}

TEST_P(StereoSceneTest, HandAndHandWithTool) {
  const HandScene hand = Hand();
  const Capsule tool{{70, 140, -40}, {75, 150, 90}, 3};
  struct Case {
    const char* name;
    bool with_tool;
  };
  StereoPipeline p(GetParam());
  for (const Case c : {Case{"hand", false}, Case{"hand with tool", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<Capsule> scene = hand.fingers;
    scene.push_back(hand.palm);
    if (c.with_tool) scene.push_back(tool);
    p.Render(scene);
    ASSERT_TRUE(p.Process());
    ASSERT_GT(p.cloud->count, 300);
    const SoloImages solo(p, scene);
    // Every cross-section's centre lies inside a rendered object, give or
    // take a couple of millimetres.
    for (int i = 0; i < p.cloud->count; ++i) {
      EXPECT_LT(OutsideBy(scene, ToFixture(p.cloud->points[i].position)), 2.0) << "point " << i;
    }
    // Every finger and the tool are covered along their visible length (the
    // part both cameras see apart from the other objects): a cross-section
    // within a few millimetres of the axis every 2 mm.
    std::vector<size_t> pointables = {0, 1, 2, 3, 4};
    if (c.with_tool) pointables.push_back(scene.size() - 1);
    for (size_t k : pointables) {
      const Capsule& f = scene[k];
      const double length = fixtures::Norm(f.b - f.a);
      int samples = 0, covered = 0;
      for (double s = 0.0; s <= length; s += 2.0) {
        const fixtures::Vec3 x = f.a + (s / length) * (f.b - f.a);
        if (!SeparatelyVisible(p, solo, k, x)) continue;
        ++samples;
        for (int i = 0; i < p.cloud->count; ++i) {
          if (fixtures::Norm(ToFixture(p.cloud->points[i].position) - x) < 3.0) {
            ++covered;
            break;
          }
        }
      }
      ASSERT_GT(samples, 8) << "pointable " << k;
      EXPECT_GE(covered, 0.8 * samples) << "pointable " << k << ": " << covered << " of " << samples;
    }
  }
}

TEST_P(StereoSceneTest, SameImagesTwiceGiveTheSameCloud) {
  const HandScene hand = Hand();
  std::vector<Capsule> scene = hand.fingers;
  scene.push_back(hand.palm);
  StereoPipeline a(GetParam()), b(GetParam());
  a.Render(scene);
  b.Render(scene);
  // Two frames each, so that the row step adapts the same way.
  for (int frame = 0; frame < 2; ++frame) {
    ASSERT_TRUE(a.Process());
    ASSERT_TRUE(b.Process());
    ASSERT_EQ(a.cloud->count, b.cloud->count);
    for (int i = 0; i < a.cloud->count; ++i) {
      const CurvePoint &p = a.cloud->points[i], &q = b.cloud->points[i];
      ASSERT_EQ(p.position, q.position) << i;
      ASSERT_EQ(p.axis_a, q.axis_a) << i;
      ASSERT_EQ(p.axis_b, q.axis_b) << i;
      ASSERT_EQ(p.row, q.row) << i;
      ASSERT_EQ(a.cloud->depth[i], b.cloud->depth[i]) << i;
    }
  }
}

TEST_P(StereoSceneTest, AHandAfterEmptyFramesIsSampledAsBeforeItLeft) {
  StereoPipeline p(GetParam());
  // Edge extraction and reconstruction as the processing thread does them:
  // an image with nothing in it gives empty sets, which are reconstructed too.
  auto frame = [&] {
    const EdgeExtractor::InverseMaps maps{&p.map_x, &p.map_y};
    if (!p.extractor.Run(p.images[0], p.images[1], 4, maps, maps, 640, 480, *p.sets[0], *p.sets[1])) {
      p.sets[0]->Clear();
      p.sets[1]->Clear();
    }
    p.reconstructor.Reconstruct(*p.sets[0], *p.sets[1], true);
  };
  struct Sample {
    float step;
    int32_t points;
    float last_row;
  };
  auto hand_frame = [&] {
    Sample s{CurveReconstructor::StepFactor(p.reconstructor.PreviousCount(), p.rows), 0, 0.0f};
    frame();
    s.points = p.cloud->count;
    s.last_row = p.reconstructor.LastRow();
    return s;
  };
  const HandScene hand = Hand();
  std::vector<Capsule> scene = hand.fingers;
  scene.push_back(hand.palm);
  p.Render(scene);
  for (int i = 0; i < 3; ++i) frame();
  ASSERT_GT(p.cloud->count, 100);
  p.Render({});  // the hand has left the view
  for (int i = 0; i < 4; ++i) frame();
  ASSERT_EQ(p.cloud->count, 0);
  p.Render(scene);  // and comes back
  const Sample first = hand_frame();
  const Sample second = hand_frame();
  ASSERT_GT(second.points, 100);
  EXPECT_EQ(first.step, second.step);
  EXPECT_LE(first.points, 1.2 * second.points);
  EXPECT_NEAR(first.last_row, second.last_row, 2.0f);
}

TEST(StereoLimitsTest, ImagesThatDriveEveryLimit) {
  StereoPipeline p(480);
  auto fill = [&](const std::function<uint8_t(int camera, int x, int y)>& f) {
    for (int cam = 0; cam < 2; ++cam) {
      p.images[cam].Allocate(480, 640);
      for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) p.images[cam].data[y * 640 + x] = f(cam, x, y);
    }
  };
  // Forty bright stripes a row: 80 crossings a row fill the point arrays
  // long before the bottom and the row entries at 40.
  fill([](int cam, int x, int) { return uint8_t(((x - 20 * cam + 640) % 16) < 8 ? 200 : 8); });
  ASSERT_TRUE(p.Process());
  EXPECT_GT(p.sets[0]->count, EdgePointSet::kMaxPoints - 200);
  EXPECT_LT(p.sets[0]->y[p.sets[0]->count - 1], 400.0f);
  CurveReconstructor::Row row;
  p.reconstructor.SampleRow(*p.sets[0], 100.0f, row);
  EXPECT_EQ(row.count, CurveReconstructor::kMaxEntries);

  // Hundreds of small bright spots seen by both cameras, at the finest row
  // step (as after a frame whose cloud had no point): 160 contours on each
  // side and a full cloud.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::array<double, 3>> spots(400);
  for (auto& s : spots) s = {u(rng) * 640, u(rng) * 480, 2 + u(rng) * 6};
  fill([&](int cam, int x, int y) {
    for (const auto& s : spots) {
      const double dx = x - 15 * cam - s[0], dy = y - s[1];
      if (dx * dx + dy * dy <= s[2] * s[2]) return uint8_t(200);
    }
    return uint8_t(8);
  });
  p.reconstructor.SetPreviousCount(0);
  ASSERT_TRUE(p.Process());
  EXPECT_EQ(p.sets[0]->contour_count, EdgePointSet::kMaxContours);
  EXPECT_EQ(p.sets[1]->contour_count, EdgePointSet::kMaxContours);
  EXPECT_EQ(p.cloud->count, CurveCloud::kCapacity);

  // Uniform noise.
  fill([&](int, int, int) { return uint8_t(rng()); });
  ASSERT_TRUE(p.Process());
  EXPECT_LE(p.cloud->count, CurveCloud::kCapacity);
}
