// Recalibrate: corrects the stereo calibration stored in the device. The
// user moves the recalibration target through the view; the window shows
// coverage and score; 's' (or a score of 80) writes the result into the
// device, 'r' reverts to the maker's calibration, Esc quits and starts the
// tray program again. VORN_SIMULATED_DEVICE=1 uses the simulated device,
// VORN_SIMULATED_RECORDING=FILE the simulated device streaming a recording.
#include "recalibrate/Recalibration.h"
#include "tools/scenegen/SceneFrameSource.h"

int main() {
  scenegen::UseGeneratedHandAsSimulatedDefault();
  RecalibrateOptions options;
  return RecalibrateMain(options);
}
