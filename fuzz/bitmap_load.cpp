// Fuzz target: the bitmap loader of the image toolkit, fed through an
// in-memory file so that it runs exactly as on a file from disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture/image/FastImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("bitmap", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && pwrite(fd, data, size, 0) != ssize_t(size)) std::abort();

  FastImage image;
  if (image.LoadBmp(path)) {
    // A loaded image is whole: a valid width and every pixel readable.
    if (image.width % 16 != 0 || image.data == nullptr) std::abort();
    volatile uint8_t sink = image.MaxValue();
    (void)sink;
    // Loading again into the same image reuses its buffer.
    uint8_t* buffer = image.data;
    if (!image.LoadBmp(path) || image.data != buffer) std::abort();
  }
  image.Release();
  return 0;
}
