/*
 * Reads and writes the byte layouts of USB video devices: configuration descriptors, packet
 * headers and the probe block. The descriptor searches share Walk, which hands them one
 * bounds-checked descriptor at a time; each visitor remembers the interface it is in, because
 * descriptors belong to the interface that precedes them. Outputs of the searches and of the
 * packet parser are reset first, so nothing from an earlier call survives a failure.
 */
#include "capture/device/UvcDescriptors.h"

namespace {

constexpr uint8_t kTypeInterface = 4;
constexpr uint8_t kTypeEndpoint = 5;
constexpr uint8_t kTypeClassInterface = 0x24;

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened before the shift, since a high byte shifted by 24 as an int could reach the
// sign bit.
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

// Visits each well-formed descriptor in order; stops at a malformed length
// or when the visitor returns false.
template <class Visit>
void Walk(const uint8_t* descriptor, size_t length, Visit visit) {
  if (descriptor == nullptr) return;
  size_t at = 0;
  while (at + 2 <= length) {
    const size_t size = descriptor[at];
    // A size below 2 would stall the walk or hide the type byte. The subtraction cannot wrap, as
    // the loop condition keeps `at` below `length`.
    if (size < 2 || size > length - at) return;
    if (!visit(descriptor + at, size)) return;
    at += size;
  }
}

// Nine bytes is the standard interface descriptor, so visitors may read the number at 2, the
// alternate setting at 3 and the subclass at 6.
bool IsInterface(const uint8_t* d, size_t size) { return d[1] == kTypeInterface && size >= 9; }

}  // namespace

bool UvcFindInterfaces(const uint8_t* descriptor, size_t length, UvcInterfaces& out) {
  out = UvcInterfaces{};
  Walk(descriptor, length, [&](const uint8_t* d, size_t size) {
    if (!IsInterface(d, size)) return true;
    // The first interface of each kind wins; a negative number means none found so far.
    if (d[6] == kUvcSubclassControl && out.control < 0) out.control = d[2];
    if (d[6] == kUvcSubclassStreaming && out.streaming < 0) out.streaming = d[2];
    return true;
  });
  return out.control >= 0 && out.streaming >= 0;
}

bool UvcFindIsoPipe(const uint8_t* descriptor, size_t length, int32_t streaming, int32_t packetSize,
                    UvcIsoPipe& out) {
  out = UvcIsoPipe{};
  bool inside = false;
  int32_t alt = -1;
  bool found = false;
  Walk(descriptor, length, [&](const uint8_t* d, size_t size) {
    if (IsInterface(d, size)) {
      // Each interface descriptor starts a new alternate setting, and the endpoints that follow
      // belong to it.
      inside = d[2] == streaming;
      alt = d[3];
      return true;
    }
    if (!inside || d[1] != kTypeEndpoint || size < 7) return true;
    const bool in = (d[2] & 0x80) != 0;
    const bool isochronous = (d[3] & 0x03) == 1;
    const uint16_t raw = U16(d + 4);
    // Bits 0 to 10 hold the packet size, bits 11 and 12 the extra transactions per microframe.
    // 0x1400 means 1024 bytes with 2 extra, so 3072 in all. The total must equal `packetSize`
    // exactly; a larger pipe is not taken.
    const int32_t bytes = int32_t(raw & 0x7FF) * (1 + ((raw >> 11) & 0x3));
    if (in && isochronous && bytes == packetSize) {
      out.altSetting = alt;
      out.endpoint = d[2];
      out.maxPacketSize = bytes;
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

UvcFormatResult UvcFindFormat(const uint8_t* descriptor, size_t length, int32_t width, int32_t height,
                              UvcStreamChoice& choice, UvcControlUnits& units) {
  choice = UvcStreamChoice{};
  units = UvcControlUnits{};
  // 1 and 2: the streaming interface and its formats and frames.
  bool seenStreaming = false;
  bool inside = false;
  bool frameFound = false;
  uint8_t format = 0;
  bool formatCompressed = false;
  Walk(descriptor, length, [&](const uint8_t* d, size_t size) {
    if (IsInterface(d, size)) {
      // The search ends at the first interface of another subclass after streaming; further
      // streaming alternates are still searched.
      if (seenStreaming && d[6] != kUvcSubclassStreaming) return false;
      if (d[6] == kUvcSubclassStreaming) seenStreaming = inside = true;
      return true;
    }
    if (!inside || d[1] != kTypeClassInterface || size < 4) return true;
    const uint8_t subtype = d[2];
    // Subtypes 6 and 4 are the MJPEG and uncompressed formats, 7 and 5 their frames. A frame
    // carries no format index, so the latest format seen is remembered for it.
    if (subtype == 6 || subtype == 4) {
      format = d[3];
      formatCompressed = subtype == 6;
    } else if ((subtype == 7 || subtype == 5) && size >= 9) {
      // Width and height lie at bytes 5 to 8, hence the minimum size of 9. A negative request
      // becomes a huge unsigned number and never matches.
      if (U16(d + 5) == uint32_t(width) && U16(d + 7) == uint32_t(height)) {
        choice.formatIndex = format;
        choice.frameIndex = d[3];
        choice.compressed = formatCompressed;
        frameFound = true;
        return false;
      }
    }
    return true;
  });
  if (!seenStreaming) return UvcFormatResult::kNoStreamingInterface;
  if (!frameFound) return UvcFormatResult::kNoFormatOrFrame;
  // 3: the control interface's terminal and processing unit.
  bool seenControl = false;
  bool terminal = false;
  bool unit = false;
  inside = false;
  // A second walk from the start, so the result does not depend on whether the control interface
  // comes before or after the streaming one.
  Walk(descriptor, length, [&](const uint8_t* d, size_t size) {
    if (IsInterface(d, size)) {
      if (seenControl && d[6] != kUvcSubclassControl) return false;
      if (d[6] == kUvcSubclassControl) seenControl = inside = true;
      return true;
    }
    if (!inside || d[1] != kTypeClassInterface || size < 4) return true;
    // Subtype 2 is an input terminal, 5 a processing unit; the first of each is used.
    if (d[2] == 2 && !terminal) {
      units.terminalId = d[3];
      terminal = true;
    } else if (d[2] == 5 && !unit) {
      units.unitId = d[3];
      unit = true;
    }
    return true;
  });
  if (!seenControl) return UvcFormatResult::kNoControlInterface;
  // A missing processing unit is reported as kNoTerminal too. `choice` stays filled in although
  // the result is not kFound.
  return terminal && unit ? UvcFormatResult::kFound : UvcFormatResult::kNoTerminal;
}

bool ParseUvcPacket(const uint8_t* data, int32_t length, UvcPacket& out) {
  out = UvcPacket{};
  if (data == nullptr || length < kUvcPacketHeaderLength) return false;
  out.flags = data[1];
  out.sourceClock = U32(data + 6);
  // Points into the caller's buffer without copying, so it is valid only as long as that buffer. A
  // packet of just the header succeeds with a payload length of 0.
  out.payload = data + kUvcPacketHeaderLength;
  out.payloadLength = length - kUvcPacketHeaderLength;
  return true;
}

UvcProbe ReadUvcProbe(const uint8_t (&bytes)[kUvcProbeLength]) {
  UvcProbe probe;
  probe.hint = U16(bytes);
  probe.formatIndex = bytes[2];
  probe.frameIndex = bytes[3];
  probe.frameInterval = U32(bytes + 4);
  return probe;
}

void WriteUvcProbe(const UvcProbe& probe, uint8_t (&bytes)[kUvcProbeLength]) {
  bytes[0] = uint8_t(probe.hint);
  bytes[1] = uint8_t(probe.hint >> 8);
  bytes[2] = probe.formatIndex;
  bytes[3] = probe.frameIndex;
  // Lowest byte first, as ReadUvcProbe expects: 333333 is stored as 15 16 05 00 in hexadecimal.
  // Only the first eight bytes are written; the rest of the block keeps what the caller had in it.
  for (int i = 0; i < 4; ++i) bytes[4 + i] = uint8_t(probe.frameInterval >> (8 * i));
}
