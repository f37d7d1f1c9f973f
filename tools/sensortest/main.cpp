// sensortest: runs the sensor test on the configured camera.
//
//   sensortest [--simulated] [--dir FOLDER] [--config FILE] [analyze | minmax SECONDS | shutter SECONDS]
//
// analyze (the default) records the statistics and writes the report folder
// "QA-<device id>" beside "thresholds.txt" in FOLDER (default: the working
// directory); minmax and shutter record for SECONDS seconds. --simulated
// uses the simulated device; --config loads the "configuration" section of a
// settings file first. Exit code 0 on success, 1 when the camera gives no
// frames, 2 on bad arguments.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "capture/CameraFactory.h"
#include "capture/SensorQA.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"

namespace {
int Usage() {
  std::cerr << "usage: sensortest [--simulated] [--dir FOLDER] [--config FILE] [analyze | minmax SECONDS | shutter "
               "SECONDS]\n";
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  RegisterConfigDefaults();
  std::string mode = "analyze";
  double seconds = 0.0;
  SensorQA& test = GetSensorQA();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--simulated") {
      SetConfigValue("camera_type", Value(std::string("UVCI")), false);
      SetConfigValue("uvcicamera_simulated", Value(true), false);
    } else if (arg == "--dir" && i + 1 < argc) {
      test.SetBaseDirectory(argv[++i]);
    } else if (arg == "--config" && i + 1 < argc) {
      if (!LoadConfigFile(argv[++i], "configuration")) std::cerr << "sensortest: cannot load " << argv[i] << "\n";
    } else if (arg == "analyze") {
      mode = arg;
    } else if ((arg == "minmax" || arg == "shutter") && i + 1 < argc) {
      mode = arg;
      seconds = std::atof(argv[++i]);
    } else {
      return Usage();
    }
  }
  int result = 0;
  if (mode == "analyze") {
    result = test.AnalyzeQuality() ? 0 : 1;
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
