// HID devices through hidapi's hidraw back end.
#include <hidapi/hidapi.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "app/platform/HidBackend.h"

namespace {

// hidapi keeps process-wide state; it is set up once and left to the end.
bool HidapiReady() {
  static const bool ready = hid_init() == 0;
  return ready;
}

// A hidraw node whose device sits on a USB device has a release number;
// one made through uhid (or on another bus) has none.
bool HasUsbParent(const std::string& devicePath) {
  const std::string node = std::filesystem::path(devicePath).filename().string();
  std::error_code ec;
  const std::filesystem::path device =
      std::filesystem::canonical(std::filesystem::path("/sys/class/hidraw") / node / "device", ec);
  if (ec) return false;
  for (std::filesystem::path p = device; p.has_relative_path(); p = p.parent_path()) {
    if (std::filesystem::exists(p / "bcdDevice", ec)) return true;
    if (p == p.parent_path()) break;
  }
  return false;
}

class HidrawConnection final : public HidConnection {
 public:
  explicit HidrawConnection(hid_device* device) : device_(device) {}
  ~HidrawConnection() override { hid_close(device_); }
  bool write(const uint8_t* data, size_t size) override {
    const int written = hid_write(device_, data, size);
    return written >= 0 && static_cast<size_t>(written) == size;
  }

 private:
  hid_device* device_;
};

class HidrawBackend final : public HidBackend {
 public:
  std::vector<HidDeviceInfo> enumerate() override {
    std::vector<HidDeviceInfo> devices;
    if (!HidapiReady()) return devices;
    std::set<std::string> seen;
    hid_device_info* list = hid_enumerate(0, 0);
    for (hid_device_info* d = list; d; d = d->next) {
      if (!d->path || !seen.insert(d->path).second) continue;
      HidDeviceInfo info;
      info.path = d->path;
      info.vendorId = d->vendor_id;
      info.productId = d->product_id;
      if (HasUsbParent(info.path)) info.versionNumber = d->release_number;
      devices.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    return devices;
  }
  std::unique_ptr<HidConnection> open(const HidDeviceInfo& device) override {
    if (!HidapiReady()) return nullptr;
    hid_device* handle = hid_open_path(device.path.c_str());
    if (!handle) return nullptr;
    return std::make_unique<HidrawConnection>(handle);
  }
};

}  // namespace

std::unique_ptr<HidBackend> CreateHidrawBackend() { return std::make_unique<HidrawBackend>(); }

std::unique_ptr<HidBackend> CreateHidBackend() {
  const char* log = std::getenv(kSimulatedHidVariable);
  if (log && log[0] != '\0') return CreateSimulatedHidBackend(log);
  return CreateHidrawBackend();
}
