// The viewer's state: one application object, built first in main, holding
// every process-wide object of the viewer in its set-up order (the listener
// before the controller, which starts connecting as soon as it is built).
// The idle step's logic lives here, without GL: the GL layer (viewer/gl)
// passes the matrices and viewport the last picture was drawn with.
// Main thread only, except the listener (client library threads) and the
// capture thread (the desktop buffers under their locks, the key states).
#pragma once

#include <Vorn/Vorn.h>

#include <Eigen/Core>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tracking/hands/AdaptiveKalman.h"
#include "viewer/AutoCamera.h"
#include "viewer/Camera.h"
#include "viewer/DesktopCapture.h"
#include "viewer/KeyBindings.h"
#include "viewer/Linkage.h"
#include "viewer/Trails.h"
#include "viewer/VisualizerListener.h"
#include "viewer/handmodel/HandModelFitting.h"

// The host named by "server_connect_ip" in "appconfig.json" of the working
// directory ("localhost" without one). Registers the defaults first and says
// why a file could not be read.
std::string serverHostFromConfig();

class ViewerApp {
 public:
  // Builds the objects in set-up order; the controller connects to `host`
  // (the host of serverHostFromConfig by default).
  explicit ViewerApp(const std::string& host = serverHostFromConfig());
  ~ViewerApp();
  ViewerApp(const ViewerApp&) = delete;
  ViewerApp& operator=(const ViewerApp&) = delete;

  // runViewer's steps before the window: the defaults again (clearing what
  // appconfig.json set), the interaction centre, the centroid and the
  // statistics.
  void prepare(double now);
  // runViewer's steps after the window: primes the auto-centre filter at
  // the origin and registers the key bindings.
  void bindKeys();
  // The idle step up to the redraw request; `view` is what the last picture
  // was drawn with (the camera's view without the scene's translation).
  void idleStep(double now, const ViewGeometry& view);
  // The "Center view" key.
  void centreView(const ViewGeometry& view);
  // Stops the capture thread, then drops the controller and the listener's
  // frame. Safe to call more than once; runs at exit.
  void teardown();

  // The static objects, in set-up order.
  std::unique_ptr<DesktopCaptureThread> captureThread;  // made and started by runViewer
  DesktopBuffers desktopBuffers;                        // the ten buffers and texture locks
  HandModelFitter handModel;                            // the kinematic hand model and its fitting state
  KinematicHandGLInternal kinematicHand;
  FingerTrails trails;
  Camera camera;
  VisualizerListener listener;
  std::unique_ptr<Vorn::ControllerInternal> controller;
  Vorn::FrameInternal currentFrame, pausedFrame;
  Vorn::FrameBox exclusionBox;  // empty at start
  AdaptiveKalman<3, 0> autoCentreFilter{0.1, 0};
  AdaptiveKalman<1, 0> autoZoomFilter{0.01, 0};

  // Filled by runViewer and the idle step.
  KeyTable keys;
  KeyStates keyStates;
  Eigen::Vector3d viewCentre = Eigen::Vector3d::Zero();
  Eigen::Vector3d pointablesCentroid = Eigen::Vector3d::Zero();
  bool centroidValid = false;
  bool haveNewFrame = false;
  StatisticsTracker statistics;
  // The hand model's mode: the idle step runs the model's step while it is
  // set and stores the step's result in it (a failed model load turns it
  // off). Nothing in the installed viewer sets it.
  int skeletonMode = 0;
  // The viewer's setting that the model's rescaling follows, copied at each
  // step; nothing sets it.
  bool rescaleHandModel = false;
  bool fullscreen = false;
  // Set by the GL layer: what the fullscreen key does with the window.
  std::function<void(ViewerApp&)> toggleFullscreen;
  // Set by the GL layer: ends the main loop. The quit key first tears the
  // application down (its threads stop while every library is intact), then
  // calls this; without it the process exits at once.
  std::function<void()> leaveMainLoop;

  // The hand-model step of the idle step: the current frame's hands and basis
  // records with the view centre; the drawable hand then shows the model's
  // joints.
  void stepHandModel();
  // For test programs only: turns the hand model on (skeletonMode 1) and its
  // drawing with it, the extra bases and finger lines included.
  void switchHandModelOn();

  // The tips of a frame's pointables, as the trails take them.
  static std::vector<TrailTip> tipsOf(const Vorn::Frame& frame);

 private:
  void feedAutoZoom(const ViewGeometry& view);

  bool tornDown_ = false;
  std::vector<ModelHand> modelHands_;
  std::vector<ModelSegment> modelSegments_;
};
