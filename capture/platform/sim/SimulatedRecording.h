// A frame dump as the simulated device streams it: the recording's frames
// in order, starting over after the last, at the pace of its timestamps; and
// the device settings that make the simulated device the recording's device
// (its device id, and the calibration block the recording carries in its
// header, so a program reading the device gets the calibration the images
// were taken through). Format: docs/formats.md, "Dump files".
//
// The recording is outside input: a file that cannot be streamed is refused
// with the reason, a frame that cannot be read later is a dark frame.
//
// Threading: Render runs on the device's streaming thread only (under the
// device's source lock); the rest is read before the source is handed over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/platform/sim/SimulatedDevice.h"
#include "capture/recording/DumpReader.h"

class SimulatedRecording : public SimulatedFrameSource {
 public:
  // Opens `path` and reads its header and first frame.
  explicit SimulatedRecording(const std::string& path);
  ~SimulatedRecording() override;

  // False when the recording cannot be streamed; Error() says why.
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  // True when the header carries a valid calibration block.
  bool HasCalibration() const { return hasCalibration_; }
  // Default settings with the recording's device id (when it names one),
  // its calibration block (when it carries a valid one; else none) and a
  // frame period from its first two timestamps (4 to 200 ms; else 16).
  const SimulatedDeviceSettings& Settings() const { return settings_; }

  bool Render(int64_t index, int32_t width, int32_t height, std::vector<uint8_t>& frame) override;
  bool NativeSize(int32_t& width, int32_t& height) const override;

 private:
  std::unique_ptr<DumpReader> reader_;
  std::string error_;
  bool hasCalibration_ = false;
  SimulatedDeviceSettings settings_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t frames_ = 0;
};
