// The tracking service's root object: reads the service's settings, builds
// and owns the processing object (MeanCut), the Pipeline, the triangulator
// and the dump writer, makes sure the process-wide camera exists, starts
// processing and the Pipeline, and then serves "ControllerLink" commands.
// It is the one place where the camera mode changes at run time.
//
// "ControllerLink" commands: one part of exactly 8 bytes (two little-endian
// 32-bit integers; the second is the command), optionally followed by a text
// part of up to 1024 bytes. 0 sets the camera mode from the text ("vga",
// "hvga", "hhvga"), 1 toggles frame dumping, 4 ends the process. Parts of
// another size are dropped.
//
// Threading: the constructor and Run on the caller's threads; SetCameraMode
// may be called from any thread (the command loop and the GUI) and is
// serialised by its own lock; it changes the camera and the calibrations
// while the processing thread is paused (parked outside them). SetRobustMode
// (GUI thread) asks the processing thread for the mode, which it applies at
// its next step; ToggleRecording from the GUI thread; GetState from any
// thread.
//
// Lifetime: Run stays in the command loop until RequestStop; the destructor
// stops and joins every thread the controller started.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "capture/recording/DumpWriter.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/LinkTable.h"
#include "runtime/Logging.h"
#include "service/Pipeline.h"
#include "tracking/stereo/MeanCut.h"
#include "tracking/stereo/StereoTriangulator.h"

enum ControllerState : int32_t {
  kControllerStarting = 0,
  kControllerFailed = 1,
  kControllerRunning = 2,
};

class Controller {
 public:
  static constexpr const char* kControllerLink = "ControllerLink";
  static constexpr int32_t kMaxCommandText = 1024;

  // Reads the settings and builds the parts (Build), then opens the log
  // client. A live camera built here waits for its device until it has
  // connected once or `deviceWait` asks it to stop.
  explicit Controller(std::stop_token deviceWait = {});
  virtual ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  void LoadSettings();
  virtual void Build();
  // Stops the pipeline and processing threads and frees the parts.
  virtual void Teardown();

  // Loads the calibration, wires and starts processing and the Pipeline, then
  // runs the command loop until RequestStop (true). False at once, with the
  // state failed and the error message naming every port that cannot be
  // opened (another program holds them), when the client links or
  // "ControllerLink" cannot be opened, or, while the WebSocket is required,
  // its port, or when "websockets_port" names no port (the message then
  // names the setting and its value).
  bool Run();
  // Whether a WebSocket server that cannot listen on its port, or whose port
  // setting names no port, keeps Run from serving (the service host's
  // choice); by default the service goes on without it and only its log says
  // so.
  void SetWebSocketRequired(bool required) { webSocketRequired_ = required; }
  // Wires the processing object's cloud, the camera models and the dump
  // writer into the Pipeline.
  void WirePipeline();
  // Polls "ControllerLink" every 100 ms and keeps the state up to date until
  // RequestStop (true); false when the link cannot be opened.
  bool RunCommandLoop();
  // Ends the command loop at its next pass (any thread).
  void RequestStop() { stop_ = true; }
  // Handles every command waiting on "ControllerLink".
  void ReadCommands();
  void HandleCommand(int32_t command, const std::string& text);

  void SetCameraMode(CameraMode mode, bool save);
  void SetRobustMode(bool on);
  // Applies the camera settings (the frame-rate control, "camera_framerate")
  // and reloads the filter settings that scale with the frame rate, under the
  // camera-mode lock, so it never meets a camera-mode change half done.
  void ReapplyCameraSettings();
  // A path starts a frame dump into it (or, while a frame dump runs, stops
  // that one) and switches the pipeline's frame capture with it; an empty
  // path only stops.
  void ToggleRecording(const std::string& directory);
  std::string GetDeviceId() const;
  // What made the service fail to serve; empty otherwise.
  std::string GetErrorMessage() const;
  int32_t GetState() const { return state_.load(); }
  // Recomputes the state while it is still "starting".
  void UpdateState();

  // What command 4 does; by default the process ends at once with code 0.
  void SetExitHandler(std::function<void()> handler) { exitHandler_ = std::move(handler); }

  Pipeline* GetPipeline() { return pipeline_.get(); }
  MeanCut* GetProcessing() { return processing_.get(); }
  DumpWriter* GetDumpWriter() { return dumpWriter_.get(); }

 private:
  std::unique_ptr<StereoTriangulator> triangulator_;
  std::unique_ptr<Pipeline> pipeline_;
  std::unique_ptr<MeanCut> processing_;
  std::unique_ptr<DumpWriter> dumpWriter_;

  int32_t topBoundary_ = 0, bottomBoundary_ = 0, framerate_ = 0;
  std::string cameraType_;
  int32_t syncThreshold_ = 0;
  double maxDepth_ = 0, maxDepthTableMode_ = 0, minDepth_ = 0;
  int32_t backgroundMethod_ = 0, lowIntensity_ = 0, lowIntensityTableMode_ = 0, lowIntensityNoBacksub_ = 0;
  bool useImageViewer_ = false;

  // State failed, the error message and a critical log record.
  void Fail(int32_t code, const std::string& text);

  std::atomic<int32_t> state_{kControllerStarting};
  mutable std::mutex errorLock_;
  std::string errorText_;
  LogClient logClient_;
  double startTime_ = 0;
  LinkHandle commandLink_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex modeLock_;  // one camera-mode change at a time
  std::function<void()> exitHandler_;
  bool webSocketRequired_ = false;
  std::stop_token deviceWait_;  // for Build's camera
};

// Registers the service's links (in process: "ProcessToImageViewer",
// "ProcessPipelineLink", "LogLink"; TCP on "localhost": "CommandLink",
// "EventLink", "ControllerLink" on the given ports; 0 lets the system choose).
void RegisterServiceLinks(int32_t commandPort = 6438, int32_t eventPort = 6439,
                          int32_t controllerPort = 6440);
// Once per process: reloads the camera type, initialises the link table,
// registers the service's links (on the given ports) and starts logging.
void DeclareServiceLinks(int32_t commandPort = 6438, int32_t eventPort = 6439, int32_t controllerPort = 6440);
// "port <n> (<name>)" for a registered TCP link, else the name.
std::string DescribeLink(const std::string& name);
