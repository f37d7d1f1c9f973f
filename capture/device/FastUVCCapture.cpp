/*
 * Captures frames from a USB camera through the shared layer behind GetFastUvc, which is given the
 * current image's buffer and a callback to OnFrame. ReadFrame requests a frame and waits until the
 * arrival count moves or the time limit passes. mutex_ guards that count and the delivered
 * timestamp, and signal_ wakes the waiting reader. Image settings go to the same camera index,
 * with writes held back unless the configured subtype enables them.
 */
#include "capture/device/FastUVCCapture.h"

#include <algorithm>
#include <chrono>

#include "capture/device/FastUvc.h"
#include "runtime/ConfigStore.h"

namespace {

// Matching points of a piecewise linear curve. Both rows must keep rising: Decompand searches the
// first for a segment and divides by the segment's width.
constexpr double kCompanded[17] = {0, 8, 18, 35, 69, 85, 100, 114, 127, 139, 149, 167, 181, 203, 221, 236, 255};
constexpr double kLinear[17] = {0, 4, 8, 16, 32, 40, 48, 56, 64, 72, 80, 96, 112, 144, 176, 208, 255};

}  // namespace

// The order matters: OpenDevice sets controlsEnabled_, which the setters called by Configure
// check. The base constructor has already allocated the image whose buffer StartStream hands over.
FastUVCCapture::FastUVCCapture(int32_t cameraIndex) : VideoCaptureBase(cameraIndex) {
  OpenDevice();
  StartStream();
  Configure();
}

FastUVCCapture::~FastUVCCapture() {
  // The worker is joined first so that no read is waiting for a delivery when the callback is
  // detached.
  StopAndJoin();
  StopStream();
}

bool FastUVCCapture::OpenDevice() {
  std::string subtype;
  LoadAttribute("uvccamera_subtype", subtype);
  controlsEnabled_ = subtype == "ZE1";
  return true;
}

bool FastUVCCapture::StartStream() {
  GetFastUvc().Attach(cameraIndex_, current_.data, [this](int64_t timestamp) { OnFrame(timestamp); });
  return true;
}

bool FastUVCCapture::StopStream() {
  // After this no delivery touches the current image or this object.
  GetFastUvc().Attach(cameraIndex_, nullptr, nullptr);
  return true;
}

void FastUVCCapture::OnFrame(int64_t timestamp) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_ = timestamp;
    ++arrivals_;
  }
  signal_.notify_all();
}

bool FastUVCCapture::ReadFrame() {
  FastUvcLayer& layer = GetFastUvc();
  int64_t seen = 0;
  {
    // The count is noted before the request. Noted afterwards, it could already include a quick
    // delivery, and the loop would wait for another one.
    std::lock_guard<std::mutex> lock(mutex_);
    seen = arrivals_;
  }
  layer.RequestFrame(cameraIndex_);
  std::unique_lock<std::mutex> lock(mutex_);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  // The changed count ends the wait, not the wake-up itself, so a spurious wake-up just loops.
  // Slices of at most 20 ms let a stop request be noticed without a notification.
  while (arrivals_ == seen && !StopRequested()) {
    if (signal_.wait_until(lock, std::min(limit, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= limit) {
      break;
    }
  }
  if (arrivals_ != seen) {
    reportedSilence_ = false;
    return true;
  }
  // OnFrame needs this mutex, so holding it during the cancel would block a delivery that is just
  // reporting its arrival.
  lock.unlock();
  // No frame: withdraw the request; a frame delivered meanwhile still counts.
  layer.CancelRequest(cameraIndex_);
  lock.lock();
  if (arrivals_ != seen) return true;
  // One report per silent stretch: the flag is cleared when a frame arrives again.
  if (!reportedSilence_ && !StopRequested()) {
    FastUvcReport(20 + cameraIndex_, "camera " + std::to_string(cameraIndex_) + " delivered no frame within " +
                                         std::to_string(kReadTimeoutMs) + " ms" +
                                         (layer.ReaderRunning(cameraIndex_) ? "" : " (its reader has ended)"));
    reportedSilence_ = true;
  }
  return false;
}

void FastUVCCapture::SetExposure(double exposure) {
  exposure_ = exposure;
  if (controlsEnabled_) FastUvcSetExposure(cameraIndex_, exposure);
}

void FastUVCCapture::SetExposurePercent(int32_t percent) {
  // 50 becomes 0.5. With controls disabled the stored exposure stays as it was, while a direct
  // SetExposure still stores its value.
  if (controlsEnabled_) SetExposure(percent * 0.01);
}

void FastUVCCapture::SetGain(int32_t gain) {
  // The device is sent the position in the table, not the gain: the third entry goes out as 2. A
  // gain missing from the table is ignored and leaves gain_ unchanged.
  const int32_t* end = kUvcGainTable + 10;
  const int32_t* found = std::find(kUvcGainTable, end, gain);
  if (found == end) return;
  gain_ = gain;
  if (controlsEnabled_) SetUnit(kUvcGain, int32_t(found - kUvcGainTable));
}

// Reads reach the layer whether or not controls are enabled; the flag is checked for writes.
int32_t FastUVCCapture::GetUnit(uint8_t selector) { return GetFastUvc().GetUnitControl(cameraIndex_, selector); }

void FastUVCCapture::SetUnit(uint8_t selector, int32_t value) {
  if (controlsEnabled_) GetFastUvc().SetUnitControl(cameraIndex_, selector, value);
}

int32_t FastUVCCapture::GetBrightness() { return GetUnit(kUvcBrightness); }
void FastUVCCapture::SetBrightness(int32_t value) { SetUnit(kUvcBrightness, value); }
int32_t FastUVCCapture::GetGamma() { return GetUnit(kUvcGamma); }
void FastUVCCapture::SetGamma(int32_t value) { SetUnit(kUvcGamma, value); }
int32_t FastUVCCapture::GetSharpness() { return GetUnit(kUvcSharpness); }
void FastUVCCapture::SetSharpness(int32_t value) { SetUnit(kUvcSharpness, value); }
int32_t FastUVCCapture::GetContrast() { return GetUnit(kUvcContrast); }
void FastUVCCapture::SetContrast(int32_t value) { SetUnit(kUvcContrast, value); }
int32_t FastUVCCapture::GetSaturation() { return GetUnit(kUvcSaturation); }
void FastUVCCapture::SetSaturation(int32_t value) { SetUnit(kUvcSaturation, value); }

double FastUVCCapture::Decompand(double level) {
  if (level < 1e-10) return 0.0;
  if (level > 254.9999999999) return 255.0;
  for (int i = 0; i + 1 < 17; ++i) {
    if (level >= kCompanded[i] && level <= kCompanded[i + 1]) {
      // Level 50 lies between 35 and 69, which map to 16 and 32: 16 + 15 * 16 / 34 is about 23.06.
      return kLinear[i] + (level - kCompanded[i]) * (kLinear[i + 1] - kLinear[i]) / (kCompanded[i + 1] - kCompanded[i]);
    }
  }
  return 255.0;
}

void FastUVCCapture::GetGainSteps(int32_t& count, int32_t* values) {
  // The clamp keeps the loop within the table's ten entries whatever the setting says, so values
  // needs room for at most ten.
  count = std::clamp(gainSteps_, 0, 10);
  for (int32_t i = 0; i < count; ++i) values[i] = kUvcGainTable[i];
}

bool FastUVCCapture::Configure() {
  double exposure = 0.0;
  int32_t gain = 0, gamma = 0, sharpness = 0, contrast = 0;
  LoadAttribute("uvccamera_exposure", exposure);
  LoadAttribute("uvccamera_gain", gain);
  LoadAttribute("uvccamera_gamma", gamma);
  LoadAttribute("uvccamera_sharpness", sharpness);
  LoadAttribute("uvccamera_contrast", contrast);
  LoadAttribute("uvccamera_num_gain_sample", gainSteps_);
  SetExposure(exposure);
  SetGain(gain);
  SetGamma(gamma);
  SetSharpness(sharpness);
  SetContrast(contrast);
  // Brightness and saturation are fixed here and not read from the configuration.
  SetBrightness(127);
  SetSaturation(0);
  return true;
}
