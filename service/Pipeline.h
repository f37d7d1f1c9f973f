// The tracking service's per-frame loop. On its own thread (the pipeline
// thread) it turns each FrameNotice of the processing thread into tracker
// output, answered client requests, a configuration event 403 when settings
// changed, a frame event 400 on "EventLink", an optional captured copy of the
// frame, and one JSON text per frame for the WebSocket clients.
//
// Per frame: wait for the notice; answer the waiting requests (not on the
// first frame after a start or reset); copy the shared cloud and send the
// go-ahead back, so processing runs at most one frame ahead; track; flip the
// images after 21 frames of a hand seen from below; announce changed
// settings; publish the frame; capture it; broadcast it to WebSocket
// clients; stamp the dump writer.
//
// Threading: the pipeline thread alone uses the tracker, the link server,
// the cloud copy and both link sockets. Reset (another thread, processing
// paused) and a frame's work exclude each other through the frame lock; the
// go-ahead that a reset owes the processing thread is sent by the pipeline
// thread. OnConfigChanged runs under the configuration store's lock and
// takes only the changed-settings lock. Captured frames are guarded by their
// own lock. The WebSocket server's connection set is guarded by its own
// mutex; the pointer to it by webSocketLock_.
//
// Lifetime: built and wired by the Controller, started once; Stop (or the
// destructor) ends and joins both threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/calibration/CameraModel.h"
#include "capture/recording/DumpWriter.h"
#include "messages/Vorn.pb.h"
#include "runtime/LinkTable.h"
#include "runtime/Logging.h"
#include "runtime/Value.h"
#include "service/FrameMessages.h"
#include "service/LinkServer.h"
#include "tracking/stereo/BaseProcessing.h"
#include "tracking/stereo/CurveCloud.h"
#include "tracking/hands/HandTracker.h"

class WebSocketServer;

// A process-wide debugging switch, off at start: while on, the pipeline
// writes the text dump of each frame with pointables to standard output.
extern std::atomic<bool> VerboseDebugFlag;

class Pipeline {
 public:
  static constexpr int32_t kProfileSection = 3;
  static constexpr int32_t kCaptureBits = kMotionsBit | kProfilingStatisticsBit | kFingerPointsBit | kPalmPointsBit;
  static constexpr const char* kCallbackName = "Pipeline";

  // Reads the image geometry and the sphere settings.
  Pipeline();
  // Stop, then removes the change callback.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Wiring, before Start. All borrowed; any may be null.
  void SetProcessing(BaseProcessing* processing);
  void SetSharedCloud(CurveCloud* cloud) { sharedCloud_ = cloud; }
  void SetCameraModels(const CameraModel* left, const CameraModel* right);
  void SetDumpWriter(DumpWriter* writer) { dumpWriter_ = writer; }

  // Opens the links, starts the pipeline thread and, when "websockets_enabled",
  // the WebSocket thread; registers the change callback. False when a link of
  // the link server could not be opened (the thread runs all the same).
  bool Start();
  // Ends and joins both threads (the pipeline thread at its next wait).
  void Stop();
  // The pipeline thread's body; returns when stopped or when processing
  // reports a failed start.
  void Run();
  // Restart after a camera-mode change: initialised -1, new cloud copy and
  // geometry, Configure. Waits for a frame in progress to finish. The first
  // frame after it reloads the smoothing settings on the pipeline thread.
  void Reset();
  // Go-ahead (sent by the pipeline thread), exclusion box (switched off when
  // "exclusion_box_enabled" is false) and transform angle.
  void Configure();
  // The change callback: remembers the latest value of each changed key.
  void OnConfigChanged(const std::string& key, const Value& value);
  // The view volume of the current camera models.
  ViewFrustumRecord ComputeViewFrustum() const;
  // Fills `frame` (id and timestamp set by the caller) from the tracker's
  // output; bits 0 means the link server's subscription bits.
  void FillFrame(Vorn::Message::Frame& frame, int32_t bits);
  // Re-reads the five geometry values.
  void ReadImageGeometry();

  // Captured frames (any thread). Once SetFrameCapture(false) has returned,
  // no frame is added, not even one the pipeline thread was filling.
  void SetFrameCapture(bool on);
  bool FrameCapture() const { return frameCapture_; }
  std::vector<Vorn::Message::Frame> CapturedFrames() const;
  void ClearCapturedFrames();
  // For tests: called on the pipeline thread for each frame to be captured,
  // after the capture switch was read and before the frame is added (with
  // the frame lock held, not the captured frames' lock); an empty hook
  // removes it.
  void SetCaptureHook(std::function<void()> hook);

  // -1 until the first frame after a start or reset has been handled, then 1.
  int32_t Initialised() const { return initialised_.load(); }
  // How often a first frame after a start or reset has been handled.
  int32_t Initialisations() const { return initialisations_.load(); }
  int32_t FrameCounter() const { return frameCounter_.load(); }
  // The counter of the last frame whose work is complete (0 before any).
  int32_t LastHandledFrame() const { return lastHandled_.load(); }
  int32_t HandCount() const { return handCount_.load(); }
  int32_t PointableCount() const { return pointableCount_.load(); }
  LinkServer& Links() { return linkServer_; }
  HandTracker& Tracker() { return *tracker_; }
  bool WebSocketsEnabled() const { return webSocketsEnabled_; }

  // WebSocket side (service/PipelineWebSocket.cpp): the WebSocket thread's
  // body; ending it from another thread; the frame's JSON to every open
  // connection (pipeline thread, after the frame event; builds nothing while
  // nobody is connected); the server, once the WebSocket thread made it.
  void RunWebSocketServer();
  void StopWebSocketServer();
  void BroadcastFrame();
  std::shared_ptr<WebSocketServer> WebSockets();
  // True while the WebSocket thread runs and its server does not listen yet.
  bool WebSocketStarting();
  // True when the WebSocket server could not listen on its port.
  bool WebSocketListenFailed();
  // True once the WebSocket thread has ended because "websockets_port" is no
  // port number (no server was made).
  bool WebSocketPortInvalid() const;

 private:
  // Sleeps on the link until the next notice (sending a go-ahead owed by a
  // reset first, at once: the reset raises the waker);
  // `latest` takes every queued notice and keeps the newest. False when
  // stopping or without the link.
  bool WaitForNotice(int32_t& status, int32_t& counter, double& timestamp, bool latest);
  void ProcessFrame();
  void CopyCurveCloud();
  void SendGoAhead();
  void PublishChangedSettings();
  void PublishFrame();
  void CaptureFrame();

  std::thread pipelineThread_;
  std::thread webSocketThread_;
  std::atomic<bool> stop_{false};
  bool started_ = false;

  std::unique_ptr<CurveCloud> cloud_;  // the private copy
  CurveCloud* sharedCloud_ = nullptr;
  int64_t timestamp_ = 0;
  std::atomic<int32_t> frameCounter_{0};
  std::atomic<int32_t> lastHandled_{0};
  LogClient logClient_;
  LogClient webSocketLog_;
  int32_t calibWidth_ = 0, calibHeight_ = 0, modeFactor_ = 0, imageWidth_ = 0, imageHeight_ = 0;
  BaseProcessing* processing_ = nullptr;
  const CameraModel* leftCamera_ = nullptr;
  const CameraModel* rightCamera_ = nullptr;
  std::unique_ptr<HandTracker> tracker_;
  DumpWriter* dumpWriter_ = nullptr;
  std::atomic<int32_t> pointableCount_{0};
  std::atomic<int32_t> handCount_{0};
  LinkServer linkServer_;
  LinkHandle processLink_ = nullptr;
  std::atomic<int32_t> initialised_{-1};
  std::atomic<int32_t> initialisations_{0};
  std::atomic<bool> goAheadOwed_{false};
  LinkWaker wake_;        // raised by Stop and by a go-ahead owed: ends the pipeline thread's wait
  std::mutex frameLock_;  // held for a frame's work and by Reset

  std::shared_ptr<WebSocketServer> webSocketServer_;
  std::mutex webSocketLock_;  // guards the pointer above
  std::atomic<bool> webSocketDone_{false};
  std::atomic<bool> webSocketPortInvalid_{false};
  bool webSocketsEnabled_ = false;

  std::vector<SpherePoint> spheres_;
  double spheresOverlapRadius_ = 0.4;
  double spheresOverlapVolume_ = 2500.0;

  Value::Object changedSettings_;
  std::atomic<bool> settingsChanged_{false};
  std::mutex settingsLock_;

  Vorn::Message::Message frameMessage_;  // the frame event, reused frame after frame

  std::atomic<bool> frameCapture_{false};
  std::vector<Vorn::Message::Frame> capturedFrames_;
  std::function<void()> captureHook_;  // see SetCaptureHook
  mutable std::mutex captureLock_;     // guards the two above and the switch's changes
};
