// USB access to the live device while it runs its boot loader or the
// programmer image that writes its flash. Back ends: libusb (linux/) and the
// simulated device (sim/).
//
// Threading: used by one thread (the camera's capture thread).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// Product id of the device while it runs the programmer image.
inline constexpr int32_t kProgrammerProductId = 0x4720;

// One opened device on the boot-loader interface.
class BootLoaderDevice {
 public:
  virtual ~BootLoaderDevice() = default;
  // True while the device runs its boot loader (ready for the programmer image).
  virtual bool IsBootLoaderRunning() = 0;
  virtual int32_t ProductId() = 0;
  // Loads an image into the device's RAM and starts it; 0 on success, else
  // a non-zero result code.
  virtual int32_t DownloadToRam(const std::vector<uint8_t>& image) = 0;
  // Writes an image into the device's flash; 0 on success, else a non-zero
  // result code.
  virtual int32_t DownloadToFlash(const std::vector<uint8_t>& image) = 0;
};

class BootLoaderUsb {
 public:
  virtual ~BootLoaderUsb() = default;
  // Number of devices present on the interface.
  virtual int32_t DeviceCount() = 0;
  // Opens device `index`; null when it cannot be opened.
  virtual std::unique_ptr<BootLoaderDevice> Open(int32_t index) = 0;
};
