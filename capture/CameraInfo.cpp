/*
 * Holds the single camera description, constructed on the first call.
 */
#include "capture/CameraInfo.h"

CameraInfo& GetCameraInfo() {
  static CameraInfo info;
  return info;
}
