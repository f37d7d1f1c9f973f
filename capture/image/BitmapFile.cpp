// Bitmap file input and output of the image toolkit (layout in
// docs/formats.md, "Bitmap folders"). Files come from outside, so the loader
// checks the header against the real file length before it touches the image.
// Plain POSIX calls: no heap allocation per load, so a playback camera can load
// a bitmap every frame.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "capture/image/FastFloatImage.h"
#include "capture/image/FastImage.h"
#include "capture/image/FastImageDetail.h"

using fast_image_detail::Error;

namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr size_t kHeaderSize = 54;  // file header + 40-byte information header
constexpr uint32_t kInfoHeaderSize = 40;
constexpr size_t kPaletteSize = 1024;
// The largest side the loader accepts; the file length bounds the allocation too.
constexpr int64_t kMaxSide = 32768;

uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t GetU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
int32_t GetI32(const uint8_t* p) { return int32_t(GetU32(p)); }
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Closes the descriptor when the scope ends (the read side; writers close
// explicitly to see the result).
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now; false when the close reports an error (lost written data).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Reads exactly size bytes at offset; false on an error or end of file.
bool ReadAt(int fd, uint8_t* out, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, out, size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= size_t(got);
    offset += got;
  }
  return true;
}

// Writes all size bytes; false on any error.
bool WriteAll(int fd, const uint8_t* in, size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, in, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    in += put;
    size -= size_t(put);
  }
  return true;
}

// The 54-byte header of an uncompressed bitmap with the given depth.
void MakeHeader(uint8_t* header, uint32_t width, uint32_t height, uint16_t bits, uint32_t data_offset,
                uint32_t data_size) {
  std::memset(header, 0, kHeaderSize);
  header[0] = 'B';
  header[1] = 'M';
  PutU32(header + 2, data_offset + data_size);
  PutU32(header + 10, data_offset);
  PutU32(header + 14, kInfoHeaderSize);
  PutU32(header + 18, width);
  PutU32(header + 22, height);
  PutU16(header + 26, 1);
  PutU16(header + 28, bits);
  PutU32(header + 34, data_size);
}

int OpenForWriting(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool WriteFailed() {
  Error("Could not write bitmap file.");
  return false;
}

}  // namespace

bool FastImage::LoadBmp(const std::string& path) {
  int raw_fd;
  do {
    raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw_fd < 0 && errno == EINTR);
  FileDescriptor fd(raw_fd);
  struct stat info;
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    Error("File Not Found.");
    return false;
  }
  const uint64_t file_length = uint64_t(info.st_size);

  uint8_t header[kHeaderSize];
  if (file_length < kHeaderSize || !ReadAt(fd.get(), header, kHeaderSize, 0) || header[0] != 'B' ||
      header[1] != 'M') {
    Error("Invalid bitmap header.");
    return false;
  }
  const uint32_t data_offset = GetU32(header + 10);
  const uint32_t info_size = GetU32(header + 14);
  const int64_t file_width = GetI32(header + 18);
  const int64_t file_height = GetI32(header + 22);
  const uint16_t bits = GetU16(header + 28);
  const uint32_t compression = GetU32(header + 30);
  if (info_size < kInfoHeaderSize) {
    Error("Invalid bitmap header.");
    return false;
  }
  if (bits != 8 && bits != 24) {
    Error("Invalid bitmap format.");
    return false;
  }
  if (compression != 0) {
    Error("Compressed bitmaps are not supported.");
    return false;
  }
  // A negative height stores the rows top-down.
  const bool top_down = file_height < 0;
  const int64_t rows = top_down ? -file_height : file_height;
  if (file_width <= 0 || file_width > kMaxSide || rows == 0 || rows > kMaxSide) {
    Error("Invalid bitmap size.");
    return false;
  }
  if (data_offset < kFileHeaderSize + uint64_t(info_size) || data_offset > file_length) {
    Error("Invalid bitmap header.");
    return false;
  }
  const uint32_t columns = uint32_t(file_width);
  if (columns % 16 != 0) {
    fast_image_detail::WidthError(16);
    return false;
  }
  // Rows of a width that is a multiple of 16 need no padding to 4 bytes.
  const size_t bytes_per_pixel = bits / 8;
  const size_t row_bytes = columns * bytes_per_pixel;
  if (uint64_t(data_offset) + uint64_t(row_bytes) * uint64_t(rows) > file_length) {
    Error("Bitmap file is truncated.");
    return false;
  }

  // The file is sound: size the image and read the pixels.
  Allocate(uint32_t(rows), columns);
  bool ok = true;
  if (bits == 8) {
    ok = ReadAt(fd.get(), data, row_bytes * size_t(rows), off_t(data_offset));
    if (ok && !top_down) FlipVerticalInPlace();
  } else {
    uint8_t chunk[3 * 1024];
    for (int64_t r = 0; ok && r < rows; ++r) {
      uint8_t* out = data + size_t(top_down ? r : rows - 1 - r) * columns;
      off_t offset = off_t(data_offset + uint64_t(r) * row_bytes);
      for (size_t x = 0; ok && x < columns;) {
        const size_t count = std::min<size_t>(columns - x, sizeof(chunk) / 3);
        ok = ReadAt(fd.get(), chunk, 3 * count, offset);
        for (size_t k = 0; ok && k < count; ++k)
          out[x + k] = uint8_t((chunk[3 * k] + chunk[3 * k + 1] + chunk[3 * k + 2]) / 3);
        x += count;
        offset += off_t(3 * count);
      }
    }
  }
  if (!ok) {
    Error("Bitmap file is truncated.");
    return false;
  }
  return true;
}

bool FastImage::SaveBmp(const std::string& path) const {
  const uint64_t data_size = uint64_t(width) * height;
  if (data_size + kHeaderSize + kPaletteSize > std::numeric_limits<uint32_t>::max() ||
      (data == nullptr && data_size > 0)) {
    Error("Image cannot be written as a bitmap.");
    return false;
  }
  FileDescriptor fd(OpenForWriting(path));
  if (fd.get() < 0) return WriteFailed();
  uint8_t head[kHeaderSize + kPaletteSize];
  MakeHeader(head, width, height, 8, uint32_t(kHeaderSize + kPaletteSize), uint32_t(data_size));
  for (int i = 0; i < 256; ++i) {
    uint8_t* entry = head + kHeaderSize + 4 * i;
    entry[0] = entry[1] = entry[2] = uint8_t(i);
    entry[3] = 0;
  }
  if (!WriteAll(fd.get(), head, sizeof(head))) return WriteFailed();
  for (uint32_t r = height; r-- > 0;)
    if (!WriteAll(fd.get(), data + size_t(r) * width, width)) return WriteFailed();
  if (!fd.Close()) return WriteFailed();
  return true;
}

bool FastFloatImage::SaveBmp(const std::string& path) const {
  const uint64_t data_size = uint64_t(width) * height * 3;
  if (data_size + kHeaderSize > std::numeric_limits<uint32_t>::max() || (data == nullptr && data_size > 0)) {
    Error("Image cannot be written as a bitmap.");
    return false;
  }
  FileDescriptor fd(OpenForWriting(path));
  if (fd.get() < 0) return WriteFailed();
  uint8_t head[kHeaderSize];
  MakeHeader(head, width, height, 24, uint32_t(kHeaderSize), uint32_t(data_size));
  if (!WriteAll(fd.get(), head, sizeof(head))) return WriteFailed();
  uint8_t chunk[3 * 1024];
  for (uint32_t r = height; r-- > 0;) {
    const float* row = data + size_t(r) * width;
    for (uint32_t x = 0; x < width;) {
      const uint32_t count = std::min<uint32_t>(width - x, sizeof(chunk) / 3);
      for (uint32_t k = 0; k < count; ++k) {
        const float v = row[x + k];
        // Clamped to 0..255 and truncated; NaN has no brightness and gives 0.
        const uint8_t grey = v > 255.0f ? 255 : (v > 0.0f ? uint8_t(v) : 0);
        chunk[3 * k] = chunk[3 * k + 1] = chunk[3 * k + 2] = grey;
      }
      if (!WriteAll(fd.get(), chunk, 3 * count)) return WriteFailed();
      x += count;
    }
  }
  if (!fd.Close()) return WriteFailed();
  return true;
}
