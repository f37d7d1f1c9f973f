/*
 * Joins the V4L2 camera back end and the libusb boot loader behind one DevicePlatform, which keeps
 * no state and hands ownership of whatever it opens to the caller.
 */
#include "capture/platform/linux/LinuxDevicePlatform.h"
#include "capture/platform/linux/LibusbBootLoader.h"
#include "capture/platform/linux/V4l2VideoDevice.h"

namespace {

class LinuxDevicePlatform : public DevicePlatform {
 public:
  std::unique_ptr<VideoDevice> OpenVideoDevice(const std::string& matchText) override {
    return OpenV4l2VideoDevice(matchText);
  }
  std::unique_ptr<BootLoaderUsb> OpenBootLoaderUsb() override { return MakeLibusbBootLoader(); }
};

}  // namespace

std::shared_ptr<DevicePlatform> MakeLinuxDevicePlatform() { return std::make_shared<LinuxDevicePlatform>(); }
