/*
 * Turns environment variables and settings into a choice, and the choice into the state of the
 * process-wide simulated device. A recording or the registered scene maker supplies device
 * settings and a frame source; the device is reset with the settings and then given the source.
 * The scene maker is shared state behind a lock, which is released before the maker runs.
 */
#include "capture/SimulatedDeviceSetup.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "capture/platform/sim/SimulatedRecording.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"

namespace {

std::mutex& SetupLock() {
  static std::mutex lock;
  return lock;
}

SimulatedSceneMaker& DefaultScene() {
  static SimulatedSceneMaker maker;
  return maker;
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

SimulatedDeviceChoice ReadSimulatedDeviceChoice() {
  SimulatedDeviceChoice choice;
  const std::string device = Environment("VORN_SIMULATED_DEVICE");
  choice.selected = !device.empty() && device != "0";
  choice.calibrated = device != "uncalibrated";
  choice.recording = Environment("VORN_SIMULATED_RECORDING");
  // The setting is read only when the environment names no recording. A recording selects the
  // device even if the device variable is "0".
  if (choice.recording.empty()) LoadAttribute("uvcicamera_simulated_recording", choice.recording);
  if (!choice.recording.empty()) choice.selected = true;
  bool setting = false;
  if (!choice.selected && LoadAttribute("uvcicamera_simulated", setting)) choice.selected = setting;
  return choice;
}

void SetSimulatedDefaultScene(SimulatedSceneMaker maker) {
  std::lock_guard<std::mutex> lock(SetupLock());
  DefaultScene() = std::move(maker);
}

bool SetUpSimulatedDevice(const SimulatedDeviceChoice& choice, std::string& error) {
  error.clear();
  SimulatedDeviceSettings settings;
  std::unique_ptr<SimulatedFrameSource> source;
  bool ok = true;
  if (!choice.recording.empty()) {
    std::error_code ec;
    const std::string path = std::filesystem::absolute(choice.recording, ec).string();
    auto recording = std::make_unique<SimulatedRecording>(ec ? choice.recording : path);
    if (!recording->Ok()) {
      error = "cannot stream \"" + choice.recording + "\": " + recording->Error();
      ok = false;
    } else {
      if (!recording->HasCalibration())
        error = "\"" + choice.recording + "\" carries no calibration block: the device holds none";
      settings = recording->Settings();
      source = std::move(recording);
    }
  } else {
    SimulatedSceneMaker maker;
    {
      std::lock_guard<std::mutex> lock(SetupLock());
      // Copying under the lock and calling afterwards lets a maker register another one without
      // deadlocking.
      maker = DefaultScene();
    }
    if (maker && !maker(settings, source)) {
      error = "the default scene cannot be made";
      // A failed maker may have filled these partly, so both are discarded.
      settings = SimulatedDeviceSettings();
      source.reset();
      ok = false;
    }
  }
  if (!choice.calibrated) settings.calibration = {};
  SimulatedDevice& device = GetSimulatedDevice();
  device.Reset(settings);
  device.SetFrameSource(std::move(source));
  // On failure the device has still been reset, without a source, before it is unplugged.
  if (!ok) device.Unplug();
  return ok;
}

void PrepareSimulatedDevice() {
  SimulatedDevice& device = GetSimulatedDevice();
  if (device.Configured()) return;
  std::string problem;
  SetUpSimulatedDevice(ReadSimulatedDeviceChoice(), problem);
  // Tests the text, not the result: a recording without calibration succeeds and still has
  // something to report.
  if (!problem.empty()) WriteConsoleLine(ConsoleStream::Out, "simulated device: " + problem + ".");
}
