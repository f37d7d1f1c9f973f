#include <gtest/gtest.h>

#include <filesystem>

#include "capture/platform/BootLoaderUsb.h"
#include "capture/platform/linux/LinuxDevicePlatform.h"
#include "capture/platform/linux/V4l2VideoDevice.h"
#include "tests/capture/DeviceTestSupport.h"

using namespace capture_test;

namespace {

class V4l2DeviceTest : public CaptureFixture {};

// Capture nodes are matched by their USB device's ids as sysfs spells them.
TEST_F(V4l2DeviceTest, NodesCarryTheirUsbIds) {
  namespace fs = std::filesystem;
  const fs::path root = dir / "video4linux";
  struct Node {
    const char* name;
    const char* vendor;
    const char* product;
  };
  const Node nodes[] = {{"video0", "f182", "0003"}, {"video1", "F182", "0003"}, {"video2", "046d", "0825"}};
  for (const Node& n : nodes) {
    const fs::path usb = dir / "usb" / n.name;
    fs::create_directories(usb / "1-1:1.0");
    fixtures::WriteFile(usb / "idVendor", std::string(n.vendor) + "\n");
    fixtures::WriteFile(usb / "idProduct", std::string(n.product) + "\n");
    fs::create_directories(root / n.name);
    fs::create_directory_symlink(usb / "1-1:1.0", root / n.name / "device");
  }
  fs::create_directories(root / "v4l-subdev0");  // not a video node
  const std::vector<V4l2Node> found = FindV4l2Nodes(root.string());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].devicePath, "/dev/video0");
  EXPECT_EQ(found[0].path, "v4l2#/dev/video0#vid_f182&pid_0003");
  const std::string match = UVCIntCapture::MakeMatchText(0xF182, 3);
  int matching = 0;
  for (const V4l2Node& n : found) matching += n.path.find(match) != std::string::npos;
  EXPECT_EQ(matching, 1);  // the upper-case spelling does not match
  EXPECT_TRUE(FindV4l2Nodes((dir / "missing").string()).empty());
}

// This machine has no device: the probe finds none and the camera keeps
// waiting for one, saying once that it should be plugged in.
TEST_F(V4l2DeviceTest, WithoutADeviceTheCameraWaits) {
  const std::string match = UVCIntCapture::MakeMatchText(0xF182, 3);
  std::shared_ptr<DevicePlatform> platform = MakeLinuxDevicePlatform();
  ASSERT_EQ(platform->OpenVideoDevice(match), nullptr);
  UVCIntCapture::ResetPlugInHint();
  UVCIntCapture camera(0xF182, 3, platform, 640, 240, false);
  EXPECT_FALSE(camera.WaitForFirstConnection(500));
  EXPECT_EQ(camera.GetDeviceId(), "");
  int hints = 0;
  for (const std::string& line : Lines()) hints += line == "Please make sure your Vorn device is plugged in.";
  EXPECT_EQ(hints, 1);
  CountingConsumer consumer;
  EXPECT_FALSE(camera.Run(&consumer, 1));  // nothing to open
}

}  // namespace
