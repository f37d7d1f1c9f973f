/*
 * Plays a dump file back as the images of the simulated device. The constructor opens the file,
 * takes the image size from the first frame and fills the settings, and any refusal leaves a
 * reason in error_, which turns NativeSize and Render off. Render then loads one frame per call
 * and weaves its two images into one buffer.
 */
#include "capture/platform/sim/SimulatedRecording.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "capture/calibration/DeviceCalibration.h"

namespace {

constexpr int32_t kLargestSide = 4096;  // larger images are no device's
constexpr int32_t kDefaultPeriodMs = 16;

// True when frame `reader` holds two images of exactly width x height.
bool HoldsPair(const DumpReader& reader, int32_t width, int32_t height) {
  for (int i = 0; i < 2; ++i) {
    // A frame with fewer than two images yields null here; images after the second are ignored.
    const Vorn::Message::Image* image = reader.GetImage(i);
    if (image == nullptr || image->width() != width || image->height() != height) return false;
  }
  return true;
}

}  // namespace

SimulatedRecording::SimulatedRecording(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    error_ = std::filesystem::exists(path, ec) ? "not a file" : "no such file";
    return;
  }
  reader_ = std::make_unique<DumpReader>(path);
  const int32_t mode = reader_->GetMode();
  if (mode != kDumpReaderFrames && mode != kDumpReaderImages) {
    error_ = mode == kDumpReaderCalib ? "a calibration file, which holds no frames"
                                      : "not a recording, or its header is damaged";
    return;
  }
  frames_ = reader_->GetIndexedFrameCount();
  if (frames_ == 0 || !reader_->ReadFrame(0)) {
    error_ = "a recording without a readable frame";
    return;
  }
  const Vorn::Message::Image* left = reader_->GetImage(0);
  width_ = left != nullptr ? left->width() : 0;
  height_ = left != nullptr ? left->height() : 0;
  if (width_ <= 0 || height_ <= 0 || width_ > kLargestSide || height_ > kLargestSide ||
      !HoldsPair(*reader_, width_, height_)) {
    error_ = "its first frame does not hold two images of one size";
    return;
  }

  const Vorn::Message::DumpHeader& header = reader_->GetHeader();
  // An empty id keeps the default one.
  if (!header.camera_info().device_id().empty()) settings_.deviceId = header.camera_info().device_id();
  const std::string& block = header.device_calibration();
  if (block.size() == DeviceCalibration::kBlockSize) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
    // Parsed before it is copied, so an invalid block leaves the calibration all zero, which the
    // device takes as none.
    hasCalibration_ = DeviceCalibration::Parse(std::span<const uint8_t>(bytes, block.size())).valid;
    if (hasCalibration_) std::copy(bytes, bytes + block.size(), settings_.calibration.begin());
  }
  settings_.framePeriodMs = kDefaultPeriodMs;
  // Kept before frame 1 is read, because that read replaces the loaded frame.
  const int64_t first = reader_->GetTimestamp();
  if (frames_ > 1 && reader_->ReadFrame(1)) {
    const int64_t step = (reader_->GetTimestamp() - first) / 1000;
    // Stamps 16667 apart give 16 ms; steps below 4 or above 200, negative ones included, keep the
    // default.
    if (step >= 4 && step <= 200) settings_.framePeriodMs = int32_t(step);
  }
}

SimulatedRecording::~SimulatedRecording() = default;

bool SimulatedRecording::NativeSize(int32_t& width, int32_t& height) const {
  if (!Ok()) return false;
  width = width_;
  height = height_;
  return true;
}

bool SimulatedRecording::Render(int64_t index, int32_t width, int32_t height, std::vector<uint8_t>& frame) {
  if (!Ok() || width != width_ || height != height_ || index < 0) return false;
  // The remainder is taken in 64 bits before the cast, so with 100 frames index 250 plays frame
  // 50. The size is checked again because the constructor checked the first frame's size, and the
  // loop below reads width x height bytes from both images.
  if (!reader_->ReadFrame(int32_t(index % frames_)) || !HoldsPair(*reader_, width, height)) return false;
  const uint8_t* left = reader_->GetImageData(0);
  const uint8_t* right = reader_->GetImageData(1);
  const std::size_t pixels = std::size_t(width) * height;
  frame.resize(2 * pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    frame[2 * i] = left[i];
    frame[2 * i + 1] = right[i];
  }
  return true;
}
