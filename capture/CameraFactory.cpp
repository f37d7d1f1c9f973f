/*
 * Builds and owns the one process-wide camera, chosen by the "camera_type" setting, together with
 * the image size, calibration size and flags that go with it. CreateCamera picks a back end, lets
 * the host's hook adjust it, publishes the pointer, and then brings the shared camera info and the
 * frame rate setting up to date. GetCamera creates a camera on demand, while PeekCamera only
 * looks. Functions that depend on the image size or camera type read the shared globals, so
 * CreateCamera or ReloadCameraType has to fill these first.
 */
#include "capture/CameraFactory.h"

#include <atomic>

#include "capture/cameras/BitmapCapture.h"
#include "capture/cameras/DumpCapture.h"
#include "capture/device/LegacyCapture.h"
#include "capture/device/UVCIntCapture.h"
#include "capture/platform/linux/LinuxDevicePlatform.h"
#include "capture/SimulatedDeviceSetup.h"
#include "capture/platform/sim/SimulatedDevice.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"

namespace {
constexpr int kDeviceWaitPollMs = 50;
// Atomic so that PeekCamera may be called from any thread (a pause wakes the
// processing thread's camera read); creation and deletion still need the
// exclusion that the header describes.
std::atomic<CameraBase<2>*> globalCamera{nullptr};
// A function static exists from its first use, whatever the order in which static objects are
// initialised. It is empty until a host sets it.
std::function<void(CameraBase<2>&)>& CameraCreatedHook() {
  static std::function<void(CameraBase<2>&)> hook;
  return hook;
}
}  // namespace

bool SimulatedDeviceSelected() { return ReadSimulatedDeviceChoice().selected; }

std::shared_ptr<DevicePlatform> SelectDevicePlatform() {
  if (!SimulatedDeviceSelected()) return MakeLinuxDevicePlatform();
  PrepareSimulatedDevice();
  return GetSimulatedDevice().Platform();
}

void SetCameraCreatedHook(std::function<void(CameraBase<2>&)> hook) { CameraCreatedHook() = std::move(hook); }

CaptureGlobals& GetCaptureGlobals() {
  static CaptureGlobals globals;
  return globals;
}

UnavailableCapture::UnavailableCapture(const std::string& cameraType, int32_t width, int32_t height)
    : CameraBase<2>(width, height, kPixelInterleaved), cameraType_(cameraType) {}

bool UnavailableCapture::Open() {
  WriteConsoleLine(ConsoleStream::Out,
                   "camera type \"" + cameraType_ + "\" cannot stream: no capture back end for it in this build.");
  return false;
}

void CreateCamera(std::stop_token stop) {
  CaptureGlobals& g = GetCaptureGlobals();
  GetImageSize(&g.imageWidth, &g.imageHeight, nullptr);
  LoadAttribute("camera_type", g.cameraType);
  // The old camera goes before the new one is built, so the two never coexist; until the new one
  // is published, PeekCamera returns null.
  DestroyCamera();
  CameraBase<2>* camera = nullptr;
  if (g.cameraType == "DUMP") {
    std::string path;
    LoadAttribute("camera_specification_0", path);
    camera = new DumpCapture(path, g.imageWidth, g.imageHeight);
  } else if (g.cameraType == "BMP") {
    std::string directory;
    LoadAttribute("bmpcamera_path", directory);
    camera = new BitmapCapture<2>(directory, g.imageWidth, g.imageHeight);
  } else if (g.cameraType == "UVCI") {
    int32_t vendorId = 0;
    int32_t productId = 0;
    LoadAttribute("uvcicamera_vid", vendorId);
    LoadAttribute("uvcicamera_pid", productId);
    auto* live = new UVCIntCapture(vendorId, productId, SelectDevicePlatform(), g.imageWidth, g.imageHeight,
                                   /*waitForDevice=*/false);
    // Until the device has connected once; a stop request (the program is
    // ending) ends the wait in at most one poll.
    while (!live->WaitForFirstConnection(kDeviceWaitPollMs) && !stop.stop_requested()) {
    }
    camera = live;
  } else {
    // Every other type lands here, an empty or misspelt one included.
    camera = new LegacyCapture(g.imageWidth, g.imageHeight);
  }
  // The host's settings are in place before anybody can see the camera.
  if (CameraCreatedHook()) CameraCreatedHook()(*camera);
  // Must come before RefreshCameraInfo, which calls GetCamera and would start creating another
  // camera while the pointer is null.
  globalCamera = camera;
  RefreshCameraInfo();
  UpdateCameraFramerate();
}

CameraBase<2>* GetCamera() {
  if (!globalCamera.load()) CreateCamera();
  return globalCamera.load();
}

CameraBase<2>* PeekCamera() { return globalCamera; }

// The pointer is cleared before the delete starts, so a PeekCamera made meanwhile gets null. With
// no camera this does nothing.
void DestroyCamera() { delete globalCamera.exchange(nullptr); }

// Takes ownership: the camera is deleted by a later DestroyCamera. Installing the current one
// again must return early, or it would be deleted and then stored. Camera info and frame rate are
// left as they were.
void InstallCamera(CameraBase<2>* camera) {
  if (camera == globalCamera) return;
  DestroyCamera();
  globalCamera = camera;
}

bool IsLiveCameraType() {
  const std::string& type = GetCaptureGlobals().cameraType;
  return type != "DUMP" && type != "BMP";
}

void ReloadCameraType() {
  CaptureGlobals& g = GetCaptureGlobals();
  GetImageSize(&g.imageWidth, &g.imageHeight, nullptr);
  GetCalibImageSize(&g.calibWidth, &g.calibHeight);
  LoadAttribute("camera_type", g.cameraType);
}

void ReapplyCameraConfig() {
  CameraBase<2>* camera = globalCamera.load();
  if (!camera) return;
  camera->ApplyConfig();
  UpdateCameraFramerate();
}

// Picks the rate by image height, then scales it. At height 240 the base is 115; robust mode
// halves it to 57.5, and low resource mode then gives 382 * 57.5 * 0.001 = 21.965.
void UpdateCameraFramerate() {
  const CaptureGlobals& g = GetCaptureGlobals();
  double base = 57.5;
  if (g.imageHeight == 120) {
    base = 214.0;
  } else if (g.imageHeight == 240) {
    base = 115.0;
  }
  if (g.robustMode) base *= 0.5;
  bool lowResource = false;
  LoadAttribute("low_resource_mode", lowResource);
  const double rate = (lowResource ? 382.0 : 1000.0) * base * 0.001;
  SetConfigValue("camera_framerate", Value(rate), false);
}

void RefreshCameraInfo() {
  CameraInfo& info = GetCameraInfo();
  info.device_id = GetCamera()->GetDeviceId();
  info.camera_count = 2;
}

CameraModel& GetCameraModel(int index) { return GetCameraCalibration(index).Model(); }

bool CopyCameraMaps(int index, FastFloatImage& mapX, FastFloatImage& mapY) {
  return GetCameraCalibration(index).CopyMaps(mapX, mapY);
}

int32_t GetDeviceRevision() { return GetCamera()->GetRevision(); }

// Sets only the flag; the frame rate setting follows at the next UpdateCameraFramerate.
void SetRobustModeFlag(bool robust) { GetCaptureGlobals().robustMode = robust; }
