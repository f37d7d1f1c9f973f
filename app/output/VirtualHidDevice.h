// The virtual HID output device: the first HID interface with the identity
// F182:1000 version 1 that takes a first report (05 08, then zeros).
//
// Threading: a HidDeviceList is used by one thread; writeReport of a
// VirtualHidDevice may be called from any thread (writes are serialised).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "app/output/OutputResult.h"
#include "app/platform/HidBackend.h"

inline constexpr uint16_t kVirtualHidVendorId = 0xF182;
inline constexpr uint16_t kVirtualHidProductId = 0x1000;
inline constexpr uint16_t kVirtualHidVersionNumber = 1;
inline constexpr size_t kOutputReportSize = 65;

class VirtualHidDevice {
 public:
  VirtualHidDevice(HidDeviceInfo info, std::unique_ptr<HidConnection> connection);

  // Checks the identity (a device without a version number is matched on
  // vendor and product) and sends the first report.
  OutputResult open();
  // Writes one report of kOutputReportSize bytes; true when all of it went.
  bool writeReport(const uint8_t* report, size_t size);
  bool compliant() const { return compliant_; }
  const HidDeviceInfo& info() const { return info_; }

 private:
  HidDeviceInfo info_;
  std::unique_ptr<HidConnection> connection_;
  bool compliant_ = false;
  std::mutex writeMutex_;
};

class HidDeviceList {
 public:
  // Enumerates the interfaces and opens each for writing; those that do not
  // open are skipped.
  explicit HidDeviceList(HidBackend& backend);
  // Removes and returns the first device that opens as compliant; null when
  // none does. Devices that failed stay in the list.
  std::unique_ptr<VirtualHidDevice> takeCompliant();
  size_t size() const { return devices_.size(); }

 private:
  std::vector<std::unique_ptr<VirtualHidDevice>> devices_;
};
