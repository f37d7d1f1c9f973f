/*
 * Passes frames from a source's thread to consumers in Run, and steers exposure through the
 * source's controls. OnFrameArrived splits the raw frame into the shared image pair and advances a
 * counter; Run compares that counter with the last one delivered, waits while they are equal, and
 * calls the consumer with the frame lock held shared. Every fourth counter value may trigger an
 * exposure step, which measures the pair and changes controls through SetControl. A counter of -1
 * means shutdown and ends the waiting as well as the acceptance of frames.
 */
#include "capture/cameras/CameraBase.h"

#include <algorithm>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>
#include <cmath>
#include <limits>
#include <thread>

#include "runtime/ConsoleOutput.h"

namespace {

// Key of the last entry in each control table, so lower_bound finds an entry for any int32
// request.
constexpr int32_t kTopThreshold = std::numeric_limits<int32_t>::max();

// trunc(value / r) as an int32, saturated at the type's limits.
int32_t ScaledValue(int32_t value, double r) {
  const double scaled = std::trunc(double(value) / r);
  // The negated comparison also catches NaN. Both limits are tested before the cast, since
  // converting an out-of-range double is undefined.
  if (!(scaled > double(std::numeric_limits<int32_t>::min()))) return std::numeric_limits<int32_t>::min();
  if (scaled >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(scaled);
}

}  // namespace

template <int kImagers>
CameraBase<kImagers>::CameraBase(int32_t width, int32_t height, int32_t pixelCode)
    : width_(width), height_(height), pixelCode_(pixelCode) {
  // The 64-bit product avoids overflow. For 640 x 480, the four code ranges give 614400, 768000,
  // 921600 and 1228800 bytes. Other codes leave both sizes at 0; a negative or too large result
  // leaves only the frame size at 0.
  const int64_t pixels = int64_t(width) * int64_t(height);
  int64_t raw = -1;
  if (pixelCode >= 0 && pixelCode <= 2) {
    raw = 2 * pixels;
    bytesPerSample_ = 1;
  } else if (pixelCode >= 3 && pixelCode <= 13) {
    raw = (10 * pixels) / 4;
    bytesPerSample_ = 2;
  } else if (pixelCode >= 14 && pixelCode <= 24) {
    raw = (6 * pixels) / 2;
    bytesPerSample_ = 2;
  } else if (pixelCode >= 25 && pixelCode <= 31) {
    raw = 4 * pixels;
    bytesPerSample_ = 2;
  }
  if (raw >= 0 && raw <= std::numeric_limits<int32_t>::max()) rawFrameSize_ = static_cast<int32_t>(raw);
  RegisterControl(kControlAutoExposure, {0, 1}, 0);
}

template <int kImagers>
CameraBase<kImagers>::~CameraBase() {
  // Harmless after a derived destructor has already called it: the counter is simply set to -1
  // again and no consumer is left to wait for.
  EndConsumers();
  images_.Release();
}

template <int kImagers>
void CameraBase<kImagers>::EndConsumers() {
  {
    // Changing the counter under the exclusive lock means a consumer cannot miss it between its
    // test and its wait.
    boost::unique_lock<boost::shared_mutex> lock(frameLock_);
    frameCounter_ = -1;
  }
  frameSignal_.notify_all();
  // A consumer's last touch of the camera is leaving the count, after its
  // shared lock is released.
  while (consumers_.load() > 0) std::this_thread::yield();
}

template <int kImagers>
void CameraBase<kImagers>::WakeConsumers() {
  {
    boost::unique_lock<boost::shared_mutex> lock(frameLock_);
    // A count instead of a flag needs no reset: a waiter compares it with the value it read before
    // waiting, so calls made earlier do not end a later wait.
    ++wakeups_;
  }
  frameSignal_.notify_all();
}

template <int kImagers>
DeviceCalibration& CameraBase<kImagers>::ReadCalibration(DeviceCalibration& out) {
  out.valid = false;
  return out;
}

template <int kImagers>
bool CameraBase<kImagers>::WriteCalibration(const DeviceCalibration&) {
  return false;
}

template <int kImagers>
double CameraBase<kImagers>::PixelToIntensity(int32_t level) {
  return double(level);
}

template <int kImagers>
int32_t CameraBase<kImagers>::IntensityToPixel(double intensity) {
  return static_cast<int32_t>(intensity);
}

template <int kImagers>
const std::string& CameraBase<kImagers>::GetDeviceId() const {
  return deviceId_;
}

template <int kImagers>
void CameraBase<kImagers>::ApplyConfig() {}

template <int kImagers>
void CameraBase<kImagers>::SetDeviceControl(int32_t, int32_t) {}

template <int kImagers>
double CameraBase<kImagers>::Decompand(int32_t level) {
  return double(level);
}

// Rounds where IntensityToPixel truncates: 7.9 becomes 8 here and 7 there.
template <int kImagers>
int32_t CameraBase<kImagers>::Compand(double value) {
  return static_cast<int32_t>(std::floor(value + 0.5));
}

template <int kImagers>
bool CameraBase<kImagers>::Open() {
  return true;
}

template <int kImagers>
bool CameraBase<kImagers>::Run(CameraCB* consumer, int32_t count) {
  // Counted from the start, opening included: the destructor waits for every
  // consumer that has entered, so none touches a camera being torn down.
  ++consumers_;
  // Leaves the count on every way out, including an interruption exception; otherwise EndConsumers
  // would wait forever.
  struct Leave {
    std::atomic<int32_t>& count;
    ~Leave() { --count; }
  } leave{consumers_};
  if (!running_.load()) {
    if (!Open()) {
      ReportOpenFailure();
      return false;
    }
    running_ = true;
  }
  for (int32_t i = 0; count < 0 || i < count; ++i) {
    // Needed because a consumer that always finds a frame ready never reaches the wait, the other
    // place where an interruption is noticed.
    boost::this_thread::interruption_point();
    boost::shared_lock<boost::shared_mutex> lock(frameLock_);
    const uint32_t wakeups = wakeups_;
    if (frameCounter_ == -1) return false;
    // A frame that came while the consumer was outside Run (after the last
    // one handed over) is handed over at once: a consumer that comes back
    // late loses no frame, and a later frame still replaces it.
    while (frameCounter_ == delivered_.load()) {
      frameSignal_.wait(lock);
      if (frameCounter_ == -1 || wakeups_ != wakeups) return false;
    }
    // Marked as taken before the callback, while the shared lock keeps the source from overwriting
    // the pair. The lock lasts until OnFrame returns, so a slow consumer delays the source.
    delivered_ = frameCounter_;
    consumer->OnFrame(&images_, timestamp_, frameCounter_);
  }
  return true;
}

template <int kImagers>
void CameraBase<kImagers>::WaitUntilTaken(const std::atomic<bool>& stop) {
  while (everyFrame_.load() && !stop.load()) {
    {
      // The lock is dropped before each sleep so that consumers and EndConsumers can proceed.
      // Switching every-frame playback off also ends the wait.
      boost::shared_lock<boost::shared_mutex> lock(frameLock_);
      if (frameCounter_ == -1 || delivered_.load() == frameCounter_) return;
    }
    boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
  }
}

template <int kImagers>
void CameraBase<kImagers>::ReportOpenFailure() {
  static constexpr const char* kText = "Could not start camera.";
  // The client is opened on the consumer's thread, the only one that uses it,
  // and only once logging runs (opening waits for the log thread otherwise).
  if (LoggingRunning() && OpenLogClient(runLog_, 0)) {
    LogCritical(EC_CANNOT_STREAM, runLog_, kText);
  } else {
    // Also reached when the log client cannot be opened, so the message still appears somewhere.
    WriteConsoleLine(ConsoleStream::Out, kText);
  }
}

template <int kImagers>
void CameraBase<kImagers>::OnFrameArrived(const uint8_t* raw, int64_t timestamp) {
  {
    boost::unique_lock<boost::shared_mutex> lock(frameLock_);
    // The stored timestamp starts at 0, so a first frame stamped 0 would be dropped as a repeat.
    if (timestamp == timestamp_ || frameCounter_ == -1) return;
    timestamp_ = timestamp;
    // The split only reads the raw frame.
    const FastImage frame =
        FastImage::Wrap(const_cast<uint8_t*>(raw), uint32_t(2 * width_), uint32_t(height_));
    switch (pixelCode_) {
      case kPixelInterleaved:
        FastImage::Deinterleave(frame, images_.left, images_.right);
        break;
      case kPixelSideBySide:
        FastImage::SplitSideBySide(frame, images_.left, images_.right);
        break;
      case kPixelHalves:
        FastImage::SplitHalves(frame, images_.left, images_.right);
        break;
      // Other pixel codes leave the pair untouched, yet the counter still advances and consumers
      // are woken.
      default:
        break;
    }
    // Wraps to 0 instead of overflowing; -1 stays the stop value.
    frameCounter_ = frameCounter_ == std::numeric_limits<int32_t>::max() ? 0 : frameCounter_ + 1;
  }
  frameSignal_.notify_all();

  // The exclusive lock is gone by now, so this step is skipped if the lock cannot be had at once.
  // Holding it shared satisfies AutoExposure's need for a stable pair and keeps the order of frame
  // lock before control lock. If shutdown came in between, -1 % 4 is not 0 and nothing happens.
  boost::shared_lock<boost::shared_mutex> lock(frameLock_, boost::try_to_lock);
  if (!lock.owns_lock()) return;
  if (GetAutoExposureMode() != 0 && frameCounter_ % 4 == 0) AutoExposure(nullptr, nullptr);
}

template <int kImagers>
void CameraBase<kImagers>::RegisterControl(int32_t id, const std::vector<int32_t>& allowed, int32_t initial) {
  if (allowed.empty()) return;
  std::map<int32_t, int32_t> table;
  for (size_t i = 0; i + 1 < allowed.size(); ++i) {
    // Each key is the highest request that still maps to its value. Allowed values 10, 20 and 40
    // give keys 15, 30 and the int32 maximum, so 15 selects 10 and 16 selects 20. The list must be
    // ascending for this to hold.
    const int64_t threshold = (int64_t(allowed[i]) + int64_t(allowed[i + 1])) / 2;
    table.emplace(static_cast<int32_t>(threshold), allowed[i]);
  }
  table[kTopThreshold] = allowed.back();
  std::lock_guard<std::recursive_mutex> lock(controlLock_);
  // emplace keeps an existing list and table, whereas the current value below is replaced even for
  // a known id.
  allowed_.emplace(id, allowed);
  tables_.emplace(id, std::move(table));
  current_[id] = initial;
}

template <int kImagers>
void CameraBase<kImagers>::RegisterRateControl(int32_t initial) {
  std::vector<int32_t> rates(100);
  for (int32_t i = 0; i < 100; ++i) rates[size_t(i)] = i + 1;
  RegisterControl(kControlPlaybackRate, rates, initial);
}

template <int kImagers>
void CameraBase<kImagers>::SetControl(int32_t id, int32_t value, bool force) {
  std::lock_guard<std::recursive_mutex> lock(controlLock_);
  if (allowed_.find(id) == allowed_.end()) return;
  int32_t used = value;
  if (!force) {
    used = tables_[id].lower_bound(value)->second;
    if (used == current_[id]) return;
  }
  if (id == kControlAutoExposure) {
    // Uses the request and not the quantised value: an unforced 2 while the current value is 0
    // selects mode 2, although the table yields 1 and that is what GetControl reports.
    autoExposureMode_ = std::clamp(value, 0, 2);
  } else {
    SetDeviceControl(id, used);
  }
  current_[id] = used;
}

template <int kImagers>
int32_t CameraBase<kImagers>::GetControl(int32_t id) {
  std::lock_guard<std::recursive_mutex> lock(controlLock_);
  const auto it = current_.find(id);
  return it == current_.end() ? 0 : it->second;
}

template <int kImagers>
int32_t CameraBase<kImagers>::GetAutoExposureMode() {
  std::lock_guard<std::recursive_mutex> lock(controlLock_);
  return autoExposureMode_;
}

template <int kImagers>
void CameraBase<kImagers>::AutoExposure(const FastImage* left, const FastImage* right) {
  const FastImage* images[2] = {left ? left : &images_.left, right ? right : &images_.right};
  const double target = GetAutoExposureMode() == 2 ? 140.0 : 180.0;
  int32_t level = 1;
  for (const FastImage* image : images) {
    uint32_t bins[256];
    image->Histogram(bins);
    // Ignores a few very bright pixels: 640 x 480 gives 307200 / 20000 = 15, so the level is that
    // of the 16th brightest pixel. Below 20000 pixels the threshold is 0 and the brightest pixel
    // counts.
    const uint64_t threshold = (uint64_t(image->width) * image->height) / 20000;
    uint64_t sum = 0;
    int32_t brightest = 0;
    for (int32_t bin = 255; bin >= 0; --bin) {
      sum += bins[bin];
      if (sum > threshold) {
        brightest = bin;
        break;
      }
    }
    // The level carries over, so the first step uses the left image alone and the second the
    // brighter of the two. With 200 left and 150 right, both steps use 200. Starting at 1 keeps a
    // black image from giving level 0.
    level = std::max(level, brightest);
    StepExposure(Decompand(level) / target);
  }
}

template <int kImagers>
void CameraBase<kImagers>::StepExposure(double ratio) {
  // A ratio that is not a positive number (a source's Decompand gave 0 or
  // less) cannot say which way to correct.
  if (!std::isfinite(ratio) || ratio <= 0.0) return;
  // Held over the whole step so that no other thread changes a control between reading and setting
  // it. SetControl takes it again, which is why it is recursive.
  std::lock_guard<std::recursive_mutex> lock(controlLock_);
  // A dark image raises exposure first and brightness last; a bright one lowers them in the
  // opposite order. Gain is second either way.
  const int32_t order[3] = {ratio < 1.0 ? kControlExposure : kControlBrightness, kControlGain,
                            ratio < 1.0 ? kControlBrightness : kControlExposure};
  double r;
  // The correction stops short of the full ratio: 0.41 becomes 0.5 and 1.5 becomes 1.4. Controls
  // are divided by r, so a value below 1 raises them.
  if (ratio < 0.91) {
    r = ratio + 0.09;
  } else if (ratio < 1.1) {
    return;
  } else {
    r = ratio - 0.1;
  }
  for (int k = 0; k < 2; ++k) {
    const int32_t id = order[k];
    const auto table = tables_.find(id);
    if (table == tables_.end()) continue;
    const int32_t lowest = table->second.begin()->second;
    const int32_t highest = table->second.rbegin()->second;
    const int32_t old = current_[id];
    SetControl(id, ScaledValue(old, r), false);
    const int32_t now = current_[id];
    // From a value of 0 the achieved part of the correction is unknown; the
    // whole correction is then taken as still missing.
    if (old != 0) r = (double(now) / double(old)) * r;
    if (!std::isfinite(r) || r <= 0.0) return;
    // The next control is used only when this one is at its limit. Otherwise the remainder is left
    // to a later step.
    if (r < 1.0 && now != highest) return;
    if (r > 1.0 && now != lowest) return;
  }
  // The last control takes whatever remains, with no check of how much it achieved.
  const int32_t id = order[2];
  if (tables_.find(id) != tables_.end()) SetControl(id, ScaledValue(current_[id], r), false);
}

template <int kImagers>
int32_t CameraBase<kImagers>::RevisionOf(const std::string& id) {
  // "RIG-00" must match the whole id, while the others match by prefix: "RIG-0312" gives 2 but
  // "RIG-001" gives 0. Short or empty ids are handled and give 0.
  const std::string prefix = id.substr(0, 6);
  if (id == "RIG-00") return 1;
  if (prefix == "RIG-03") return 2;
  if (prefix == "RIG-04") return 3;
  if (prefix == "RIG-05") return 4;
  if (prefix == "RIG-06") return 5;
  if (id.compare(0, 2, "ZQ") == 0) return 6;
  return 0;
}

template <int kImagers>
void CameraBase<kImagers>::DetectRevision() {
  // Asks the virtual GetDeviceId, so a source that overrides it decides the id. The result is not
  // refreshed when the id changes later.
  revision_ = RevisionOf(GetDeviceId());
}

template <int kImagers>
void CameraBase<kImagers>::SetDeviceId(const std::string& id) {
  deviceId_ = id;
}

template <int kImagers>
int32_t CameraBase<kImagers>::GetFrameCounter() {
  boost::shared_lock<boost::shared_mutex> lock(frameLock_);
  return frameCounter_;
}

template <int kImagers>
int64_t CameraBase<kImagers>::GetTimestamp() {
  boost::shared_lock<boost::shared_mutex> lock(frameLock_);
  return timestamp_;
}

// The member bodies live here and the header declares this instantiation extern, so other code
// links against this one.
template class CameraBase<2>;
