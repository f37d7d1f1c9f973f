// Helpers for the live-device tests: a fixture that resets the simulated
// device and records the user-interface notifications, a consumer that
// counts frames, and firmware images and files built in memory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/device/Firmware.h"
#include "capture/device/UVCIntCapture.h"
#include "capture/platform/sim/SimulatedDevice.h"
#include "runtime/UserInterfaceLink.h"
#include "tests/capture/DumpTestSupport.h"

namespace capture_test {

// Counts the notifications the back end sends to the user interface.
class RecordingUserInterface : public UserInterfaceLink {
 public:
  void OnCheckForUpdates() override {}
  void OnUpdatingFirmware() override { ++updating; }
  void OnFinishedFirmware() override { ++finished; }
  void OnResumeApp() override { ++resumed; }
  void OnEnterRobustMode() override {}
  void OnExitRobustMode() override {}
  void OnDeviceUnplugged() override { ++unplugged; }
  void OnDevicePluggedIn() override { ++pluggedIn; }
  void OnAutoDumpSaved(const std::string&) override {}
  std::atomic<int> updating{0}, finished{0}, resumed{0}, unplugged{0}, pluggedIn{0};
};

// Counts frames and keeps the last left image.
class CountingConsumer : public CameraCB {
 public:
  void OnFrame(ImagePair* images, int64_t timestamp, int32_t) override {
    ++frames;
    lastTimestamp = timestamp;
    left.assign(images->left.data, images->left.data + std::size_t(images->left.width) * images->left.height);
  }
  int frames = 0;
  int64_t lastTimestamp = -1;
  std::vector<uint8_t> left;
};

// True once `condition` holds, polling for up to `ms`.
inline bool Eventually(const std::function<bool()>& condition, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class DeviceFixture : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    GetSimulatedDevice().Reset(settings);
    GetSimulatedDevice().SetFrameSource(nullptr);
    ASSERT_TRUE(RegisterUserInterfaceLink(&ui));
    SetConfigValue("firmware_directory", Value(dir.path().string()), false);
  }
  void TearDown() override {
    camera.reset();
    ClearUserInterfaceLink();
    GetSimulatedDevice().Reset();
    CaptureFixture::TearDown();
  }
  // A camera of 64 x 16 images on the simulated device, not waiting.
  UVCIntCapture& Start() {
    camera = std::make_unique<UVCIntCapture>(0xF182, 3, GetSimulatedDevice().Platform(), 64, 16, false);
    return *camera;
  }
  SimulatedDevice& Sim() { return GetSimulatedDevice(); }

  SimulatedDeviceSettings settings = [] {
    SimulatedDeviceSettings s;
    s.formats = {{64, 16}};
    s.framePeriodMs = 2;
    return s;
  }();
  RecordingUserInterface ui;
  std::unique_ptr<UVCIntCapture> camera;
};

// A valid firmware image: "CY", a control byte, 0xB0; one section of
// `words` data words holding a counting pattern (and the id placeholder at
// byte 40 of the data when `placeholder`); the end section; the checksum.
inline std::vector<uint8_t> MakeFirmwareImage(uint32_t words, bool placeholder = true) {
  std::vector<uint8_t> image = {'C', 'Y', 0x1C, 0xB0};
  auto word = [&image](uint32_t v) {
    for (int i = 0; i < 4; ++i) image.push_back(uint8_t(v >> (8 * i)));
  };
  word(words);
  word(0x40000000);
  const std::size_t dataStart = image.size();
  for (uint32_t i = 0; i < words; ++i) word(i * 2654435761u);
  if (placeholder) std::copy(kFirmwareIdPlaceholder.begin(), kFirmwareIdPlaceholder.end(), image.begin() + dataStart + 40);
  uint32_t sum = 0;
  for (std::size_t i = dataStart; i < image.size(); i += 4) {
    sum += uint32_t(image[i]) | uint32_t(image[i + 1]) << 8 | uint32_t(image[i + 2]) << 16 | uint32_t(image[i + 3]) << 24;
  }
  word(0);
  word(0x40000100);  // entry
  word(sum);
  return image;
}

}  // namespace capture_test
