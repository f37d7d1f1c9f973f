/*
 * Feeds recorded stereo frames to the camera base from a playback thread that Open starts. For
 * each frame the loop places the left and right images in one buffer, passes it to OnFrameArrived
 * with the recorded timestamp, calls WaitUntilTaken and then sleeps for the rate's period. The
 * destructor ends the loop through stop_ and a thread interrupt, and joins it before the buffer
 * and the reader go away.
 */
#include "capture/cameras/DumpCapture.h"

#include <algorithm>
#include <cstring>

#include <boost/chrono.hpp>

#include "runtime/ConsoleOutput.h"

namespace {

// The recording's image size when it holds frames, else the one given.
int32_t PlaySize(const DumpReader& reader, int32_t given, bool width) {
  // Runs while the base class is still being initialized, so it works from the reader passed in
  // and uses no member.
  const int32_t mode = reader.GetMode();
  if ((mode != kDumpReaderFrames && mode != kDumpReaderImages) || reader.GetIndexedFrameCount() == 0) return given;
  const int32_t own = width ? reader.GetWidth() : reader.GetHeight();
  return own > 0 ? own : given;
}

}  // namespace

// The reader is built before delegating because the base class needs the recorded image size.
DumpCapture::DumpCapture(const std::string& path, int32_t width, int32_t height)
    : DumpCapture(std::make_unique<DumpReader>(path), path, width, height) {}

// Bases are initialized before members, so *reader is still valid in the base initializer and is
// moved into reader_ afterwards. The buffer takes two planes at one byte per pixel: 640 x 480
// gives 614400 bytes.
DumpCapture::DumpCapture(std::unique_ptr<DumpReader> reader, const std::string& path, int32_t width, int32_t height)
    : CameraBase<2>(PlaySize(*reader, width, true), PlaySize(*reader, height, false), kPixelHalves),
      path_(path),
      reader_(std::move(reader)),
      frame_(size_t(std::max(GetWidth(), 0)) * size_t(std::max(GetHeight(), 0)) * 2) {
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
  // A thread that has finished stays joinable, so a second Open returns true without playing
  // again.
  if (!thread_.joinable()) {
    // Set before the thread starts; set later, it could overwrite the false that a very short
    // playback stores at its end.
    playing_ = true;
    thread_ = boost::thread([this] {
      // Catching the interruption here lets playing_ be cleared in that case too.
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
  int32_t i = 0;
  for (; !stop_.load() && reader_->ReadFrame(i); ++i) {
    for (int camera = 0; camera < 2; ++camera) {
      const Vorn::Message::Image* image = reader_->GetImage(camera);
      if (!image || image->width() != GetWidth() || image->height() != GetHeight()) {
        WriteConsoleLine(ConsoleStream::Out, "dump file " + path_ + ": frame " +
                                                 std::to_string(reader_->FileFrameIndex(i)) + " does not hold two " +
                                                 std::to_string(GetWidth()) + "x" + std::to_string(GetHeight()) +
                                                 " images; playback ends.");
        return false;
      }
      // Camera 0 fills the first half and camera 1 the second, so at 640 x 480 the right plane
      // starts at byte 307200.
      if (plane > 0) std::memcpy(frame_.data() + camera * plane, image->data().data(), plane);
    }
    OnFrameArrived(frame_.data(), reader_->GetTimestamp());
    WaitUntilTaken(stop_);
    // Integer milliseconds: rate 30 sleeps 33 ms, rate 100 sleeps 10 ms. The time spent loading
    // and handing over the frame comes on top. The rate is loaded anew for each frame, so a change
    // applies from the next sleep.
    boost::this_thread::sleep_for(boost::chrono::milliseconds(1000 / std::max(rate_.load(), 1)));
  }
  // Ending before the frames to play are done means a frame was unreadable.
  if (!stop_.load() && reader_->IsPlayable(i)) {
    WriteConsoleLine(ConsoleStream::Out, "dump file " + path_ + ": frame " + std::to_string(reader_->FileFrameIndex(i)) +
                                             " cannot be read; playback ends.");
  }
  return false;
}
