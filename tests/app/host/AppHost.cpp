// The tray program for the program tests: the simulated device, streaming
// the generated hand scene (see HostScene.h) with the scene's calibration in
// its block, then the tray program's entry. Everything else is the real
// VornApp.
#include <cstdlib>
#include <memory>

#include "app/VornApp.h"
#include "capture/platform/sim/SimulatedDevice.h"
#include "tests/app/host/HostScene.h"
#include "tools/scenegen/SceneFrameSource.h"

int main(int argc, char** argv) {
  setenv("VORN_SIMULATED_DEVICE", "1", 1);
  scenegen::Scene scene;
  const char* still = std::getenv(apptest::kStillHandVariable);
  if (!apptest::MakeHostScene(still != nullptr && still[0] != '\0', scene)) return 3;
  auto source = std::make_unique<scenegen::SceneFrameSource>(std::move(scene));
  if (!source->Renderer().Ok()) return 3;
  SimulatedDeviceSettings settings = scenegen::SimulatedDeviceSettingsFor(source->Renderer().Rig());
  settings.framePeriodMs = 33;
  GetSimulatedDevice().Reset(settings);
  GetSimulatedDevice().SetFrameSource(std::move(source));
  return RunVornApp(argc, argv);
}
