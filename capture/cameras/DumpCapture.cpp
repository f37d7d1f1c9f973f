#include "capture/cameras/DumpCapture.h"

#include <algorithm>
#include <cstring>

#include <boost/chrono.hpp>

#include "runtime/ConsoleOutput.h"

DumpCapture::DumpCapture(const std::string& path, int32_t width, int32_t height)
    : CameraBase<2>(width, height, kPixelHalves),
      path_(path),
      reader_(std::make_unique<DumpReader>(path)),
      frame_(size_t(std::max(width, 0)) * size_t(std::max(height, 0)) * 2) {
  RegisterRateControl(30);
}

DumpCapture::~DumpCapture() {
  EndConsumers();
  stop_ = true;
  thread_.interrupt();
  if (thread_.joinable()) thread_.join();
}

void DumpCapture::SetDeviceControl(int32_t id, int32_t value) {
  // A forced rate of 0 or less would stop the clock (and divide by zero).
  if (id == kControlPlaybackRate) rate_ = std::clamp(value, 1, 100);
}

bool DumpCapture::Open() {
  const int32_t mode = reader_->GetMode();
  if ((mode != kDumpReaderFrames && mode != kDumpReaderImages) || reader_->GetIndexedFrameCount() == 0) {
    WriteConsoleLine(ConsoleStream::Out, "dump file " + path_ + " holds no frames to play.");
    return false;
  }
  if (!thread_.joinable()) {
    playing_ = true;
    thread_ = boost::thread([this] {
      try {
        Play();
      } catch (const boost::thread_interrupted&) {
        // The camera is being destroyed.
      }
      playing_ = false;
    });
  }
  return true;
}

bool DumpCapture::Play() {
  const size_t plane = frame_.size() / 2;
  for (int32_t i = 0; !stop_.load() && reader_->ReadFrame(i); ++i) {
    for (int camera = 0; camera < 2; ++camera) {
      const Vorn::Message::Image* image = reader_->GetImage(camera);
      if (!image || image->width() != GetWidth() || image->height() != GetHeight()) {
        WriteConsoleLine(ConsoleStream::Out, "dump frame " + std::to_string(i) + " does not hold two " +
                                                 std::to_string(GetWidth()) + "x" + std::to_string(GetHeight()) +
                                                 " images; playback ends.");
        return false;
      }
      if (plane > 0) std::memcpy(frame_.data() + camera * plane, image->data().data(), plane);
    }
    OnFrameArrived(frame_.data(), reader_->GetTimestamp());
    boost::this_thread::sleep_for(boost::chrono::milliseconds(1000 / std::max(rate_.load(), 1)));
  }
  return false;
}
