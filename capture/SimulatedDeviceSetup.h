// Which simulated device a program gets in place of the live device, a test
// and demonstration aid for running every program that opens the device
// without one.
//
// The choice comes from the environment, then from the settings:
// - VORN_SIMULATED_DEVICE: "1" (any value but "", "0" and "uncalibrated")
//   the default device: the program's default scene (SetSimulatedDefaultScene)
//   with the calibration block it was rendered through; "uncalibrated" the
//   same with an empty calibration block (a device the maker's calibration
//   must be fetched for).
// - VORN_SIMULATED_RECORDING=<dump file>: the device streams that recording
//   (looping) with the calibration block its header carries and its device
//   id; a relative path is taken from the working directory. It selects the
//   simulated device by itself; "uncalibrated" above still empties the block.
// - The settings "uvcicamera_simulated" (true selects the default device)
//   and "uvcicamera_simulated_recording" (a recording, as the variable),
//   both set by programs at run time, never from a file.
//
// Threading: called while no camera streams (the camera factory builds the
// camera with the exclusion CameraFactory.h describes); the default scene is
// registered before the first camera is built.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "capture/platform/sim/SimulatedDevice.h"

struct SimulatedDeviceChoice {
  bool selected = false;    // the simulated device replaces the system's devices
  bool calibrated = true;   // false: its calibration block is empty
  std::string recording;    // streams this dump file; empty: the default scene
};

// The choice of the environment and the settings at this moment.
SimulatedDeviceChoice ReadSimulatedDeviceChoice();

// Makes the default device's scene: fills the settings (the calibration
// block the scene is rendered through, the frame period) and the source;
// false when it cannot.
using SimulatedSceneMaker =
    std::function<bool(SimulatedDeviceSettings& settings, std::unique_ptr<SimulatedFrameSource>& source)>;
// The default scene from now on; empty (the start): the device's own moving
// bar without calibration.
void SetSimulatedDefaultScene(SimulatedSceneMaker maker);

// Resets the process-wide simulated device to `choice` (selected or not).
// False, with the reason in `error`, when the recording cannot be streamed
// or the default scene cannot be made: the device is then unplugged. A
// recording without a calibration block is streamed with none; `error` then
// says so and the result is true.
bool SetUpSimulatedDevice(const SimulatedDeviceChoice& choice, std::string& error);

// SetUpSimulatedDevice with ReadSimulatedDeviceChoice, unless the device was
// configured already (a program or test that set it up itself); a problem is
// one line on standard output naming it. Called by the camera factory each
// time it picks the simulated device.
void PrepareSimulatedDevice();
