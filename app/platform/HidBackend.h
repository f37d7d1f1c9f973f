// HID interfaces that output reports can be written to: the system's HID
// devices behind a small interface, with a simulated back end for runs
// without the device.
//
// Threading: enumerate() and open() from one thread at a time; a connection
// is used by one thread at a time (its owner serialises writes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct HidDeviceInfo {
  std::string path;  // what open() takes
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  // The USB release number; none for a device without a USB parent
  // (a virtual device made through uhid, for instance).
  std::optional<uint16_t> versionNumber;
};

class HidConnection {
 public:
  virtual ~HidConnection() = default;
  // Writes one output report (its first byte is the report number); true
  // only when every byte went.
  virtual bool write(const uint8_t* data, size_t size) = 0;
};

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // Every present HID interface, each path once, in the system's order.
  virtual std::vector<HidDeviceInfo> enumerate() = 0;
  // Opens the interface for writing; null when it does not open.
  virtual std::unique_ptr<HidConnection> open(const HidDeviceInfo& device) = 0;
};

// The environment variable that selects the simulated back end: it names the
// file the simulated device logs its reports to.
inline constexpr const char* kSimulatedHidVariable = "VORN_SIMULATED_HID";

// The simulated back end when kSimulatedHidVariable is set and not empty,
// else the system's HID devices (hidraw).
std::unique_ptr<HidBackend> CreateHidBackend();
std::unique_ptr<HidBackend> CreateHidrawBackend();
// One compliant device (vendor 0xF182, product 0x1000, version 1) that
// appends each report it takes to `logFile` as one line of hexadecimal bytes.
std::unique_ptr<HidBackend> CreateSimulatedHidBackend(const std::string& logFile);
