// The hidraw back end against a virtual device made through uhid, where the
// machine allows it: a device F182:1000 receives the first report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/output/VirtualHidDevice.h"
#include "app/platform/HidBackend.h"

namespace {

// A vendor-defined output report number 5 of 64 bytes.
const uint8_t kDescriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x05, 0x09, 0x02, 0x15,
                               0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};

class UhidDevice {
 public:
  UhidDevice() {
    fd_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    uhid_event event{};
    event.type = UHID_CREATE2;
    std::strncpy(reinterpret_cast<char*>(event.u.create2.name), "vorn test output",
                 sizeof event.u.create2.name - 1);
    event.u.create2.rd_size = sizeof kDescriptor;
    std::memcpy(event.u.create2.rd_data, kDescriptor, sizeof kDescriptor);
    event.u.create2.bus = 0x03;  // USB
    event.u.create2.vendor = 0xF182;
    event.u.create2.product = 0x1000;
    event.u.create2.version = 1;
    created_ = ::write(fd_, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
  }
  ~UhidDevice() {
    if (fd_ < 0) return;
    uhid_event event{};
    event.type = UHID_DESTROY;
    (void)!::write(fd_, &event, sizeof event);
    ::close(fd_);
  }
  bool created() const { return created_; }
  // The data of the next output report, waiting up to `ms`.
  std::vector<uint8_t> nextOutput(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      uhid_event event{};
      if (::read(fd_, &event, sizeof event) <= 0) break;
      if (event.type == UHID_OUTPUT)
        return std::vector<uint8_t>(event.u.output.data, event.u.output.data + event.u.output.size);
    }
    return {};
  }

 private:
  int fd_ = -1;
  bool created_ = false;
};

TEST(UhidDevice, ACompliantVirtualDeviceReceivesTheFirstReport) {
  UhidDevice device;
  if (!device.created()) GTEST_SKIP() << "/dev/uhid is not writable here";
  std::unique_ptr<HidBackend> backend = CreateHidrawBackend();
  std::optional<HidDeviceInfo> found;
  for (int i = 0; i < 30 && !found; ++i) {
    for (const HidDeviceInfo& info : backend->enumerate())
      if (info.vendorId == 0xF182 && info.productId == 0x1000) found = info;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!found) GTEST_SKIP() << "no hidraw node appeared for the uhid device";
  EXPECT_FALSE(found->versionNumber.has_value()) << "a uhid device has no USB parent";
  HidDeviceList list(*backend);
  std::unique_ptr<VirtualHidDevice> taken = list.takeCompliant();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->info().path, found->path);
  std::vector<uint8_t> expected(65, 0);
  expected[0] = 0x05;
  expected[1] = 0x08;
  EXPECT_EQ(device.nextOutput(2000), expected);
}

}  // namespace
