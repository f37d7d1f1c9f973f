/*
 * Feeds a rendered stereo scene to the simulated device: each request renders a left and right
 * image into a reused pair, then interleaves them into one buffer. The device settings come from
 * the same renderer's rig, so calibration and images agree.
 */
#include "tools/scenegen/SceneFrameSource.h"

#include "capture/SimulatedDeviceSetup.h"
#include "tools/scenegen/Scene.h"

namespace scenegen {

SceneFrameSource::SceneFrameSource(Scene scene) : renderer_(std::move(scene)) {}

SceneFrameSource::~SceneFrameSource() { pair_.Release(); }

bool SceneFrameSource::Render(int64_t index, int32_t width, int32_t height, std::vector<uint8_t>& frame) {
  if (!renderer_.Ok() || renderer_.FrameCount() <= 0 || width != renderer_.Width() ||
      height != renderer_.Height()) {
    return false;
  }
  // The remainder loops the scene and is taken before narrowing to int: with 3 frames, index 7
  // renders frame 1. A negative index leaves a negative remainder, which the renderer rejects.
  if (!renderer_.Render(int(index % renderer_.FrameCount()), pair_)) return false;
  frame.resize(std::size_t(2) * width * height);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* left = pair_.left.data + std::size_t(y) * width;
    const uint8_t* right = pair_.right.data + std::size_t(y) * width;
    uint8_t* out = frame.data() + std::size_t(y) * width * 2;
    for (int32_t x = 0; x < width; ++x) {
      out[2 * x] = left[x];
      out[2 * x + 1] = right[x];
    }
  }
  return true;
}

bool SceneFrameSource::NativeSize(int32_t& width, int32_t& height) const {
  if (!renderer_.Ok()) return false;
  width = renderer_.Width();
  height = renderer_.Height();
  return true;
}

SimulatedDeviceSettings SimulatedDeviceSettingsFor(const StereoRig& rig) {
  SimulatedDeviceSettings settings;
  const DeviceCalibration::Block block = rig.Device().Serialize();
  // std::copy checks no bounds, so the destination must hold the whole block.
  std::copy(block.begin(), block.end(), settings.calibration.begin());
  return settings;
}

void UseGeneratedHandAsSimulatedDefault() {
  // Both failure returns come before either output is written.
  SetSimulatedDefaultScene([](SimulatedDeviceSettings& settings, std::unique_ptr<SimulatedFrameSource>& source) {
    Scene scene;
    if (!MakeScene("hand", SceneOptions(), scene)) return false;
    auto frames = std::make_unique<SceneFrameSource>(std::move(scene));
    if (!frames->Renderer().Ok()) return false;
    // Must precede the move below, which leaves `frames` null.
    settings = SimulatedDeviceSettingsFor(frames->Renderer().Rig());
    settings.framePeriodMs = 16;
    source = std::move(frames);
    return true;
  });
}

}  // namespace scenegen
