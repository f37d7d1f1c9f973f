// Parsers for what a USB video camera sends: the configuration descriptor
// (interfaces, isochronous pipes, stream formats and frames, the camera
// terminal and processing unit) and the 12-byte header of each isochronous
// payload packet. Plain functions over byte buffers, so tests and fuzz
// targets feed them directly.
//
// The buffers come from the device: descriptors are walked by their length
// byte, and a descriptor whose length is below 2 or reaches past the buffer
// ends the walk (nothing after it is read); fields are read only when the
// descriptor is long enough to hold them.
#pragma once

#include <cstddef>
#include <cstdint>

// Interface subclasses of the video class.
inline constexpr uint8_t kUvcSubclassControl = 1;
inline constexpr uint8_t kUvcSubclassStreaming = 2;

// Header length of an isochronous payload packet; bit 1 of the flags marks
// the end of a frame.
inline constexpr int32_t kUvcPacketHeaderLength = 12;
inline constexpr uint8_t kUvcEndOfFrame = 0x02;

// Bytes of the probe and commit controls, and the fields used.
inline constexpr int32_t kUvcProbeLength = 26;

struct UvcInterfaces {
  int32_t control = -1;    // interface number of the video control interface
  int32_t streaming = -1;  // interface number of the video streaming interface
};

struct UvcIsoPipe {
  int32_t altSetting = -1;
  uint8_t endpoint = 0;
  int32_t maxPacketSize = 0;  // bytes per packet, with the high-bandwidth multiplier
};

struct UvcStreamChoice {
  uint8_t formatIndex = 0;
  uint8_t frameIndex = 0;
  bool compressed = false;  // the frame belongs to a compressed (MJPEG) format
};

struct UvcControlUnits {
  uint8_t terminalId = 0;
  uint8_t unitId = 0;
};

enum class UvcFormatResult : int32_t {
  kFound = 0,
  kNoStreamingInterface = 1,
  kNoFormatOrFrame = 2,
  kNoControlInterface = 3,
  kNoTerminal = 4,
};

// The first interfaces of subclass 1 and 2; false unless both are found.
bool UvcFindInterfaces(const uint8_t* descriptor, size_t length, UvcInterfaces& out);

// The first alternate setting of interface `streaming` that has an
// isochronous IN endpoint of exactly `packetSize` bytes per packet.
bool UvcFindIsoPipe(const uint8_t* descriptor, size_t length, int32_t streaming, int32_t packetSize,
                    UvcIsoPipe& out);

// Format and frame index of the first frame of width x height in the first
// streaming interface (compressed formats subtype 6 with frames subtype 7,
// uncompressed 4 with 5), then the camera terminal and processing unit ids of
// the first control interface.
UvcFormatResult UvcFindFormat(const uint8_t* descriptor, size_t length, int32_t width, int32_t height,
                              UvcStreamChoice& choice, UvcControlUnits& units);

// One isochronous packet: its flags, the source clock of its header and the
// payload after the 12-byte header.
struct UvcPacket {
  uint8_t flags = 0;
  uint32_t sourceClock = 0;
  const uint8_t* payload = nullptr;
  int32_t payloadLength = 0;
};

// False for a packet shorter than its header.
bool ParseUvcPacket(const uint8_t* data, int32_t length, UvcPacket& out);

// The probe/commit control fields.
struct UvcProbe {
  uint16_t hint = 0;
  uint8_t formatIndex = 0;
  uint8_t frameIndex = 0;
  uint32_t frameInterval = 0;  // units of 100 ns
};
UvcProbe ReadUvcProbe(const uint8_t (&bytes)[kUvcProbeLength]);
void WriteUvcProbe(const UvcProbe& probe, uint8_t (&bytes)[kUvcProbeLength]);
