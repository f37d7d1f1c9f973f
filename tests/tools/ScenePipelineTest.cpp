// Rendered scenes through the processing steps (edge extraction with the
// calibration's inverse maps, reconstruction, tracking): the pipeline finds
// what the generator put there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "tracking/stereo/EdgePointSet.h"
#include "tests/tools/SceneTestSupport.h"
#include "tools/scenegen/SceneWriter.h"
#include "tracking/stereo/CurveReconstructor.h"
#include "tracking/stereo/EdgeExtractor.h"
#include "tracking/hands/HandTracker.h"
#include "tracking/stereo/StereoTriangulator.h"
#include "tracking/hands/TrackSettings.h"

namespace {

using namespace scenetest;
using scenegen::SceneRenderer;

// The per-frame steps of the processing object for a rig: edges of both
// images rectified through the inverse of the calibration's maps, then the
// cloud.
struct Pipeline {
  explicit Pipeline(const scenegen::StereoRig& rig) : models{rig.Model(0), rig.Model(1)} {
    triangulator.SetCameras(&models[0], &models[1]);
    for (int i = 0; i < 2; ++i)
      InvertWarpMaps(rig.Calibration(i).MapX(), rig.Calibration(i).MapY(), inverse[i][0], inverse[i][1]);
    reconstructor.SetTriangulator(&triangulator);
    reconstructor.SetCloud(cloud.get());
    reconstructor.SetGaps(0.1f, 0.8f);  // the normal row steps
  }
  ~Pipeline() {
    for (auto& maps : inverse)
      for (FastFloatImage& map : maps) map.Release();
  }
  bool Process(const FastImage& left, const FastImage& right) {
    const EdgeExtractor::InverseMaps l{&inverse[0][0], &inverse[0][1]}, r{&inverse[1][0], &inverse[1][1]};
    // Revision 4: the generator's device id.
    if (!extractor.Run(left, right, 4, l, r, 640, 480, *sets[0], *sets[1])) return false;
    reconstructor.Reconstruct(*sets[0], *sets[1], true);
    return true;
  }

  CameraModel models[2];
  StereoTriangulator triangulator;
  FastFloatImage inverse[2][2];
  EdgeExtractor extractor;
  std::unique_ptr<EdgePointSet> sets[2] = {std::make_unique<EdgePointSet>(), std::make_unique<EdgePointSet>()};
  std::unique_ptr<CurveCloud> cloud = std::make_unique<CurveCloud>();
  CurveReconstructor reconstructor;
};

TEST(ScenePipelineTest, CrossSectionsOfRenderedCylindersLieOnTheirAxes) {
  struct Case {
    CameraMode mode;
    bool distorted;
  } cases[] = {{CameraMode::HVGA, false}, {CameraMode::VGA, false}, {CameraMode::HVGA, true}};
  for (const Case& k : cases) {
    scenegen::SceneOptions options;
    options.mode = k.mode;
    options.distorted = k.distorted;
    SceneRenderer renderer(Named("cylinders", options));
    ASSERT_TRUE(renderer.Ok());
    Pipeline pipeline(renderer.Rig());
    Pair pair;
    for (int f : {0, 60}) {  // still, and drifted by a fraction of a pixel per frame
      scenegen::FrameTruth truth;
      ASSERT_TRUE(renderer.Render(f, pair.left, pair.right, &truth));
      ASSERT_TRUE(pipeline.Process(pair.left, pair.right));
      std::vector<int> points(truth.cylinders.size(), 0);
      double sum = 0.0, worst = 0.0;
      int measured = 0;
      for (int i = 0; i < pipeline.cloud->count; ++i) {
        const CurvePoint& p = pipeline.cloud->points[i];
        if (p.label < 0) continue;
        // The cylinder whose axis passes nearest, away from its flat ends.
        std::size_t nearest = 0;
        double best = 1e9, along = 0.0;
        for (std::size_t c = 0; c < truth.cylinders.size(); ++c) {
          const Vec3 w = p.position - truth.cylinders[c].centre;
          const double a = w.dot(truth.cylinders[c].axis), d = (w - a * truth.cylinders[c].axis).norm();
          if (d < best) best = d, nearest = c, along = a;
        }
        const scenegen::CylinderTruth& c = truth.cylinders[nearest];
        if (std::abs(along) > c.length / 2 - 2 * c.radius) continue;
        ++points[nearest];
        sum += best;
        worst = std::max(worst, best);
        ++measured;
        const double radius = std::sqrt(p.AxisProduct());
        EXPECT_NEAR(radius, c.radius, 0.25 * c.radius) << "frame " << f << " cylinder " << nearest;
      }
      for (std::size_t c = 0; c < points.size(); ++c) EXPECT_GT(points[c], 40) << "frame " << f << " cylinder " << c;
      ASSERT_GT(measured, 0);
      EXPECT_LT(sum / measured, 0.5) << "frame " << f;
      EXPECT_LT(worst, 2.0) << "frame " << f;
    }
  }
}

// Cylinders lying along the row direction, rendered as the device shows
// matte surfaces (darkening toward the silhouette and the image corners),
// with the usual noise: every cross-section's centre lies within 2 mm of the
// axis and its radius (that of the circle of equal area) within 1 mm, for
// radii up to 8 mm anywhere in view and 10 mm within 30 degrees of the
// optical axis, in both image heights.
TEST(ScenePipelineTest, CylinderCrossSectionsMeetTheirAxesAndRadii) {
  constexpr double kPi = 3.14159265358979323846;
  struct Case {
    double radius, degrees, range, maxOffAxis;
  };
  std::vector<Case> cases;
  for (double radius : {3.0, 8.0})
    for (double degrees : {-35.0, -15.0, 0.0, 20.0, 35.0})
      for (double range : {110.0, 160.0, 220.0}) cases.push_back({radius, degrees, range, 90.0});
  for (double degrees : {-20.0, 0.0, 25.0})
    for (double range : {140.0, 220.0}) cases.push_back({10.0, degrees, range, 30.0});
  // One scene a mode: frame k shows case k's cylinder alone.
  for (CameraMode mode : {CameraMode::HVGA, CameraMode::VGA}) {
    scenegen::Scene scene = Still(Object(scenegen::ObjectKind::kCylinder, At(0, 200, 0)), mode, -40.0, int(cases.size()));
    scene.objects.clear();
    scene.noise = scenegen::ImageNoise{};
    scene.shading = scenegen::Shading::kMatte;
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const Case& c = cases[k];
      scenegen::ObjectPose pose = At(c.range * std::tan(c.degrees * kPi / 180.0), c.range, 0.0), hidden = pose;
      hidden.visible = false;
      scenegen::SceneObject cylinder = Object(scenegen::ObjectKind::kCylinder, k == 0 ? pose : hidden);
      if (k > 0) cylinder.keys.push_back({int(k), pose});
      cylinder.keys.push_back({int(k) + 1, hidden});
      cylinder.radius = c.radius;
      cylinder.length = 2.2 * c.range;  // its ends lie outside the view
      scene.objects.push_back(cylinder);
    }
    SceneRenderer renderer(scene);
    ASSERT_TRUE(renderer.Ok());
    Pipeline pipeline(renderer.Rig());
    Pair pair;
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const Case& c = cases[k];
      SCOPED_TRACE(testing::Message() << (mode == CameraMode::VGA ? "VGA" : "HVGA") << ", radius " << c.radius
                                      << " at " << c.degrees << " degrees, range " << c.range);
      scenegen::FrameTruth truth;
      ASSERT_TRUE(renderer.Render(int(k), pair.left, pair.right, &truth));
      ASSERT_TRUE(pipeline.Process(pair.left, pair.right));
      const scenegen::CylinderTruth& t = truth.cylinders.at(k);
      ASSERT_TRUE(t.visible);
      int checked = 0;
      double worstCentre = 0.0, worstRadius = 0.0;
      for (int i = 0; i < pipeline.cloud->count; ++i) {
        const CurvePoint& p = pipeline.cloud->points[i];
        if (std::acos(p.position.y() / p.position.norm()) * 180.0 / kPi > c.maxOffAxis) continue;
        ++checked;
        const Vec3 w = p.position - t.centre;
        worstCentre = std::max(worstCentre, (w - w.dot(t.axis) * t.axis).norm());
        worstRadius = std::max(worstRadius, std::abs(std::sqrt(p.AxisProduct()) - c.radius));
      }
      EXPECT_GT(checked, 100);
      EXPECT_LE(worstCentre, 2.0);
      EXPECT_LE(worstRadius, 1.0);
    }
  }
}

// A recording processed twice, by two processing pipelines, gives the same
// clouds bit for bit, frame by frame (the row step carries over frames).
TEST(ScenePipelineTest, ARecordingProcessedTwiceGivesIdenticalClouds) {
  for (CameraMode mode : {CameraMode::HVGA, CameraMode::VGA}) {
    scenegen::SceneOptions options;
    options.mode = mode;
    options.distorted = mode == CameraMode::VGA;
    SceneRenderer renderer(Named("hand-and-tool", options));
    ASSERT_TRUE(renderer.Ok());
    Pipeline first(renderer.Rig()), second(renderer.Rig());
    Pair pair;
    for (int f = 0; f < renderer.FrameCount(); f += 12) {
      ASSERT_TRUE(renderer.Render(f, pair.left, pair.right));
      ASSERT_TRUE(first.Process(pair.left, pair.right));
      ASSERT_TRUE(second.Process(pair.left, pair.right));
      const CurveCloud &a = *first.cloud, &b = *second.cloud;
      ASSERT_GT(a.count, 100) << "frame " << f;
      ASSERT_EQ(a.count, b.count) << "frame " << f;
      for (int i = 0; i < a.count; ++i) {
        const CurvePoint &p = a.points[i], &q = b.points[i];
        ASSERT_TRUE(p.position == q.position && p.axis_a == q.axis_a && p.axis_b == q.axis_b && p.row == q.row &&
                    p.label == q.label && p.principal_axes == q.principal_axes && a.depth[i] == b.depth[i])
            << "frame " << f << " point " << i;
      }
    }
  }
}

// The tracker on the clouds of rendered hands and tools: after a warm-up,
// one hand with every fingertip and the tool's tip where the ground truth
// puts them, and the upside-down vote only for hands that point toward
// larger rows.
TEST(ScenePipelineTest, TheTrackerFindsTheHandsFingersAndToolsOfAScene) {
  struct Case {
    const char* name;
    int frames;
    bool flip;  // the tracker asks for the scanning direction to be flipped
  } cases[] = {{"hand-and-tool", 90, false}, {"hand-upside-down", 60, true}, {"sample", 90, false}};
  for (const Case& k : cases) {
    scenegen::SceneOptions options;
    options.frames = k.frames;
    SceneRenderer renderer(Named(k.name, options));
    ASSERT_TRUE(renderer.Ok());
    Pipeline pipeline(renderer.Rig());
    auto tracker = std::make_unique<HandTracker>();
    TrackerSettings settings;  // the defaults
    tracker->OverrideSettings(&settings);
    auto copy = std::make_unique<CurveCloud>();
    Pair pair;
    int judged = 0, complete = 0, flips = 0;
    std::vector<int> shownFor(renderer.GetScene().objects.size(), 0);  // frames each object has been drawn
    for (int f = 0; f < k.frames; ++f) {
      scenegen::FrameTruth truth;
      ASSERT_TRUE(renderer.Render(f, pair.left, pair.right, &truth));
      ASSERT_TRUE(pipeline.Process(pair.left, pair.right));
      pipeline.cloud->CopyTo(*copy);
      ASSERT_TRUE(tracker->ProcessFrame(*copy, truth.timestamp));
      flips += tracker->TakeFlipRequest();
      bool settled = true;  // new tracks are shown from their tenth frame on
      for (const auto& h : truth.hands) {
        shownFor[h.object] = h.visible ? shownFor[h.object] + 1 : 0;
        settled = settled && (!h.visible || shownFor[h.object] > 15);
      }
      for (const auto& t : truth.tools) {
        shownFor[t.object] = t.visible ? shownFor[t.object] + 1 : 0;
        settled = settled && (!t.visible || shownFor[t.object] > 15);
      }
      if (!settled) continue;
      // Each visible tip has a reported pointable of its kind within 10 mm.
      auto found = [&](const Vec3& tip, bool tool) {
        double best = 1e9;
        for (const TrackedPointable& p : tracker->Pointables())
          if (p.tool == tool) best = std::min(best, (p.tipPosition - tip).norm());
        return best < 10.0;
      };
      bool all = true;
      int hands = 0;
      for (const auto& h : truth.hands) {
        if (!h.visible) continue;
        ++hands;
        for (const auto& p : h.fingers) all = found(p.tip, false) && all;
      }
      for (const auto& t : truth.tools)
        if (t.visible) all = found(t.pointable.tip, true) && all;
      all = all && tracker->HandCount() == hands;
      ++judged;
      complete += all;
    }
    EXPECT_GT(judged, 40) << k.name;
    EXPECT_GE(complete, judged * 95 / 100) << k.name << ": " << complete << " of " << judged << " frames";
    EXPECT_EQ(flips > 0, k.flip) << k.name;
  }
}

}  // namespace
