// A simulated live device in memory, for tests and for running without
// hardware: its 256 registers with the device's side of the authentication
// exchange, a calibration block, a firmware version with the register-path
// upload and a boot loader (reached through the BootLoaderUsb interface),
// frames of two byte-interleaved images from a frame source, plugging and
// unplugging, and faults to inject. Like the device, it streams only after
// the program has proved in the exchange that it knows the secrets. It behaves like one piece of hardware
// for the whole process (GetSimulatedDevice); Platform() opens it through
// the platform interfaces.
//
// Threading: every operation may be called from any thread; frames are
// delivered on the device's own streaming thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/device/DeviceRegisters.h"
#include "capture/platform/VideoDevice.h"

// Makes the images the simulated device streams.
class SimulatedFrameSource {
 public:
  virtual ~SimulatedFrameSource() = default;
  // Fills `frame` with the frame numbered `index` (from 0): 2 x width x
  // height bytes, the two cameras' images byte-interleaved (even bytes left).
  // False when it cannot; the device then sends a dark frame.
  virtual bool Render(int64_t index, int32_t width, int32_t height, std::vector<uint8_t>& frame) = 0;
  // The one size the source renders, when it has one: the device then asks
  // for that size and scales each image to the format in use (see
  // ScaleInterleavedFrame). False (the default): Render is asked for the
  // format's size.
  virtual bool NativeSize(int32_t& width, int32_t& height) const {
    (void)width;
    (void)height;
    return false;
  }
};

// Scales a frame of two byte-interleaved images from `fromWidth` x
// `fromHeight` to `width` x `height`: each pixel is the mean of the source
// pixels its area covers (at least the nearest one), so halving a size
// averages pairs and doubling repeats. The last five bytes of the left
// image, where the device puts its frame data, are copied as they are.
void ScaleInterleavedFrame(const std::vector<uint8_t>& from, int32_t fromWidth, int32_t fromHeight,
                           std::vector<uint8_t>& to, int32_t width, int32_t height);

struct SimulatedDeviceSettings {
  int32_t vendorId = 0xF182;
  int32_t productId = 3;
  std::string deviceId = "RIG-05-S00001";  // registers 0 to 13, zero-padded
  int32_t firmwareVersion = kCurrentFirmwareVersion;
  DeviceAuthSecrets secrets;  // the values the device's firmware is built with
  // The formats the device offers (width, height of one camera image).
  std::vector<std::pair<int32_t, int32_t>> formats = {{640, 480}, {640, 240}, {320, 240}, {640, 120}, {320, 120}};
  int32_t framePeriodMs = 4;
  // Registers 100 to 255; all zero: no calibration.
  std::array<uint8_t, 156> calibration{};
};

class SimulatedDevice {
 public:
  SimulatedDevice();
  ~SimulatedDevice();
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  // A fresh device, plugged in and running its firmware; ends any streaming,
  // forgets injected faults and earlier uploads, and closes opened handles.
  // From then on the device counts as configured.
  void Reset(const SimulatedDeviceSettings& settings = SimulatedDeviceSettings());
  // True once Reset was called: somebody chose what the device is, so a
  // program's default choice (PrepareSimulatedDevice) leaves it alone.
  bool Configured();
  // The frame source from now on (null: a built-in moving bar).
  void SetFrameSource(std::unique_ptr<SimulatedFrameSource> source);
  // The platform through which the device is found and opened.
  std::shared_ptr<DevicePlatform> Platform();

  // Plugging: unplugging ends streaming and reports the loss to the events
  // of every opened handle; plugging in reports the return. A device that
  // was in its boot loader starts its firmware again when plugged in.
  void Unplug();
  void Plug();
  bool Present();

  // Faults.
  void SetWrongAnswer(bool wrong);           // the answer differs from the digest in one byte
  void FailDataPortReads(int32_t count);     // the next `count` data-port reads fail
  void FailAddressPortSets(int32_t count);   // the next `count` address-port sets fail
  void SetIgnoreDataWrites(bool ignore);     // data-port writes report success but store nothing
  void CorruptUploads(int32_t count);        // the next `count` register-path uploads lose a word
  void SetShortFrames(bool shortFrames);     // frames arrive with half their bytes
  void FailFlashWrites(int32_t count);       // the next `count` flash writes fail

  // Inspection.
  uint8_t Register(int32_t address);
  void SetRegister(int32_t address, uint8_t value);
  int32_t FirmwareVersion();
  bool InBootLoader();            // running the boot loader or the programmer image
  bool AwaitingReplug();          // flashed; runs the new firmware once plugged in again
  std::vector<uint8_t> FlashedImage();  // the last image written (either path); empty when none
  int32_t UploadsStarted();       // register-path uploads begun
  int32_t DataPortWrites();       // data-port writes accepted
  bool HostProofAccepted();       // the program proved it knows the secrets in the last exchange
  int64_t FramesSent();
  int32_t OpenAttempts();         // searches for the video device, found or not
  bool Streaming();
  int32_t PropertyValue(VideoProperty property);
  // Successful sets of a property through an opened handle since the last
  // Reset (the register ports and the firmware words included).
  int32_t PropertySets(VideoProperty property);
  // Every calibration block the device committed since the last Reset: the
  // contents of registers 100 to 255 each time 1 was written into register
  // 48, oldest first.
  std::vector<std::array<uint8_t, 156>> CommittedBlocks();

 private:
  struct State;
  class Handle;
  class EventQueue;
  class Boot;
  class BootDevice;
  class Platform_;
  friend class Handle;
  friend class BootDevice;
  friend class Boot;

  void StopStream();
  void StreamLoop(uint64_t generation);
  void WriteRegisterLocked(uint8_t address, uint8_t value);
  void PushEvent(int32_t parameter);

  std::unique_ptr<State> state_;
};

// The process-wide simulated device (plugged in with default settings until
// Reset).
SimulatedDevice& GetSimulatedDevice();
