// Feeds arbitrary bytes to the firmware file decoder and to the image checks:
// once as a firmware file, once as an image. A decoded file is either
// damaged with no image or holds exactly the image length it states; an image
// that passes its check must still pass after its id is stamped, and a
// refused stamp leaves the image unchanged.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "capture/device/Firmware.h"
#include "runtime/ConsoleOutput.h"

namespace {

void CheckImage(const std::vector<uint8_t>& image) {
  const bool valid = ValidateFirmwareImage(image);
  std::vector<uint8_t> patched = image;
  const bool stamped = PatchFirmwareImage(patched, "RIG-05-FUZZ");
  if (stamped && (!valid || !ValidateFirmwareImage(patched) || patched.size() != image.size())) std::abort();
  if (!stamped && patched != image) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ConsoleLineSink quiet = SetConsoleLineSink([](ConsoleStream, std::string_view) {});
  (void)quiet;
  const std::vector<uint8_t> bytes(data, data + size);
  const FirmwareFile file = DecodeFirmwareFile(bytes);
  if (file.damaged != file.image.empty()) std::abort();
  if (!file.image.empty()) CheckImage(file.image);
  CheckImage(bytes);
  return 0;
}
