#include "capture/CalibrationLoading.h"

#include <string>

#include "capture/calibration/CameraCalibration.h"
#include "capture/CameraFactory.h"
#include "capture/recording/DumpReader.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"

namespace {

DeviceCalibration& CachedDeviceCalibration() {
  static DeviceCalibration cached;
  return cached;
}

void ReadDeviceCalibrationIfNeeded() {
  DeviceCalibration& cached = CachedDeviceCalibration();
  if (!cached.valid) GetCamera()->ReadCalibration(cached);
}

// From the device block: maps and models at the calibration size, pixel
// scales from the calibration size over the image size.
bool LoadFromDevice(const DeviceCalibration& block) {
  CaptureGlobals& g = GetCaptureGlobals();
  GetImageSize(&g.imageWidth, &g.imageHeight, nullptr);
  if (g.imageWidth <= 0 || g.imageHeight <= 0 || g.calibWidth < g.imageWidth || g.calibHeight < g.imageHeight) {
    WriteConsoleLine(ConsoleStream::Out, "calibration size " + std::to_string(g.calibWidth) + "x" +
                                             std::to_string(g.calibHeight) + " does not fit the image size " +
                                             std::to_string(g.imageWidth) + "x" + std::to_string(g.imageHeight) + ".");
    return false;
  }
  for (int camera = 0; camera < 2; ++camera) {
    const DeviceCalibration copy = block;
    CameraCalibration& target = GetCameraCalibration(camera);
    if (!BuildCameraCalibration(copy, camera, target)) {
      WriteConsoleLine(ConsoleStream::Out, "cannot build the calibration of camera " + std::to_string(camera) +
                                               " from the device's calibration block.");
      return false;
    }
    target.Model().SetPixelScale(g.calibHeight / g.imageHeight, g.calibWidth / g.imageWidth);
  }
  return true;
}

// From a calibration dump file.
bool LoadFromFile() {
  std::string path;
  LoadAttribute(IsLiveCameraType() ? "camera_calib_file" : "camera_specification_0", path);
  if (GetCaptureGlobals().cameraType == "BMP") {
    // A calibration file holds no images: the bitmap folder's own size, which
    // its camera plays, is the image size the calibration is scaled to (as a
    // recording's is), whatever the camera mode says.
    const CameraBase<2>* camera = GetCamera();
    SetImageSize(camera->GetWidth(), camera->GetHeight());
    SetSourceImageSize(camera->GetWidth(), camera->GetHeight());
  }
  DumpReader reader(path);
  reader.LoadCameraInfo();
  const bool left = reader.GetCalibration(0, GetCameraCalibration(0));
  const bool right = left && reader.GetCalibration(1, GetCameraCalibration(1));
  if (!left || !right) {
    WriteConsoleLine(ConsoleStream::Out, "no camera calibration in \"" + path + "\".");
    return false;
  }
  reader.ApplyImageSizes();
  return true;
}

}  // namespace

void GetDeviceCalibration(DeviceCalibration& out) {
  ReadDeviceCalibrationIfNeeded();
  out = CachedDeviceCalibration();
}

bool LoadCameraCalibration() {
  ReadDeviceCalibrationIfNeeded();
  const DeviceCalibration& cached = CachedDeviceCalibration();
  const bool loaded = cached.valid ? LoadFromDevice(cached) : LoadFromFile();
  GetCameraModel(0).SplitBaseline(GetCameraModel(1));
  return loaded;
}

void ResetDeviceCalibrationCache() { CachedDeviceCalibration() = DeviceCalibration(); }
