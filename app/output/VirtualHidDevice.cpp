/*
 * Opening a HID interface and accepting it are separate steps: the list first opens whatever the
 * backend enumerates, then tries the candidates in order until one passes the identity check and
 * takes a first report. Ownership of that one moves to the caller.
 */
#include "app/output/VirtualHidDevice.h"

VirtualHidDevice::VirtualHidDevice(HidDeviceInfo info, std::unique_ptr<HidConnection> connection)
    : info_(std::move(info)), connection_(std::move(connection)) {}

OutputResult VirtualHidDevice::open() {
  if (!connection_) return kOutputAttributesFailed;
  compliant_ = info_.vendorId == kVirtualHidVendorId && info_.productId == kVirtualHidProductId &&
               (!info_.versionNumber || *info_.versionNumber == kVirtualHidVersionNumber);
  // Returning here keeps the first report from going to a device with another identity.
  if (!compliant_) return kOutputWrongIdentity;
  std::array<uint8_t, kOutputReportSize> first{};
  first[0] = 0x05;
  first[1] = 0x08;
  compliant_ = writeReport(first.data(), first.size());
  return compliant_ ? kOutputOk : kOutputFirstReportFailed;
}

bool VirtualHidDevice::writeReport(const uint8_t* report, size_t size) {
  // Short reports are refused, not padded: 64 bytes fail, 65 pass.
  if (!connection_ || !report || size != kOutputReportSize) return false;
  std::lock_guard<std::mutex> lock(writeMutex_);
  return connection_->write(report, size);
}

HidDeviceList::HidDeviceList(HidBackend& backend) {
  for (HidDeviceInfo& info : backend.enumerate()) {
    std::unique_ptr<HidConnection> connection = backend.open(info);
    if (connection)
      devices_.push_back(std::make_unique<VirtualHidDevice>(std::move(info), std::move(connection)));
  }
}

std::unique_ptr<VirtualHidDevice> HidDeviceList::takeCompliant() {
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    // A failed candidate stays listed, so a later call tries it again.
    if (!Succeeded((*it)->open())) continue;
    std::unique_ptr<VirtualHidDevice> device = std::move(*it);
    // The device was moved out first, so this destroys only an empty pointer; `it` is invalid
    // afterwards, hence the immediate return.
    devices_.erase(it);
    return device;
  }
  return nullptr;
}
