/*
 * Plays a USB camera in memory: register channel, authentication, firmware update, plugging and
 * frame stream. Handles, boot loader objects and platforms hold a plain pointer to the
 * SimulatedDevice, which must outlive them, and work on its one State. A register write goes from
 * Handle::Set to WriteRegisterLocked, which runs the device's protocols; StreamLoop delivers
 * frames on its own thread. Raising the generation closes older handles without touching them.
 * Where both are needed, threadMutex is taken before mutex, and mutex is never held during a join,
 * because StreamLoop takes it for each frame.
 */
#include "capture/platform/sim/SimulatedDevice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "capture/device/Firmware.h"
#include "capture/platform/BootLoaderUsb.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"

namespace {

constexpr int32_t kBootLoaderProductId = 0x00F3;

// Firmware leads to BootLoader through the firmware control registers, to Programmer through
// DownloadToRam and to AwaitingReplug through DownloadToFlash. Plug after Unplug, or Reset,
// returns to Firmware from anywhere. Video handles work in Firmware only, and the boot loader bus
// shows the device in the two middle modes.
enum class BootMode { Firmware, BootLoader, Programmer, AwaitingReplug };

struct PropertyState {
  VideoPropertyRange range;
  int32_t value = 0;
};

std::map<VideoProperty, PropertyState> DefaultProperties() {
  auto p = [](int32_t lo, int32_t hi, int32_t value) {
    PropertyState s;
    s.range.minimum = lo;
    s.range.maximum = hi;
    s.range.step = 1;
    s.range.defaultValue = value;
    s.value = value;
    return s;
  };
  return {
      {VideoProperty::Focus, p(0, 65535, 1000)},       {VideoProperty::Exposure, p(0, 18, 9)},
      {VideoProperty::Gain, p(16, 100, 16)},           {VideoProperty::Brightness, p(4, 64, 4)},
      {VideoProperty::Gamma, p(1, 500, 100)},          {VideoProperty::Contrast, p(0, 255, 0)},
      {VideoProperty::WhiteBalance, p(0, 15, 0)},      {VideoProperty::Sharpness, p(0, 255, 0)},
      {VideoProperty::Saturation, p(0, 255, 0)},
  };
}

// A bright bar moving across a dark background, a few pixels apart in the
// two images.
void RenderBar(int64_t index, int32_t width, int32_t height, std::vector<uint8_t>& frame) {
  frame.assign(std::size_t(2) * width * height, 4);
  if (width < 16) return;
  const int32_t bar = std::max(1, width / 16);
  // Keeps the shifted bar inside the row. At width 640 the bar is 40 wide and x0 runs from 0 to
  // 591, so the left image's last bright pixel is at most 591 + 39 + 8 = 638.
  const int32_t x0 = int32_t(index % std::max(1, width - bar - 8));
  for (int32_t y = height / 4; y < 3 * height / 4; ++y) {
    for (int32_t x = x0; x < x0 + bar; ++x) {
      frame[(std::size_t(y) * width + x + 8) * 2] = 200;  // left
      frame[(std::size_t(y) * width + x) * 2 + 1] = 200;  // right
    }
  }
}

}  // namespace

// Shrinks or enlarges both images by averaging, for each target pixel, the block of source pixels
// it covers. The two vectors must be different objects, because the target is overwritten before
// the source is read. Empty sizes or a source that is too short leave the target at the background
// value 4.
void ScaleInterleavedFrame(const std::vector<uint8_t>& from, int32_t fromWidth, int32_t fromHeight,
                           std::vector<uint8_t>& to, int32_t width, int32_t height) {
  to.assign(std::size_t(2) * std::max(0, width) * std::max(0, height), 4);
  if (fromWidth <= 0 || fromHeight <= 0 || width <= 0 || height <= 0 ||
      from.size() < std::size_t(2) * fromWidth * fromHeight) {
    return;
  }
  // The source span [first, last) of each target column and row.
  const auto spans = [](int32_t fromSize, int32_t size) {
    std::vector<std::pair<int32_t, int32_t>> out(static_cast<std::size_t>(size));
    // From 4 to 2 the spans are [0, 2) and [2, 4). From 2 to 4 the plain division gives the empty
    // span [0, 0) first; forcing at least one source pixel turns the four into pixels 0, 0, 1, 1.
    // The 64-bit product avoids overflow.
    for (int32_t i = 0; i < size; ++i) {
      int32_t first = int32_t(int64_t(i) * fromSize / size);
      int32_t last = int32_t((int64_t(i) + 1) * fromSize / size);
      first = std::min(first, fromSize - 1);
      last = std::max(last, first + 1);
      out[std::size_t(i)] = {first, last};
    }
    return out;
  };
  const auto columns = spans(fromWidth, width);
  const auto rows = spans(fromHeight, height);
  for (int32_t y = 0; y < height; ++y) {
    const auto [rowFirst, rowLast] = rows[std::size_t(y)];
    for (int32_t x = 0; x < width; ++x) {
      const auto [columnFirst, columnLast] = columns[std::size_t(x)];
      uint32_t sum[2] = {0, 0};
      for (int32_t sy = rowFirst; sy < rowLast; ++sy) {
        const uint8_t* row = from.data() + std::size_t(sy) * fromWidth * 2;
        for (int32_t sx = columnFirst; sx < columnLast; ++sx) {
          sum[0] += row[2 * sx];
          sum[1] += row[2 * sx + 1];
        }
      }
      const uint32_t count = uint32_t(rowLast - rowFirst) * uint32_t(columnLast - columnFirst);
      uint8_t* out = to.data() + (std::size_t(y) * width + x) * 2;
      // Adding half the count rounds to nearest: a sum of 7 over 4 pixels gives (7 + 2) / 4 = 2.
      out[0] = uint8_t((sum[0] + count / 2) / count);
      out[1] = uint8_t((sum[1] + count / 2) / count);
    }
  }
  // The device's frame data at the end of the left image.
  const std::size_t fromPixels = std::size_t(fromWidth) * fromHeight;
  const std::size_t pixels = std::size_t(width) * height;
  // Copies the left bytes of up to five last pixels unscaled, since averaging with neighbours
  // would destroy data stored there. For a 640x480 target these are bytes 614390 to 614398 in
  // steps of 2.
  for (std::size_t i = 1; i <= 5 && i <= fromPixels && i <= pixels; ++i)
    to[2 * (pixels - i)] = from[2 * (fromPixels - i)];
}

// The fields are guarded by mutex, apart from source, thread and stopThread. Reset brings back the
// starting values but keeps the frame source and counts generation on, so old handles can't become
// valid again.
struct SimulatedDevice::State {
  std::mutex mutex;
  SimulatedDeviceSettings settings;
  bool configured = false;  // Reset was called from outside
  std::array<uint8_t, 256> registers{};
  std::map<VideoProperty, PropertyState> properties = DefaultProperties();
  bool present = true;
  BootMode boot = BootMode::Firmware;
  uint64_t generation = 1;  // handles of an older generation are closed
  uint8_t address = 0;
  // Authentication.
  Digest20 digest{};
  bool keyedWordOk = false;
  bool hostProof = false;
  bool wrongAnswer = false;
  // Register-path upload.
  bool uploading = false;
  bool corruptThisUpload = false;
  std::vector<uint8_t> upload;
  int32_t uploadsStarted = 0;
  std::vector<uint8_t> flashed;
  // Faults.
  int32_t failDataReads = 0;
  int32_t failAddressSets = 0;
  bool ignoreDataWrites = false;
  int32_t corruptUploads = 0;
  bool shortFrames = false;
  int32_t failFlashWrites = 0;
  int32_t dataWrites = 0;
  std::map<VideoProperty, int32_t> propertySets;
  std::vector<std::array<uint8_t, 156>> committed;
  // Format and streaming.
  int32_t width = 0;
  int32_t height = 0;
  VideoDevice::FrameCallback callback;
  uint64_t streamGeneration = 0;  // the handle generation that streams; 0 none
  int64_t framesSent = 0;
  int32_t openAttempts = 0;
  int64_t frameIndex = 0;
  // Events of the opened handles.
  std::vector<std::weak_ptr<EventQueue>> events;

  // Frame source, used by the streaming thread only (under its own lock).
  std::mutex sourceMutex;
  std::unique_ptr<SimulatedFrameSource> source;

  // The streaming thread; started and joined under threadMutex.
  std::mutex threadMutex;
  std::thread thread;
  std::atomic<bool> stopThread{false};
};

class SimulatedDevice::EventQueue : public VideoDeviceEvents {
 public:
  bool Wait(int timeoutMs, VideoDeviceEvent& event) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers an event pushed before the wait began. On a timeout event is left
    // unchanged.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !queue_.empty(); })) return false;
    event = queue_.front();
    queue_.pop_front();
    return true;
  }
  void Push(VideoDeviceEvent event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(event);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<VideoDeviceEvent> queue_;
};

// Works as long as its generation is the current one. After an unplug, a reset or a restart in the
// boot loader the object still exists, but its format, stream start and property calls return
// false, as with a camera that went away.
class SimulatedDevice::Handle : public VideoDevice {
 public:
  Handle(SimulatedDevice* device, uint64_t generation, std::string path)
      : device_(device), generation_(generation), path_(std::move(path)), events_(std::make_shared<EventQueue>()) {
    std::lock_guard<std::mutex> lock(device_->state_->mutex);
    device_->state_->events.push_back(events_);
  }
  ~Handle() override { StopStreaming(); }

  std::string Path() const override { return path_; }

  bool SetFormat(int32_t width, int32_t height) override {
    State& s = *device_->state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!Usable(s)) return false;
    for (const auto& f : s.settings.formats) {
      if (f.first == width && f.second == height) {
        s.width = width;
        s.height = height;
        return true;
      }
    }
    return false;
  }

  bool StartStreaming(FrameCallback callback) override {
    State& s = *device_->state_;
    std::lock_guard<std::mutex> threadLock(s.threadMutex);
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // The device streams only to a program that proved it knows the secrets.
      if (!Usable(s) || s.width == 0 || !s.hostProof) return false;
      if (s.streamGeneration == generation_ && s.thread.joinable() && !s.stopThread) return true;
    }
    if (s.thread.joinable()) {
      // A thread left from an older generation may still be idling here. It is joined without
      // holding mutex, which StreamLoop needs to reach its stop check.
      s.stopThread = true;
      s.thread.join();
    }
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.callback = std::move(callback);
      s.streamGeneration = generation_;
    }
    s.stopThread = false;
    s.thread = std::thread([device = device_, generation = generation_] { device->StreamLoop(generation); });
    return true;
  }

  void StopStreaming() override {
    State& s = *device_->state_;
    std::lock_guard<std::mutex> threadLock(s.threadMutex);
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // A handle of an older generation must not stop a newer handle's stream, for instance when
      // it is destroyed after a replug.
      if (s.streamGeneration != generation_) return;
      s.streamGeneration = 0;
    }
    if (s.thread.joinable()) {
      s.stopThread = true;
      // After the join no callback of this stream can run, so the caller may free what it uses.
      // The callback itself must not call this, since the thread would join itself.
      s.thread.join();
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.callback = nullptr;
  }

  bool GetRange(VideoProperty property, VideoPropertyRange& range) override {
    State& s = *device_->state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!Usable(s)) return false;
    auto it = s.properties.find(property);
    if (it == s.properties.end()) return false;
    range = it->second.range;
    return true;
  }

  bool Get(VideoProperty property, int32_t& value) override {
    State& s = *device_->state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!Usable(s)) return false;
    switch (property) {
      case VideoProperty::Saturation:
        if (s.failDataReads > 0) {
          --s.failDataReads;
          return false;
        }
        value = s.registers[s.address];
        return true;
      case VideoProperty::Focus:
        if (s.uploading) {
          // The device answers with the low half of the checksum of what it
          // has received.
          uint32_t sum = 0;
          std::size_t offset = 0;
          // A checksum of 0x12345 is answered as 0x2345; the answer is 0 while
          // WalkFirmwareSections doesn't accept the bytes so far.
          value = WalkFirmwareSections(s.upload.data(), s.upload.size(), sum, offset) ? int32_t(sum & 0xFFFF) : 0;
          return true;
        }
        [[fallthrough]];
      default:
        value = s.properties[property].value;
        return true;
    }
  }

  bool Set(VideoProperty property, int32_t value) override {
    State& s = *device_->state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!Usable(s)) return false;
    const bool done = SetLocked(s, property, value);
    if (done) ++s.propertySets[property];
    return done;
  }

  std::shared_ptr<VideoDeviceEvents> Events() override { return events_; }

 private:
  // The caller holds mutex. Sharpness selects a register, Saturation writes it, and Focus carries
  // firmware words during an upload; otherwise a property is just a stored value checked against
  // its range.
  bool SetLocked(State& s, VideoProperty property, int32_t value) {
    switch (property) {
      case VideoProperty::Sharpness:
        if (s.failAddressSets > 0) {
          --s.failAddressSets;
          return false;
        }
        s.address = uint8_t(value);
        return true;
      case VideoProperty::Saturation:
        // Reports success though neither the register nor dataWrites changes, so a host has to
        // read back to notice.
        if (s.ignoreDataWrites) return true;
        ++s.dataWrites;
        device_->WriteRegisterLocked(s.address, uint8_t(value));
        return true;
      case VideoProperty::Focus:
        if (s.uploading) {
          uint16_t word = uint16_t(value);
          // After 16 bytes the ninth word is on its way. Flipping its lowest bit damages exactly
          // one word per upload, as the size passes 16 just once.
          if (s.corruptThisUpload && s.upload.size() == 16) word ^= 1;  // a data word
          s.upload.push_back(uint8_t(word));
          s.upload.push_back(uint8_t(word >> 8));
          return true;
        }
        [[fallthrough]];
      default: {
        PropertyState& p = s.properties[property];
        if (value < p.range.minimum || value > p.range.maximum) return false;
        p.value = value;
        return true;
      }
    }
  }

  bool Usable(const State& s) const {
    return s.present && s.generation == generation_ && s.boot == BootMode::Firmware;
  }

  SimulatedDevice* device_;
  const uint64_t generation_;
  const std::string path_;
  std::shared_ptr<SimulatedDevice::EventQueue> events_;
};

// Return codes of the downloads are 0 for success, 1 for a device absent or in the wrong mode, 2
// for an image that fails validation and 5 for an injected write fault.
class SimulatedDevice::BootDevice : public BootLoaderDevice {
 public:
  explicit BootDevice(SimulatedDevice* device) : device_(device) {}
  bool IsBootLoaderRunning() override {
    std::lock_guard<std::mutex> lock(device_->state_->mutex);
    return device_->state_->present && device_->state_->boot == BootMode::BootLoader;
  }
  int32_t ProductId() override {
    std::lock_guard<std::mutex> lock(device_->state_->mutex);
    return device_->state_->boot == BootMode::Programmer ? kProgrammerProductId : kBootLoaderProductId;
  }
  int32_t DownloadToRam(const std::vector<uint8_t>& image) override {
    State& s = *device_->state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.present || s.boot != BootMode::BootLoader) return 1;
    if (!ValidateFirmwareImage(image)) return 2;
    s.boot = BootMode::Programmer;
    return 0;
  }
  int32_t DownloadToFlash(const std::vector<uint8_t>& image) override {
    State& s = *device_->state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.present || s.boot != BootMode::Programmer) return 1;
    // An injected fault leaves the mode at Programmer, so the caller can try again.
    if (s.failFlashWrites > 0) {
      --s.failFlashWrites;
      return 5;
    }
    if (!ValidateFirmwareImage(image)) return 2;
    s.flashed = image;
    s.registers[device_register::kVersionLow] = uint8_t(kCurrentFirmwareVersion);
    s.registers[device_register::kVersionHigh] = 0;
    s.boot = BootMode::AwaitingReplug;
    return 0;
  }

 private:
  SimulatedDevice* device_;
};

class SimulatedDevice::Boot : public BootLoaderUsb {
 public:
  explicit Boot(SimulatedDevice* device) : device_(device) {}
  int32_t DeviceCount() override {
    std::lock_guard<std::mutex> lock(device_->state_->mutex);
    const BootMode b = device_->state_->boot;
    return device_->state_->present && (b == BootMode::BootLoader || b == BootMode::Programmer) ? 1 : 0;
  }
  std::unique_ptr<BootLoaderDevice> Open(int32_t index) override {
    if (index != 0 || DeviceCount() == 0) return nullptr;
    return std::make_unique<BootDevice>(device_);
  }

 private:
  SimulatedDevice* device_;
};

class SimulatedDevice::Platform_ : public DevicePlatform {
 public:
  explicit Platform_(SimulatedDevice* device) : device_(device) {}
  std::unique_ptr<VideoDevice> OpenVideoDevice(const std::string& matchText) override {
    State& s = *device_->state_;
    uint64_t generation = 0;
    std::string path;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      ++s.openAttempts;
      if (!s.present || s.boot != BootMode::Firmware) return nullptr;
      char ids[32];
      // Lower-case hex with four digits, so an id of 0x1A becomes vid_001a. The search for
      // matchText below is case-sensitive.
      std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", unsigned(s.settings.vendorId) & 0xFFFF,
                    unsigned(s.settings.productId) & 0xFFFF);
      path = std::string("sim#") + ids + "#0";
      if (path.find(matchText) == std::string::npos) return nullptr;
      generation = s.generation;
    }
    // Made after the lock is released, because the Handle constructor locks the same mutex.
    return std::make_unique<Handle>(device_, generation, path);
  }
  std::unique_ptr<BootLoaderUsb> OpenBootLoaderUsb() override { return std::make_unique<Boot>(device_); }

 private:
  SimulatedDevice* device_;
};

SimulatedDevice::SimulatedDevice() : state_(std::make_unique<State>()) {
  Reset();
  // Reset marks the device as configured; the call above was the constructor's own, so the mark is
  // taken back.
  state_->configured = false;
}

// The thread uses state_, and destroying a joinable std::thread ends the program, so it is joined
// first.
SimulatedDevice::~SimulatedDevice() { StopStream(); }

void SimulatedDevice::StopStream() {
  std::lock_guard<std::mutex> threadLock(state_->threadMutex);
  if (state_->thread.joinable()) {
    state_->stopThread = true;
    state_->thread.join();
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->streamGeneration = 0;
  state_->callback = nullptr;
}

void SimulatedDevice::Reset(const SimulatedDeviceSettings& settings) {
  StopStream();
  std::lock_guard<std::mutex> lock(state_->mutex);
  State& s = *state_;
  s.settings = settings;
  s.configured = true;
  s.registers.fill(0);
  for (std::size_t i = 0; i < 14 && i < settings.deviceId.size(); ++i) s.registers[i] = uint8_t(settings.deviceId[i]);
  s.registers[device_register::kVersionLow] = uint8_t(settings.firmwareVersion & 0xFF);
  s.registers[device_register::kVersionHigh] = uint8_t((settings.firmwareVersion >> 8) & 0xFF);
  std::copy(settings.calibration.begin(), settings.calibration.end(),
            s.registers.begin() + device_register::kCalibrationFirst);
  s.properties = DefaultProperties();
  s.present = true;
  s.boot = BootMode::Firmware;
  ++s.generation;
  s.address = 0;
  s.digest = {};
  s.keyedWordOk = s.hostProof = s.wrongAnswer = false;
  s.uploading = s.corruptThisUpload = false;
  s.upload.clear();
  s.uploadsStarted = 0;
  s.flashed.clear();
  s.failDataReads = s.failAddressSets = s.corruptUploads = s.failFlashWrites = 0;
  s.ignoreDataWrites = s.shortFrames = false;
  s.dataWrites = 0;
  s.propertySets.clear();
  s.committed.clear();
  s.width = s.height = 0;
  s.framesSent = s.frameIndex = 0;
  s.openAttempts = 0;
  // Handles from before the reset get no further events, and no loss event tells them of the
  // reset.
  s.events.clear();
}

bool SimulatedDevice::Configured() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->configured;
}

// Waits for a frame being rendered, so the old source is not destroyed while in use. A null source
// brings back the moving bar.
void SimulatedDevice::SetFrameSource(std::unique_ptr<SimulatedFrameSource> source) {
  std::lock_guard<std::mutex> lock(state_->sourceMutex);
  state_->source = std::move(source);
}

std::shared_ptr<DevicePlatform> SimulatedDevice::Platform() { return std::make_shared<Platform_>(this); }

void SimulatedDevice::PushEvent(int32_t parameter) {
  std::vector<std::shared_ptr<EventQueue>> live;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& list = state_->events;
    list.erase(std::remove_if(list.begin(), list.end(), [](const std::weak_ptr<EventQueue>& e) { return e.expired(); }),
               list.end());
    for (auto& e : list) {
      if (auto p = e.lock()) live.push_back(p);
    }
  }
  // Pushed outside the lock on shared pointers, which keep the queues alive even if their handles
  // are destroyed meanwhile. The caller must not hold mutex, since it is locked above.
  for (auto& e : live) e->Push({kDeviceLostEvent, parameter});
}

// A second call does nothing and sends no event. The stream thread isn't joined; it sees the
// generation change and runs on without delivering frames until a stop or a new start.
void SimulatedDevice::Unplug() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->present) return;
    state_->present = false;
    ++state_->generation;
    state_->uploading = false;
  }
  PushEvent(0);
}

void SimulatedDevice::Plug() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->present) return;
    state_->present = true;
    // Plugging in always starts the firmware, even out of the boot loader modes. Registers and
    // property values are kept, so a flashed version is visible.
    state_->boot = BootMode::Firmware;
    ++state_->generation;
  }
  PushEvent(1);
}

bool SimulatedDevice::Present() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->present;
}

int32_t SimulatedDevice::PropertySets(VideoProperty property) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->propertySets.find(property);
  return it == state_->propertySets.end() ? 0 : it->second;
}

std::vector<std::array<uint8_t, 156>> SimulatedDevice::CommittedBlocks() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->committed;
}

// The caller holds mutex. The value is stored first, then a write to the last byte of a multi-byte
// field triggers the reaction to the whole field, so a host must write that byte last.
// Authentication runs in order: challenge, keyed word, proof.
void SimulatedDevice::WriteRegisterLocked(uint8_t address, uint8_t value) {
  State& s = *state_;
  s.registers[address] = value;
  namespace r = device_register;
  // Each write of 1 saves a copy of the 156 calibration registers. The same value left in the
  // command register is what the boot loader restart below requires.
  if (address == r::kCommand && value == 1) {
    std::array<uint8_t, 156> block{};
    std::copy(s.registers.begin() + r::kCalibrationFirst, s.registers.begin() + r::kCalibrationFirst + 156,
              block.begin());
    s.committed.push_back(block);
    // Replaced whole, so a failed write keeps the block saved before.
    if (!s.settings.savedCalibrationFile.empty() &&
        !ReplaceFileContent(s.settings.savedCalibrationFile, std::string(block.begin(), block.end())))
        WriteConsoleLine(ConsoleStream::Error,
                         "simulated device: cannot write the committed calibration to \"" +
                             s.settings.savedCalibrationFile + "\".");
  }
  if (address == r::kChallenge + 3) {
    // The challenge is complete: answer it.
    std::array<uint8_t, 14> id{};
    std::copy(s.registers.begin(), s.registers.begin() + 14, id.begin());
    // Lowest byte first: 78 56 34 12 in registers 16 to 19 give 0x12345678.
    const uint32_t challenge = uint32_t(s.registers[16]) | uint32_t(s.registers[17]) << 8 |
                               uint32_t(s.registers[18]) << 16 | uint32_t(s.registers[19]) << 24;
    s.digest = Sha1Digest20(MakeAuthMessage(id, s.settings.secrets, challenge));
    // Of the 20 digest bytes the first 12 are the device's answer; the last 8 are held back, and
    // the host has to supply them as its proof.
    std::copy(s.digest.begin(), s.digest.begin() + 12, s.registers.begin() + r::kAnswer);
    // Changes the register alone; the digest stays right, so the host's proof is still judged
    // against the true value.
    if (s.wrongAnswer) s.registers[r::kAnswer + 5] ^= 0x5A;
    // A new challenge makes earlier proofs void, so the next stream start needs both steps again.
    s.keyedWordOk = s.hostProof = false;
  } else if (address == r::kKeyedWord + 3) {
    const uint32_t word = uint32_t(s.registers[44]) | uint32_t(s.registers[45]) << 8 |
                          uint32_t(s.registers[46]) << 16 | uint32_t(s.registers[47]) << 24;
    s.keyedWordOk = word == KeyedDigestWord(s.digest, s.settings.secrets);
  } else if (address == r::kProof + 7) {
    s.hostProof = s.keyedWordOk && std::equal(s.digest.begin() + 12, s.digest.end(), s.registers.begin() + r::kProof);
  } else if (address == r::kFirmwareControl + 3) {
    const auto framing = [&s](const std::array<uint8_t, 4>& set) {
      return std::equal(set.begin(), set.end(), s.registers.begin() + r::kFirmwareControl);
    };
    if (framing(kFirmwareWriteEnable) && s.registers[r::kCommand] == 1) {
      // Restart in the boot loader: the video device goes away.
      s.registers[r::kCommand] = 0;
      s.boot = BootMode::BootLoader;
      ++s.generation;
      // Pushed directly because PushEvent would lock mutex again, which the caller already holds.
      for (auto& e : s.events) {
        if (auto p = e.lock()) p->Push({kDeviceLostEvent, 0});
      }
    } else if (framing(kFirmwareUploadStart)) {
      s.uploading = true;
      s.corruptThisUpload = s.corruptUploads > 0;
      if (s.corruptUploads > 0) --s.corruptUploads;
      s.upload.clear();
      ++s.uploadsStarted;
      s.registers[r::kFirmwareControl] = kFirmwareUploadReady;
    } else if (framing(kFirmwareUploadEnd)) {
      s.uploading = false;
      s.registers[r::kFirmwareControl] = 0;
      s.registers[r::kCommand] = 0;
      uint32_t sum = 0;
      std::size_t offset = 0;
      if (WalkFirmwareSections(s.upload.data(), s.upload.size(), sum, offset)) {
        // offset comes from the section walk; the image ends four bytes after it and anything sent
        // beyond is dropped. The walk must therefore succeed only when those four bytes are in the
        // upload.
        std::vector<uint8_t> image(s.upload.begin(), s.upload.begin() + offset + 4);
        if (ValidateFirmwareImage(image)) {
          s.flashed = std::move(image);
          s.registers[r::kVersionLow] = uint8_t(kCurrentFirmwareVersion);
          s.registers[r::kVersionHigh] = 0;
        }
      }
    }
  }
}

// Serves one generation. When that is over, or no callback is set, the thread keeps its beat but
// sends nothing until stopThread is set.
void SimulatedDevice::StreamLoop(uint64_t generation) {
  State& s = *state_;
  std::vector<uint8_t> frame;
  std::vector<uint8_t> native;  // a source's frame at its own size
  auto next = std::chrono::steady_clock::now();
  while (!s.stopThread) {
    int32_t width = 0, height = 0, period = 1;
    int64_t index = 0;
    bool shortFrame = false;
    VideoDevice::FrameCallback callback;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.present && s.generation == generation && s.boot == BootMode::Firmware) {
        width = s.width;
        height = s.height;
        index = s.frameIndex++;
        shortFrame = s.shortFrames;
        // Copied so that it is called without mutex, which lets the callback use the handle's
        // property calls.
        callback = s.callback;
      }
      period = std::max(1, s.settings.framePeriodMs);
    }
    if (callback && width > 0) {
      {
        std::lock_guard<std::mutex> lock(s.sourceMutex);
        int32_t nativeWidth = 0, nativeHeight = 0;
        bool rendered = false;
        // A source with its own size renders at that size and is scaled; one without, or with a
        // matching size, renders straight at the stream's size.
        if (s.source && s.source->NativeSize(nativeWidth, nativeHeight) &&
            (nativeWidth != width || nativeHeight != height)) {
          rendered = nativeWidth > 0 && nativeHeight > 0 &&
                     s.source->Render(index, nativeWidth, nativeHeight, native) &&
                     native.size() == std::size_t(2) * nativeWidth * nativeHeight;
          if (rendered) ScaleInterleavedFrame(native, nativeWidth, nativeHeight, frame, width, height);
        } else if (s.source) {
          rendered = s.source->Render(index, width, height, frame);
        }
        // A source that fails gives a dark frame; the moving bar appears when there is no source
        // at all.
        if (!rendered || frame.size() != std::size_t(2) * width * height) {
          if (s.source) {
            frame.assign(std::size_t(2) * width * height, 4);
          } else {
            RenderBar(index, width, height, frame);
          }
        }
      }
      const std::size_t length = shortFrame ? frame.size() / 2 : frame.size();
      // The time comes from the frame index, not a clock: with a 33 ms period frame 0 is stamped
      // 0.033 s and frame 29 is stamped 0.99 s.
      callback(frame.data(), length, double(index + 1) * period * 0.001);
      std::lock_guard<std::mutex> lock(s.mutex);
      ++s.framesSent;
    }
    next += std::chrono::milliseconds(period);
    const auto now = std::chrono::steady_clock::now();
    // Deadlines build on each other, so small delays don't add up. After a long stall the schedule
    // restarts from now: due at 66 ms but reached at 100, the next frame follows at once and none
    // are made up.
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
}

// Each setter replaces the value, so a count given here isn't added to failures still pending.
#define SIM_SETTER(name, type, field)                  \
  void SimulatedDevice::name(type value) {             \
    std::lock_guard<std::mutex> lock(state_->mutex);   \
    state_->field = value;                             \
  }
SIM_SETTER(SetWrongAnswer, bool, wrongAnswer)
SIM_SETTER(FailDataPortReads, int32_t, failDataReads)
SIM_SETTER(FailAddressPortSets, int32_t, failAddressSets)
SIM_SETTER(SetIgnoreDataWrites, bool, ignoreDataWrites)
SIM_SETTER(CorruptUploads, int32_t, corruptUploads)
SIM_SETTER(SetShortFrames, bool, shortFrames)
SIM_SETTER(FailFlashWrites, int32_t, failFlashWrites)
#undef SIM_SETTER

uint8_t SimulatedDevice::Register(int32_t address) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->registers[uint8_t(address)];
}

// Stores the byte without WriteRegisterLocked's reactions, so no command or authentication step
// runs.
void SimulatedDevice::SetRegister(int32_t address, uint8_t value) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->registers[uint8_t(address)] = value;
}

int32_t SimulatedDevice::FirmwareVersion() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->registers[device_register::kVersionHigh] * 256 + state_->registers[device_register::kVersionLow];
}

bool SimulatedDevice::InBootLoader() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->boot == BootMode::BootLoader || state_->boot == BootMode::Programmer;
}

bool SimulatedDevice::AwaitingReplug() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->boot == BootMode::AwaitingReplug;
}

std::vector<uint8_t> SimulatedDevice::FlashedImage() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->flashed;
}

int32_t SimulatedDevice::UploadsStarted() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->uploadsStarted;
}

int32_t SimulatedDevice::DataPortWrites() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->dataWrites;
}

bool SimulatedDevice::HostProofAccepted() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->hostProof;
}

int64_t SimulatedDevice::FramesSent() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->framesSent;
}

int32_t SimulatedDevice::OpenAttempts() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->openAttempts;
}

bool SimulatedDevice::Streaming() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Turns false at once on an unplug or a boot loader restart, even while the old thread is still
  // running.
  return state_->streamGeneration != 0 && state_->streamGeneration == state_->generation && state_->present;
}

int32_t SimulatedDevice::PropertyValue(VideoProperty property) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Sharpness and Saturation stay at their defaults here, as sets of those go to the register
  // channel.
  return state_->properties[property].value;
}

SimulatedDevice& GetSimulatedDevice() {
  // Built on the first call, which C++ makes thread-safe, and destroyed at program exit, where the
  // destructor joins the stream thread.
  static SimulatedDevice device;
  return device;
}
