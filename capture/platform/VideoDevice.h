// The platform layer under the live device: find a USB video device by its
// vendor and product id, set its frame format, stream with a callback per
// frame, get and set its video-processing and camera-control properties, and
// follow its unplugging and plugging in. Back ends: V4L2 (linux/) and a
// simulated device in memory (sim/); SelectDevicePlatform chooses one.
//
// Threading: a VideoDevice may be used from several threads at once (its
// back end serialises what needs it); the frame callback runs on the back
// end's streaming thread. VideoDeviceEvents is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class BootLoaderUsb;

// The properties the device offers. Sharpness and Saturation carry the
// register channel (address and data port); Focus the frame rate and the
// words of a firmware upload.
enum class VideoProperty {
  Brightness,
  Contrast,
  Saturation,
  Sharpness,
  Gamma,
  WhiteBalance,
  Gain,
  Exposure,
  Focus,
};

// A property's range as the device reports it.
struct VideoPropertyRange {
  int32_t minimum = 0;
  int32_t maximum = 0;
  int32_t step = 1;
  int32_t defaultValue = 0;
  bool manual = true;  // the property is set by the program only (no automatic mode)
};

// Device events, as codes with a parameter.
inline constexpr int32_t kDeviceLostEvent = 31;  // parameter 0 removed, 1 available again

struct VideoDeviceEvent {
  int32_t code = 0;
  int32_t parameter = 0;
};

// The events of one opened device; they go on after the device itself has
// been closed, so that its return is noticed.
class VideoDeviceEvents {
 public:
  virtual ~VideoDeviceEvents() = default;
  // Waits up to `timeoutMs` for the next event; false on a time-out.
  virtual bool Wait(int timeoutMs, VideoDeviceEvent& event) = 0;
};

// One opened video device.
class VideoDevice {
 public:
  // Called once per frame on the streaming thread with the frame's bytes and
  // its time in seconds. The bytes may be read only during the call; their
  // length is what arrived, which may be short.
  using FrameCallback = std::function<void(const uint8_t* data, std::size_t length, double seconds)>;

  virtual ~VideoDevice() = default;
  // The device's path, containing "vid_<vvvv>&pid_<pppp>" in lower case.
  virtual std::string Path() const = 0;
  // Selects the two-byte-per-pixel (YUY2) format of width x height; false
  // when the device offers no such format.
  virtual bool SetFormat(int32_t width, int32_t height) = 0;
  // Starts streaming into `callback` (true when it runs already).
  virtual bool StartStreaming(FrameCallback callback) = 0;
  // Stops streaming; returns once the callback is no longer called.
  virtual void StopStreaming() = 0;
  // The property's range; false when the device does not have it.
  virtual bool GetRange(VideoProperty property, VideoPropertyRange& range) = 0;
  // Reads a property from the device itself (never a cached value).
  virtual bool Get(VideoProperty property, int32_t& value) = 0;
  // Sets a property (manual mode).
  virtual bool Set(VideoProperty property, int32_t value) = 0;
  // The device's events; shared, so that they outlive the device.
  virtual std::shared_ptr<VideoDeviceEvents> Events() = 0;
};

// The platform: finds devices.
class DevicePlatform {
 public:
  virtual ~DevicePlatform() = default;
  // Opens the last device whose path contains `matchText` (case-sensitive);
  // null when none is present.
  virtual std::unique_ptr<VideoDevice> OpenVideoDevice(const std::string& matchText) = 0;
  // The USB access to devices in their boot loader (or programmer image).
  virtual std::unique_ptr<BootLoaderUsb> OpenBootLoaderUsb() = 0;
};
