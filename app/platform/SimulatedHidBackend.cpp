// A simulated virtual HID device: compliant, takes every report and logs it.
#include <cstdio>
#include <fstream>
#include <mutex>

#include "app/platform/HidBackend.h"

namespace {

// Appends each report to the log as one line of hex bytes; the lock keeps lines written through
// the same connection from mixing.
class SimulatedConnection final : public HidConnection {
 public:
  explicit SimulatedConnection(std::string logFile) : logFile_(std::move(logFile)) {}
  bool write(const uint8_t* data, size_t size) override {
    std::string line;
    // Room for a space, two digits and the terminating NUL. The bytes 0x01 0xAB become "01 ab"; an
    // empty report gives an empty line.
    char hex[4];
    for (size_t i = 0; i < size; ++i) {
      std::snprintf(hex, sizeof hex, i ? " %02x" : "%02x", data[i]);
      line += hex;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::ofstream out(logFile_, std::ios::app);
    out << line << '\n';
    // The file is opened anew for each report, so a failed open, write or flush all show up here
    // as false.
    return static_cast<bool>(out.flush());
  }

 private:
  std::string logFile_;
  std::mutex mutex_;
};

class SimulatedBackend final : public HidBackend {
 public:
  explicit SimulatedBackend(std::string logFile) : logFile_(std::move(logFile)) {}
  std::vector<HidDeviceInfo> enumerate() override {
    HidDeviceInfo device;
    device.path = "simulated:0";
    device.vendorId = 0xF182;
    device.productId = 0x1000;
    device.versionNumber = 1;
    return {device};
  }
  std::unique_ptr<HidConnection> open(const HidDeviceInfo& device) override {
    // Only the path is compared; the ids in `device` are ignored.
    if (device.path != "simulated:0") return nullptr;
    return std::make_unique<SimulatedConnection>(logFile_);
  }

 private:
  std::string logFile_;
};

}  // namespace

std::unique_ptr<HidBackend> CreateSimulatedHidBackend(const std::string& logFile) {
  return std::make_unique<SimulatedBackend>(logFile);
}
