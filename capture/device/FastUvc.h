// The USB camera pair layer: finds the cameras of the selected subtype on the
// USB back end (platform/UsbIso.h), negotiates their streams, keeps sixteen
// isochronous transfers of 24 packets in flight per camera on a reader thread
// of its own, assembles the payloads into frames, decodes compressed frames
// with TurboJPEG, stamps them, and hands each to the camera's source when the
// source asks for one.
//
// Subtypes: "ZED1" is one camera delivering both images as alternate rows of
// one frame; any other value is "ZE1", two cameras (product ids 2 and 1)
// synchronised by their own clocks: their frames are stamped only once both
// have ended a complete frame more than 4 s after the start, close enough in
// phase.
//
// All messages go to standard error as "\nFastUVC@<place>: <text>".
//
// Threading: one reader thread per camera writes that camera's record; the
// synchronisation reads the other camera's end time and timestamp (atomics).
// A source attaches its destination and callback and asks for frames from
// its own thread; delivery into the destination happens under the camera's
// delivery lock, so a source that detaches is never written afterwards.
// The layer functions (select, open, shutdown) are called by the paired
// camera's owner thread, never concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "capture/device/UvcDescriptors.h"
#include "capture/platform/UsbIso.h"

inline constexpr int32_t kUvcTransfers = 16;
inline constexpr int32_t kUvcPacketsPerTransfer = 24;
inline constexpr int32_t kUvcGainTable[10] = {18, 28, 32, 37, 56, 75, 95, 113, 134, 150};

// Requests and selectors of the video class used here.
inline constexpr uint8_t kUvcSetCur = 0x01;
inline constexpr uint8_t kUvcGetCur = 0x81;
inline constexpr uint8_t kUvcProbeControl = 1;
inline constexpr uint8_t kUvcCommitControl = 2;
inline constexpr uint8_t kUvcAutoExposureMode = 2;
inline constexpr uint8_t kUvcExposureAbsolute = 4;
inline constexpr uint8_t kUvcBrightness = 2;
inline constexpr uint8_t kUvcContrast = 3;
inline constexpr uint8_t kUvcGain = 4;
inline constexpr uint8_t kUvcSaturation = 7;
inline constexpr uint8_t kUvcSharpness = 8;
inline constexpr uint8_t kUvcGamma = 9;

// The layer's settings.
struct FastUvcSettings {
  int32_t cameraCount = 2;
  uint16_t vendorId = 0xF182;
  uint16_t productIds[2] = {2, 1};
  uint32_t clockStep = 7500;
  uint32_t clockOffset = 2500;
  double clockDivisor = 60.0;
  int32_t width = 0;
  int32_t height = 0;
  double frameRate = 0.0;
  bool useCompression = false;
  bool useRawMode = false;
  bool verticalFlip = false;
  bool clockSync = false;
  double startTime = 0.0;
};

// One camera's record.
struct FastUvcDevice {
  std::unique_ptr<UsbIsoDevice> handle;
  UvcInterfaces interfaces;
  UvcIsoPipe pipe;
  void* decompressor = nullptr;  // TurboJPEG handle
  uint8_t terminalId = 0;
  uint8_t unitId = 0;
  // Delivery: under deliveryLock.
  std::mutex deliveryLock;
  std::function<void(int64_t)> frameCallback;
  uint8_t* destination = nullptr;
  std::atomic<bool> wantsFrame{false};
  // Reader thread state.
  std::vector<std::vector<uint8_t>> transferBuffers;
  std::vector<uint8_t> frameBuffer;
  int32_t transferSize = 0;
  int32_t packetSize = 0;
  int32_t received = 0;
  uint32_t currentClock = 0;
  uint32_t previousClock = 0;
  int32_t disagreements = 0;  // frame ends in a row whose timestamp disagrees with the other camera's
  int32_t nextSlot = 0;
  std::atomic<int64_t> timestamp{-1};
  std::atomic<double> endTime{0.0};
  boost::thread reader;
  std::atomic<bool> readerRunning{false};
  std::atomic<int64_t> framesDelivered{0};
  std::atomic<int64_t> packetsDropped{0};
};

class FastUvcLayer {
 public:
  using Clock = std::function<double()>;

  FastUvcLayer();
  ~FastUvcLayer();
  FastUvcLayer(const FastUvcLayer&) = delete;
  FastUvcLayer& operator=(const FastUvcLayer&) = delete;

  // The clock in seconds used for end times and the start time
  // (elapsedSeconds unless a test installs another).
  void SetClock(Clock clock);
  double Now() const;

  // Reads "uvccamera_subtype": exactly "ZED1" selects one camera, anything
  // else two; clears both destinations.
  void SelectSubtype();
  // Finds, resets and starts the cameras; on failure the error text says why.
  bool Open(std::string& error);
  // Stops the reader threads (waiting until they have left), frees the
  // transfers, handles and buffers. False when an alternate setting could
  // not be restored (the rest is freed all the same).
  bool Shutdown();

  // A class-specific control request: SET_CUR (request 1) as 0x21, else 0xA1;
  // value = selector << 8; index = unit id << 8 with `unitOrInterface`
  // naming the unit, or the streaming interface when it is -1.
  bool ControlTransfer(int32_t camera, uint16_t length, uint8_t request, uint8_t* data, uint8_t selector,
                       int32_t unitOrInterface);
  // Manual exposure mode, then the absolute exposure time (units of 100 us).
  void SetExposure(int32_t camera, double exposure);
  // Processing-unit control: get (GET_CUR, 2 bytes; 0 when it fails) and set
  // (SET_CUR with the low 16 bits).
  int32_t GetUnitControl(int32_t camera, uint8_t selector);
  void SetUnitControl(int32_t camera, uint8_t selector, int32_t value);

  // Source side: attach the destination (width x height bytes) and the
  // callback, or detach (null); ask for the next frame.
  void Attach(int32_t camera, uint8_t* destination, std::function<void(int64_t)> callback);
  void RequestFrame(int32_t camera);
  // Cancels a request; true when no delivery is under way or pending (a
  // frame delivered meanwhile has been signalled to the callback).
  void CancelRequest(int32_t camera);
  bool ReaderRunning(int32_t camera) const { return devices_[camera & 1].readerRunning.load(); }

  // --- Frame assembly (the reader thread's work; tests feed it directly) ---

  // One finished transfer of camera `camera`: packets of `packetSize` bytes
  // at i x packetSize in `buffer`, with their results.
  void HandleTransfer(int32_t camera, const uint8_t* buffer, const std::vector<IsoPacketResult>& packets);
  // Appends a payload and acts on its flags.
  void AddPayload(int32_t length, const uint8_t* bytes, int32_t camera, uint32_t clock, uint8_t flags);
  // Delivers a complete frame of `length` bytes to the waiting source(s).
  void FrameComplete(int32_t length, int32_t camera, const uint8_t* bytes);
  // Camera clock difference rounded to whole clock steps (after adding the
  // clock offset), each step one frame period in microseconds.
  int64_t ClockTicks(uint32_t current, uint32_t previous) const;

  // Prepares a camera's record for assembly without a device: frame buffer,
  // packet size, decompressor, timestamp (tests and Open).
  void PrepareAssembly(int32_t camera, int32_t packetSize);

  FastUvcSettings& Settings() { return settings_; }
  FastUvcDevice& Device(int32_t camera) { return devices_[camera & 1]; }

 private:
  bool ResetInterfaces(int32_t camera);
  bool StartStream(int32_t camera);
  bool StartCameras(std::string& error);
  void ReadLoop(int32_t camera);
  bool FrameIsComplete(const FastUvcDevice& d) const;
  void CheckAgreement(FastUvcDevice& d, const FastUvcDevice& other);
  // The configured frame rate; 1 when unset, so no period divides by zero.
  double FrameRate() const { return settings_.frameRate > 0.0 ? settings_.frameRate : 1.0; }
  void Deliver(FastUvcDevice& d, const uint8_t* bytes, int32_t length);
  void FreeDevice(FastUvcDevice& d);

  FastUvcSettings settings_;
  FastUvcDevice devices_[2];
  Clock clock_;
  std::atomic<bool> stopping_{false};
};

// The process-wide layer.
FastUvcLayer& GetFastUvc();

// The layer operations under the names the paired camera uses.
void FastUvcSelectSubtype();
bool FastUvcOpen(std::string& error);
bool FastUvcShutdown();
bool UvcControlTransfer(int32_t length, uint8_t request, int32_t camera, uint8_t* data, uint8_t selector,
                        int32_t unitOrInterface);
void FastUvcSetExposure(int32_t camera, double exposure);

// Low byte of each little-endian 16-bit pixel, 16 pixels at a time (count a
// multiple of 16; a remainder is packed one by one).
void FastUvcPack16To8(const uint8_t* in, uint8_t* out, size_t pixels);
// "\nFastUVC@<place>: <text>" on standard error.
void FastUvcReport(int32_t place, const std::string& text);
