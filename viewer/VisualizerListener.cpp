/*
 * Hands frames and the view volume from the library's threads to the main thread, each under its
 * own mutex. onFrame overwrites a single slot and wakes the waiter, so a slow main thread skips to
 * the newest frame. takeLatestFrame tells by the frame id whether the slot holds something new:
 * with 7 held and 9 stored it returns at once, without 8.
 */
#include "viewer/VisualizerListener.h"

#include <chrono>

void VisualizerListener::onInit(const Vorn::Controller& controller) {
  // Adding kinds also resubscribes when the union of kinds changed.
  const_cast<Vorn::Controller&>(controller).addEventKinds({"ProfilingStatistics", "ExclusionBox"});
}

void VisualizerListener::onConnect(const Vorn::Controller& controller) {
  // Stored before the flag is set, so a reader that sees viewerConnected() true finds this volume
  // in place.
  setFrustum(controller.requestViewFrustum());
  connected_.store(true);
}

void VisualizerListener::onFrame(const Vorn::Controller& controller) { storeFrame(controller.frame(0)); }

void VisualizerListener::storeFrame(const Vorn::Frame& frame) {
  std::lock_guard<std::mutex> lock(frameMutex_);
  latest_ = Vorn::FrameInternal(frame);
  frameCondition_.notify_all();
}

bool VisualizerListener::takeLatestFrame(Vorn::FrameInternal& target, int waitMs) {
  std::unique_lock<std::mutex> lock(frameMutex_);
  if (target.id() == latest_.id()) {
    if (frameCondition_.wait_for(lock, std::chrono::milliseconds(waitMs)) == std::cv_status::timeout)
      return false;
  }
  target = latest_;
  return true;
}

Frustum VisualizerListener::frustum() const {
  std::lock_guard<std::mutex> lock(frustumMutex_);
  return frustum_;
}

void VisualizerListener::setFrustum(const std::vector<double>& values) {
  Frustum f;
  // A short answer leaves the remaining values at their defaults; surplus ones are ignored.
  for (size_t i = 0; i < f.values.size() && i < values.size(); ++i) f.values[i] = values[i];
  std::lock_guard<std::mutex> lock(frustumMutex_);
  frustum_ = f;
}

void VisualizerListener::releaseFrame() {
  std::lock_guard<std::mutex> lock(frameMutex_);
  latest_ = Vorn::FrameInternal();
}
