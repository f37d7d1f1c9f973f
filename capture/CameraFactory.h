// The process-wide camera and its factory, and the small capture state that
// the factory and the calibration loading share.
//
// A program uses at most one camera at a time. GetCamera builds it on first
// use from "camera_type": "DUMP" plays the dump named by
// "camera_specification_0", "BMP" the bitmap folder named by
// "bmpcamera_path", "UVCI" the live device with the vendor and product id of
// "uvcicamera_vid" and "uvcicamera_pid" (on the platform SelectDevicePlatform
// picks: the simulated device or the system's; building it blocks until the
// device has been connected once, or until the builder's stop token asks it
// to give up); any other type builds the paired camera
// (LegacyCapture), which streams for "UVC" (two USB cameras) and fails to
// open for other types, so CameraBase::Run reports that the camera could not
// start.
// DestroyCamera deletes it; the next user builds a new one with the settings
// of that moment.
//
// Threading: the camera pointer is atomic, so PeekCamera may be called from
// any thread; the camera it returns stays valid only while nobody deletes it.
// The capture state is not locked. Creation and deletion happen while no
// consumer runs (the tracking service pauses processing, and waits until it
// is parked, first); a camera that CreateCamera builds is published after the
// creation hook has run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "capture/cameras/CameraBase.h"
#include "capture/calibration/CameraCalibration.h"
#include "capture/calibration/CameraInfo.h"
#include "capture/calibration/CameraModel.h"
#include "capture/image/FastFloatImage.h"
#include "capture/platform/VideoDevice.h"

// The capture state shared by the factory and the calibration loading.
struct CaptureGlobals {
  int32_t imageWidth = 0;   // camera image size of the current camera mode
  int32_t imageHeight = 0;
  int32_t calibWidth = 0;   // calibration image size (set by ReloadCameraType only)
  int32_t calibHeight = 0;
  std::string cameraType;   // the last value read from "camera_type"
  bool robustMode = false;  // the processing thread runs in robust mode
};
CaptureGlobals& GetCaptureGlobals();

// The platform the live device is reached on: the simulated device when
// the environment or the settings choose it (SimulatedDeviceSetup.h), made
// ready first by PrepareSimulatedDevice; else the system's devices.
std::shared_ptr<DevicePlatform> SelectDevicePlatform();
// True when SelectDevicePlatform picks the simulated device.
bool SimulatedDeviceSelected();

// Called with every camera CreateCamera builds, before anybody uses it (a
// host's settings for all its cameras, such as a playback rate). An empty
// hook removes it.
void SetCameraCreatedHook(std::function<void(CameraBase<2>&)> hook);

// Builds the process-wide camera from the image size and "camera_type",
// replacing (and deleting) a camera that exists; then refreshes the camera
// description and "camera_framerate". A live camera's construction waits
// until its device has connected once, or until `stop` is requested (the
// camera is then made all the same, without its device).
void CreateCamera(std::stop_token stop = {});
// The process-wide camera, built first when there is none.
CameraBase<2>* GetCamera();
// The process-wide camera or null; never builds one.
CameraBase<2>* PeekCamera();
// Deletes the process-wide camera, if any.
void DestroyCamera();
// Makes `camera` (owned from now on; may be null) the process-wide camera,
// deleting the one before: for programs and tests that build their own
// source.
void InstallCamera(CameraBase<2>* camera);
// False when the stored camera type is exactly "DUMP" or "BMP".
bool IsLiveCameraType();
// Reads the image size, the calibration size and "camera_type" into the
// capture state.
void ReloadCameraType();
// The camera's ApplyConfig, then UpdateCameraFramerate; nothing without a camera.
void ReapplyCameraConfig();
// Recomputes "camera_framerate" from the image height, the robust mode and
// "low_resource_mode" (not persisted).
void UpdateCameraFramerate();
// The process-wide camera description (GetCameraInfo) gets the camera's
// device id (the camera is built when needed) and camera count 2.
void RefreshCameraInfo();
// The camera model of process-wide calibration 0 or 1.
CameraModel& GetCameraModel(int index);
// Copies the rectification maps of process-wide calibration 0 or 1.
bool CopyCameraMaps(int index, FastFloatImage& mapX, FastFloatImage& mapY);
// Revision of the process-wide camera's device (the camera is built when needed).
int32_t GetDeviceRevision();
// Sets the robust-mode flag that halves the frame rate.
void SetRobustModeFlag(bool robust);

// A camera for a type without a back end: its Open fails with a line naming
// the type.
class UnavailableCapture : public CameraBase<2> {
 public:
  UnavailableCapture(const std::string& cameraType, int32_t width, int32_t height);
  bool Open() override;

 private:
  const std::string cameraType_;
};
