// Feeds arbitrary bytes to the calibration block parser. A block that parses
// must serialise to the same bytes and derive finite matrices.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "capture/DeviceCalibration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const DeviceCalibration c = DeviceCalibration::Parse({data, size});
  if (!c.valid) {
    const DeviceCalibration::Block zero{};
    if (c.Serialize() != zero) std::abort();
    return 0;
  }
  const DeviceCalibration::Block out = c.Serialize();
  if (size != out.size() || std::memcmp(out.data(), data, size) != 0) std::abort();
  for (int cam = 0; cam < 2; ++cam)
    for (int i = 0; i < 9; ++i)
      if (!std::isfinite(c.rotation[cam][i]) || !std::isfinite(c.projection[cam][i])) std::abort();
  return 0;
}
