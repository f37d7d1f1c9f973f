// Helpers shared by the message tests: byte literals, a small wire-format
// writer for hand-made inputs, both parse paths, and log capture.
#pragma once

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "messages/MessageIO.h"

namespace wire {

// "08 64 12" -> the three bytes.
inline std::string Hex(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++digits == 2) {
      out.push_back(static_cast<char>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

inline std::string ToHex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
    out += buf;
  }
  return out;
}

inline std::string Varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

inline std::string Tag(uint32_t field, int wire_type) { return Varint((uint64_t{field} << 3) | wire_type); }
inline std::string VarintField(uint32_t field, uint64_t value) { return Tag(field, 0) + Varint(value); }
inline std::string BytesField(uint32_t field, const std::string& bytes) {
  return Tag(field, 2) + Varint(bytes.size()) + bytes;
}
inline std::string FloatField(uint32_t field, float value) {
  std::string out = Tag(field, 5);
  out.append(reinterpret_cast<const char*>(&value), 4);  // little-endian host
  return out;
}
// A Vector with x and y (both required) set.
inline std::string VectorBytes(float x, float y) { return FloatField(1, x) + FloatField(2, y); }

inline std::string Serialize(const google::protobuf::MessageLite& message) {
  std::string out;
  SerializeMessageToString(message, out);
  return out;
}

// Parses through the byte-array helper and, into `stream_target`, through
// the stream helper over chunks of `chunk` bytes; both results must agree,
// which the caller checks.
struct BothResults {
  bool array;
  bool stream;
};
inline BothResults ParseBoth(google::protobuf::MessageLite& array_target,
                             google::protobuf::MessageLite& stream_target, const std::string& bytes,
                             int chunk = 3) {
  BothResults r{};
  r.array = ParseMessageFromArray(array_target, bytes.data(), bytes.size());
  google::protobuf::io::ArrayInputStream input(bytes.data(), static_cast<int>(bytes.size()), chunk);
  r.stream = ParseMessageFromStream(stream_target, input);
  return r;
}

// Collects the runtime's log lines while it lives.
class LogCapture {
 public:
  LogCapture() { previous_ = SetMessageLogHandler(&Record); Lines().clear(); }
  ~LogCapture() { SetMessageLogHandler(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Line {
    google::protobuf::LogLevel level;
    std::string text;
  };
  static std::vector<Line>& Lines() {
    static std::vector<Line> lines;
    return lines;
  }

 private:
  static void Record(google::protobuf::LogLevel level, const char*, int, const std::string& text) {
    Lines().push_back({level, text});
  }
  MessageLogHandler* previous_ = nullptr;
};

}  // namespace wire
