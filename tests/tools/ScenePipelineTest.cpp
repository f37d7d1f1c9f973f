// Rendered scenes through the processing steps (edge extraction with the
// calibration's inverse maps, reconstruction, tracking): the pipeline finds
// what the generator put there.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "capture/EdgePointSet.h"
#include "tests/tools/SceneTestSupport.h"
#include "tools/scenegen/SceneWriter.h"
#include "tracking/CurveReconstructor.h"
#include "tracking/EdgeExtractor.h"
#include "tracking/HandTracker.h"
#include "tracking/StereoTriangulator.h"
#include "tracking/TrackSettings.h"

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

// The tracker on the clouds of rendered hands and tools: after a warm-up,
// one hand with every fingertip and the tool's tip where the ground truth
// puts them, and the upside-down vote only for hands that point toward
// smaller rows.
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
