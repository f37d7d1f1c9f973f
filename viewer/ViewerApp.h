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

// The host named by "server_connect_ip" in "appconfig.json" of the working
// directory ("localhost" without one). Registers the defaults first and says
// why a file could not be read.
std::string serverHostFromConfig();

// What the hand-model fitting plugs into the viewer; empty in the installed
// program. step returns the new skeleton mode; draw draws the fitting's
// debug shapes (GL context current).
struct HandModelHooks {
  std::function<int(class ViewerApp&)> step;
  std::function<void(class ViewerApp&)> drawFitting;
};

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
  HandModelHooks handModel;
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
  int skeletonMode = 0;
  bool fullscreen = false;
  // Set by the GL layer: what the fullscreen key does with the window.
  std::function<void(ViewerApp&)> toggleFullscreen;

  // The tips of a frame's pointables, as the trails take them.
  static std::vector<TrailTip> tipsOf(const Vorn::Frame& frame);

 private:
  void feedAutoZoom(const ViewGeometry& view);

  bool tornDown_ = false;
};
