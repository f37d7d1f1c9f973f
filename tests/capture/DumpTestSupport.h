// Helpers for the capture tests: a fixture with fresh configuration defaults
// that collects the console lines, patterned images, and dump files built
// chunk by chunk so that tests can also write damaged ones.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/recording/DumpChunk.h"
#include "capture/image/FastImage.h"
#include "capture/image/ImageMessages.h"
#include "messages/MessageIO.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"
#include "tests/fixtures/Fixtures.h"

namespace capture_test {

class CaptureFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    previousSink_ = SetConsoleLineSink([this](ConsoleStream, std::string_view line) {
      std::lock_guard<std::mutex> lock(linesMutex_);
      lines_.emplace_back(line);
    });
    RegisterConfigDefaults();
  }
  void TearDown() override {
    SetConsoleLineSink(previousSink_);
    RegisterConfigDefaults();
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(linesMutex_);
    return lines_;
  }
  // True when a console line contains `part`.
  bool HasLine(std::string_view part) {
    for (const std::string& line : Lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void ClearLines() {
    std::lock_guard<std::mutex> lock(linesMutex_);
    lines_.clear();
  }
  std::string File(const std::string& name) const { return (dir / name).string(); }

  fixtures::TempDir dir;

 private:
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
  ConsoleLineSink previousSink_;
};

// An owned image released at the end of the scope.
struct OwnedImage : FastImage {
  OwnedImage() = default;
  OwnedImage(uint32_t w, uint32_t h) : FastImage(w, h) {}
  ~OwnedImage() { Release(); }
  OwnedImage(const OwnedImage&) = delete;
  OwnedImage& operator=(const OwnedImage&) = delete;
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(data), size_t(width) * height); }
};

// Pixel (x, y) = (x + 3 y + seed) mod 256.
inline std::string PatternBytes(uint32_t w, uint32_t h, int seed) {
  std::string s(size_t(w) * h, '\0');
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) s[size_t(y) * w + x] = char((x + 3 * y + uint32_t(seed)) & 0xFF);
  }
  return s;
}

inline void FillPattern(FastImage& image, int seed) {
  const std::string s = PatternBytes(image.width, image.height, seed);
  if (!s.empty()) std::memcpy(image.data, s.data(), s.size());
}

inline Vorn::Message::Image MakeImage(int32_t w, int32_t h, const std::string& data) {
  Vorn::Message::Image image;
  image.set_width(w);
  image.set_height(h);
  image.set_data(data);
  return image;
}

// A frame record: the timestamp and two w x h pattern images (seeds s, s + 1).
inline Vorn::Message::Frame MakeFrame(int64_t timestamp, int32_t w, int32_t h, int seed) {
  Vorn::Message::Frame frame;
  frame.set_timestamp(timestamp);
  *frame.add_images() = MakeImage(w, h, PatternBytes(uint32_t(w), uint32_t(h), seed));
  *frame.add_images() = MakeImage(w, h, PatternBytes(uint32_t(w), uint32_t(h), seed + 1));
  return frame;
}

// A header of that type with one calibration of that size per camera (no
// calibrations when the size is 0).
inline Vorn::Message::DumpHeader MakeHeader(const std::string& type, int32_t calibWidth = 0,
                                            int32_t calibHeight = 0) {
  Vorn::Message::DumpHeader header;
  header.set_type(type);
  header.mutable_camera_info()->set_device_id("RIG-04-TEST");
  header.mutable_camera_info()->set_camera_count(2);
  if (calibWidth > 0) {
    for (int i = 0; i < 2; ++i) {
      Vorn::Message::Calibration* c = header.add_calibrations();
      c->set_width(calibWidth);
      c->set_height(calibHeight);
    }
  }
  return header;
}

inline std::string U32(uint32_t v) {
  std::string s(4, '\0');
  PutDumpU32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

// One chunk of `payload`, with the declared lengths replaced when given.
inline std::string EncodeChunk(const char (&tag)[4], const std::string& payload, std::optional<uint32_t> n = {},
                               std::optional<uint32_t> m = {}) {
  DumpChunkCodec codec;
  const uint32_t size = uint32_t(payload.size());
  uint8_t* space = codec.MessageSpace(size);
  if (size) std::memcpy(space, payload.data(), size);
  EXPECT_TRUE(codec.Encode(size));
  std::string stored(reinterpret_cast<const char*>(codec.Stored()), codec.StoredSize());
  return std::string(tag, 4) + U32(n.value_or(size)) + U32(m.value_or(codec.StoredSize())) + stored;
}

inline std::string Serialized(const google::protobuf::MessageLite& message) {
  std::string s;
  EXPECT_TRUE(SerializeMessageToString(message, s));
  return s;
}

inline std::string EncodeMessageChunk(const char (&tag)[4], const google::protobuf::MessageLite& message) {
  return EncodeChunk(tag, Serialized(message));
}

inline std::string EndChunk() { return std::string(kDumpTagEnd, 4); }

// A frame dump: header, frames with timestamps 1000 * (i + 1) and seeds 10 i,
// then "ENDD" when `end`.
inline std::string MakeDump(int frames, int32_t w, int32_t h, bool end = true) {
  std::string file = EncodeMessageChunk(kDumpTagHead, MakeHeader("DUMP", 640, 480));
  for (int i = 0; i < frames; ++i) file += EncodeMessageChunk(kDumpTagFrame, MakeFrame(1000 * (i + 1), w, h, 10 * i));
  if (end) file += EndChunk();
  return file;
}

struct Chunk {
  std::string tag;
  uint32_t n = 0;
  uint32_t m = 0;
  std::string payload;  // the decoded message bytes
};

// Splits a dump file into its chunks and decodes each; false (with the
// chunks before) on anything malformed or after "ENDD".
inline bool SplitDump(const std::string& bytes, std::vector<Chunk>& chunks) {
  chunks.clear();
  size_t at = 0;
  DumpChunkCodec codec;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return false;
    Chunk c;
    c.tag = bytes.substr(at, 4);
    at += 4;
    if (c.tag == "ENDD") {
      chunks.push_back(c);
      return at == bytes.size();
    }
    if (bytes.size() - at < 8) return false;
    c.n = GetDumpU32(reinterpret_cast<const uint8_t*>(bytes.data() + at));
    c.m = GetDumpU32(reinterpret_cast<const uint8_t*>(bytes.data() + at + 4));
    at += 8;
    if (bytes.size() - at < c.m) return false;
    uint8_t* space = codec.StoredSpace(c.n, c.m);
    std::memcpy(space, bytes.data() + at, c.m);
    at += c.m;
    if (!codec.Decode(c.n, c.m)) return false;
    c.payload.assign(reinterpret_cast<const char*>(codec.Message()), c.n);
    chunks.push_back(c);
  }
  return true;
}

}  // namespace capture_test
