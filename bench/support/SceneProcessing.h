// The processing steps of one generated scene's rig, for benchmarks: camera
// models and triangulator, the calibration's inverse maps, edge extraction
// and reconstruction into one cloud, wired together as the processing
// thread wires them.
#pragma once

#include <cstdint>
#include <memory>

#include "tracking/stereo/EdgePointSet.h"
#include "capture/image/FastFloatImage.h"
#include "tools/scenegen/SceneRenderer.h"
#include "tracking/stereo/CurveCloud.h"
#include "tracking/stereo/CurveReconstructor.h"
#include "tracking/stereo/EdgeExtractor.h"
#include "tracking/stereo/StereoTriangulator.h"

class SceneProcessing {
 public:
  explicit SceneProcessing(const scenegen::StereoRig& rig)
      : models_{rig.Model(0), rig.Model(1)}, mapWidth(rig.CalibWidth()), mapHeight(rig.CalibHeight()) {
    triangulator_.SetCameras(&models_[0], &models_[1]);
    for (int i = 0; i < 2; ++i) {
      InvertWarpMaps(rig.Calibration(i).MapX(), rig.Calibration(i).MapY(), inverse_[i][0], inverse_[i][1]);
      InterleaveMaps(inverse_[i][0], inverse_[i][1], inverse_[i][2]);
      maps[i] = {&inverse_[i][0], &inverse_[i][1], &inverse_[i][2]};
    }
    reconstructor.SetTriangulator(&triangulator_);
    reconstructor.SetCloud(cloud.get());
    reconstructor.SetGaps(0.1f, 0.8f);
  }
  ~SceneProcessing() {
    for (auto& camera : inverse_)
      for (FastFloatImage& map : camera) map.Release();
  }
  SceneProcessing(const SceneProcessing&) = delete;
  SceneProcessing& operator=(const SceneProcessing&) = delete;

  // Edge extraction and reconstruction of one image pair into `cloud`
  // (revision 4: the generator's device id); false when extraction refused it.
  bool Process(const FastImage& left_image, const FastImage& right_image) {
    if (!extractor.Run(left_image, right_image, 4, maps[0], maps[1], mapWidth, mapHeight, *left, *right)) return false;
    reconstructor.Reconstruct(*left, *right, true);
    return true;
  }

 private:
  CameraModel models_[2];
  StereoTriangulator triangulator_;
  FastFloatImage inverse_[2][3];  // x, y and the two interleaved

 public:
  const uint32_t mapWidth, mapHeight;
  EdgeExtractor::InverseMaps maps[2];
  EdgeExtractor extractor;
  std::unique_ptr<EdgePointSet> left = std::make_unique<EdgePointSet>();
  std::unique_ptr<EdgePointSet> right = std::make_unique<EdgePointSet>();
  std::unique_ptr<CurveCloud> cloud = std::make_unique<CurveCloud>();
  CurveReconstructor reconstructor;
};
