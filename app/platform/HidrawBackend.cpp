// HID devices through hidapi's hidraw back end.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "app/platform/HidBackend.h"
#include "app/platform/HidrawCalls.h"

namespace {

namespace fs = std::filesystem;

// hidapi keeps process-wide state; it is set up once and left to the end.
int InitOnce() {
  static const int result = hid_init();
  return result;
}

// A hidraw node whose device sits on a USB device has a release number (the
// USB device's folder holds "bcdDevice"); one made through uhid (or on
// another bus) has none.
bool HasUsbParent(const std::string& sysfs, const std::string& devicePath) {
  const std::string node = fs::path(devicePath).filename().string();
  if (node.empty()) return false;
  std::error_code ec;
  const fs::path root = fs::canonical(sysfs, ec);
  if (ec) return false;
  const fs::path device = fs::canonical(root / "class" / "hidraw" / node / "device", ec);
  if (ec) return false;
  // The device and its ancestors, as far as they lie within sysfs.
  if (std::mismatch(root.begin(), root.end(), device.begin(), device.end()).first != root.end()) return false;
  for (fs::path p = device; p != root; p = p.parent_path())
    if (fs::exists(p / "bcdDevice", ec)) return true;
  return false;
}

class HidrawConnection final : public HidConnection {
 public:
  HidrawConnection(std::shared_ptr<const HidrawCalls> calls, hid_device* device)
      : calls_(std::move(calls)), device_(device) {}
  ~HidrawConnection() override { calls_->close(device_); }
  // The report goes as given, its first byte the report number.
  bool write(const uint8_t* data, size_t size) override {
    const int written = calls_->write(device_, data, size);
    return written >= 0 && static_cast<size_t>(written) == size;
  }

 private:
  std::shared_ptr<const HidrawCalls> calls_;
  hid_device* device_;
};

class HidrawBackend final : public HidBackend {
 public:
  explicit HidrawBackend(HidrawCalls calls) : calls_(std::make_shared<const HidrawCalls>(std::move(calls))) {}

  std::vector<HidDeviceInfo> enumerate() override {
    std::vector<HidDeviceInfo> devices;
    if (!ready()) return devices;
    std::set<std::string> seen;
    hid_device_info* list = calls_->enumerate(0, 0);
    for (hid_device_info* d = list; d; d = d->next) {
      if (!d->path || !seen.insert(d->path).second) continue;
      HidDeviceInfo info;
      info.path = d->path;
      info.vendorId = d->vendor_id;
      info.productId = d->product_id;
      if (HasUsbParent(calls_->sysfs, info.path)) info.versionNumber = d->release_number;
      devices.push_back(std::move(info));
    }
    if (list) calls_->freeEnumeration(list);
    return devices;
  }
  std::unique_ptr<HidConnection> open(const HidDeviceInfo& device) override {
    if (!ready()) return nullptr;
    hid_device* handle = calls_->openPath(device.path.c_str());
    if (!handle) return nullptr;
    return std::make_unique<HidrawConnection>(calls_, handle);
  }

 private:
  bool ready() {
    std::call_once(initOnce_, [this] { ready_ = calls_->init() == 0; });
    return ready_;
  }

  std::shared_ptr<const HidrawCalls> calls_;
  std::once_flag initOnce_;
  bool ready_ = false;
};

}  // namespace

HidrawCalls SystemHidrawCalls() {
  HidrawCalls calls;
  calls.init = InitOnce;
  calls.enumerate = hid_enumerate;
  calls.freeEnumeration = hid_free_enumeration;
  calls.openPath = hid_open_path;
  calls.write = hid_write;
  calls.close = hid_close;
  calls.sysfs = "/sys";
  return calls;
}

std::unique_ptr<HidBackend> CreateHidrawBackend(HidrawCalls calls) {
  return std::make_unique<HidrawBackend>(std::move(calls));
}

std::unique_ptr<HidBackend> CreateHidrawBackend() { return CreateHidrawBackend(SystemHidrawCalls()); }

std::unique_ptr<HidBackend> CreateHidBackend() {
  const char* log = std::getenv(kSimulatedHidVariable);
  if (log && log[0] != '\0') return CreateSimulatedHidBackend(log);
  return CreateHidrawBackend();
}
