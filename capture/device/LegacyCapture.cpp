/*
 * Builds stereo frames from two single-camera sources. The constructor creates the sources and the
 * exposure limits, and Open starts a thread that repeats PairStep. Each step has ReadSource fill
 * one half of the shared frame buffer and record its timestamp, then publishes once both
 * timestamps are fresh and close enough. With threaded sources every published pair also drives
 * AutoExposure, which measures on some pairs and sends the resulting targets to both cameras on
 * others.
 */
#include "capture/device/LegacyCapture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/device/FastUVCCapture.h"
#include "capture/device/FastUvc.h"
#include "capture/cameras/ImageDumpReader.h"
#include "capture/cameras/ImageSequenceReader.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"

// A source that fails to set up does not throw; the result is kept and Open reports it. Negative
// dimensions count as zero when the frame buffer is sized.
LegacyCapture::LegacyCapture(int32_t width, int32_t height) : CameraBase<2>(width, height, kPixelHalves) {
  SetDeviceId("RIG-00");
  DetectRevision();
  GetSourceImageSize(&sourceWidth_, &sourceHeight_);
  frame_.assign(size_t(2) * size_t(std::max(width, 0)) * size_t(std::max(height, 0)), 0);
  sourcesReady_ = SetupSources();
}

LegacyCapture::~LegacyCapture() {
  boost::thread pairing;
  {
    std::lock_guard<std::mutex> lock(threadLock_);
    destroying_ = true;
    // The thread is moved out under the lock but joined without it. An Open that gets the lock
    // later sees `destroying_` and starts no new thread.
    pairing.swap(thread_);
  }
  if (pairing.joinable()) {
    pairing.interrupt();
    pairing.join();
  }
  Release();
}

void LegacyCapture::Release() {
  for (auto& source : sources_) {
    if (source) source->StopAndJoin();
  }
  for (auto& source : sources_) source.reset();
  // The dump sources hold a plain pointer to this reader, so it must outlive them.
  dumpReader_.reset();
  if (usbOpened_) {
    // After its sources, which have detached from it.
    FastUvcShutdown();
    usbOpened_ = false;
  }
  for (LinkHandle& link : links_) {
    if (link != nullptr) LinkClose(link);
    link = nullptr;
  }
  for (FastImage& image : cameraImages_) image.Release();
  brightness_.Release();
  frame_.clear();
}

bool LegacyCapture::Open() {
  if (!sourcesReady_) {
    std::string type;
    LoadAttribute("camera_type", type);
    WriteConsoleLine(ConsoleStream::Out, "paired camera: no sources for camera type \"" + type + "\".");
    return false;
  }
  std::lock_guard<std::mutex> lock(threadLock_);
  if (destroying_) return false;
  // A second Open finds the thread still joinable, keeps it and returns true.
  if (!thread_.joinable()) thread_ = boost::thread([this] { ThreadMain(); });
  opened_ = true;
  return true;
}

bool LegacyCapture::SetupSources() {
  std::string type;
  LoadAttribute("camera_type", type);
  if (type == "BMP") {
    kind_ = kSourceSequence;
  } else if (type == "DUMP") {
    kind_ = kSourceDump;
  } else if (type == "UVC") {
    kind_ = kSourceUsb;
    FastUvcSelectSubtype();
    std::string error;
    if (!FastUvcOpen(error)) {
      WriteConsoleLine(ConsoleStream::Out, "paired camera: " + error);
      return false;
    }
    // Set before the sources are created, so Release shuts the USB side down even if creating one
    // fails.
    usbOpened_ = true;
  } else {
    return false;
  }
  // Only USB cameras run on their own threads and have their exposure controlled; file sources are
  // stepped by the pairing thread.
  const bool usb = kind_ == kSourceUsb;
  threadedSources_ = usb;
  useDecompand_ = usb;
  useGain_ = usb;
  for (int32_t index = 0; index < 2; ++index) {
    if (!CreateSource(index)) return false;
  }
  SetupExposure();
  return true;
}

bool LegacyCapture::CreateSource(int32_t index) {
  std::string source;
  LoadAttribute(index == 0 ? "camera_specification_0" : "camera_specification_1", source);
  switch (kind_) {
    case kSourceSequence:
      sources_[size_t(index)] = std::make_unique<ImageSequenceReader>(source, index);
      break;
    case kSourceDump:
      // Both cameras read the file that camera 0's setting names.
      if (!dumpReader_) dumpReader_ = std::make_unique<DumpReader>(source);
      sources_[size_t(index)] = std::make_unique<ImageDumpReader>(index, dumpReader_.get());
      break;
    case kSourceUsb:
      sources_[size_t(index)] = std::make_unique<FastUVCCapture>(index);
      break;
  }
  return sources_[size_t(index)] != nullptr;
}

void LegacyCapture::SetupExposure() {
  int32_t minShutter = 0, maxShutter = 0, shutterSamples = 2, minGain = 0, maxGain = 0, gainSamples = 2;
  if (kind_ == kSourceUsb) {
    LoadAttribute("uvccamera_min_shutter", minShutter);
    LoadAttribute("uvccamera_max_shutter", maxShutter);
    LoadAttribute("uvccamera_num_shutter_sample", shutterSamples);
    LoadAttribute("uvccamera_shutter_step", shutterStep_);
    // A value of 0 or below makes the gain table come from source 0's own steps instead of an even
    // spread between the gain bounds.
    gainTableSource_ = -1;
  }
  LoadAttribute("camera_ideal_max_intensity", idealIntensity_);
  SetMinShutter(minShutter);
  SetMaxShutter(maxShutter);
  SetShutterSamples(shutterSamples);
  gainTable_.clear();
  if (gainTableSource_ > 0) {
    SetMinGain(minGain);
    SetMaxGain(maxGain);
    SetGainSamples(gainSamples);
    // A table of one entry is its minimum; none for a count below 1.
    const int32_t count = std::clamp(gainSamples_, 0, kMaxGainSamples);
    for (int32_t i = 0; i < count; ++i) {
      // The last entry lands exactly on the maximum: 4 entries from 0 to 10 give 0, 3, 6, 10. The
      // product is 64-bit so that a wide range times `i` does not overflow.
      const int64_t step = count > 1 ? int64_t(maxGain_ - minGain_) * i / (count - 1) : 0;
      gainTable_.push_back(static_cast<int32_t>(minGain_ + step));
    }
  } else {
    int32_t values[16] = {};
    int32_t count = 0;
    sources_[0]->GetGainSteps(count, values);
    // Keeps the copy below inside `values`. Taking the first and last steps as the bounds relies
    // on the source listing them in rising order; with no steps the table is empty and GainFor
    // keeps the current gain.
    count = std::clamp(count, 0, 16);
    gainTable_.assign(values, values + count);
    if (count > 0) {
      minGain_ = gainTable_.front();
      maxGain_ = gainTable_.back();
    }
    gainSamples_ = count;
  }
  idealLevel_ = double(idealIntensity_);
  // AutoExposure converts its measured level the same way, so the two are compared on one scale.
  if (useDecompand_) idealLevel_ = sources_[0]->Decompand(idealLevel_);
}

// A half period of 4 ms gives a threshold of 2 ms and an exposure period of 4 pairs; 16 ms gives 8
// ms and the minimum of 2 pairs. Zero is handled apart to avoid dividing by it.
void LegacyCapture::SetupTiming() {
  const int32_t half = sources_[0] ? sources_[0]->GetHalfFramePeriodMs() : 0;
  syncThreshold_ = half / 2;
  exposurePeriod_ = half == 0 ? 1 : std::max(16 / half, 2);
}

void LegacyCapture::ThreadMain() {
  if (threadedSources_) {
    for (auto& source : sources_) source->Start();
  }
  SetupTiming();
  // No link of these names is registered: the opens give no link.
  const char* const names[4] = {"Camera0ToProcess", "Camera1ToProcess", "ProcessToCamera0", "ProcessToCamera1"};
  for (size_t i = 0; i < links_.size(); ++i) links_[i] = LinkOpen(names[i], kLinkPair);
  try {
    for (;;) {
      boost::this_thread::interruption_point();
      readFailed_ = false;
      PairStep();
      // Only a failed read of an unthreaded source pauses here, which stops the loop from
      // spinning; threaded sources have already waited inside ReadSource.
      if (readFailed_) boost::this_thread::sleep_for(boost::chrono::milliseconds(kReadRetryMs));
    }
  } catch (const boost::thread_interrupted&) {
    // Destruction ends the pairing.
  }
}

// A failed read leaves the source's timestamp and its half of the frame as they were, so an
// earlier unpaired frame can still find a partner.
bool LegacyCapture::ReadSource(int k) {
  VideoCaptureBase& source = *sources_[size_t(k)];
  const FastImage* image = nullptr;
  if (threadedSources_) {
    ImageData* output = source.Output();
    if (output == nullptr) return false;
    // A slot holds counter 0 until its source first publishes: wait for a
    // frame past it, so the empty slot is never taken for a frame.
    int32_t counter = std::max(frameCounters_[size_t(k)], 0);
    int64_t timestamp = 0;
    if (!output->WaitReadFor(cameraImages_[size_t(k)], timestamp, counter, kSourceWaitMs)) return false;
    timestamps_[size_t(k)] = timestamp;
    frameCounters_[size_t(k)] = counter;
    image = &cameraImages_[size_t(k)];
  } else {
    int64_t timestamp = 0;
    int32_t counter = 0;
    if (!source.UpdateOneFrame(timestamp, counter)) {
      // Reported once per run of failures; the pairing thread pauses and
      // tries again (a series may grow, a camera may come back).
      readFailed_ = true;
      if (!reportedReadFailure_) {
        WriteConsoleLine(ConsoleStream::Out, "paired camera: camera " + std::to_string(k) + " has no new frame.");
        reportedReadFailure_ = true;
      }
      return false;
    }
    reportedReadFailure_ = false;
    timestamps_[size_t(k)] = timestamp;
    frameCounters_[size_t(k)] = counter;
    image = &source.CurrentImage();
  }
  const size_t plane = size_t(GetWidth()) * size_t(GetHeight());
  const size_t available = size_t(image->width) * image->height;
  uint8_t* out = frame_.data() + plane * size_t(k);
  // The pixels are copied as one run, so rows line up only when the image is as wide as the
  // camera. A 640x400 image in a 640x480 plane copies 256000 bytes and zeroes the last 51200, so
  // no rows of an older frame show through.
  const size_t copied = std::min(plane, available);
  if (copied > 0 && image->data != nullptr) std::memcpy(out, image->data, copied);
  if (copied < plane) std::memset(out + copied, 0, plane - copied);
  return true;
}

// Frames of 100000 and 104000 with a threshold of 8 ms differ by 4000, within 8000, and are
// published. Had the second been 120000, nothing would be, and the next read would take a later
// camera 0 frame to compare with it.
bool LegacyCapture::PairStep() {
  if (!HasSources()) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int k = nextCamera_;
    const bool read = ReadSource(k);
    // The turn passes even after a failed read, so one stalled camera does not keep the other from
    // being read.
    nextCamera_ = (k + 1) % 2;
    if (!read) continue;
    // A consumed timestamp (-1) never pairs: each pair needs a fresh frame
    // from each camera.
    if (timestamps_[0] < 0 || timestamps_[1] < 0) continue;
    if (std::llabs(timestamps_[1] - timestamps_[0]) > int64_t(syncThreshold_) * 1000) continue;
    if (timestamps_[0] == lastTimestamp_) continue;
    // Counted before AutoExposure runs, which picks its phase from this number; the first pair is
    // 1.
    ++pairsPublished_;
    lastTimestamp_ = timestamps_[0];
    OnFrameArrived(frame_.data(), timestamps_[0]);
    timestamps_ = {-1, -1};
    if (threadedSources_) {
      // Erosion removes isolated bright pixels, so the maximum AutoExposure takes reflects a lit
      // area and not a single noisy pixel. The border lacks full neighbourhoods and is cleared to
      // keep it out of that maximum.
      cameraImages_[0].Erode3x3(brightness_);
      brightness_.ClearBorder(1);
      AutoExposure(brightness_);
    }
    return true;
  }
  return false;
}

void LegacyCapture::AutoExposure(const FastImage& image) {
  if (!threadedSources_ || !HasSources()) return;
  if (!firstMeasurement_) {
    const int32_t period = std::max(exposurePeriod_, 1);
    const int32_t r = pairsPublished_.load() % period;
    if (r == 0) {
      ApplyExposure();
      return;
    }
    // With a period of 4, pairs 2, 6 and 10 measure and pairs 4, 8 and 12 apply, which leaves
    // frames in between for new settings to show. The very first call measures at once, so targets
    // are worked out before any are sent.
    if (r != period / 2) return;
  }
  firstMeasurement_ = false;
  const int32_t level = image.MaxValue();
  // Too dark for a useful ratio, so the shutter opens fully and the next measurement starts from
  // there.
  if (level < 5) {
    targetShutter_ = maxShutter_;
    targetGain_ = minGain_;
    return;
  }
  VideoCaptureBase& source = *sources_[0];
  currentShutter_ = source.GetExposurePercent();
  currentGain_ = source.GetGain();
  double x = double(level);
  if (useDecompand_) x = source.Decompand(x);
  if (x <= 0.0) return;
  // Relative error: an ideal of 200 against a measured 190 gives about 0.05 and holds the
  // settings, while 100 gives 1.0.
  const double e = idealLevel_ / x - 1.0;
  if (std::fabs(e) < 0.1) {
    targetShutter_ = currentShutter_;
    targetGain_ = currentGain_;
    return;
  }
  // Corrects only 60 percent of the error at a time to damp oscillation; an error of 1.0 asks for
  // a factor of 1.6.
  const double g = 1.0 + 0.6 * e;
  if (!useGain_) {
    targetShutter_ = ShutterFor(currentShutter_, g);
    targetGain_ = minGain_;
  } else if (g > 1.0) {
    // Without a shutter value the room left is taken as unlimited.
    const double room = currentShutter_ > 0 ? double(maxShutter_) / double(currentShutter_) : HUGE_VAL;
    // Brightening uses the shutter first and gain only for the rest. With shutter 80, maximum 100
    // and factor 1.6, the room is 1.25, so the shutter goes to 100 and the gain is scaled by 1.28.
    if (room >= g) {
      targetShutter_ = ShutterFor(currentShutter_, g);
      targetGain_ = minGain_;
    } else {
      targetShutter_ = maxShutter_;
      targetGain_ = GainFor(currentGain_, g / room);
    }
  } else {
    const double floor = currentGain_ > 0 ? double(minGain_) / double(currentGain_) : 0.0;
    // Darkening lowers the gain first. At gain 20 with minimum 10 the floor is 0.5: factor 0.7 is
    // met by gain alone, while 0.4 takes gain to 10 and scales the shutter by 0.8.
    if (g > floor) {
      targetGain_ = GainFor(currentGain_, g);
      targetShutter_ = maxShutter_;
    } else {
      targetGain_ = minGain_;
      targetShutter_ = ShutterFor(currentShutter_, floor > 0.0 ? g / floor : g);
    }
  }
}

int32_t LegacyCapture::GainFor(int32_t current, double factor) const {
  if (std::fabs(factor - 1.0) < 0.08) return current;
  const int64_t wanted = static_cast<int64_t>(double(current) * factor);
  int32_t best = current;
  // Also the reach of the search: entries 9999 or more away are not taken. For 10, 20 and 40, a
  // current gain of 20 times 1.6 wants 32 and picks 40; on a tie the earlier entry wins.
  int64_t bestDistance = 9999;
  for (int32_t entry : gainTable_) {
    const int64_t distance = std::llabs(int64_t(entry) - wanted);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = entry;
    }
  }
  return best;
}

int32_t LegacyCapture::ShutterFor(int32_t current, double factor) const {
  if (std::fabs(factor - 1.0) < 0.08) return current;
  const int32_t step = std::max(shutterStep_, 1);
  // With step 5, 40 times 1.28 is 51.2, or 10.24 steps, which rounds to 50. The bounds are applied
  // after rounding, so a bound that is no multiple of the step can be returned, and before the
  // cast, so a huge product is cut down first.
  const double steps = std::floor(double(current) * factor / double(step) + 0.5);
  double shutter = steps * double(step);
  shutter = std::max(shutter, double(minShutter_));
  shutter = std::min(shutter, double(maxShutter_));
  return static_cast<int32_t>(shutter);
}

// Both cameras get the same values although only camera 0 is measured, which keeps the two images
// of a pair alike in brightness.
void LegacyCapture::ApplyExposure() {
  for (auto& source : sources_) source->SetExposurePercent(targetShutter_);
  for (auto& source : sources_) source->SetGain(targetGain_);
  currentShutter_ = targetShutter_;
  currentGain_ = targetGain_;
}
