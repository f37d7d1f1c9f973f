/*
 * Runs one or two USB video cameras, from finding the devices to handing finished 8-bit images to
 * whoever asked for them. SelectSubtype chooses the camera set, then Open reads the configuration,
 * resets and starts the streams and launches a ReadLoop thread per camera; Shutdown undoes all of
 * it. On that thread data passes from ReadLoop to HandleTransfer, AddPayload, FrameComplete and,
 * with two cameras, Deliver, which converts the frame into the attached destination and calls the
 * callback. A timestamp of -1 marks a camera as unsynchronised, and its frames are then discarded.
 * Requests and destinations are shared with other threads under each camera's deliveryLock.
 */
#include "capture/device/FastUvc.h"

#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"
#include "runtime/ThreadBase.h"

namespace {

// Places that report (the number after "FastUVC@").
enum Place : int32_t {
  // The numbers are printed in each message, so renumbering an entry changes the console output.
  kPlaceList = 1,
  kPlaceOpen = 2,
  kPlaceFind = 3,
  kPlaceReset = 4,
  kPlaceStart = 5,
  kPlacePipe = 6,
  kPlaceProbe = 7,
  kPlaceRate = 8,
  kPlaceFormat = 9,
  kPlaceCommit = 10,
  kPlaceIso = 11,
  kPlaceSubmit = 12,
  kPlaceWait = 13,
  kPlacePacket = 14,
  kPlaceJpeg = 15,
  kPlaceShutdown = 16,
  kPlaceDescriptor = 17,
};

// The cast prints negative codes as their 32-bit pattern: -1 becomes FFFFFFFF.
std::string Hex(int32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", uint32_t(code));
  return text;
}

std::string ErrorIn(int32_t code, const char* function) { return "Error " + Hex(code) + "h in " + function + "()"; }

void SleepMs(int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

constexpr size_t kConfigDescriptorMax = 4096;

// The configuration descriptor of a camera; empty when it cannot be read.
std::vector<uint8_t> ReadConfigDescriptor(UsbIsoDevice& device) {
  std::vector<uint8_t> bytes(kConfigDescriptorMax);
  // Standard GET_DESCRIPTOR request: 0x80 reads from the device, 6 is the request, and 0x0200
  // means descriptor type 2 (configuration), index 0.
  const int32_t n = device.ControlTransfer(0x80, 6, 0x0200, 0, bytes.data(), uint16_t(bytes.size()));
  if (n < 0) {
    FastUvcReport(kPlaceDescriptor, ErrorIn(n, "libusb_control_transfer"));
    return {};
  }
  // Cut to the bytes really received, because the parsers take the vector's size as the
  // descriptor's length.
  bytes.resize(size_t(n));
  return bytes;
}

}  // namespace

void FastUvcReport(int32_t place, const std::string& text) {
  WriteConsoleLine(ConsoleStream::Error, "\nFastUVC@" + std::to_string(place) + ": " + text);
}

void FastUvcPack16To8(const uint8_t* in, uint8_t* out, size_t pixels) {
  size_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    for (size_t k = 0; k < 16; ++k) out[i + k] = in[2 * (i + k)];
  }
  // Takes what the blocks leave over: for 35 pixels the first loop packs 32 and this one the last
  // 3.
  for (; i < pixels; ++i) out[i] = in[2 * i];
}

FastUvcLayer::FastUvcLayer() : clock_([] { return elapsedSeconds(); }) {}

FastUvcLayer::~FastUvcLayer() { Shutdown(); }

// An empty clock brings back elapsedSeconds, so Now() can always call clock_. No lock guards the
// swap, so install a clock while no reader thread is running.
void FastUvcLayer::SetClock(Clock clock) { clock_ = clock ? std::move(clock) : Clock([] { return elapsedSeconds(); }); }

double FastUvcLayer::Now() const { return clock_(); }

// Must run before Open, which takes the camera count and the USB ids from these settings. The
// clock step and offset set here are the ones ClockTicks divides by.
void FastUvcLayer::SelectSubtype() {
  std::string subtype;
  LoadAttribute("uvccamera_subtype", subtype);
  FastUvcSettings& s = settings_;
  if (subtype == "ZED1") {
    s.cameraCount = 1;
    s.vendorId = 0x04F2;
    s.productIds[0] = 0xB259;
    s.productIds[1] = 0xB259;
    s.clockStep = 3750;
    s.clockOffset = 1000;
    s.clockDivisor = 30.0;
  } else {
    s.cameraCount = 2;
    s.vendorId = 0xF182;
    s.productIds[0] = 2;
    s.productIds[1] = 1;
    s.clockStep = 7500;
    s.clockOffset = 2500;
    s.clockDivisor = 60.0;
  }
  // The index comes from the element's position in the array. Attaching null also drops any
  // pending request.
  for (FastUvcDevice& d : devices_) Attach(int32_t(&d - devices_), nullptr, nullptr);
}

// Resets everything AddPayload accumulates, so it must not run while the camera's reader is
// active. StartStream calls it once the packet size of the chosen pipe is known.
void FastUvcLayer::PrepareAssembly(int32_t camera, int32_t packetSize) {
  FastUvcDevice& d = devices_[camera & 1];
  d.packetSize = packetSize;
  d.transferSize = packetSize * kUvcPacketsPerTransfer;
  if (d.decompressor == nullptr) d.decompressor = tjInitDecompress();
  // Two bytes per pixel is the largest uncompressed frame: 640 x 480 gives 614400 bytes. The same
  // size holds the two interleaved 8-bit images of a single camera.
  d.frameBuffer.assign(size_t(2) * size_t(std::max(settings_.width, 0)) * size_t(std::max(settings_.height, 0)), 0);
  d.received = 0;
  d.currentClock = 0;
  d.previousClock = 0;
  d.disagreements = 0;
  // A single camera has no partner to synchronise with, so it starts at 0 and its frames count at
  // once. Each camera of a pair starts at -1 and waits for AddPayload to synchronise it.
  d.timestamp = settings_.cameraCount == 1 ? 0 : -1;
}

bool FastUvcLayer::Open(std::string& error) {
  FastUvcSettings& s = settings_;
  GetSourceImageSize(&s.width, &s.height);
  LoadAttribute("camera_framerate", s.frameRate);
  LoadAttribute("uvccamera_use_compression", s.useCompression);
  LoadAttribute("uvccamera_use_raw_mode", s.useRawMode);
  LoadAttribute("camera_vertical_flip", s.verticalFlip);
  // When set, AddPayload may complete a frame from the camera clock before its end-of-frame packet
  // arrives, and the agreement check between the cameras is skipped.
  s.clockSync = s.verticalFlip && s.frameRate > 30.0 && !s.useCompression;

  UsbIsoBackend& backend = GetUsbIsoBackend();
  std::vector<UsbDeviceEntry> entries;
  int32_t code = 0;
  if (!backend.ListDevices(entries, code)) {
    error = "Error: " + std::to_string(code);
    FastUvcReport(kPlaceList, error);
    return false;
  }
  for (const UsbDeviceEntry& entry : entries) {
    if (entry.vendorId != s.vendorId) continue;
    int32_t camera = 0;
    if (s.cameraCount == 2) {
      if (entry.productId == s.productIds[0]) {
        camera = 0;
      } else if (entry.productId == s.productIds[1]) {
        camera = 1;
      } else {
        continue;
      }
    }
    // A slot already filled keeps its device, so a second camera with the same ids is ignored.
    if (devices_[camera].handle) continue;
    devices_[camera].handle = backend.Open(entry, code);
    if (!devices_[camera].handle) {
      FastUvcReport(kPlaceOpen, ErrorIn(code, "libusb_open"));
      error = "Error: " + std::to_string(code);
      // From the first opened handle on, each failure path goes through Shutdown, which copes with
      // cameras that are only partly set up.
      Shutdown();
      return false;
    }
  }
  if (!devices_[0].handle || (s.cameraCount == 2 && !devices_[1].handle)) {
    error = "Error: Could not find two cameras";
    FastUvcReport(kPlaceFind, error);
    Shutdown();
    return false;
  }
  for (int32_t camera = 0; camera < s.cameraCount; ++camera) {
    if (!ResetInterfaces(camera)) {
      error = "Error: Could not reset cameras";
      FastUvcReport(kPlaceReset, error);
      Shutdown();
      return false;
    }
  }
  if (!StartCameras(error)) {
    FastUvcReport(kPlaceStart, "Unable to start USB transfers");
    Shutdown();
    return false;
  }
  // Set before the reader threads exist, because AddPayload measures its 4 second settling time
  // from it.
  s.startTime = Now();
  for (int32_t camera = 0; camera < s.cameraCount; ++camera) {
    FastUvcDevice& d = devices_[camera];
    // Set before the thread starts: a reader that ends at once clears the flag, and setting it
    // afterwards would show a dead reader as running.
    d.readerRunning = true;
    d.reader = boost::thread([this, camera] { ReadLoop(camera); });
  }
  error.clear();
  return true;
}

// Claims the control and streaming interfaces, then puts the streaming one on alternate setting 0,
// the setting without isochronous bandwidth. This ends a stream left running and gives StartStream
// a known state to negotiate from.
bool FastUvcLayer::ResetInterfaces(int32_t camera) {
  FastUvcDevice& d = devices_[camera];
  const std::vector<uint8_t> descriptor = ReadConfigDescriptor(*d.handle);
  if (!UvcFindInterfaces(descriptor.data(), descriptor.size(), d.interfaces)) {
    FastUvcReport(kPlaceReset, "Could not switch to UVC_SC_VIDEOSTREAMING interface! Error " +
                                   Hex(-1) + "h");
    return false;
  }
  // Claiming comes before the alternate setting is changed, since libusb requires the interface to
  // be claimed for that.
  for (int32_t number : {d.interfaces.control, d.interfaces.streaming}) {
    const int32_t code = d.handle->ClaimInterface(number);
    if (code != 0) {
      FastUvcReport(kPlaceReset, "Could not switch to UVC_SC_VIDEOSTREAMING interface! Error " + Hex(code) + "h");
      return false;
    }
  }
  const int32_t code = d.handle->SetAltSetting(d.interfaces.streaming, 0);
  if (code != 0) {
    FastUvcReport(kPlaceReset, ErrorIn(code, "libusb_set_interface_alt_setting"));
    return false;
  }
  SleepMs(20);
  return true;
}

bool FastUvcLayer::StartCameras(std::string& error) {
  if (!StartStream(0)) {
    error = "Error: Could not initialize left camera";
    FastUvcReport(kPlaceStart, error);
    return false;
  }
  // Spaces the two stream starts; with a single camera it is just a delay.
  SleepMs(200);
  if (settings_.cameraCount == 2 && !StartStream(1)) {
    error = "Error: Could not initialize right camera";
    FastUvcReport(kPlaceStart, error);
    return false;
  }
  return true;
}

// The order matters: the format is negotiated and committed while the interface is idle, the
// transfers are set up next, and only then does the alternate setting with bandwidth start the
// stream.
bool FastUvcLayer::StartStream(int32_t camera) {
  FastUvcDevice& d = devices_[camera];
  const FastUvcSettings& s = settings_;
  const std::vector<uint8_t> descriptor = ReadConfigDescriptor(*d.handle);
  // Uncompressed video needs the larger packets: 24 packets of 3072 bytes make a transfer of 73728
  // bytes, against 24576 with compression.
  const int32_t wanted = s.useCompression ? 1024 : 3072;
  if (!UvcFindIsoPipe(descriptor.data(), descriptor.size(), d.interfaces.streaming, wanted, d.pipe)) {
    FastUvcReport(kPlacePipe, "Couldn't find an isochronous pipe of " + std::to_string(wanted) + " bytes");
    return false;
  }
  PrepareAssembly(camera, d.pipe.maxPacketSize);

  uint8_t probe[kUvcProbeLength] = {};
  // Starts from the camera's current values, so fields not changed below go back as the camera
  // reported them.
  if (!ControlTransfer(camera, kUvcProbeLength, kUvcGetCur, probe, kUvcProbeControl, -1)) {
    FastUvcReport(kPlaceProbe, "UVC_GET_CUR probe failed. ErrorCode: " + Hex(-1) + "h");
    return false;
  }
  UvcProbe fields = ReadUvcProbe(probe);
  // Intervals are in units of 100 ns: 83333 is 8.33 ms, or 120 frames a second. A camera still in
  // that mode is refused when a lower rate is configured.
  if (s.frameRate < 120.0 && fields.frameInterval == 83333) {
    FastUvcReport(kPlaceRate, "Please power cycle device before switching from 120 FPS to a lower frame rate.");
    return false;
  }
  // In the video class, bit 0 of the hint asks the camera to keep the frame interval fixed while
  // it settles the other fields.
  fields.hint = 1;
  // Frames per second become 100 ns units: 60 gives 166666. An unset rate sends 0 instead of
  // dividing by zero.
  fields.frameInterval = s.frameRate > 0.0 ? uint32_t(10000000.0 / s.frameRate) : 0;
  UvcStreamChoice choice;
  UvcControlUnits units;
  const UvcFormatResult found = UvcFindFormat(descriptor.data(), descriptor.size(), s.width, s.height, choice, units);
  if (found != UvcFormatResult::kFound) {
    // Indexed by the numeric value of UvcFormatResult, so the texts must stay in the order of that
    // enum.
    static const char* const kWhy[] = {"", "Couldn't find desired UVC_SC_VIDEOSTREAMING descriptor",
                                       "Couldn't find desired format/frame descriptor",
                                       "Couldn't find desired UVC_SC_VIDEOCONTROL descriptor",
                                       "Couldn't find desired terminal descriptor"};
    FastUvcReport(kPlaceFormat, kWhy[int32_t(found)]);
    FastUvcReport(kPlaceFormat, "Error: Could not find desired resolution setting");
    return false;
  }
  fields.formatIndex = choice.formatIndex;
  fields.frameIndex = choice.frameIndex;
  // SetExposure addresses the terminal and the unit controls address the unit, so both ids must be
  // stored before any camera setting is sent.
  d.terminalId = units.terminalId;
  d.unitId = units.unitId;
  WriteUvcProbe(fields, probe);
  if (!ControlTransfer(camera, kUvcProbeLength, kUvcSetCur, probe, kUvcCommitControl, -1)) {
    FastUvcReport(kPlaceCommit, "UVC_SET_CUR commit failed. ErrorCode: " + Hex(-1) + "h");
    return false;
  }
  d.transferBuffers.assign(kUvcTransfers, std::vector<uint8_t>(size_t(d.transferSize)));
  std::vector<uint8_t*> buffers;
  // The transfers get raw pointers into these vectors, so transferBuffers must not be resized or
  // freed until the transfers are gone.
  for (auto& b : d.transferBuffers) buffers.push_back(b.data());
  int32_t code = d.handle->SetupIso(d.pipe.endpoint, kUvcTransfers, kUvcPacketsPerTransfer, d.packetSize, buffers);
  if (code != 0) {
    FastUvcReport(kPlaceIso, ErrorIn(code, "libusb_alloc_transfer"));
    return false;
  }
  code = d.handle->SetAltSetting(d.interfaces.streaming, d.pipe.altSetting);
  if (code != 0) {
    FastUvcReport(kPlaceIso, ErrorIn(code, "libusb_set_interface_alt_setting"));
    return false;
  }
  // The reader starts again at slot 0, matching the freshly set up transfers.
  d.nextSlot = 0;
  return true;
}

// Shared by stream negotiation and camera settings. Without an open device it returns false and
// sends nothing; otherwise any non-negative result counts as success, even if fewer bytes than
// `length` moved.
bool FastUvcLayer::ControlTransfer(int32_t camera, uint16_t length, uint8_t request, uint8_t* data,
                                   uint8_t selector, int32_t unitOrInterface) {
  FastUvcDevice& d = devices_[camera & 1];
  if (!d.handle) return false;
  const uint8_t type = request == kUvcSetCur ? 0x21 : 0xA1;
  const uint16_t value = uint16_t(selector << 8);
  // The high byte names the unit and the low byte the interface: unit 3 on control interface 0
  // gives 0x0300.
  const uint16_t index = unitOrInterface < 0 ? uint16_t(d.interfaces.streaming)
                                             : uint16_t((unitOrInterface << 8) | std::max(d.interfaces.control, 0));
  return d.handle->ControlTransfer(type, request, value, index, data, length) >= 0;
}

void FastUvcLayer::SetExposure(int32_t camera, double exposure) {
  FastUvcDevice& d = devices_[camera & 1];
  // Mode 1 is manual in the video class; it goes first because the absolute time applies only when
  // automatic exposure is off. Neither result is checked.
  uint8_t manual = 1;
  ControlTransfer(camera, 1, kUvcSetCur, &manual, kUvcAutoExposureMode, d.terminalId);
  // Converting a double outside the 32-bit range is undefined, so large values are capped, and
  // zero, negative or NaN input becomes 0.
  const uint32_t time = exposure > 0.0 ? uint32_t(std::min(exposure, 4294967295.0)) : 0;
  // Sent low byte first, as USB requires: 100 (10 ms) goes out as 64 00 00 00 in hex.
  uint8_t bytes[4] = {uint8_t(time), uint8_t(time >> 8), uint8_t(time >> 16), uint8_t(time >> 24)};
  ControlTransfer(camera, 4, kUvcSetCur, bytes, kUvcExposureAbsolute, d.terminalId);
}

int32_t FastUvcLayer::GetUnitControl(int32_t camera, uint8_t selector) {
  uint8_t bytes[2] = {};
  // A failed read looks the same to the caller as a control whose value is 0.
  if (!ControlTransfer(camera, 2, kUvcGetCur, bytes, selector, devices_[camera & 1].unitId)) return 0;
  return int32_t(bytes[0] | (bytes[1] << 8));
}

void FastUvcLayer::SetUnitControl(int32_t camera, uint8_t selector, int32_t value) {
  uint8_t bytes[2] = {uint8_t(value), uint8_t(value >> 8)};
  ControlTransfer(camera, 2, kUvcSetCur, bytes, selector, devices_[camera & 1].unitId);
}

// Taking the lock waits for a delivery under way, so once this returns the old destination is no
// longer written and may be freed. Callbacks run with this lock held: one that calls Attach,
// RequestFrame or CancelRequest for the same camera would deadlock.
void FastUvcLayer::Attach(int32_t camera, uint8_t* destination, std::function<void(int64_t)> callback) {
  FastUvcDevice& d = devices_[camera & 1];
  std::lock_guard<std::mutex> lock(d.deliveryLock);
  d.destination = destination;
  d.frameCallback = std::move(callback);
  d.wantsFrame = false;
}

void FastUvcLayer::RequestFrame(int32_t camera) {
  FastUvcDevice& d = devices_[camera & 1];
  std::lock_guard<std::mutex> lock(d.deliveryLock);
  // Requests are a flag, not a queue: several before the next frame bring one delivery, and
  // without a destination the request is dropped.
  d.wantsFrame = d.destination != nullptr;
}

void FastUvcLayer::CancelRequest(int32_t camera) {
  FastUvcDevice& d = devices_[camera & 1];
  std::lock_guard<std::mutex> lock(d.deliveryLock);
  d.wantsFrame = false;
}

// Keeps the transfers going as a ring: each round submits one slot, then waits for the slot after
// it, which is the one submitted longest ago. With slot 5 just submitted it waits for slot 6, and
// the next round resubmits 6 after its data has been used.
void FastUvcLayer::ReadLoop(int32_t camera) {
  FastUvcDevice& d = devices_[camera];
  std::vector<IsoPacketResult> results;
  try {
    while (!stopping_.load()) {
      const int32_t slot = d.nextSlot % kUvcTransfers;
      // Wraps at 16384, a multiple of the slot count, so the slot sequence runs on without a jump.
      d.nextSlot = (d.nextSlot + 1) % (kUvcTransfers * 1024);
      boost::this_thread::interruption_point();
      // Keeps AddPayload from measuring a clock difference that began before synchronisation.
      if (d.timestamp.load() == -1) d.previousClock = 0;
      int32_t code = 0;
      const IsoSubmit submitted = d.handle->SubmitIso(slot, code);
      if (submitted == IsoSubmit::kCancelled) {
        // A cancelled submission is the normal end during Shutdown; at other times it is reported
        // and the loop goes on with the next slot after a short pause.
        if (stopping_.load()) break;
        FastUvcReport(kPlaceSubmit, ErrorIn(code, "libusb_submit_transfer"));
        SleepMs(10);
        continue;
      }
      if (submitted == IsoSubmit::kError) {
        FastUvcReport(kPlaceSubmit, ErrorIn(code, "libusb_submit_transfer"));
        break;
      }
      const int32_t oldest = (slot + 1) % kUvcTransfers;
      const IsoWait waited = d.handle->WaitIso(oldest, 150, results, code);
      if (waited == IsoWait::kError) {
        FastUvcReport(kPlaceWait, ErrorIn(code, "libusb_handle_events"));
        break;
      }
      // A wait that ends without data within 150 ms leads back to the stop checks, so the thread
      // doesn't block on a silent camera.
      if (waited != IsoWait::kDone) continue;
      HandleTransfer(camera, d.transferBuffers[size_t(oldest)].data(), results);
    }
  } catch (const boost::thread_interrupted&) {
    // Shutdown ends the loop.
  }
  // Reached after a stop, an error or an interruption alike, so ReaderRunning also reveals a
  // reader that gave up by itself.
  d.readerRunning = false;
}

void FastUvcLayer::HandleTransfer(int32_t camera, const uint8_t* buffer, const std::vector<IsoPacketResult>& packets) {
  FastUvcDevice& d = devices_[camera & 1];
  const size_t count = std::min(packets.size(), size_t(kUvcPacketsPerTransfer));
  for (size_t i = 0; i < count; ++i) {
    const IsoPacketResult& p = packets[i];
    // A failed packet leaves a gap, so the frame ends up short; in a pair, the length check in
    // Deliver then rejects an uncompressed one.
    if (p.status != 0) continue;
    if (p.length > d.packetSize || p.length < 0) {
      FastUvcReport(kPlacePacket, "Warning: Invalid packet length of " + std::to_string(p.length) +
                                      " (Max allowed is " + std::to_string(d.packetSize) + ")\n");
      continue;
    }
    if (p.length == 0) continue;
    UvcPacket packet;
    // Packets sit at fixed distances however short the earlier ones were: with 3072-byte packets,
    // packet 3 starts at byte 9216.
    if (!ParseUvcPacket(buffer + i * size_t(d.packetSize), p.length, packet)) {
      ++d.packetsDropped;  // shorter than its header
      continue;
    }
    AddPayload(packet.payloadLength, packet.payload, camera, packet.sourceClock, packet.flags);
  }
}

int64_t FastUvcLayer::ClockTicks(uint32_t current, uint32_t previous) const {
  // Unsigned arithmetic keeps the difference right when the camera clock wraps. The offset lets a
  // slightly short interval still count: with step 7500 and offset 2500, differences from 5000 to
  // 12499 give one frame, 16666 microseconds at 60 frames a second.
  const uint32_t difference = current - previous + settings_.clockOffset;
  const uint32_t step = settings_.clockStep == 0 ? 1 : settings_.clockStep;
  // Whole clock steps are whole frames; they count in microseconds, the unit
  // of the timestamps set at synchronisation and of the pairing threshold.
  const uint32_t frames = difference / step;
  const double rate = FrameRate();
  return int64_t(double(frames) * (1000000.0 / rate));
}

// Two synchronised cameras' timestamps differ as their last frame ends do.
// When they disagree by over half a frame period for several frame ends in a
// row (the end time taken at synchronisation was late, say), this camera
// synchronises again; left alone, the pair would never pair again.
void FastUvcLayer::CheckAgreement(FastUvcDevice& d, const FastUvcDevice& other) {
  constexpr int32_t kDisagreementsBeforeResync = 8;
  const int64_t otherTimestamp = other.timestamp.load();
  // There is nothing to compare with while the other camera is unsynchronised, which is also how
  // the unused second record stays when there is one camera.
  if (otherTimestamp == -1) {
    d.disagreements = 0;
    return;
  }
  const double rate = FrameRate();
  const double expected = (d.endTime.load() - other.endTime.load()) * 1000000.0;
  const double actual = double(d.timestamp.load() - otherTimestamp);
  // Half a period is 8333 microseconds at 60 frames a second. Ends 2000 apart with timestamps
  // 16666 apart differ by 14666 and count as a disagreement.
  if (std::fabs(actual - expected) <= 500000.0 / rate) {
    d.disagreements = 0;
  } else if (++d.disagreements >= kDisagreementsBeforeResync) {
    d.disagreements = 0;
    // Only this camera starts over; the end-of-frame branch of AddPayload then derives a new
    // timestamp from the other one.
    d.timestamp = -1;
  }
}

// Decides whether a frame end is good enough to synchronise on. A JPEG must begin with FF D8 and
// end with FF D9; raw frames hold one byte per pixel and the others two, so 640 x 480 needs
// exactly 307200 or 614400 bytes.
bool FastUvcLayer::FrameIsComplete(const FastUvcDevice& d) const {
  const int64_t pixels = int64_t(settings_.width) * settings_.height;
  if (settings_.useCompression) {
    const int32_t n = d.received;
    return n >= 4 && d.frameBuffer[0] == 0xFF && d.frameBuffer[1] == 0xD8 && d.frameBuffer[size_t(n) - 2] == 0xFF &&
           d.frameBuffer[size_t(n) - 1] == 0xD9;
  }
  if (settings_.useRawMode) return d.received == pixels;
  return d.received == 2 * pixels;
}

void FastUvcLayer::AddPayload(int32_t length, const uint8_t* bytes, int32_t camera, uint32_t clock, uint8_t flags) {
  FastUvcDevice& d = devices_[camera & 1];
  const int64_t size = int64_t(d.frameBuffer.size());
  // An empty buffer means PrepareAssembly has not run or the device was freed.
  if (length < 0 || size == 0) return;
  // Happens when an end-of-frame packet was lost and two frames run together; this payload then
  // starts the buffer afresh.
  if (int64_t(d.received) + length > size) d.received = 0;  // the partial frame is dropped
  if (length > size) return;
  if (length > 0) std::memcpy(d.frameBuffer.data() + d.received, bytes, size_t(length));
  d.received += length;

  // A clock difference needs two clocks read from packets: 0 is the value
  // before the first end of frame (and while unsynchronised), and a
  // difference from it would be the camera clock's whole count.
  const bool clocksKnown = d.previousClock != 0 && d.currentClock != d.previousClock;
  if (settings_.clockSync && d.timestamp.load() != -1 && clocksKnown) {
    const int64_t k = ClockTicks(d.currentClock, d.previousClock);
    if (int64_t(d.received) > (d.timestamp.load() + k) * settings_.width * 2 / 1000) {
      d.timestamp += k;
      FrameComplete(int32_t(size), camera, d.frameBuffer.data());
      d.previousClock = d.currentClock;
    }
  }

  if ((flags & kUvcEndOfFrame) == 0) return;
  // Taken at each frame end, complete or not, because the other camera's thread compares its own
  // ends with it.
  d.endTime = Now();
  if (d.timestamp.load() != -1) {
    // The timestamp moves on before the frame is passed along, since the callback receives the
    // value stored at that moment.
    if (clocksKnown) d.timestamp += ClockTicks(d.currentClock, d.previousClock);
    FrameComplete(d.received, camera, d.frameBuffer.data());
    if (!settings_.clockSync && clocksKnown) CheckAgreement(d, devices_[(camera & 1) ^ 1]);
  } else if (d.endTime.load() > settings_.startTime + 4.0 && FrameIsComplete(d)) {
    FastUvcDevice& other = devices_[(camera & 1) ^ 1];
    // The first camera to get here becomes the reference and starts at 0.
    if (other.timestamp.load() == -1) {
      d.timestamp = 0;
    } else {
      const double rate = FrameRate();
      // The distance between the two frame ends in frame periods. At 60 frames a second, 34 ms is
      // 2.04 periods: the fraction 0.04 is close enough, and the timestamp becomes the other
      // camera's plus 33333. At 25 ms it is 1.5 periods, so the other camera is unsynchronised too
      // and both begin again.
      const double phase = (d.endTime.load() - other.endTime.load()) * rate;
      const double fraction = phase - std::trunc(phase);
      if (fraction > 0.1 && fraction < 0.9) {
        other.timestamp = -1;
      } else {
        // Counted from the other camera's timestamp of its last frame, so
        // that a camera synchronising some frames after the first one still
        // agrees with it; counted from 0 the pair would stay frames apart.
        d.timestamp = other.timestamp.load() + int64_t(double(int64_t(phase + 0.5)) * (1000000.0 / rate));
      }
    }
  }
  // The clock of the packet ending this frame is used only at the next end, so differences run one
  // frame behind. With ends at clocks 1000, 8500 and 16000, the third is the first to have a known
  // difference, 8500 - 1000.
  d.previousClock = d.currentClock;
  d.received = 0;
  d.currentClock = clock;
}

namespace {
// A decompressor that failed is replaced, so no state of a broken stream
// carries over to the next frame.
void ResetDecompressor(FastUvcDevice& d) {
  if (d.decompressor != nullptr) tjDestroy(static_cast<tjhandle>(d.decompressor));
  // If this yields null, Deliver drops compressed frames without trying to decode them.
  d.decompressor = tjInitDecompress();
}
}  // namespace

// The caller holds deliveryLock and has checked the request and the destination. Each rejected
// frame returns before wantsFrame is cleared, so the request stays open for the next frame. A
// failed decode may leave the destination partly written.
void FastUvcLayer::Deliver(FastUvcDevice& d, const uint8_t* bytes, int32_t length) {
  const FastUvcSettings& s = settings_;
  const int64_t pixels = int64_t(s.width) * s.height;
  if (s.useCompression) {
    // The length test comes first, so the marker checks cannot read outside the frame.
    if (length < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[length - 2] != 0xFF || bytes[length - 1] != 0xD9) {
      return;
    }
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    tjhandle handle = static_cast<tjhandle>(d.decompressor);
    if (handle == nullptr) return;
    if (tjDecompressHeader3(handle, bytes, static_cast<unsigned long>(length), &width, &height, &subsampling,
                            &colourspace) != 0) {
      FastUvcReport(kPlaceJpeg, std::string("Error in JPEG decompression: ") + tjGetErrorStr2(handle));
      ResetDecompressor(d);
      return;
    }
    // Checked before decoding because the destination holds exactly the configured width x height
    // bytes.
    if (width != s.width || height != s.height) {
      FastUvcReport(kPlaceJpeg, "Error in JPEG decompression: frame of " + std::to_string(width) + "x" +
                                    std::to_string(height) + ", expected " + std::to_string(s.width) + "x" +
                                    std::to_string(s.height));
      return;
    }
    // Grey output with a row pitch of one width writes one byte per pixel without padding.
    if (tjDecompress2(handle, bytes, static_cast<unsigned long>(length), d.destination, s.width, s.width, s.height,
                      TJPF_GRAY, 0) != 0) {
      FastUvcReport(kPlaceJpeg, std::string("Error in JPEG decompression: ") + tjGetErrorStr2(handle));
      ResetDecompressor(d);
      return;
    }
  } else if (s.useRawMode) {
    if (length != pixels) return;
    std::memcpy(d.destination, bytes, size_t(pixels));
  } else {
    if (length != 2 * pixels) return;
    FastUvcPack16To8(bytes, d.destination, size_t(pixels));
  }
  // Cleared before the callback, which runs last so that the image is complete when the source
  // hears of it.
  d.wantsFrame = false;
  ++d.framesDelivered;
  if (d.frameCallback) d.frameCallback(d.timestamp.load());
}

void FastUvcLayer::FrameComplete(int32_t length, int32_t camera, const uint8_t* bytes) {
  FastUvcDevice& d = devices_[camera & 1];
  if (d.received <= 0 || length <= 0 || length > int32_t(d.frameBuffer.size())) return;
  if (settings_.cameraCount == 2) {
    std::lock_guard<std::mutex> lock(d.deliveryLock);
    // A frame nobody asked for is dropped, not kept, so a later request gets a fresh one.
    if (!d.wantsFrame.load() || d.destination == nullptr) return;
    Deliver(d, bytes, length);
    return;
  }
  // One camera: rows alternate between the two images.
  FastUvcDevice& first = devices_[0];
  FastUvcDevice& second = devices_[1];
  // Takes both locks without risk of deadlock and holds them for the whole copy, so neither source
  // can detach between rows.
  std::scoped_lock lock(first.deliveryLock, second.deliveryLock);
  const size_t width = size_t(std::max(settings_.width, 0));
  if (width == 0) return;
  // Capped at twice the height so that row / 2 stays inside each destination: 614400 bytes at
  // width 640 are 960 rows, 480 per image. Row 5 becomes row 2 of the second image.
  const size_t rows = std::min(size_t(length) / width, size_t(2) * size_t(std::max(settings_.height, 0)));
  FastUvcDevice* targets[2] = {&first, &second};
  for (size_t row = 0; row < rows; ++row) {
    FastUvcDevice& t = *targets[row % 2];
    if (!t.wantsFrame.load() || t.destination == nullptr) continue;
    std::memcpy(t.destination + (row / 2) * width, bytes + row * width, width);
  }
  // Both images come from one frame, so both callbacks get the first record's timestamp.
  const int64_t timestamp = first.timestamp.load();
  for (FastUvcDevice* t : targets) {
    if (!t->wantsFrame.load() || t->destination == nullptr) continue;
    t->wantsFrame = false;
    ++t->framesDelivered;
    if (t->frameCallback) t->frameCallback(timestamp);
  }
}

// Call only after the reader has been joined. The handle goes before the buffers because its
// transfers point into them.
void FastUvcLayer::FreeDevice(FastUvcDevice& d) {
  if (d.decompressor != nullptr) tjDestroy(static_cast<tjhandle>(d.decompressor));
  d.decompressor = nullptr;
  d.handle.reset();
  d.transferBuffers.clear();
  d.frameBuffer.clear();
  d.timestamp = -1;
  d.received = 0;
}

bool FastUvcLayer::Shutdown() {
  bool ok = true;
  // Set before the transfers are cancelled, so that ReadLoop takes a cancelled submission as the
  // end and not as an error to retry.
  stopping_ = true;
  for (FastUvcDevice& d : devices_) {
    if (d.reader.joinable()) {
      d.reader.interrupt();
      if (d.handle) d.handle->CancelIso();
      // The reader uses the handle and the buffers without a lock, so nothing below may run until
      // it has left.
      d.reader.join();
    }
    if (d.handle) {
      const int32_t code = d.handle->SetAltSetting(d.interfaces.streaming, 0);
      if (code != 0) {
        FastUvcReport(kPlaceShutdown, ErrorIn(code, "libusb_set_interface_alt_setting"));
        ok = false;
      }
      d.handle->CancelIso();
      d.handle->FreeIso();
    }
    FreeDevice(d);
  }
  // Cleared again so that readers started by a later Open don't stop at once.
  stopping_ = false;
  return ok;
}

FastUvcLayer& GetFastUvc() {
  // Built on first use and destroyed at program exit, where the destructor shuts down cameras
  // still open.
  static FastUvcLayer layer;
  return layer;
}

void FastUvcSelectSubtype() { GetFastUvc().SelectSubtype(); }
bool FastUvcOpen(std::string& error) { return GetFastUvc().Open(error); }
bool FastUvcShutdown() { return GetFastUvc().Shutdown(); }

// Note the different argument order: length comes first here and camera third, while the layer's
// method takes the camera first. The length must fit in 16 bits.
bool UvcControlTransfer(int32_t length, uint8_t request, int32_t camera, uint8_t* data, uint8_t selector,
                        int32_t unitOrInterface) {
  return GetFastUvc().ControlTransfer(camera, uint16_t(length), request, data, selector, unitOrInterface);
}

void FastUvcSetExposure(int32_t camera, double exposure) { GetFastUvc().SetExposure(camera, exposure); }
