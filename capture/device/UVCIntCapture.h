// The camera source for the system's own device: one USB video device whose
// stream carries both camera images byte-interleaved (pixel code 0), found
// by its vendor and product id through the video-device layer
// (capture/platform/VideoDevice.h). A capture thread connects to the
// device, authenticates it over its register channel, upgrades old firmware,
// registers its controls, starts the stream and then follows unplugging and
// plugging in for the rest of the camera's life.
//
// The register channel: property Sharpness is the address port, Saturation
// the data port; firmware words and the frame rate go through Focus. The
// register map, the authentication exchange and the firmware files are in
// docs/formats.md.
//
// Threads: the constructing thread (waits for the first connection), the
// capture thread (connection, authentication, firmware, controls, events),
// the video layer's streaming thread (BufferCB, and through it
// OnFrameArrived), and the users of the controls and of the calibration
// block. Register transfers are serialised by the register lock, so a
// calibration read on another thread never interleaves with the capture
// thread's register work. The destructor interrupts and joins the capture
// thread and stops the stream before the base part goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "capture/cameras/CameraBase.h"
#include "capture/platform/VideoDevice.h"

class UVCIntCapture : public CameraBase<2> {
 public:
  // Builds the camera on `platform` at the given image size. With
  // `waitForDevice` it returns only after the device has been found,
  // authenticated, its firmware verified and opened once; without, it
  // returns at once (see WaitForFirstConnection).
  UVCIntCapture(int32_t vendorId, int32_t productId, std::shared_ptr<DevicePlatform> platform, int32_t width,
                int32_t height, bool waitForDevice);
  ~UVCIntCapture() override;

  // Waits up to `timeoutMs` for the first successful connection; true once
  // it has happened.
  bool WaitForFirstConnection(int timeoutMs);

  // Registers 100 to 255 into a 156-byte block, parsed; invalid when a
  // register cannot be read.
  DeviceCalibration& ReadCalibration(DeviceCalibration& out) override;
  // Writes the block into registers 100 to 255, reads it back and, only when
  // it reads back identical, writes 1 into register 48. False (with a line on
  // standard output) when any step fails.
  bool WriteCalibration(const DeviceCalibration& calibration) override;
  double PixelToIntensity(int32_t level) override;
  int32_t IntensityToPixel(double intensity) override;
  // Control 10 from "led_pulse_interval", control 1 from "low_resource_mode".
  void ApplyConfig() override;
  void SetDeviceControl(int32_t id, int32_t value) override;
  double Decompand(int32_t level) override;
  int32_t Compand(double value) override;
  // False while no device has been authenticated or the stream cannot
  // start; otherwise tells the user interface, starts the stream and applies
  // the configuration.
  bool Open() override;

  // --- Register channel (any thread; one transfer at a time) ---

  // Reads a register. Failed port calls are repeated every 2 ms, a bounded
  // number of times; false when they keep failing.
  bool ReadRegister(uint8_t address, uint8_t& value);
  // Writes a register; false when the address or the value could not be
  // sent (each tried a bounded number of times).
  bool WriteRegister(uint8_t address, uint8_t value);

  // --- Connection steps (capture thread; public for tests) ---

  // The authentication exchange; on success the device id is set (letters,
  // digits and '-' only, anything else replaced by '-') and the revision
  // derived.
  bool Authenticate();
  // True when the firmware is current; false when an upgrade was carried out
  // or begun, or the version could not be read. Does not return when an
  // upgrade cannot be done (the thread parks).
  bool CheckFirmware();

  // A frame from the video layer: one raw frame of 2 x width x height bytes
  // with its time in seconds. Shorter buffers are dropped and counted.
  void BufferCB(double sampleTime, const uint8_t* buffer, std::size_t length);
  int64_t DroppedFrames() const { return droppedFrames_.load(); }

  const std::string& MatchText() const { return matchText_; }
  bool BootPhase() const { return bootPhase_.load(); }

  // The plug-in hint is logged at most once per process; this allows it
  // once more (for tests).
  static void ResetPlugInHint();

  // "vid_vvvv&pid_pppp" with four lower-case hexadecimal digits each.
  static std::string MakeMatchText(int32_t vendorId, int32_t productId);
  // Exposure units of a device exposure step, and the step for a value.
  static int32_t ExposureValue(int32_t step);
  static int32_t ExposureStep(int32_t value);
  // The sensor's companding curve: level to linear value and back.
  static double DecompandLevel(int32_t level);
  static int32_t CompandValue(double value);

 private:
  void CaptureThread();
  void CaptureLoop();
  bool FindDevice();
  bool CreateGrabber();
  bool BuildGraph();
  void ReleaseGraph();
  void ApplyDefaultControls();
  void RegisterDeviceControl(VideoProperty property, int32_t id);
  bool EnableFirmwareWrite();
  bool UploadFirmware(const std::vector<uint8_t>& image);
  void ServiceBootloader();
  [[noreturn]] void ParkCaptureThread();
  bool WriteRegisters(uint8_t first, const uint8_t* values, std::size_t count);
  std::shared_ptr<VideoDevice> Device();
  // Capture-thread reports: a log record when logging runs, else a line on
  // standard output.
  void ReportInfo(const std::string& text);
  void ReportWarning(const std::string& text);
  void ReportCritical(int32_t code, const std::string& text);

  const std::shared_ptr<DevicePlatform> platform_;
  const std::string matchText_;
  LogClient captureLog_;  // the capture thread's

  std::mutex deviceMutex_;  // guards device_
  std::shared_ptr<VideoDevice> device_;
  std::shared_ptr<VideoDeviceEvents> events_;  // capture thread only; outlives the device
  std::recursive_mutex registerMutex_;        // one register transfer at a time

  std::mutex connectMutex_;
  std::condition_variable connected_;
  bool firstConnectionPending_ = true;  // under connectMutex_

  std::atomic<bool> bootPhase_{false};
  std::vector<uint8_t> programmerImage_;  // validated images of an upgrade in progress
  std::vector<uint8_t> firmwareImage_;    // patched with the device id
  std::atomic<int64_t> droppedFrames_{0};

  double exposureLowerFactor_ = 0.2;
  double exposureUpperFactor_ = 1.0;
  double gainUpperFactor_ = 1.9375;
  double brightnessUpperFactor_ = 1.0;

  boost::thread thread_;
};
