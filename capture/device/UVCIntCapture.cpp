/*
 * Keeps a USB video camera connected from one background thread. Each pass of its loop drops the
 * old device, continues a pending bootloader upgrade, then opens, authenticates and starts the
 * device, and waits until an event reports a change or a short pause is over. Frames enter through
 * BufferCB on the video layer's thread, while control and calibration calls may come from other
 * threads. They work on a copy of the shared device pointer taken under a lock, so the loop can
 * let go of the device while such a call is still using it.
 */
#include "capture/device/UVCIntCapture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "capture/device/DeviceRegisters.h"
#include "capture/device/Firmware.h"
#include "capture/platform/BootLoaderUsb.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"
#include "runtime/UserInterfaceLink.h"

namespace {

namespace reg = device_register;

// Bounded retries: port calls every 2 ms (about 100 ms in all), whole
// uploads and flash writes a few times, the upload-ready flag for 5 s.
constexpr int kPortAttempts = 50;
constexpr int kUploadAttempts = 3;
constexpr int kFlashAttempts = 3;
constexpr int kReadyPolls = 500;

// The plug-in hint is logged at most once per process.
std::atomic<bool> noDeviceReported{false};

// The Boost sleep is an interruption point, which a standard sleep is not. On the capture thread
// it throws once the destructor has called interrupt, so retries, polls and the parked state all
// end at shutdown, and the lock guards on the stack release their mutexes on the way out.
void SleepMs(int ms) { boost::this_thread::sleep_for(boost::chrono::milliseconds(ms)); }

// Runs one port transfer up to kPortAttempts times, 2 ms apart, until it
// succeeds; false when every attempt failed.
template <typename Transfer>
bool WithRetries(Transfer transfer) {
  for (int i = 0; i < kPortAttempts; ++i) {
    if (transfer()) return true;
    SleepMs(2);
  }
  return false;
}

}  // namespace

UVCIntCapture::UVCIntCapture(int32_t vendorId, int32_t productId, std::shared_ptr<DevicePlatform> platform,
                             int32_t width, int32_t height, bool waitForDevice)
    : CameraBase<2>(width, height, kPixelInterleaved),
      platform_(std::move(platform)),
      matchText_(MakeMatchText(vendorId, productId)) {
  DetectRevision();
  // Started last, when every member is initialised, because the loop uses the device pointer, the
  // locks and the flags at once.
  thread_ = boost::thread([this] { CaptureThread(); });
  if (waitForDevice) {
    std::unique_lock<std::mutex> lock(connectMutex_);
    // The predicate covers both a spurious wake-up and a connection made before this thread began
    // to wait. There is no time limit here; WaitForFirstConnection offers one.
    connected_.wait(lock, [this] { return !firstConnectionPending_; });
  }
}

UVCIntCapture::~UVCIntCapture() {
  // The order matters: once the thread is joined nobody can open a device again, so ReleaseGraph
  // stops the last stream for good. The stream callback holds a plain `this` and must not run
  // after the object is gone.
  thread_.interrupt();
  thread_.join();
  ReleaseGraph();
  events_.reset();
}

bool UVCIntCapture::WaitForFirstConnection(int timeoutMs) {
  std::unique_lock<std::mutex> lock(connectMutex_);
  return connected_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !firstConnectionPending_; });
}

void UVCIntCapture::ResetPlugInHint() { noDeviceReported = false; }

std::string UVCIntCapture::MakeMatchText(int32_t vendorId, int32_t productId) {
  char text[32];
  // Only the low 16 bits of each id are used, so the text always has 17 characters and fits the
  // buffer. Ids 0x1234 and 0xAB give "vid_1234&pid_00ab".
  std::snprintf(text, sizeof text, "vid_%04x&pid_%04x", unsigned(vendorId) & 0xFFFF, unsigned(productId) & 0xFFFF);
  return text;
}

// --- Reports ---

void UVCIntCapture::ReportInfo(const std::string& text) {
  // The log client is opened on demand at each report, so logging that starts later is picked up
  // without a reconnect. If it is not running or cannot be opened, the text goes to the console;
  // the critical variant then loses its code.
  if (LoggingRunning() && OpenLogClient(captureLog_, 0)) {
    LogInfo(-1, captureLog_, text);
  } else {
    WriteConsoleLine(ConsoleStream::Out, text);
  }
}

void UVCIntCapture::ReportWarning(const std::string& text) {
  if (LoggingRunning() && OpenLogClient(captureLog_, 0)) {
    LogWarning(-1, 0, captureLog_, text);
  } else {
    WriteConsoleLine(ConsoleStream::Out, text);
  }
}

void UVCIntCapture::ReportCritical(int32_t code, const std::string& text) {
  if (LoggingRunning() && OpenLogClient(captureLog_, 0)) {
    LogCritical(code, captureLog_, text);
  } else {
    WriteConsoleLine(ConsoleStream::Out, text);
  }
}

// --- Capture thread ---

void UVCIntCapture::CaptureThread() {
  try {
    // The loop has no exit of its own, so interruption is the normal way out. Catching it here
    // lets the thread end quietly and still close its log client.
    CaptureLoop();
  } catch (const boost::thread_interrupted&) {
  }
  CloseLogClient(captureLog_);
}

void UVCIntCapture::CaptureLoop() {
  for (;;) {
    // Every pass begins without a device. events_ is deliberately left alone, because after an
    // unplug it is the old event source that reports the plugging in.
    ReleaseGraph();
    ServiceBootloader();
    if (!bootPhase_) {
      if (FindDevice() && CreateGrabber() && BuildGraph()) {
        if (Authenticate()) {
          if (!CheckFirmware()) {
            // The source is dropped so that the next passes do not block on it: while the device
            // is in its bootloader no event may come, and with events_ empty the loop polls every
            // 100 ms instead.
            events_.reset();
            continue;
          }
          ApplyDefaultControls();
          if (Open()) {
            std::lock_guard<std::mutex> lock(connectMutex_);
            // Only the first successful start is signalled; later reconnects find the flag already
            // cleared. When authentication or the start fails, the flag stays set and the thread
            // goes on to wait for an event.
            if (firstConnectionPending_) {
              firstConnectionPending_ = false;
              connected_.notify_all();
            }
          }
        }
      } else {
        bool pending;
        {
          std::lock_guard<std::mutex> lock(connectMutex_);
          pending = firstConnectionPending_;
        }
        // `pending` is tested first so that a camera that has already connected does not use up
        // the hint. The atomic exchange lets just one of several cameras in the process print it.
        // The report is made after the lock is released.
        if (pending && !noDeviceReported.exchange(true)) {
          ReportCritical(EC_NO_DEVICE, "Please make sure your Vorn device is plugged in.");
        }
      }
    }
    // Empty until a device has first been opened with the wanted format, and after CheckFirmware
    // returned false. In these cases the loop retries by time.
    if (!events_) {
      SleepMs(100);
      continue;
    }
    for (;;) {
      boost::this_thread::interruption_point();
      VideoDeviceEvent event;
      // The 100 ms limit bounds how long an interrupt can go unnoticed, since the interruption
      // point above is reached again after each timeout.
      if (!events_->Wait(100, event)) continue;
      if (event.code != kDeviceLostEvent) continue;
      if (event.parameter == 0) {
        ReportWarning("Device unplugged");
        NotifyDeviceUnplugged();
      } else if (event.parameter == 1) {
        ReportInfo("Device plugged in");
        NotifyDevicePluggedIn();
      }
      // Both kinds of change lead to a new pass. After an unplug that pass finds no device and
      // comes back here to wait; after a plug-in it connects again.
      break;
    }
  }
}

// Callers keep the returned copy for the whole operation. It holds the device object alive even if
// ReleaseGraph clears device_ meanwhile, and it is null while nothing is connected.
std::shared_ptr<VideoDevice> UVCIntCapture::Device() {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  return device_;
}

bool UVCIntCapture::FindDevice() {
  // Opened before the lock is taken, so threads calling Device() are not held up by a slow open.
  std::shared_ptr<VideoDevice> device = platform_->OpenVideoDevice(matchText_);
  if (!device) return false;
  std::lock_guard<std::mutex> lock(deviceMutex_);
  device_ = std::move(device);
  return true;
}

bool UVCIntCapture::CreateGrabber() { return true; }  // the frame callback is BufferCB

bool UVCIntCapture::BuildGraph() {
  std::shared_ptr<VideoDevice> device = Device();
  if (!device) return false;
  if (!device->SetFormat(GetWidth(), GetHeight())) {
    char line[96];
    std::snprintf(line, sizeof line, "UVCIntCapture error: Could not find desired format (%dx%d)", GetWidth(),
                  GetHeight());
    WriteConsoleLine(ConsoleStream::Out, line);
    return false;
  }
  // Replaced only after the format was accepted; on failure an earlier event source stays in use.
  events_ = device->Events();
  return true;
}

void UVCIntCapture::ReleaseGraph() {
  std::shared_ptr<VideoDevice> device;
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    // After the swap Device() returns null, so new calls find no device, while the local pointer
    // keeps it alive for the stop below.
    device.swap(device_);
  }
  // Stopped outside the lock: the streaming thread may be waiting for the
  // consumer, which may be setting a control.
  if (device) device->StopStreaming();
}

bool UVCIntCapture::Open() {
  // An empty id means that Authenticate has not yet succeeded for this camera.
  if (GetDeviceId().empty()) return false;
  std::shared_ptr<VideoDevice> device = Device();
  if (!device) return false;
  NotifyResumeApp();
  if (!device->StartStreaming([this](const uint8_t* data, std::size_t length, double seconds) {
        BufferCB(seconds, data, length);
      })) {
    return false;
  }
  // Needs the controls that ApplyDefaultControls registered, which is why the capture loop calls
  // that before Open.
  ApplyConfig();
  return true;
}

void UVCIntCapture::BufferCB(double sampleTime, const uint8_t* buffer, std::size_t length) {
  // Runs on the streaming thread, hence the atomic counter. A longer buffer is accepted, and only
  // its start address is passed on.
  if (!buffer || length < std::size_t(GetRawFrameSize())) {
    droppedFrames_.fetch_add(1);
    return;
  }
  // Seconds become whole microseconds: 1.5 turns into 1500000.
  OnFrameArrived(buffer, static_cast<int64_t>(sampleTime * 1000000.0));
}

// --- Controls ---

void UVCIntCapture::ApplyConfig() {
  int32_t pulse = 0;
  bool lowResource = false;
  LoadAttribute("led_pulse_interval", pulse);
  LoadAttribute("low_resource_mode", lowResource);
  SetControl(kControlLedPulse, pulse, false);
  // 1000 is also the largest value RegisterDeviceControl admits for this control.
  SetControl(kControlFrameRate, lowResource ? 382 : 1000, false);
}

// Translates control ids into the video properties that the device uses for other purposes, such
// as Focus for the frame rate and WhiteBalance for the LED pulse. Without a device the call does
// nothing, as it does for an unknown id. Exposure is the one value converted, from exposure units
// to the device's step.
void UVCIntCapture::SetDeviceControl(int32_t id, int32_t value) {
  std::shared_ptr<VideoDevice> device = Device();
  if (!device) return;
  switch (id) {
    case kControlFrameRate: device->Set(VideoProperty::Focus, value); break;
    case kControlExposure: device->Set(VideoProperty::Exposure, ExposureStep(value)); break;
    case kControlGain: device->Set(VideoProperty::Gain, value); break;
    case kControlBrightness: device->Set(VideoProperty::Brightness, value); break;
    case kControlGamma: device->Set(VideoProperty::Gamma, value); break;
    case kControlContrast: device->Set(VideoProperty::Contrast, value); break;
    case kControlLedPulse: device->Set(VideoProperty::WhiteBalance, value); break;
    default: break;
  }
}

// Must follow Authenticate, which derives the revision, and must set the factors before the
// registrations below, which read them to build the lists of allowed values.
void UVCIntCapture::ApplyDefaultControls() {
  const int32_t revision = GetRevision();
  exposureLowerFactor_ = 0.2;
  brightnessUpperFactor_ = 1.0;
  if (revision == 4 || revision == 5) {
    exposureUpperFactor_ = 0.5;
    gainUpperFactor_ = 1.0;
  } else {
    exposureUpperFactor_ = 1.0;
    // The gain factor multiplies the lowest gain the device reports. With a lowest gain of 16,
    // revision 6 allows up to 21, the other revisions in this branch up to 31, and revisions 4 and
    // 5 above only 16 itself.
    gainUpperFactor_ = revision == 6 ? 1.3125 : 1.9375;
  }
  RegisterDeviceControl(VideoProperty::Focus, kControlFrameRate);
  RegisterDeviceControl(VideoProperty::Exposure, kControlExposure);
  RegisterDeviceControl(VideoProperty::Gain, kControlGain);
  RegisterDeviceControl(VideoProperty::Brightness, kControlBrightness);
  RegisterDeviceControl(VideoProperty::Gamma, kControlGamma);
  RegisterDeviceControl(VideoProperty::Contrast, kControlContrast);
  RegisterDeviceControl(VideoProperty::WhiteBalance, kControlLedPulse);
  SetDeviceControl(kControlContrast, 0);
}

// Turns the device's range for one property into an explicit list of allowed values and registers
// it with the current value. A property that is missing or has no manual mode is skipped, so its
// control is not registered.
void UVCIntCapture::RegisterDeviceControl(VideoProperty property, int32_t id) {
  std::shared_ptr<VideoDevice> device = Device();
  VideoPropertyRange range;
  if (!device || !device->GetRange(property, range) || !range.manual) return;
  int32_t current = range.defaultValue;
  device->Get(property, current);
  const bool exposure = id == kControlExposure;
  int32_t maximum = range.maximum;
  // Exposure is offered in exposure units, so the current value and the maximum are converted
  // before the limits are worked out.
  if (exposure) {
    current = ExposureValue(current);
    maximum = ExposureValue(maximum);
  }
  // A range without a positive step is walked one by one.
  const int64_t step = range.step > 0 ? range.step : 1;
  std::vector<int32_t> allowed;
  // The 64-bit counter cannot overflow when the maximum lies near the top of the 32-bit range.
  for (int64_t v = range.minimum; v <= range.maximum; v += step) {
    const int32_t candidate = exposure ? ExposureValue(int32_t(v)) : int32_t(v);
    bool ok = true;
    switch (id) {
      case kControlGain: ok = candidate <= int32_t(std::trunc(range.minimum * gainUpperFactor_)); break;
      // With a factor of 1.0 just the device's minimum passes.
      case kControlBrightness: ok = candidate <= int32_t(std::trunc(range.minimum * brightnessUpperFactor_)); break;
      case kControlExposure:
        // For a converted maximum of 886 and factors 0.2 and 0.5, the values from 177 to 443 are
        // kept.
        ok = int32_t(std::trunc(maximum * exposureLowerFactor_)) <= candidate &&
             candidate <= int32_t(std::trunc(maximum * exposureUpperFactor_));
        break;
      case kControlFrameRate: ok = candidate <= 1000; break;
      default: break;
    }
    if (ok) allowed.push_back(candidate);
  }
  // Exposure candidates need this: their curve rises up to step 18 and falls after it, so a long
  // range yields values out of order and twice. Steps 17 and 19 both give 881.
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  RegisterControl(id, allowed, current);
}

// A parabola in the exponent, scaled to 300 units at step 3, where t is -2.5 and the exponent 0.
// The peak is at step 18, where t is 0 and the result 886.
int32_t UVCIntCapture::ExposureValue(int32_t step) {
  const double t = (double(step) - 3.0) / 6.0 - 2.5;
  return int32_t(std::trunc(300.0 * std::exp2(1.5625 - t * t / 4.0)));
}

// Solves the curve for its rising half and rounds to the nearest step. For 300 the logarithm is 0,
// the root 2.5, and 3.5 is floored to 3. Values above the peak would make the root's argument
// negative; the clamp to 0 maps them to step 18. Zero and below have no logarithm and give step 0.
int32_t UVCIntCapture::ExposureStep(int32_t value) {
  if (value <= 0) return 0;
  const double inside = 4.0 * (1.5625 - std::log2(double(value) / 300.0));
  return int32_t(std::floor(6.0 * (2.5 - std::sqrt(std::max(0.0, inside))) + 3.5));
}

// Four straight pieces that meet at levels 64, 96 and 192, with linear values 16, 32 and 128. The
// steps get coarser towards the top: a quarter per level at first, two per level at the end, so
// 255 stands for 254.
double UVCIntCapture::DecompandLevel(int32_t v) {
  if (v < 64) return v / 4.0;
  if (v < 96) return (v - 64) / 2.0 + 16.0;
  if (v < 192) return v - 96.0 + 32.0;
  return (v - 192) * 2.0 + 128.0;
}

// The inverse of DecompandLevel, piece by piece, rounded to the nearest level and limited to 0 to
// 255. A value of 100 falls in the third piece and gives 164, which decompands to 100 again. A
// change to one curve needs the same change in the other.
int32_t UVCIntCapture::CompandValue(double x) {
  if (x < 0) return 0;
  if (x >= 254) return 255;
  double r;
  if (x < 16) {
    r = 4 * x;
  } else if (x < 32) {
    r = (x - 16) * 2 + 64;
  } else if (x < 128) {
    r = x - 32 + 96;
  } else {
    r = (x - 128) * 0.5 + 192;
  }
  return int32_t(std::floor(r + 0.5));
}

double UVCIntCapture::Decompand(int32_t level) { return DecompandLevel(level); }
int32_t UVCIntCapture::Compand(double value) { return CompandValue(value); }

// Removes the sensor's curve and then the exposure, gain and brightness in force, so levels taken
// under different settings can be compared. IntensityToPixel undoes this only while these three
// controls stay unchanged, and it saturates at 0 and 255.
double UVCIntCapture::PixelToIntensity(int32_t level) {
  return Decompand(level) / GetControl(kControlExposure) / GetControl(kControlGain) /
         GetControl(kControlBrightness);
}

int32_t UVCIntCapture::IntensityToPixel(double intensity) {
  return Compand(intensity * GetControl(kControlExposure) * GetControl(kControlGain) *
                 GetControl(kControlBrightness));
}

// --- Registers ---

bool UVCIntCapture::ReadRegister(uint8_t address, uint8_t& value) {
  std::shared_ptr<VideoDevice> device = Device();
  if (!device) return false;
  // Held over both the address and the data transfer; otherwise another thread could select a
  // different register in between. The mutex is recursive because Authenticate and the calibration
  // methods already hold it when they call this. `value` is changed only on success.
  std::lock_guard<std::recursive_mutex> lock(registerMutex_);
  if (!WithRetries([&] { return device->Set(VideoProperty::Sharpness, address); })) return false;
  return WithRetries([&] {
    int32_t data = 0;
    if (!device->Get(VideoProperty::Saturation, data)) return false;
    value = uint8_t(data & 0xFF);
    return true;
  });
}

bool UVCIntCapture::WriteRegister(uint8_t address, uint8_t value) {
  std::shared_ptr<VideoDevice> device = Device();
  if (!device) return false;
  std::lock_guard<std::recursive_mutex> lock(registerMutex_);
  if (!WithRetries([&] { return device->Set(VideoProperty::Sharpness, address); })) return false;
  return WithRetries([&] { return device->Set(VideoProperty::Saturation, value); });
}

bool UVCIntCapture::WriteRegisters(uint8_t first, const uint8_t* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // Stops at the first failure, leaving the registers before it already written.
    if (!WriteRegister(uint8_t(first + i), values[i])) return false;
  }
  return true;
}

// Holds the register lock for the whole exchange, so no other register transfer can fall between
// its steps. The order is fixed: read the id, send the challenge, send the keyed word, read the
// answer, send the proof. The same message feeds the digest and supplies the challenge bytes. Any
// failed step is reported and returns false, leaving the stored device id as it was.
bool UVCIntCapture::Authenticate() {
  std::lock_guard<std::recursive_mutex> lock(registerMutex_);
  auto failed = [this] {
    ReportCritical(EC_BAD_DEVICE_AUTH, "Device authentication failed.");
    return false;
  };
  std::array<uint8_t, 14> id{};
  for (uint8_t i = 0; i < reg::kIdCount; ++i) {
    if (!ReadRegister(uint8_t(reg::kIdFirst + i), id[i])) return failed();
  }
  uint32_t challenge = 0;
  if (!SecureChallenge(challenge)) return failed();
  const DeviceAuthSecrets secrets = LoadDeviceAuthSecrets();
  AuthMessage message = MakeAuthMessage(id, secrets, challenge);
  if (!WriteRegisters(reg::kChallenge, &message[16], 4)) return failed();
  const Digest20 digest = Sha1Digest20(message);
  const uint32_t keyed = KeyedDigestWord(digest, secrets);
  // Lowest byte first: 0x11223344 is sent as 44, 33, 22, 11.
  const uint8_t keyedBytes[4] = {uint8_t(keyed), uint8_t(keyed >> 8), uint8_t(keyed >> 16), uint8_t(keyed >> 24)};
  if (!WriteRegisters(reg::kKeyedWord, keyedBytes, 4)) return failed();
  std::array<uint8_t, 12> answer{};
  for (uint8_t i = 0; i < reg::kAnswerCount; ++i) {
    if (!ReadRegister(uint8_t(reg::kAnswer + i), answer[i])) return failed();
  }
  // The last 8 of the digest's 20 bytes go out before the device's answer is judged.
  if (!WriteRegisters(reg::kProof, &digest[12], 8)) return failed();
  if (!AnswerMatches(digest, answer)) return failed();
  // Cleared only after the digest was computed, so byte 13 counts in the exchange but does not
  // affect the device id.
  message[13] = 0;
  std::array<uint8_t, 14> idBytes{};
  std::copy(message.begin(), message.begin() + 14, idBytes.begin());
  const std::string deviceId = PathSafeDeviceId(DeviceIdFromRegisters(idBytes));
  // On a reconnect of the same device the id is left untouched.
  if (deviceId != GetDeviceId()) SetDeviceId(deviceId);
  DetectRevision();
  ReportInfo("Vorn device detected: " + deviceId);
  return true;
}

DeviceCalibration& UVCIntCapture::ReadCalibration(DeviceCalibration& out) {
  DeviceCalibration::Block block{};
  {
    // One lock for the whole block, so a concurrent WriteCalibration cannot leave it half old and
    // half new. It is released before parsing.
    std::lock_guard<std::recursive_mutex> lock(registerMutex_);
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (!ReadRegister(uint8_t(reg::kCalibrationFirst + i), block[i])) {
        WriteConsoleLine(ConsoleStream::Out, "Could not read the calibration from the device.");
        out = DeviceCalibration();
        return out;
      }
    }
  }
  out = DeviceCalibration::Parse(block);
  return out;
}

bool UVCIntCapture::WriteCalibration(const DeviceCalibration& calibration) {
  const DeviceCalibration::Block block = calibration.Serialize();
  // Covers the write, the comparison and the final command, so no other register transfer can
  // change the block between check and command.
  std::lock_guard<std::recursive_mutex> lock(registerMutex_);
  if (!WriteRegisters(reg::kCalibrationFirst, block.data(), block.size())) {
    WriteConsoleLine(ConsoleStream::Out, "Could not write the calibration into the device.");
    return false;
  }
  for (std::size_t i = 0; i < block.size(); ++i) {
    uint8_t value = 0;
    if (!ReadRegister(uint8_t(reg::kCalibrationFirst + i), value) || value != block[i]) {
      WriteConsoleLine(ConsoleStream::Out, "The calibration read back from the device differs from the one written.");
      return false;
    }
  }
  if (!WriteRegister(reg::kCommand, 1)) {
    WriteConsoleLine(ConsoleStream::Out, "Could not write the calibration into the device.");
    return false;
  }
  return true;
}

// --- Firmware ---

void UVCIntCapture::ParkCaptureThread() {
  // Used after an upgrade failure that a retry would not cure. Only the interruption from the
  // destructor ends it, as an exception, so code after a call to this method never runs.
  for (;;) SleepMs(1000);
}

bool UVCIntCapture::EnableFirmwareWrite() {
  return WriteRegisters(reg::kFirmwareControl, kFirmwareWriteEnable.data(), 4);
}

bool UVCIntCapture::CheckFirmware() {
  uint8_t low = 0, high = 0;
  if (!ReadRegister(reg::kVersionLow, low) || !ReadRegister(reg::kVersionHigh, high)) return false;
  // The high byte counts 256: high 1 and low 5 give 261.
  const int32_t version = high * 256 + low;
  if (version >= kCurrentFirmwareVersion && !bootPhase_) return true;

  NotifyUpdatingFirmware();
  ReportInfo("Device firmware out of date. Initiating mandatory upgrade...");
  WriteConsoleLine(ConsoleStream::Out, "This may take a couple of minutes...");
  ReportInfo("Old version: " + std::to_string(version));
  ReportInfo("New version: " + std::to_string(kCurrentFirmwareVersion));

  // Both images are read and checked, and the new one stamped, before
  // anything is written to the device.
  const FirmwareFile programmer = LoadFirmwareFile(FirmwareFilePath(kProgrammerFirmwareFile));
  const FirmwareFile firmware = LoadFirmwareFile(FirmwareFilePath(kDeviceFirmwareFile));
  // A file that yields no image and is not marked damaged counts as not found; a damaged one is
  // left to the validation below.
  if ((programmer.image.empty() && !programmer.damaged) || (firmware.image.empty() && !firmware.damaged)) {
    ReportCritical(EC_FW_UPDATE, "Unable to find firmware to install.");
    ParkCaptureThread();
  }
  std::vector<uint8_t> patched = firmware.image;
  if (!ValidateFirmwareImage(programmer.image) || !PatchFirmwareImage(patched, GetDeviceId())) {
    ReportCritical(EC_FW_UPDATE, "Invalid firmware detected.");
    ParkCaptureThread();
  }
  // Kept in members because the bootloader route uses them in later passes of the capture loop.
  programmerImage_ = programmer.image;
  firmwareImage_ = patched;

  if (!WriteRegister(reg::kCommand, 1)) return false;
  SleepMs(2000);
  // Older firmware is upgraded over the USB bootloader: the flag set here makes ServiceBootloader
  // take over on the next pass. Newer firmware takes the image through the register channel at
  // once.
  if (version < kRegisterPathFirmwareVersion) {
    if (!EnableFirmwareWrite()) return false;
    bootPhase_ = true;
  } else {
    if (!UploadFirmware(firmwareImage_)) {
      ReportCritical(EC_FW_UPDATE, "The device did not confirm the firmware upload.");
      ParkCaptureThread();
    }
    ReportInfo("Firmware update succeeded.");
    NotifyFinishedFirmware();
    bootPhase_ = false;
  }
  SleepMs(200);
  // False even after a successful upload, so that the loop reconnects and checks the version
  // again.
  return false;
}

bool UVCIntCapture::UploadFirmware(const std::vector<uint8_t>& image) {
  if (image.size() < 4) return false;
  std::vector<uint8_t> padded(image);
  // The image is filled with zeros to a multiple of 256 bytes: 1000 bytes become 1024.
  padded.resize((image.size() + 255) / 256 * 256, 0);
  // The low 16 bits of the image's last four bytes, taken before the padding. The device has to
  // return this word after the transfer.
  const uint16_t expected = uint16_t(image[image.size() - 4] | image[image.size() - 3] << 8);
  for (int attempt = 0; attempt < kUploadAttempts; ++attempt) {
    std::shared_ptr<VideoDevice> device = Device();
    if (!device) return false;
    if (!WriteRegisters(reg::kFirmwareControl, kFirmwareUploadStart.data(), 4)) continue;
    WriteConsoleLine(ConsoleStream::Out, "Progress: 0%");
    bool ready = false;
    for (int i = 0; i < kReadyPolls && !ready; ++i) {
      uint8_t flag = 0;
      ready = ReadRegister(reg::kFirmwareControl, flag) && flag == kFirmwareUploadReady;
      if (!ready) SleepMs(10);
    }
    if (!ready) continue;
    const std::size_t words = padded.size() / 2;
    std::size_t last = 0;
    for (std::size_t k = 0; k < words; ++k) {
      device->Set(VideoProperty::Focus, int32_t(padded[2 * k] | padded[2 * k + 1] << 8));
      // The number of words is half the padded size, so d runs from 0 to 90 and the lines show 10%
      // to 99%. One is written only when d changes.
      const std::size_t d = (182 * k) / padded.size();
      if (d != last) {
        WriteConsoleLine(ConsoleStream::Out, "Progress: " + std::to_string(d + 9) + "%");
        last = d;
      }
    }
    int32_t confirmed = -1;
    const bool read = device->Get(VideoProperty::Focus, confirmed);
    SleepMs(50);
    // A missing or different confirmation repeats the whole upload, start sequence included.
    if (read && uint16_t(confirmed & 0xFFFF) == expected) {
      return WriteRegisters(reg::kFirmwareControl, kFirmwareUploadEnd.data(), 4);
    }
  }
  return false;
}

// Works in two stages, told apart by what the device at index 0 shows itself to be: a running
// bootloader gets the programmer image into RAM, and a device with the programmer's product id
// gets the firmware into flash. The loop goes round between the stages until the second has
// succeeded.
void UVCIntCapture::ServiceBootloader() {
  if (!bootPhase_) return;
  std::unique_ptr<BootLoaderUsb> usb = platform_->OpenBootLoaderUsb();
  while (bootPhase_) {
    // Leaves bootPhase_ set, so the capture loop calls again after its pause and opens the USB
    // access anew.
    if (!usb || usb->DeviceCount() == 0) break;
    if (std::unique_ptr<BootLoaderDevice> device = usb->Open(0)) {
      if (device->IsBootLoaderRunning()) {
        int32_t result = -1;
        // Starting from -1 guarantees a first attempt; 0 means success.
        for (int i = 0; i < kFlashAttempts && result != 0; ++i) result = device->DownloadToRam(programmerImage_);
        if (result != 0) {
          ReportCritical(EC_FW_UPDATE, "Error updating firmware (step 2/3)");
          ParkCaptureThread();
        }
      } else if (device->ProductId() == kProgrammerProductId) {
        int32_t result = -1;
        for (int i = 0; i < kFlashAttempts && result != 0; ++i) result = device->DownloadToFlash(firmwareImage_);
        if (result != 0) {
          WriteConsoleLine(ConsoleStream::Out, "Error " + std::to_string(result));
          ReportCritical(EC_FW_UPDATE, "Error updating firmware (step 3/3)");
          ParkCaptureThread();
        }
        ReportInfo("Firmware update succeeded.");
        ReportInfo("Vorn device must be unplugged and plugged back in.");
        NotifyFinishedFirmware();
        // Ends this loop and lets the capture loop look for the video device in the same pass.
        bootPhase_ = false;
      }
    }
    SleepMs(100);
  }
}
