/*
 * Keeps the one device description that the whole process shares.
 */
#include "capture/calibration/CameraInfo.h"

CameraInfo& GetCameraInfo() {
  static CameraInfo info;
  return info;
}
