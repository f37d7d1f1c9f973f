// Helpers for the scene generator's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "capture/image/FastImage.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/SceneRenderer.h"

namespace scenetest {

using scenegen::Vec3;

// Owns two images and releases them.
struct Pair {
  FastImage left, right;
  Pair() = default;
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    left.Release();
    right.Release();
  }
  FastImage& operator[](int camera) { return camera == 0 ? left : right; }
  uint8_t At(int camera, int column, int row) {
    const FastImage& image = camera == 0 ? left : right;
    return image.data[std::size_t(row) * image.width + column];
  }
};

inline scenegen::Scene Named(const std::string& name, scenegen::SceneOptions options = {}) {
  scenegen::Scene scene;
  EXPECT_TRUE(scenegen::MakeScene(name, options, scene)) << name;
  return scene;
}

// A scene of one object at one pose for `frames` frames, without noise.
inline scenegen::Scene Still(const scenegen::SceneObject& object, CameraMode mode = CameraMode::HVGA,
                             double baseline = -40.0, int frames = 1) {
  scenegen::Scene scene;
  scene.name = "test";
  scene.frameCount = frames;
  scene.mode = mode;
  scene.calibration.baseline = baseline;
  scene.noise = {4, 0, 0.0};
  scene.objects = {object};
  return scene;
}

inline scenegen::SceneObject Object(scenegen::ObjectKind kind, const scenegen::ObjectPose& pose) {
  scenegen::SceneObject o;
  o.kind = kind;
  o.keys = {{0, pose}};
  return o;
}

inline scenegen::ObjectPose At(double x, double y, double z, double yaw = 0.0, double pitch = 0.0) {
  scenegen::ObjectPose p;
  p.position = Vec3(x, y, z);
  p.yaw = yaw;
  p.pitch = pitch;
  return p;
}

// The processing thread's trailer value A of a left image.
inline int TrailerA(const FastImage& left) {
  const uint8_t* b = left.data + std::size_t(left.width) * left.height - 5;
  return std::max((b[0] & 15) * 16 + (b[1] & 15), (b[2] >> 4) & 1);
}

}  // namespace scenetest
