// Recalibrate: corrects the stereo calibration stored in the device. The
// user moves the recalibration target through the view; the window shows
// coverage and score; 's' (or a score of 80) writes the result into the
// device, 'r' reverts to the maker's calibration, Esc quits and starts the
// tray program again. VORN_SIMULATED_DEVICE=1 uses the simulated device.
#include "recalibrate/Recalibration.h"

int main() {
  RecalibrateOptions options;
  return RecalibrateMain(options);
}
