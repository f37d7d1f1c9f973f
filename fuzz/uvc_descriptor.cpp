// Fuzz target: the configuration-descriptor walks of the USB camera pair on
// arbitrary bytes. Whatever they find must lie within the input.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "capture/device/UvcDescriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UvcInterfaces interfaces;
  UvcFindInterfaces(data, size, interfaces);
  for (int32_t packetSize : {1024, 3072}) {
    UvcIsoPipe pipe;
    if (UvcFindIsoPipe(data, size, interfaces.streaming, packetSize, pipe) && pipe.maxPacketSize != packetSize) {
      std::abort();
    }
  }
  UvcStreamChoice choice;
  UvcControlUnits units;
  for (int32_t width : {64, 640}) UvcFindFormat(data, size, width, width * 3 / 4, choice, units);
  return 0;
}
