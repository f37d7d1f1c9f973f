// The viewer's listener: stores the newest frame for the main thread, widens
// the controller's event subscription and fetches the device's view volume
// on each connection. Its callbacks run on the client library's threads;
// the main thread takes frames with takeLatestFrame.
#pragma once

#include <Vorn/Vorn.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "viewer/AutoCamera.h"

class VisualizerListener : public Vorn::Listener {
 public:
  ~VisualizerListener() override = default;
  void onInit(const Vorn::Controller& controller) override;
  void onConnect(const Vorn::Controller& controller) override;
  void onFrame(const Vorn::Controller& controller) override;

  // Assigns the newest frame to `target` (shared, no copy). When it is the
  // frame the target holds, waits up to `waitMs` for a store first and
  // returns false when none came.
  bool takeLatestFrame(Vorn::FrameInternal& target, int waitMs = 50);
  // Stores a frame as onFrame does (for hosts and tests without a controller).
  void storeFrame(const Vorn::Frame& frame);

  bool viewerConnected() const { return connected_.load(); }
  // A copy of the view volume answered at the last connection.
  Frustum frustum() const;
  void setFrustum(const std::vector<double>& values);
  // Drops the latest frame (before the controller goes at exit).
  void releaseFrame();

 private:
  std::mutex frameMutex_;
  std::condition_variable frameCondition_;
  Vorn::FrameInternal latest_;
  mutable std::mutex frustumMutex_;
  Frustum frustum_;
  std::atomic<bool> connected_{false};
};
