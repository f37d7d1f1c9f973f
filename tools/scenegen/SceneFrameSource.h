// A scene as the simulated live device streams it: each frame's two images
// byte-interleaved (even bytes left), the scene starting over after its last
// frame (at the scene's size; the device scales it to other formats); and
// the device settings that carry the scene's calibration block in their
// registers, so that a camera reading the device gets the calibration the
// scene was rendered with. Also the programs' default simulated device.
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
  bool NativeSize(int32_t& width, int32_t& height) const override;
  SceneRenderer& Renderer() { return renderer_; }

 private:
  SceneRenderer renderer_;
  ImagePair pair_;
};

// Default device settings with the rig's calibration block in registers 100
// to 255.
SimulatedDeviceSettings SimulatedDeviceSettingsFor(const StereoRig& rig);

// Makes the generated "hand" scene (default options) the default of the
// simulated device (SetSimulatedDefaultScene): a device with the scene's
// rig's calibration block, about 60 frames a second. Programs that open the
// device call it first.
void UseGeneratedHandAsSimulatedDefault();

}  // namespace scenegen
