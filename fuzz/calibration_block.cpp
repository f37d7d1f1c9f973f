// Feeds arbitrary bytes to the calibration block parser, once as they are
// and once with the magic and checksum repaired, so that the value checks,
// the derived matrices and the rectification maps see arbitrary values. A
// block that parses must serialise to the same bytes and give finite
// matrices and maps without infinities.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "capture/calibration/CameraCalibration.h"
#include "capture/calibration/DeviceCalibration.h"

namespace {

void Check(const std::uint8_t* data, std::size_t size) {
  const DeviceCalibration c = DeviceCalibration::Parse({data, size});
  if (!c.valid) {
    if (c.Serialize() != DeviceCalibration::Block{}) std::abort();
    return;
  }
  const DeviceCalibration::Block out = c.Serialize();
  if (size != out.size() || std::memcmp(out.data(), data, size) != 0) std::abort();
  for (int cam = 0; cam < 2; ++cam)
    for (int i = 0; i < 9; ++i)
      if (!std::isfinite(c.rotation[cam][i]) || !std::isfinite(c.projection[cam][i])) std::abort();
  for (int cam = 0; cam < 2; ++cam) {
    CameraCalibration calibration;
    if (!BuildCameraCalibration(c, cam, 32, 24, calibration)) std::abort();
    for (std::size_t i = 0; i < 32 * 24; ++i)
      if (std::isinf(calibration.MapX().data[i]) || std::isinf(calibration.MapY().data[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(data, size);
  if (size == DeviceCalibration::kBlockSize) {
    DeviceCalibration::Block block;
    std::memcpy(block.data(), data, size);
    block[0] = 'C';
    block[1] = 'A';
    const std::uint32_t sum = DeviceCalibration::Checksum(block);
    for (int i = 0; i < 4; ++i) block[152 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
    Check(block.data(), block.size());
  }
  return 0;
}
