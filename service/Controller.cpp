#include "service/Controller.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "capture/CalibrationLoading.h"
#include "capture/CameraFactory.h"
#include "capture/calibration/CameraCalibration.h"
#include "runtime/ConfigStore.h"
#include "runtime/FilteringSettings.h"
#include "runtime/Profiling.h"
#include "runtime/ThreadBase.h"
#include "service/WebSocketServer.h"
#include "tracking/hands/TrackSettings.h"

Controller::Controller(std::stop_token deviceWait) : deviceWait_(std::move(deviceWait)) {
  startTime_ = elapsedSeconds();
  LoadSettings();
  Build();
  OpenLogClient(logClient_);
}

Controller::~Controller() { Teardown(); }

void Controller::LoadSettings() {
  LoadAttribute("camera_top_boundary", topBoundary_);
  LoadAttribute("camera_bottom_boundary", bottomBoundary_);
  LoadAttribute("camera_framerate", framerate_);
  LoadAttribute("camera_type", cameraType_);
  LoadAttribute("camera_sync_thresh", syncThreshold_);
  LoadAttribute("camera_max_depth", maxDepth_);
  LoadAttribute("camera_max_depth_table_mode", maxDepthTableMode_);
  LoadAttribute("camera_min_depth", minDepth_);
  LoadAttribute("processing_background_method", backgroundMethod_);
  LoadAttribute("processing_low_intensity_thresh", lowIntensity_);
  LoadAttribute("processing_low_intensity_thresh_table_mode", lowIntensityTableMode_);
  LoadAttribute("processing_low_intensity_thresh_no_backsub", lowIntensityNoBacksub_);
  LoadAttribute("debug_use_image_viewer", useImageViewer_);
}

void Controller::Build() {
  pipeline_ = std::make_unique<Pipeline>();
  dumpWriter_ = std::make_unique<DumpWriter>();
  state_ = kControllerStarting;
  if (PeekCamera() == nullptr) CreateCamera(deviceWait_);
  triangulator_ = std::make_unique<StereoTriangulator>();
  processing_ = std::make_unique<MeanCut>(dumpWriter_.get(), triangulator_.get());
  float thinness = 0.0f, threshold = 0.0f;
  if (LoadAttribute("reconstruction_thinness", thinness)) triangulator_->SetThinness(thinness);
  if (LoadAttribute("reconstruction_threshold", threshold)) triangulator_->SetThreshold(threshold);
}

void Controller::Teardown() {
  stop_ = true;
  // Processing ends first, while the pipeline still takes its notices (a
  // notice to a pipeline that has gone would wait for ever); then the
  // pipeline, which reads the processing object's cloud, before that goes.
  if (processing_ != nullptr) processing_->StopAndJoin();
  if (pipeline_ != nullptr) pipeline_->Stop();
  processing_.reset();
  pipeline_.reset();
  triangulator_.reset();
  dumpWriter_.reset();
  if (commandLink_ != nullptr) LinkClose(commandLink_);
  commandLink_ = nullptr;
  FlushConfigSaves();
}

void Controller::WirePipeline() {
  pipeline_->SetProcessing(processing_.get());
  pipeline_->SetCameraModels(&GetCameraModel(0), &GetCameraModel(1));
  pipeline_->SetDumpWriter(dumpWriter_.get());
}

bool Controller::Run() {
  // Without a calibration no frame can be rectified or triangulated: the
  // service stays failed and only answers its commands.
  if (!LoadCameraCalibration()) {
    Fail(EC_BAD_CALIB, "No camera calibration: processing not started.");
    return RunCommandLoop();
  }
  LogInfo(-1, logClient_, "Initializing...");
  triangulator_->SetCameras(&GetCameraModel(0), &GetCameraModel(1));
  processing_->SetImageViewerOn(useImageViewer_);
  WirePipeline();
  processing_->Start();
  // Every port is tried, so that the message names all those another program
  // (often another instance of the service) holds: a service that cannot
  // serve clients does not go on.
  std::string unopened = pipeline_->Start() ? std::string() : pipeline_->Links().UnopenedLinks();
  std::string unusable;  // a WebSocket port setting that names no port
  if (webSocketRequired_) {
    while (!stop_ && pipeline_->WebSocketStarting()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int32_t port = 0;
    std::string shown;
    ReadWebSocketPort(port, shown);
    if (pipeline_->WebSocketPortInvalid()) {
      unusable = "the setting \"websockets_port\" is " + shown + ", not a port number from 1 to 65535";
    } else if (pipeline_->WebSocketListenFailed()) {
      unopened = "port " + std::to_string(port) + " (WebSocket)" + (unopened.empty() ? "" : ", ") + unopened;
    }
  }
  if (commandLink_ == nullptr) commandLink_ = LinkOpen(kControllerLink, kLinkPull);
  if (commandLink_ == nullptr) unopened += (unopened.empty() ? "" : ", ") + DescribeLink(kControllerLink);
  if (!unopened.empty() || !unusable.empty()) {
    std::string text = "Cannot serve clients: " + unusable;
    if (!unopened.empty()) text += (unusable.empty() ? "" : "; ") + unopened + " cannot be opened";
    Fail(EC_BAD_CONNECT, text + ".");
    processing_->StopAndJoin();
    pipeline_->Stop();
    return false;
  }
  return RunCommandLoop();
}

void Controller::Fail(int32_t code, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(errorLock_);
    errorText_ = text;
  }
  state_ = kControllerFailed;
  LogCritical(code, logClient_, text);
}

std::string Controller::GetErrorMessage() const {
  std::lock_guard<std::mutex> lock(errorLock_);
  return errorText_;
}

bool Controller::RunCommandLoop() {
  if (commandLink_ == nullptr) commandLink_ = LinkOpen(kControllerLink, kLinkPull);
  if (commandLink_ == nullptr) {
    Fail(EC_BAD_CONNECT, "Cannot take commands: " + DescribeLink(kControllerLink) + " cannot be opened.");
    return false;
  }
  while (!stop_) {
    UpdateState();
    ReadCommands();
    if (stop_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

void Controller::UpdateState() {
  if (state_ != kControllerStarting || pipeline_ == nullptr || processing_ == nullptr) return;
  const int32_t p = pipeline_->Initialised();
  const int32_t q = processing_->IsInitialised();
  if (q == 0) {
    Fail(EC_CANNOT_STREAM, "The camera could not be started.");
  } else if (p == 1 && q == 1) {
    state_ = kControllerRunning;
  }
}

namespace {
// Receives and drops the remaining parts of a message.
void DrainParts(LinkHandle link, bool more) {
  char sink[256];
  while (more) {
    if (LinkReceiveOn(link, sink, sizeof(sink), false, more) < 0 && errno != EMSGSIZE) return;
  }
}
}  // namespace

void Controller::ReadCommands() {
  if (commandLink_ == nullptr) return;
  for (;;) {
    uint8_t part[8];
    bool more = false;
    const int32_t n = LinkReceiveOn(commandLink_, part, sizeof(part), false, more);
    if (n < 0 && errno != EMSGSIZE) return;  // nothing waiting
    if (n != 8) {
      DrainParts(commandLink_, more);
      continue;
    }
    const int32_t command = int32_t(uint32_t(part[4]) | uint32_t(part[5]) << 8 | uint32_t(part[6]) << 16 |
                                    uint32_t(part[7]) << 24);
    std::string text;
    if (more) {
      // A longer text is cut; a part too long to read at all gives no text.
      static thread_local std::vector<char> buffer(64 * 1024);
      const int32_t t = LinkReceiveOn(commandLink_, buffer.data(), int32_t(buffer.size()), false, more);
      if (t > 0) text.assign(buffer.data(), size_t(std::min<int32_t>(t, kMaxCommandText)));
      DrainParts(commandLink_, more);
    }
    HandleCommand(command, text);
    if (stop_) return;
  }
}

void Controller::HandleCommand(int32_t command, const std::string& text) {
  switch (command) {
    case 0:
      if (text == "vga")
        SetCameraMode(CameraMode::VGA, false);
      else if (text == "hvga")
        SetCameraMode(CameraMode::HVGA, false);
      else if (text == "hhvga")
        SetCameraMode(CameraMode::HHVGA, false);
      break;
    case 1:
      if (dumpWriter_ == nullptr) break;
      if (dumpWriter_->GetMode() == kDumpModeFrames) {
        dumpWriter_->RestorePreviousMode();
      } else {
        dumpWriter_->SetMode(kDumpModeFrames);
      }
      break;
    case 4:
      FlushConfigSaves();  // a setting a client saved is on the disk before the end
      if (exitHandler_) {
        exitHandler_();
      } else {
        std::fflush(nullptr);
        std::_Exit(0);
      }
      break;
    default:
      break;
  }
}

void Controller::SetCameraMode(CameraMode mode, bool save) {
  std::lock_guard<std::mutex> lock(modeLock_);
  if (mode == GetCameraMode()) return;
  // Pause returns once the processing thread is parked outside every camera
  // and calibration access: the calibration reload and the camera's
  // replacement below cannot race with it.
  if (processing_ != nullptr) processing_->Pause();
  ResetFrameTimes();
  StoreCameraMode(mode, save);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  LoadCameraCalibration();
  // The pipeline reloads the smoothing settings on its own thread with the
  // first frame after the reset, so no frame mixes old and new settings.
  if (pipeline_ != nullptr) pipeline_->Reset();
  if (dumpWriter_ != nullptr) dumpWriter_->RefreshImageSizes();
  DestroyCamera();
  if (processing_ != nullptr) {
    // The thread builds the new camera and applies the configuration to it.
    processing_->Resume(/*camera_renewed=*/true);
  } else {
    ReapplyCameraConfig();
  }
}

void Controller::ReapplyCameraSettings() {
  std::lock_guard<std::mutex> lock(modeLock_);
  ReapplyCameraConfig();
  LoadFilteringSettings();
  LoadTrackFilterGains();
}

void Controller::SetRobustMode(bool on) {
  if (processing_ == nullptr) return;
  // The processing thread applies the mode at its next step, inside its own
  // access to the camera and the reconstructor. Its notices then come from
  // that thread: a listener that changes the camera mode in answer (the tray
  // program) never re-enters this caller's locks.
  processing_->SetAutomaticSwitching(!on);
  processing_->RequestProcessingMode(on ? kProcessingRobust : kProcessingNormal);
}

void Controller::ToggleRecording(const std::string& directory) {
  if (dumpWriter_ == nullptr || pipeline_ == nullptr) return;
  // An empty path only stops: a recording that already ended (its mode
  // changed meanwhile) is not followed by an unnamed one.
  if (directory.empty() && dumpWriter_->GetMode() != kDumpModeFrames) {
    pipeline_->SetFrameCapture(false);
    return;
  }
  if (dumpWriter_->GetMode() == kDumpModeFrames) {
    dumpWriter_->SetFixedPath("");
    dumpWriter_->RestorePreviousMode();
    pipeline_->SetFrameCapture(false);
  } else {
    dumpWriter_->SetModeWithName(kDumpModeFrames, directory);
    pipeline_->SetFrameCapture(true);
    pipeline_->ClearCapturedFrames();
  }
}

std::string Controller::GetDeviceId() const {
  if (!IsLiveCameraType()) return std::string();
  CameraBase<2>* camera = PeekCamera();
  return camera == nullptr ? std::string() : camera->GetDeviceId();
}

void RegisterServiceLinks(int32_t commandPort, int32_t eventPort, int32_t controllerPort) {
  LinkRegister("localhost", kLinkTransportInProcess, BaseProcessing::kViewerLink, kLinkPatternPair, -1);
  LinkRegister("localhost", kLinkTransportInProcess, BaseProcessing::kPipelineLink, kLinkPatternPair, -1);
  LinkRegister("localhost", kLinkTransportInProcess, kLogLinkName, kLinkPatternPushPull, -1);
  LinkRegister("localhost", kLinkTransportTcp, LinkServer::kCommandLink, kLinkPatternRequestReply,
               commandPort);
  LinkRegister("localhost", kLinkTransportTcp, LinkServer::kEventLink, kLinkPatternPublishSubscribe,
               eventPort);
  LinkRegister("localhost", kLinkTransportTcp, Controller::kControllerLink, kLinkPatternPushPull,
               controllerPort);
}

void DeclareServiceLinks(int32_t commandPort, int32_t eventPort, int32_t controllerPort) {
  ReloadCameraType();
  if (!LinkInit()) return;
  RegisterServiceLinks(commandPort, eventPort, controllerPort);
  StartLogging();
}

std::string DescribeLink(const std::string& name) {
  LinkDefinition d;
  if (!LinkTable::Instance().Definition(name, d) || d.transport != kLinkTransportTcp)
    return "\"" + name + "\"";
  return "port " + std::to_string(d.port) + " (\"" + name + "\")";
}
