// The tracking service without a desktop, started the way the tray program
// starts it: defaults, the "configuration" section of config.json from the
// working directory and then from the user folder (which receives saves),
// the service's links and logging, the Controller, "vorn_user_directory",
// and the Controller's run once a calibration is known (at once for the
// playback cameras). Runs until "ControllerLink" command 4, SIGINT or SIGTERM.
//
//   vornservice [--play RECORDING] [--playback-rate N]
//
// --play serves a recording (a dump file) instead of the device: the camera
// type "DUMP" and the recording as the camera's file, for this run only.
// --playback-rate sets the frames per second of a playback camera (1 to 100).
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "capture/CalibrationLoading.h"
#include "messages/MessageIO.h"
#include "capture/CameraFactory.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/Logging.h"
#include "runtime/SystemUtilities.h"
#include "service/Controller.h"

namespace {

Controller* g_controller = nullptr;

extern "C" void OnStopSignal(int) {
  if (g_controller != nullptr) g_controller->RequestStop();
}

// Builds the Controller and runs it; the exit status of the program.
int RunService(int playbackRate) {
  Controller controller;
  g_controller = &controller;
  // Command 4 ends the service the same orderly way as a stop signal.
  controller.SetExitHandler([&controller] { controller.RequestStop(); });
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  SetConfigValue("vorn_user_directory", Value(UserFilePath(controller.GetDeviceId())), false);

  if (IsLiveCameraType()) {
    DeviceCalibration calibration;
    GetDeviceCalibration(calibration);
    std::string calibFile;
    LoadAttribute("camera_calib_file", calibFile);
    if (!calibration.valid && calibFile.empty()) {
      std::cerr << "vornservice: the device holds no calibration and \"camera_calib_file\" names none\n";
      g_controller = nullptr;
      return 1;
    }
  } else if (playbackRate > 0) {
    if (CameraBase<2>* camera = GetCamera()) camera->SetControl(0, playbackRate, true);
  }

  controller.Run();  // until command 4 or a stop signal
  g_controller = nullptr;
  return 0;
}

int Usage() {
  std::cerr << "usage: vornservice [--play RECORDING] [--playback-rate N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int playbackRate = 0;
  std::string recording;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--playback-rate" && i + 1 < argc) {
      playbackRate = std::atoi(argv[++i]);
      if (playbackRate < 1 || playbackRate > 100) return Usage();
    } else if (arg == "--play" && i + 1 < argc) {
      recording = argv[++i];
    } else {
      return Usage();
    }
  }

  SilenceMessageLog();  // unreadable client messages are answered, not logged
  RegisterConfigDefaults();
  LoadConfigFile(CurrentDirectory() + "/config.json", "configuration");
  LoadConfigFile(UserFilePath("config.json"), "configuration");
  if (!recording.empty()) {
    SetConfigValue("camera_type", Value(std::string("DUMP")), false);
    SetConfigValue("camera_specification_0", Value(recording), false);
  }
  DeclareServiceLinks();

  const int status = RunService(playbackRate);
  StopLogging();
  return status;
}
