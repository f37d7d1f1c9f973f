// The device description: its id string and number of imagers.
#pragma once

#include <cstdint>
#include <string>

class CameraInfo {
 public:
  virtual ~CameraInfo() = default;

  std::string device_id;
  std::int32_t camera_count = 2;
};

// The process-wide description, filled by the camera factory and from dump
// headers. Not locked: written only while no capture or processing runs.
CameraInfo& GetCameraInfo();
