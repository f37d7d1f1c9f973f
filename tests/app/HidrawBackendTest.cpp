// The hidraw back end over fakes of the hidapi calls it makes and a sysfs
// tree in a temporary folder: which devices carry a USB release number, and
// what reaches hid_write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/output/VirtualHidDevice.h"
#include "app/platform/HidrawCalls.h"
#include "tests/fixtures/Fixtures.h"

namespace {

namespace fs = std::filesystem;

// What hidapi would list and do; each device's handle is its record.
struct FakeHidapi {
  // The address of a record serves as its hid_device handle, which write and close cast back. The
  // devices vector must not be resized or assigned while a backend still holds an open handle.
  struct Device {
    std::string path;
    unsigned short vendorId = 0xF182;
    unsigned short productId = 0x1000;
    unsigned short releaseNumber = 1;  // what hidapi reports, USB parent or not
    bool opens = true;
    std::optional<int> writeResult;  // none: every byte written
    std::vector<std::vector<uint8_t>> writes;
    bool closed = false;
  };
  std::vector<Device> devices;
  int initResult = 0;
  int inits = 0;
  int listsOut = 0;  // enumerations not yet freed
  // Owns the arrays given to the back end until the fake itself goes, so freeEnumeration only has
  // to count.
  std::vector<std::unique_ptr<std::vector<hid_device_info>>> lists;

  // The callbacks capture this fake, so it must outlive each back end built from them.
  HidrawCalls calls(const fs::path& sysfs) {
    HidrawCalls c;
    c.init = [this] {
      ++inits;
      return initResult;
    };
    // The vendor and product filter is ignored, so the back end sees every record. No devices
    // gives null, as hidapi does for an empty list.
    c.enumerate = [this](unsigned short, unsigned short) -> hid_device_info* {
      if (devices.empty()) return nullptr;
      // Sized in full at once: the next pointers set below lead into this array, which must not
      // reallocate. The fields not set here are zero.
      auto list = std::make_unique<std::vector<hid_device_info>>(devices.size());
      for (size_t i = 0; i < devices.size(); ++i) {
        hid_device_info& info = (*list)[i];
        // Borrowed from the record's string, so the entry is good only while devices stays
        // unchanged.
        info.path = devices[i].path.data();
        info.vendor_id = devices[i].vendorId;
        info.product_id = devices[i].productId;
        info.release_number = devices[i].releaseNumber;
        info.next = i + 1 < devices.size() ? &(*list)[i + 1] : nullptr;
      }
      ++listsOut;
      // Moves only the owning pointer. The array stays where it is, and its next links hold.
      lists.push_back(std::move(list));
      return lists.back()->data();
    };
    c.freeEnumeration = [this](hid_device_info*) { --listsOut; };
    c.openPath = [this](const char* path) -> hid_device* {
      for (Device& device : devices)
        if (device.path == path && device.opens) return reinterpret_cast<hid_device*>(&device);
      return nullptr;
    };
    c.write = [](hid_device* handle, const unsigned char* data, size_t length) {
      Device& device = *reinterpret_cast<Device*>(handle);
      // Recorded before the result is chosen, so a write that reports failure still shows its
      // bytes to the test.
      device.writes.emplace_back(data, data + length);
      return device.writeResult.value_or(static_cast<int>(length));
    };
    c.close = [](hid_device* handle) { reinterpret_cast<Device*>(handle)->closed = true; };
    c.sysfs = sysfs.string();
    return c;
  }
};

// A device F182:1000 of this release number.
FakeHidapi::Device Dev(const std::string& path, unsigned short releaseNumber = 1) {
  FakeHidapi::Device device;
  device.path = path;
  device.releaseNumber = releaseNumber;
  return device;
}

// A sysfs tree as the kernel lays it out: hidraw0 on a USB device (whose
// folder holds "bcdDevice"), hidraw1 made through uhid (no USB device above
// it), nothing for hidraw2. A "bcdDevice" above the tree must not count.
class HidrawBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir.path() / "bcdDevice") << "0001\n";
    const fs::path usb = sysfs / "devices/pci0000:00/0000:00:14.0/usb1/1-1";
    // Makes the parent folders too, so it has to come before the stream below, which creates a
    // file but no folders.
    fs::create_directories(usb / "1-1:1.0/0003:F182:1000.0001/hidraw/hidraw0");
    std::ofstream(usb / "bcdDevice") << "0001\n";
    const fs::path uhid = sysfs / "devices/virtual/misc/uhid/0003:F182:1000.0002";
    fs::create_directories(uhid / "hidraw/hidraw1");
    fs::create_directories(sysfs / "class/hidraw");
    fs::create_directory_symlink(usb / "1-1:1.0/0003:F182:1000.0001/hidraw/hidraw0", sysfs / "class/hidraw/hidraw0");
    fs::create_directory_symlink(uhid / "hidraw/hidraw1", sysfs / "class/hidraw/hidraw1");
    // A relative link is resolved from the folder it lies in: from hidraw0, one step up is
    // "hidraw", two the HID device, three "1-1:1.0", and the name then leads back to the HID
    // device's folder.
    fs::create_directory_symlink("../../../0003:F182:1000.0001",
                                 usb / "1-1:1.0/0003:F182:1000.0001/hidraw/hidraw0/device");
    fs::create_directory_symlink("../../../0003:F182:1000.0002", uhid / "hidraw/hidraw1/device");
  }

  std::unique_ptr<HidBackend> backend() { return CreateHidrawBackend(hidapi.calls(sysfs)); }

  fixtures::TempDir dir;
  // Initialized from dir, so it must be declared after it.
  fs::path sysfs = dir.path() / "sys";
  FakeHidapi hidapi;
};

TEST_F(HidrawBackendTest, OnlyADeviceOnAUsbDeviceCarriesItsReleaseNumber) {
  hidapi.devices = {Dev("/dev/hidraw0", 0x0102),
                    Dev("/dev/hidraw1", 0x0102),
                    Dev("/dev/hidraw2", 0x0102),
                    Dev("/dev/hidraw0", 0x0102)};  // listed twice: once
  const std::vector<HidDeviceInfo> found = backend()->enumerate();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].path, "/dev/hidraw0");
  EXPECT_EQ(found[0].versionNumber, std::optional<uint16_t>(0x0102));
  EXPECT_EQ(found[1].path, "/dev/hidraw1");
  EXPECT_EQ(found[1].versionNumber, std::nullopt) << "made through uhid";
  EXPECT_EQ(found[2].path, "/dev/hidraw2");
  EXPECT_EQ(found[2].versionNumber, std::nullopt) << "not in sysfs";
  for (const HidDeviceInfo& info : found) {
    EXPECT_EQ(info.vendorId, 0xF182);
    EXPECT_EQ(info.productId, 0x1000);
  }
  EXPECT_EQ(hidapi.listsOut, 0) << "the enumeration is freed";
}

TEST_F(HidrawBackendTest, TheReleaseNumberDecidesOnAUsbDeviceOnly) {
  // On a USB device only release 1 is taken; through uhid any release is.
  hidapi.devices = {Dev("/dev/hidraw0", 2), Dev("/dev/hidraw1", 2)};
  {
    // Declared before the list that refers to it, so the list is destroyed first.
    std::unique_ptr<HidBackend> hid = backend();
    HidDeviceList list(*hid);
    std::unique_ptr<VirtualHidDevice> taken = list.takeCompliant();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->info().path, "/dev/hidraw1");
    EXPECT_TRUE(hidapi.devices[0].writes.empty()) << "release 2 on USB gets no report";
  }
  // Replaces the records only now that the scope above has ended and no handle to the old ones is
  // left.
  hidapi.devices = {Dev("/dev/hidraw0", 1)};
  std::unique_ptr<HidBackend> hid = backend();
  HidDeviceList list(*hid);
  EXPECT_NE(list.takeCompliant(), nullptr);
}

TEST_F(HidrawBackendTest, ReportsGoWhole65BytesWithTheReportNumberFirst) {
  struct Case {
    const char* name;
    std::optional<int> writeResult;
    bool taken;
  };
  // Only the full count of 65 gets the device taken: 64 is one byte short, and -1 is hidapi's
  // error.
  for (const Case& c : {Case{"all written", std::nullopt, true}, Case{"short write", 64, false},
                        Case{"write failed", -1, false}}) {
    SCOPED_TRACE(c.name);
    hidapi.devices = {Dev("/dev/hidraw1")};
    hidapi.devices[0].writeResult = c.writeResult;
    {
      std::unique_ptr<HidBackend> hid = backend();
      HidDeviceList list(*hid);
      std::unique_ptr<VirtualHidDevice> device = list.takeCompliant();
      EXPECT_EQ(device != nullptr, c.taken);
      std::vector<uint8_t> first(65, 0);
      first[0] = 0x05;
      first[1] = 0x08;
      // Checked in the refused cases too: takeCompliant sends this report before it can judge the
      // result.
      ASSERT_EQ(hidapi.devices[0].writes.size(), 1u);
      EXPECT_EQ(hidapi.devices[0].writes[0], first) << "05 08 and 63 zeros, in one write";
      if (device) {
        std::vector<uint8_t> report(65);
        // The bytes run from 1 to 65, so a shifted, cut or zeroed report would differ.
        for (size_t i = 0; i < report.size(); ++i) report[i] = static_cast<uint8_t>(i + 1);
        EXPECT_TRUE(device->writeReport(report.data(), report.size()));
        ASSERT_EQ(hidapi.devices[0].writes.size(), 2u);
        EXPECT_EQ(hidapi.devices[0].writes[1], report);
        EXPECT_FALSE(device->writeReport(report.data(), 64));
        EXPECT_EQ(hidapi.devices[0].writes.size(), 2u) << "a report of another size is not sent";
      }
    }
    // Read after the scope: a refused device has no VirtualHidDevice of its own here, a taken one
    // is closed through it.
    EXPECT_TRUE(hidapi.devices[0].closed) << "closed with the list or the device";
  }
}

TEST_F(HidrawBackendTest, WithoutHidapiThereAreNoDevices) {
  hidapi.initResult = -1;
  // A device is present, so the empty result below can only come from the failed init.
  hidapi.devices = {Dev("/dev/hidraw0")};
  std::unique_ptr<HidBackend> hid = backend();
  EXPECT_TRUE(hid->enumerate().empty());
  EXPECT_EQ(hid->open(HidDeviceInfo{"/dev/hidraw0", 0xF182, 0x1000, std::nullopt}), nullptr);
  // Both enumerate and open need hidapi, yet the failed init is not tried again.
  EXPECT_EQ(hidapi.inits, 1) << "set up once";
}

}  // namespace
