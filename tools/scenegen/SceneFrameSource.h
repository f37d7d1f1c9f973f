// A scene as the simulated live device streams it: each frame's two images
// byte-interleaved (even bytes left), the scene starting over after its last
// frame; and the device settings that carry the scene's calibration block in
// their registers, so that a camera reading the device gets the calibration
// the scene was rendered with.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/platform/sim/SimulatedDevice.h"
#include "tools/scenegen/SceneRenderer.h"

namespace scenegen {

class SceneFrameSource : public SimulatedFrameSource {
 public:
  explicit SceneFrameSource(Scene scene);
  ~SceneFrameSource() override;
  // False when the scene cannot be rendered or the size is not the scene's.
  bool Render(int64_t index, int32_t width, int32_t height, std::vector<uint8_t>& frame) override;
  SceneRenderer& Renderer() { return renderer_; }

 private:
  SceneRenderer renderer_;
  ImagePair pair_;
};

// Default device settings with the rig's calibration block in registers 100
// to 255.
SimulatedDeviceSettings SimulatedDeviceSettingsFor(const StereoRig& rig);

}  // namespace scenegen
