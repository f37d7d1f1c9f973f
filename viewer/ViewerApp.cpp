/*
 * Runs the viewer's logic from the server host to teardown, without drawing. idleStep takes frames
 * from the listener, feeds the trails, steers the camera through two filters and then recomputes
 * the tips' centroid, so the camera works from the centroid of the step before. prepare has to
 * come before the idle steps, since it sets the view centre they measure from. Pausing leaves
 * currentFrame as it was, which holds the trails and statistics still.
 */
#include "viewer/ViewerApp.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"
#include "viewer/handmodel/FrameInput.h"

std::string serverHostFromConfig() {
  RegisterConfigDefaults();
  const std::string file = "appconfig.json";
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(file, error);
  const std::string shown = error ? file : path.string();
  if (!std::filesystem::exists(file, error)) {
    WriteConsoleLine(ConsoleStream::Out, "Config file not found: " + shown);
  } else if (!LoadConfigFile(file, "configuration")) {
    WriteConsoleLine(ConsoleStream::Out, "Error parsing config file: " + shown);
  }
  std::string host = "localhost";
  LoadAttribute("server_connect_ip", host);
  return host;
}

// The class declares the listener before the controller, so it is already built when its reference
// is passed here; swapping the two members would hand over an unbuilt object.
ViewerApp::ViewerApp(const std::string& host)
    : controller(std::make_unique<Vorn::ControllerInternal>(host, listener)) {
  // The fitting keeps no drawing data; the drawable hand's is cleared at
  // each knuckle finding.
  handModel.resetHandDrawingData = [this] { kinematicHand.reset(); };
}

ViewerApp::~ViewerApp() { teardown(); }

// Runs from the quit key and again from the destructor, where the flag makes it return at once.
// The controller goes while the listener it was given still exists.
void ViewerApp::teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  if (captureThread) captureThread->stop();
  controller.reset();
  listener.releaseFrame();
  currentFrame = Vorn::FrameInternal();
  pausedFrame = Vorn::FrameInternal();
  trails.clear();
}

void ViewerApp::prepare(double now) {
  // The defaults again: what appconfig.json set is gone from here on.
  RegisterConfigDefaults();
  double centre[3] = {0, 0, 0};
  LoadAttribute("interaction_center_x", centre[0]);
  LoadAttribute("interaction_center_y", centre[1]);
  LoadAttribute("interaction_center_z", centre[2]);
  viewCentre = Eigen::Vector3d(centre[0], centre[1], centre[2]);
  // One bad coordinate discards the whole centre: (10, NaN, 5) becomes the origin, not (10, 0, 5).
  if (!viewCentre.allFinite()) viewCentre.setZero();
  pointablesCentroid = viewCentre;
  // The centroid is a copy of the view centre here, not a measurement, so the auto camera must
  // ignore it until an idle step computes one.
  centroidValid = false;
  statistics.reset();
  camera.lastUpdate = now;
}

void ViewerApp::bindKeys() {
  // Primes the auto-centre filter at the origin.
  autoCentreFilter.Update(1, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
  KeyHandlers handlers;
  handlers.quit = [this] {
    teardown();
    if (leaveMainLoop) {
      leaveMainLoop();
    } else {
      std::exit(0);
    }
  };
  handlers.centreView = [this] { centreView(camera.viewGeometry()); };
  handlers.toggleFullscreen = [this] {
    if (toggleFullscreen) toggleFullscreen(*this);
  };
  handlers.zoomIn = [this] { camera.zoomStep(true); };
  handlers.zoomOut = [this] { camera.zoomStep(false); };
  handlers.rotateLeft = [this] { camera.rotationSpeed -= 0.5; };
  handlers.rotateRight = [this] { camera.rotationSpeed += 0.5; };
  handlers.viewMode = [this](int state) {
    // The smoothed shift was measured for the old view, so it is dropped before the mode changes.
    autoCentreFilter.Reset();
    static const int modes[4] = {kPerspective, kFrontView, kTopView, kSideView};
    // The second remainder brings negative states into 0 to 3 too: -1 gives 3, the side view, and
    // 5 gives 1, the front view.
    camera.mode = modes[((state % 4) + 4) % 4];
  };
  keys.clear();
  registerKeyBindings(keys, keyStates, handlers);
}

std::vector<TrailTip> ViewerApp::tipsOf(const Vorn::Frame& frame) {
  std::vector<TrailTip> tips;
  const Vorn::PointableList pointables = frame.pointables();
  const int n = pointables.count();
  tips.reserve(n);
  for (int i = 0; i < n; ++i) {
    const Vorn::Pointable p = pointables[i];
    const Vorn::Vector t = p.tipPosition();
    tips.push_back({p.id(), Eigen::Vector3d(t.x, t.y, t.z)});
  }
  return tips;
}

void ViewerApp::feedAutoZoom(const ViewGeometry& view) {
  const double width = computeAutoZoom(viewCentre.y(), listener.frustum(), view);
  if (!std::isfinite(width)) return;  // no view volume known
  autoZoomFilter.Update(1, Eigen::Matrix<double, 1, 1>(width), Eigen::Matrix<double, 1, 1>::Identity());
}

void ViewerApp::idleStep(double now, const ViewGeometry& view) {
  const bool paused = keyStates.pause.load() != 0;
  if (!paused) trails.expireTrails(now);
  // While paused, new frames go to pausedFrame and currentFrame stays. With nothing newer stored,
  // the call waits up to its default of 50 ms, which also paces the idle loop.
  haveNewFrame = listener.takeLatestFrame(paused ? pausedFrame : currentFrame);
  if (haveNewFrame && !paused) trails.updateFingerTrails(tipsOf(currentFrame), currentFrame.id(), now);
  if (!paused) {
    const Vorn::Vector s = currentFrame.profilingStatistics();
    statistics.update(s.x, s.y, s.z);
  }
  if (!paused && keyStates.autoCamera.load() != 0) {
    if (centroidValid) {
      // What is filtered is an offset, not a position: its estimate is added to lookAt step by
      // step, so the camera moves in increments.
      const Eigen::Vector3d m = keepInViewOffset(pointablesCentroid - viewCentre, camera.mode, view);
      autoCentreFilter.Update(1, m, Eigen::Matrix3d::Identity());
      const Eigen::Vector3d shift = autoCentreFilter.Estimate(0);
      if (shift.allFinite()) camera.lookAt += shift;
    }
    if (listener.viewerConnected() && (camera.mode == kFrontView || camera.mode == kSideView)) {
      feedAutoZoom(view);
      // feedAutoZoom skips non-finite widths, so the filter may still lack a measurement; the
      // camera then keeps its half width.
      if (autoZoomFilter.UpdateCount() > 0) {
        const double width = autoZoomFilter.Estimate(0)[0];
        if (std::isfinite(width)) camera.halfWidth = width;
      }
    }
  }
  std::vector<Eigen::Vector3d> tips;
  for (const TrailTip& t : tipsOf(currentFrame)) tips.push_back(t.tip);
  // The leading :: picks the free function, which the member of the same name hides here.
  centroidValid = ::pointablesCentroid(tips, pointablesCentroid);
  if (skeletonMode != 0) stepHandModel();
}

void ViewerApp::stepHandModel() {
  handModelInputFromFrame(currentFrame, modelHands_, modelSegments_);
  handModel.rescaleEnabled = rescaleHandModel;
  skeletonMode = handModel.stepHandModel(modelHands_, modelSegments_, viewCentre);
  // A knuckle finding loads new joints: the drawable follows the model.
  std::vector<JointModifier*> joints;
  // The pointers are borrowed from the model, so they are collected anew after the step that may
  // have replaced its joints.
  joints.reserve(handModel.model().joints.size());
  for (const auto& joint : handModel.model().joints) joints.push_back(joint.get());
  kinematicHand.setJoints(std::move(joints));
  // The drawing's extras: the tracked palm and the tip assigned to each model
  // finger, in the model's coordinates.
  std::optional<TrackedPalm> palm;
  const Vorn::HandList hands = currentFrame.hands();
  if (hands.count() > 0) {
    const Vorn::Hand hand = hands[0];
    const Vorn::Vector p = hand.palmPosition(), d = hand.direction(), n = hand.palmNormal();
    palm = TrackedPalm{Eigen::Vector3d(p.x, p.y, p.z) - viewCentre, Eigen::Vector3d(d.x, d.y, d.z),
                       Eigen::Vector3d(n.x, n.y, n.z)};
  }
  std::array<std::optional<Eigen::Vector3d>, 5> tips;
  for (size_t f = 0; f < tips.size(); ++f) {
    // The index refers to modelHands_ as filled above in this step. One outside it, such as -1,
    // leaves the finger without a tip.
    const auto [handIndex, fingerId] = handModel.assignedFingers[f];
    if (handIndex < 0 || handIndex >= static_cast<int>(modelHands_.size())) continue;
    for (const ModelFinger& finger : modelHands_[static_cast<size_t>(handIndex)].fingers)
      if (finger.id == fingerId) tips[f] = finger.tip - viewCentre;
  }
  fillHandDrawingData(kinematicHand, kinematicHand.joints(), palm, tips);
}

void ViewerApp::switchHandModelOn() {
  skeletonMode = 1;
  kinematicHand.drawModel = true;
  kinematicHand.drawBases = true;
  kinematicHand.drawFingerLines = true;
}

// The view centre moves before feedAutoZoom, which reads its height. A non-finite centroid leaves
// the centre where it was.
void ViewerApp::centreView(const ViewGeometry& view) {
  autoCentreFilter.Reset();
  if (pointablesCentroid.allFinite()) viewCentre = pointablesCentroid;
  camera.resetCameraCentre();
  if (listener.viewerConnected() && (camera.mode == kFrontView || camera.mode == kSideView))
    feedAutoZoom(view);
}
