// Fuzz target: frame assembly of the USB camera pair on arbitrary
// isochronous transfers. The first byte picks the frame kind (compressed,
// raw, 16-bit) and the camera count; then each packet is a 2-byte length
// (which may exceed the packet size or the bytes left) and its bytes.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "capture/device/FastUvc.h"
#include "runtime/ConsoleOutput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SetConsoleLineSink([](ConsoleStream, std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  constexpr int32_t kPacketSize = 1024;
  FastUvcLayer layer;
  FastUvcSettings& s = layer.Settings();
  s.width = 32;
  s.height = 16;
  s.frameRate = 60.0;
  s.useCompression = (data[0] & 3) == 0;
  s.useRawMode = (data[0] & 3) == 1;
  s.cameraCount = (data[0] & 4) ? 1 : 2;
  s.clockSync = (data[0] & 8) != 0;
  layer.SetClock([] { return 100.0; });
  std::vector<uint8_t> images[2];
  for (int camera = 0; camera < 2; ++camera) {
    layer.PrepareAssembly(camera, kPacketSize);
    layer.Device(camera).timestamp = (data[0] & 16) ? -1 : 0;
    images[camera].assign(32 * 16, 0);
    layer.Attach(camera, images[camera].data(), [](int64_t) {});
    layer.RequestFrame(camera);
  }
  std::vector<uint8_t> buffer(size_t(kPacketSize) * kUvcPacketsPerTransfer, 0);
  std::vector<IsoPacketResult> results;
  size_t at = 1;
  int camera = 0;
  while (at + 2 <= size) {
    const int32_t length = int32_t(data[at] | (data[at + 1] << 8)) - 1;
    at += 2;
    const size_t copied = std::min(size - at, size_t(std::max(0, std::min(length, kPacketSize))));
    std::memcpy(buffer.data() + results.size() * kPacketSize, data + at, copied);
    at += copied;
    results.push_back({0, length});
    if (results.size() == size_t(kUvcPacketsPerTransfer) || at + 2 > size) {
      layer.HandleTransfer(camera, buffer.data(), results);
      results.clear();
      camera ^= (data[0] >> 5) & 1;
      layer.RequestFrame(camera);
    }
  }
  return 0;
}
