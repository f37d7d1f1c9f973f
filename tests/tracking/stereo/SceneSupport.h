// The per-frame processing steps without the thread: render a scene into a
// rectified pair, extract the edges of both images and reconstruct the
// cloud, as the processing object does for each frame.
#pragma once

#include <memory>
#include <vector>

#include "tracking/stereo/EdgePointSet.h"
#include "tests/fixtures/StereoRender.h"
#include "tracking/stereo/CurveCloud.h"
#include "tracking/stereo/CurveReconstructor.h"
#include "tracking/stereo/EdgeExtractor.h"
#include "tracking/stereo/StereoTriangulator.h"

namespace scene_test {

// Calibration 640 x 480, focal length 300 pixels, 40 mm baseline (camera 0
// at x = -20, camera 1 at x = +20); images of
// `rows` rows (480 VGA, 240 HVGA).
struct StereoPipeline {
  explicit StereoPipeline(int rows) : rows(rows) {
    auto pair = fixtures::MakeStereoPair(640, 480, 300.0, -40.0, 320.0, 320.0, 240.0, 480 / rows, 1);
    left = pair.first;
    right = pair.second;
    triangulator.SetCameras(&left, &right);
    fixtures::IdentityMaps(640, 480, map_x, map_y);
    reconstructor.SetTriangulator(&triangulator);
    reconstructor.SetCloud(cloud.get());
    reconstructor.SetGaps(0.1f, 0.8f);
  }
  ~StereoPipeline() {
    images[0].Release();
    images[1].Release();
    map_x.Release();
    map_y.Release();
  }
  StereoPipeline(const StereoPipeline&) = delete;

  void Render(const std::vector<fixtures::Capsule>& scene) {
    fixtures::RenderCapsules(left, scene, images[0]);
    fixtures::RenderCapsules(right, scene, images[1]);
  }
  // Edge extraction and reconstruction of the rendered pair.
  bool Process() {
    const EdgeExtractor::InverseMaps maps{&map_x, &map_y};
    if (!extractor.Run(images[0], images[1], 4, maps, maps, 640, 480, *sets[0], *sets[1])) return false;
    reconstructor.Reconstruct(*sets[0], *sets[1], true);
    return true;
  }

  int rows;
  CameraModel left, right;
  StereoTriangulator triangulator;
  FastFloatImage map_x, map_y;
  FastImage images[2];
  EdgeExtractor extractor;
  std::unique_ptr<EdgePointSet> sets[2] = {std::make_unique<EdgePointSet>(), std::make_unique<EdgePointSet>()};
  std::unique_ptr<CurveCloud> cloud = std::make_unique<CurveCloud>();
  CurveReconstructor reconstructor;
};

inline fixtures::Vec3 ToFixture(const Vec3& v) { return {v.x(), v.y(), v.z()}; }

}  // namespace scene_test
