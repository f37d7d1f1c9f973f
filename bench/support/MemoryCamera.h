#pragma once
// A camera that plays the frames of a recording from memory, so a benchmark
// measures the service and not the reading and decoding of the file.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capture/cameras/CameraBase.h"
#include "capture/recording/DumpReader.h"

class BenchCamera : public CameraBase<2> {
 public:
  BenchCamera(const std::string& path, int32_t width, int32_t height)
      : CameraBase<2>(width, height, kPixelHalves) {
    DumpReader reader(path);
    const size_t plane = size_t(width) * size_t(height);
    for (int32_t i = 0; i < reader.GetIndexedFrameCount() && reader.ReadFrame(i); ++i) {
      std::vector<uint8_t> raw(2 * plane);
      for (int c = 0; c < 2; ++c) std::memcpy(raw.data() + c * plane, reader.GetImageData(c), plane);
      frames_.push_back(std::move(raw));
    }
  }
  bool Open() override { return !frames_.empty(); }
  // Hands frame `n` (cycling through the recording) over with timestamp `t`.
  void Deliver(int n, int64_t t) { OnFrameArrived(frames_[size_t(n) % frames_.size()].data(), t); }
  size_t FrameCount() const { return frames_.size(); }

 private:
  std::vector<std::vector<uint8_t>> frames_;
};
