// sensortest: runs the sensor test on the configured camera.
//
//   sensortest [--simulated] [--dir FOLDER] [--config FILE] [--timeout SECONDS]
//              [analyze | minmax SECONDS | shutter SECONDS]
//
// analyze (the default) records the statistics and writes the report folder
// "QA-<device id>" beside "thresholds.txt" in FOLDER (default: the working
// directory); minmax and shutter record for SECONDS seconds. --simulated
// uses the simulated device; --config loads the "configuration" section of a
// settings file first (a file that cannot be opened or holds no such object
// is a wrong argument); --timeout is how long to wait for the device
// (default 10 seconds). VORN_SIMULATED_DEVICE and VORN_SIMULATED_RECORDING
// choose the simulated device as for every program (see the README).
//
// Exit code: 0 on success (analyze: every metric passed), 1 when no device is
// found or the camera gives no frames, 2 on bad arguments (a settings file
// that gives no settings included), 3 when a metric failed, 4 when
// "thresholds.txt" is missing or holds fewer than eight numbers (the report
// is written all the same).
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "capture/CameraFactory.h"
#include "capture/SensorQA.h"
#include "capture/device/UVCIntCapture.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "tools/scenegen/SceneFrameSource.h"

namespace {

int Usage(std::ostream& out = std::cerr) {
  out << "usage: sensortest [--simulated] [--dir FOLDER] [--config FILE] [--timeout SECONDS]\n"
               "                  [analyze | minmax SECONDS | shutter SECONDS]\n";
  return 2;
}

// A positive number of seconds.
bool ParseSeconds(const char* text, double& out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0.0) || v > 86400.0) return false;
  out = v;
  return true;
}

// The live device, when the camera type names it: found within `seconds` or
// not at all (the camera factory would wait for it for ever).
bool OpenLiveDevice(double seconds) {
  std::string type;
  LoadAttribute("camera_type", type);
  if (type != "UVCI") return true;
  ReloadCameraType();
  int32_t width = 0, height = 0, vendorId = 0, productId = 0;
  GetImageSize(&width, &height, nullptr);
  LoadAttribute("uvcicamera_vid", vendorId);
  LoadAttribute("uvcicamera_pid", productId);
  auto* camera = new UVCIntCapture(vendorId, productId, SelectDevicePlatform(), width, height,
                                   /*waitForDevice=*/false);
  if (!camera->WaitForFirstConnection(static_cast<int>(seconds * 1000.0))) {
    delete camera;
    return false;
  }
  InstallCamera(camera);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  scenegen::UseGeneratedHandAsSimulatedDefault();
  RegisterConfigDefaults();
  std::string mode = "analyze";
  double seconds = 0.0;
  double timeout = 10.0;
  SensorQA& test = GetSensorQA();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return 0;
    } else if (arg == "--simulated") {
      SetConfigValue("camera_type", Value(std::string("UVCI")), false);
      SetConfigValue("uvcicamera_simulated", Value(true), false);
    } else if (arg == "--dir" && i + 1 < argc) {
      test.SetBaseDirectory(argv[++i]);
    } else if (arg == "--config" && i + 1 < argc) {
      // A settings file asked for must be taken: one that gives no settings
      // is a wrong argument, refused before any device is opened.
      const std::string file = argv[++i];
      const std::string problem = SettingsFileProblem(file, "configuration");
      if (!problem.empty()) {
        std::cerr << "sensortest: --config " << file << ": " << problem << "\n";
        return 2;
      }
      LoadConfigFile(file, "configuration");
    } else if (arg == "--timeout" && i + 1 < argc) {
      if (!ParseSeconds(argv[++i], timeout)) return Usage();
    } else if (arg == "analyze") {
      mode = arg;
    } else if ((arg == "minmax" || arg == "shutter") && i + 1 < argc) {
      mode = arg;
      if (!ParseSeconds(argv[++i], seconds)) return Usage();
    } else {
      return Usage();
    }
  }
  if (!OpenLiveDevice(timeout)) {
    std::cerr << "sensortest: no device found within " << timeout << " seconds\n";
    return 1;
  }
  int result = 0;
  if (mode == "analyze") {
    if (!test.AnalyzeQuality()) {
      result = 1;
    } else if (!test.ThresholdsRead()) {
      std::cerr << "sensortest: no verdict: \"thresholds.txt\" is missing or holds fewer than eight numbers\n";
      result = 4;
    } else if (!test.Passed()) {
      result = 3;
    }
  } else {
    // A second thread ends the recording after the given time.
    const bool minmax = mode == "minmax";
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      minmax ? test.ToggleMinMax() : test.ToggleShutterSeries();
    });
    minmax ? test.ToggleMinMax() : test.ToggleShutterSeries();
    stopper.join();
  }
  DestroyCamera();
  return result;
}
