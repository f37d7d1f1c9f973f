// The tracking service without a desktop, started the way the tray program
// starts it: defaults, the "configuration" section of config.json from the
// working directory and then from the user folder (which receives saves),
// the service's links and logging, the Controller, "vorn_user_directory",
// and the Controller's run once a calibration is known (at once for the
// playback cameras). Runs until "ControllerLink" command 4, SIGINT or SIGTERM;
// the signals end it the same orderly way while it still waits for a device
// (it opens no port before it has one). See Usage below for the options.
//
// Exit status: 0 after a stop, 1 when the service cannot serve (a port is
// taken, the WebSocket's included, "websockets_port" names no port, or the
// device has no calibration), 2 for a wrong command line or an unusable
// recording.
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/CalibrationLoading.h"
#include "capture/CameraFactory.h"
#include "capture/SimulatedDeviceSetup.h"
#include "capture/recording/DumpReader.h"
#include "messages/MessageIO.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"
#include "runtime/Logging.h"
#include "runtime/SystemUtilities.h"
#include "service/Controller.h"
#include "tools/scenegen/SceneFrameSource.h"
#include "tools/scenegen/SceneWriter.h"

namespace {

namespace fs = std::filesystem;

// A line on standard error, written whole through the console writer: the
// log thread may be writing its lines meanwhile, and both may reach the same
// terminal or pipe.
void Complain(const std::string& text) { WriteConsoleLine(ConsoleStream::Error, "vornservice: " + text); }

constexpr const char* kUsage =
    "usage: vornservice [--play RECORDING] [--playback-rate N] [--every-frame] [--ports W,C,E,K]\n"
    "  --play RECORDING   serve a recording instead of the device: a dump file, or a\n"
    "                     bitmap folder with its calibration file FOLDER-calib.bin\n"
    "  --playback-rate N  frames per second of the recording (1 to 100)\n"
    "  --every-frame      process every frame of the recording: the playback waits\n"
    "                     for the processing (else a slow machine skips frames)\n"
    "  --ports W,C,E,K    the WebSocket, request, event and command ports\n"
    "                     (default: the setting \"websockets_port\", 6438, 6439, 6440)\n"
    "Without --play the service opens the device, waiting for it with no port open;\n"
    "with VORN_SIMULATED_DEVICE=1 it serves the simulated device, which streams a\n"
    "generated hand scene, and with VORN_SIMULATED_RECORDING=FILE the simulated\n"
    "device streaming that recording. Ctrl-C and SIGTERM end the service, also\n"
    "while it waits, with exit status 0.\n";

// SIGINT and SIGTERM, taken by a thread of their own: they are blocked in
// every other thread (the mask is set before any thread starts, and threads
// inherit it), so they may come at any time, also while the Controller is
// being built and waits for the device. Each asks the device wait and the
// Controller to stop.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this] { Take(); });
  }
  ~StopSignals() {
    ending_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);  // wakes the thread, which then ends
    thread_.join();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  std::stop_token Token() const { return stop_.get_token(); }
  bool Requested() const { return stop_.stop_requested(); }
  // The Controller that a signal stops from now on (none when null); stopped
  // at once when a signal came before.
  void Watch(Controller* controller) {
    std::lock_guard<std::mutex> lock(mutex_);
    controller_ = controller;
    if (controller_ != nullptr && stop_.stop_requested()) controller_->RequestStop();
  }

 private:
  void Take() {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals_, &signal) != 0) continue;
      if (ending_) return;
      stop_.request_stop();
      std::lock_guard<std::mutex> lock(mutex_);
      if (controller_ != nullptr) controller_->RequestStop();
    }
  }

  sigset_t signals_;
  std::stop_source stop_;
  std::atomic<bool> ending_{false};
  std::mutex mutex_;
  Controller* controller_ = nullptr;
  std::thread thread_;
};

struct Options {
  std::string recording;
  int playbackRate = 0;
  bool everyFrame = false;
  int ports[4] = {6437, 6438, 6439, 6440};
  bool portsGiven = false;  // else "websockets_port" from the settings
};

// A whole decimal number from `min` to `max`.
bool ParseNumber(const std::string& text, long min, long max, int& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || v < min || v > max) return false;
  out = static_cast<int>(v);
  return true;
}

bool ParsePorts(const std::string& text, int (&ports)[4]) {
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t comma = text.find(',', start);
    if ((comma == std::string::npos) != (i == 3)) return false;
    if (!ParseNumber(text.substr(start, comma - start), 1, 65535, ports[i])) return false;
    start = comma + 1;
  }
  return true;
}

// Why `path` cannot be played; empty when it can. A dump must hold frames;
// a folder needs its calibration file beside it.
std::string RecordingProblem(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) return "no such file";
  if (fs::is_directory(status)) {
    const std::string calibration = scenegen::CalibrationPathForFolder(path);
    if (!fs::is_regular_file(calibration, ec)) return "a folder without its calibration file " + calibration;
    DumpReader reader(calibration);
    if (reader.GetMode() != kDumpReaderCalib) return "its calibration file " + calibration + " holds no calibration";
    return std::string();
  }
  if (!fs::is_regular_file(status)) return "not a file";
  if (fs::file_size(path, ec) == 0) return "an empty file";
  DumpReader reader(path);
  switch (reader.GetMode()) {
    case kDumpReaderCalib:
      return "a calibration file, which holds no frames";
    case kDumpReaderNoHeader:
      return "a recording without its header (no calibration)";
    case kDumpReaderFrames:
    case kDumpReaderImages:
      if (reader.GetIndexedFrameCount() == 0) return "a recording without frames";
      if (reader.GetHeader().calibrations_size() < 2) return "a recording without the calibration of both cameras";
      return std::string();
    default:
      return "not a recording, or its header is damaged";
  }
}

// Builds the Controller and runs it; the exit status of the program.
int RunService(StopSignals& signals) {
  // Without a device the Controller's camera waits for one here, until a
  // signal ends the wait.
  Controller controller(signals.Token());
  if (signals.Requested()) {
    FlushConfigSaves();
    return 0;
  }
  signals.Watch(&controller);
  // Command 4 ends the service the same orderly way as a stop signal.
  controller.SetExitHandler([&controller] { controller.RequestStop(); });
  // A host without a desktop is there to serve its clients, web pages among
  // them: a WebSocket port it cannot open, or a port setting that names none,
  // ends it like the link ports.
  controller.SetWebSocketRequired(true);
  SetConfigValue("vorn_user_directory", Value(UserFilePath(controller.GetDeviceId())), false);

  if (IsLiveCameraType()) {
    DeviceCalibration calibration;
    GetDeviceCalibration(calibration);
    std::string calibFile;
    LoadAttribute("camera_calib_file", calibFile);
    if (!calibration.valid && calibFile.empty()) {
      Complain("the device holds no calibration and \"camera_calib_file\" names none");
      signals.Watch(nullptr);
      return 1;
    }
  }

  const bool served = controller.Run();  // until command 4 or a stop signal
  signals.Watch(nullptr);
  FlushConfigSaves();
  if (!served) {
    Complain(controller.GetErrorMessage());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  StopSignals signals;  // first: before any other thread starts
  scenegen::UseGeneratedHandAsSimulatedDefault();
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--playback-rate" && hasValue) {
      if (!ParseNumber(argv[++i], 1, 100, options.playbackRate)) {
        std::cerr << "vornservice: --playback-rate takes a whole number from 1 to 100, not \"" << argv[i] << "\"\n";
        return 2;
      }
    } else if (arg == "--every-frame") {
      options.everyFrame = true;
    } else if (arg == "--play" && hasValue) {
      options.recording = argv[++i];
    } else if (arg == "--ports" && hasValue) {
      if (!ParsePorts(argv[++i], options.ports)) {
        std::cerr << "vornservice: --ports takes four port numbers separated by commas, not \"" << argv[i] << "\"\n";
        return 2;
      }
      options.portsGiven = true;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  RegisterConfigDefaults();  // the recording's check reads settings
  if (!options.recording.empty()) {
    const std::string problem = RecordingProblem(options.recording);
    if (!problem.empty()) {
      std::cerr << "vornservice: cannot play \"" << options.recording << "\": " << problem << "\n";
      return 2;
    }
  }

  SilenceMessageLog();  // unreadable client messages are answered, not logged
  LoadConfigFile(CurrentDirectory() + "/config.json", "configuration");
  LoadConfigFile(UserFilePath("config.json"), "configuration");
  if (options.portsGiven) SetConfigValue("websockets_port", Value(options.ports[0]), false);
  if (!options.recording.empty()) {
    std::error_code ec;
    const std::string path = fs::absolute(options.recording, ec).string();
    if (fs::is_directory(path, ec)) {
      SetConfigValue("camera_type", Value(std::string("BMP")), false);
      SetConfigValue("bmpcamera_path", Value(path), false);
      SetConfigValue("camera_specification_0", Value(scenegen::CalibrationPathForFolder(path)), false);
    } else {
      SetConfigValue("camera_type", Value(std::string("DUMP")), false);
      SetConfigValue("camera_specification_0", Value(path), false);
    }
  }
  if (options.playbackRate > 0 || options.everyFrame) {
    // Every playback camera the service makes, also after a camera-mode
    // change, plays at this rate and so.
    const int rate = options.playbackRate;
    const bool everyFrame = options.everyFrame;
    SetCameraCreatedHook([rate, everyFrame](CameraBase<2>& camera) {
      if (rate > 0) camera.SetControl(0, rate, true);
      camera.SetEveryFrame(everyFrame);
    });
  }
  std::string cameraType;
  LoadAttribute("camera_type", cameraType);
  if (cameraType == "UVCI" && SimulatedDeviceSelected()) {
    // Made here rather than when the camera is built, so that a device that
    // cannot be made ends the host instead of leaving it waiting.
    const SimulatedDeviceChoice choice = ReadSimulatedDeviceChoice();
    std::string problem;
    const bool made = SetUpSimulatedDevice(choice, problem);
    if (!problem.empty()) Complain("simulated device: " + problem);
    if (!made) return choice.recording.empty() ? 1 : 2;
  }
  DeclareServiceLinks(options.ports[1], options.ports[2], options.ports[3]);

  const int status = RunService(signals);
  StopLogging();
  return status;
}
