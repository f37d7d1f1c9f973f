#include "app/VornApp.h"
#include "tools/scenegen/SceneFrameSource.h"

int main(int argc, char** argv) {
  // Without a device: VORN_SIMULATED_DEVICE=1 gives the generated hand.
  scenegen::UseGeneratedHandAsSimulatedDefault();
  return RunVornApp(argc, argv);
}
