/*
 * Runs the capture step that the derived sources share: read a frame, stamp it, publish it and
 * compare it with the one before. The step is reached through Step on the source's own thread or
 * through UpdateOneFrame on the owner's, and threaded_ decides whether it paces first or calls
 * BeforePublish. The image settings have neutral defaults here, for sources that do not override
 * them.
 */
#include "capture/cameras/VideoCaptureBase.h"

#include <cstring>

#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"

VideoCaptureBase::VideoCaptureBase(int32_t cameraIndex) : cameraIndex_(cameraIndex) {
  GetSourceImageSize(&width_, &height_);
  double rate = 0.0;
  LoadAttribute("camera_framerate", rate);
  // The fraction is cut off, so 29.97 becomes 29.
  frameRate_ = static_cast<int32_t>(rate);
  LoadAttribute("camera_vertical_flip", verticalFlip_);
  output_ = std::make_unique<ImageData>(uint32_t(height_), uint32_t(width_), verticalFlip_);
  current_.Allocate(uint32_t(height_), uint32_t(width_));
  previous_.Allocate(uint32_t(height_), uint32_t(width_));
}

VideoCaptureBase::~VideoCaptureBase() {
  StopAndJoin();
  // In a destructor this virtual call runs this class's Shutdown, not an override.
  Shutdown();
}

void VideoCaptureBase::Shutdown() {
  output_.reset();
  current_.Release();
  previous_.Release();
}

void VideoCaptureBase::Run() {
  // Set before the first step, so that step is paced too.
  threaded_ = true;
  ThreadBase::Run();
}

void VideoCaptureBase::Step() { CaptureStep(); }

bool VideoCaptureBase::CaptureStep() {
  if (threaded_.load()) Pace();
  bool fresh = false;
  // If the timestamp repeats for kRepeatLimit reads, or a stop is requested first, fresh stays
  // false and nothing is published.
  for (int32_t attempt = 0; attempt < kRepeatLimit && !StopRequested(); ++attempt) {
    if (!ReadFrame()) return false;
    if (SetTimestamp(GetFrameTimestamp())) {
      fresh = true;
      break;
    }
    // The same timestamp again: wait for the next frame and read once more.
    Pace();
  }
  if (!fresh) return false;
  if (!threaded_.load()) BeforePublish();
  // Publishing comes before the comparison, so an image equal to the previous one still reaches
  // the output slot with its new timestamp and counter; only the return value reports it as
  // unchanged.
  Publish();
  if (!compareFrames_) return true;
  const size_t bytes = size_t(current_.width) * current_.height;
  if (current_.data == nullptr || previous_.data == nullptr || previous_.width != current_.width ||
      previous_.height != current_.height) {
    return true;
  }
  // previous_ starts zeroed, so a first frame that is all zero also compares as unchanged.
  if (std::memcmp(current_.data, previous_.data, bytes) == 0) return false;
  std::memcpy(previous_.data, current_.data, bytes);
  return true;
}

bool VideoCaptureBase::Configure() { return true; }

int32_t VideoCaptureBase::GetHalfFramePeriodMs() {
  const int32_t rate = frameRate_ < 1 ? 1 : frameRate_;
  // Rate 30 gives 1000 / 30 = 33, then 16 ms; rates above 500 give 0.
  return 1000 / rate / 2;
}

double VideoCaptureBase::GetExposure() { return 0.0; }
void VideoCaptureBase::SetExposure(double) {}
int32_t VideoCaptureBase::GetExposurePercent() { return 0; }
void VideoCaptureBase::SetExposurePercent(int32_t) {}
int32_t VideoCaptureBase::GetGain() { return 0; }
void VideoCaptureBase::SetGain(int32_t) {}
int32_t VideoCaptureBase::GetBrightness() { return 0; }
void VideoCaptureBase::SetBrightness(int32_t) {}
int32_t VideoCaptureBase::GetGamma() { return 0; }
void VideoCaptureBase::SetGamma(int32_t) {}
int32_t VideoCaptureBase::GetSharpness() { return 0; }
void VideoCaptureBase::SetSharpness(int32_t) {}
int32_t VideoCaptureBase::GetContrast() { return 0; }
void VideoCaptureBase::SetContrast(int32_t) {}

bool VideoCaptureBase::UpdateOneFrame(int64_t& timestamp, int32_t& counter) {
  // On false the caller's timestamp and counter keep their old values.
  if (!CaptureStep()) return false;
  GetTimestamp(timestamp, counter);
  return true;
}

double VideoCaptureBase::Decompand(double level) { return level; }

void VideoCaptureBase::GetGainSteps(int32_t& count, int32_t*) { count = 0; }

void VideoCaptureBase::WriteOutput() {
  if (!output_) {
    WriteConsoleLine(ConsoleStream::Out, "output image not set yet. cannot write.");
    return;
  }
  int64_t timestamp = 0;
  int32_t counter = 0;
  GetTimestamp(timestamp, counter);
  output_->Write(current_.data, timestamp, counter);
}
