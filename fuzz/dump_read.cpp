// Fuzz target: the dump reader on arbitrary file contents, fed through an
// in-memory file so that it runs exactly as on a file from disk. Every frame
// it loads must hold whole images.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture/recording/DumpReader.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConsoleOutput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    SetConsoleLineSink([](ConsoleStream, std::string_view) {});
    RegisterConfigDefaults();
    SetConfigValue("dump_num_frame", Value(6), false);
    return true;
  }();
  (void)ready;
  static const int fd = memfd_create("dump", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && pwrite(fd, data, size, 0) != ssize_t(size)) std::abort();

  DumpReader reader(path);
  if (reader.GetMode() < 0 || reader.GetMode() > 4) std::abort();
  for (int i = 0; i < 6; ++i) {
    if (!reader.ReadFrame(i)) continue;
    for (int k = 0; k < 3; ++k) {
      const Vorn::Message::Image* image = reader.GetImage(k);
      if (!image) break;
      const uint64_t bytes = uint64_t(image->width()) * uint64_t(image->height());
      if (image->width() < 0 || image->height() < 0 || image->data().size() < bytes) std::abort();
      const uint8_t* pixels = reader.GetImageData(k);
      uint32_t sum = 0;
      for (uint64_t p = 0; p < bytes; ++p) sum += pixels[p];
      volatile uint32_t sink = sum;
      (void)sink;
    }
  }
  return 0;
}
