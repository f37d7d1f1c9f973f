/*
 * Reads dump files: a header chunk, then frames loaded on demand. The constructor opens the file
 * and reads the header, which sets mode_ and, for recordings, builds an index of chunk positions
 * and loads the first frame to be played. ReadFrame maps a playback index through the configured
 * start and count to an indexed chunk, and LoadChunkAt decodes it into frame_. The getters return
 * what frame_ holds without taking the lock, so a caller must finish with one frame before another
 * is read.
 */
#include "capture/recording/DumpReader.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

#include "capture/calibration/CalibrationMessages.h"
#include "capture/image/ImageMessages.h"
#include "messages/MessageIO.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"

namespace {
bool ReadExactly(std::FILE* file, void* out, size_t bytes) { return std::fread(out, 1, bytes, file) == bytes; }

// Whether the cut-off warning is due for `file`: once a run for each file
// (by device, inode, size and modification time), however often it is
// opened (a host checks a recording, its camera and its calibration loading
// open it too, and again at each camera-mode change). A file changed since
// is warned about again.
bool FirstCutOffWarning(std::FILE* file) {
  struct stat info {};
  // Without file details there is no key to remember, so the warning is given.
  if (::fstat(fileno(file), &info) != 0) return true;
  static std::mutex lock;
  static std::set<std::tuple<dev_t, ino_t, off_t, time_t, long>> warned;
  std::lock_guard<std::mutex> guard(lock);
  // The insertion succeeds just for a key not yet in the set, which makes it both the test and the
  // record.
  return warned.emplace(info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec).second;
}
}  // namespace

DumpReader::DumpReader(const char* path) {
  int start = 0;
  if (LoadAttribute("dump_start_frame", start)) startFrame_ = start;
  // A missing or negative count leaves frameCount_ at its initial value.
  int count = -1;
  if (LoadAttribute("dump_num_frame", count) && count >= 0) frameCount_ = count;
  if (path && Open(path)) ReadHeader();
}

DumpReader::~DumpReader() {
  if (file_) std::fclose(file_);
}

bool DumpReader::Open(const char* path) {
  file_ = std::fopen(path, "rb");
  if (file_ && fseeko(file_, 0, SEEK_END) == 0) {
    // The size bounds the lengths that chunks declare; the seek back lets ReadHeader start at byte
    // 0.
    fileSize_ = ftello(file_);
    if (fileSize_ >= 0 && fseeko(file_, 0, SEEK_SET) == 0) return true;
  }
  if (file_) std::fclose(file_);
  file_ = nullptr;
  WriteConsoleLine(ConsoleStream::Out, "cannot open dump file");
  return false;
}

int32_t DumpReader::ModeFromType(const std::string& type) {
  if (type == "CALIB") return kDumpReaderCalib;
  if (type == "DUMP") return kDumpReaderFrames;
  if (type == "IMAGE") return kDumpReaderImages;
  return kDumpReaderNone;
}

// The stream must already stand at `position`, the offset just after a tag. With 1000 bytes in the
// file and lengths at 4, the body starts at 12 and 988 bytes remain.
bool DumpReader::ReadLengths(int64_t position, uint32_t& n, uint32_t& m) {
  uint8_t lengths[8];
  if (!ReadExactly(file_, lengths, sizeof lengths)) return false;
  n = GetDumpU32(lengths);
  m = GetDumpU32(lengths + 4);
  const int64_t body = position + int64_t(sizeof lengths);
  const uint64_t remaining = fileSize_ > body ? uint64_t(fileSize_ - body) : 0;
  return DumpChunkLengthsFit(n, m, remaining);
}

void DumpReader::ReadHeader() {
  std::lock_guard<std::mutex> guard(lock_);
  mode_ = kDumpReaderNone;
  char tag[4];
  if (!ReadExactly(file_, tag, 4)) return;
  if (std::memcmp(tag, kDumpTagFrame, 4) == 0) {
    // No index is built for such a file, so ReadFrame finds no frames in it.
    mode_ = kDumpReaderNoHeader;
    return;
  }
  if (std::memcmp(tag, kDumpTagHead, 4) != 0) return;
  uint32_t n = 0, m = 0;
  if (!ReadLengths(4, n, m)) {
    WriteConsoleLine(ConsoleStream::Out, "dump header chunk does not fit the file.");
    return;
  }
  if (!ReadChunkBody(n, m)) return;
  if (!ParseMessageFromArray(header_, codec_.Message(), n)) {
    WriteConsoleLine(ConsoleStream::Out, "dump header cannot be parsed.");
    header_.Clear();
    return;
  }
  if (header_.calibrations_size() > 0) {
    calibWidth_ = header_.calibrations(0).width();
    calibHeight_ = header_.calibrations(0).height();
  }
  const int32_t mode = ModeFromType(header_.type());
  // Set before the index is built, because LoadChunkAt refuses to load while the mode is
  // kDumpReaderNone.
  mode_ = mode;
  if (mode == kDumpReaderCalib) {
    UseConfiguredImageSize();
  } else if (mode == kDumpReaderFrames || mode == kDumpReaderImages) {
    bool sized = false;
    // When the first frame cannot be loaded or has no image, the mode stays set and the
    // calibration's size stands in.
    if (BuildFrameIndex() && frame_.images_size() > 0) {
      width_ = frame_.images(0).width();
      height_ = frame_.images(0).height();
      sized = true;
    }
    if (!sized) {
      width_ = calibWidth_;
      height_ = calibHeight_;
    }
  }
}

void DumpReader::UseConfiguredImageSize() {
  GetImageSize(&width_, &height_, nullptr);
  // One missing side replaces both, so width and height come from the same source.
  if (width_ == 0 || height_ == 0) {
    width_ = calibWidth_;
    height_ = calibHeight_;
  }
}

// Runs under the lock, from ReadHeader.
bool DumpReader::BuildFrameIndex() {
  index_.clear();
  bool damaged = false;
  for (;;) {
    char tag[4];
    // The scan starts right after the header chunk. End of file, "ENDD" or another tag ends it
    // without counting as damage.
    if (!ReadExactly(file_, tag, 4) || std::memcmp(tag, kDumpTagFrame, 4) != 0) break;
    const int64_t position = ftello(file_);
    uint32_t n = 0, m = 0;
    if (position < 0 || !ReadLengths(position, n, m)) {
      damaged = true;
      break;
    }
    // The stored position is that of the two lengths, not of the tag, as LoadChunkAt expects.
    index_.push_back(position);
    // Bodies are skipped, not decoded: lengths at 104 with m = 500 put the next tag at 612.
    if (fseeko(file_, position + 8 + int64_t(m), SEEK_SET) != 0) break;
  }
  // The scan may have ended at the end of the file (no "ENDD"); loads seek
  // from here on, so the end-of-file state must not stick.
  std::clearerr(file_);
  if (damaged && FirstCutOffWarning(file_)) {
    WriteConsoleLine(ConsoleStream::Out, "dump file is cut off or damaged after frame " +
                                             std::to_string(index_.size()) + "; the frames before it play.");
  }
  if (index_.empty()) return false;
  // The first frame to be played; the lock is already held.
  int64_t j = int64_t(startFrame_);
  if (j < 0 || frameCount_ <= 0) return false;
  // A start beyond the end wraps: start 250 in a file of 100 frames loads frame 50.
  j %= int64_t(index_.size());
  if (!LoadChunkAt(index_[size_t(j)])) return false;
  // Recorded so that a following ReadFrame(0) finds its frame already loaded.
  currentFrame_ = static_cast<int32_t>(j);
  return true;
}

bool DumpReader::IsPlayable(int32_t index) const {
  // Indexes from -startFrame_ to frameCount_ - 1 pass. The sums are taken in 64 bits so that large
  // settings cannot overflow.
  const int64_t j0 = int64_t(index) + int64_t(startFrame_);
  return mode_ != kDumpReaderNone && !index_.empty() && j0 >= 0 &&
         j0 < int64_t(startFrame_) + int64_t(frameCount_);
}

int32_t DumpReader::FileFrameIndex(int32_t index) const {
  const int64_t n = int64_t(index_.size());
  const int64_t j0 = int64_t(index) + int64_t(startFrame_);
  // An index that maps to no frame comes back unchanged.
  return n == 0 || j0 < 0 ? index : static_cast<int32_t>(j0 % n);
}

bool DumpReader::ReadFrame(int32_t index) {
  if (mode_ == kDumpReaderNone) return false;
  const int64_t j0 = int64_t(index) + int64_t(startFrame_);
  // The limit is the configured count, not the file's length, so playback may loop: with start 10,
  // count 200 and 100 frames in the file, index 95 gives 105 and reads frame 5.
  if (j0 < 0 || j0 >= int64_t(startFrame_) + int64_t(frameCount_)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t n = int64_t(index_.size());
  if (n == 0) return false;
  const int64_t j = j0 % n;
  if (j == currentFrame_) return true;
  // A failed load may leave frame_ cleared or still holding the old frame, so the number is
  // dropped first; otherwise a later request for the old frame would be answered without loading
  // it.
  currentFrame_ = -1;
  if (!LoadChunkAt(index_[size_t(j)])) return false;
  currentFrame_ = static_cast<int32_t>(j);
  return true;
}

bool DumpReader::LoadChunkAt(int64_t position) {
  if (mode_ == kDumpReaderNone || !file_) return false;
  // An earlier short read may have left the end-of-file or error state set.
  std::clearerr(file_);
  if (fseeko(file_, position, SEEK_SET) != 0) return false;
  uint32_t n = 0, m = 0;
  if (!ReadLengths(position, n, m)) return false;
  if (!ReadChunkBody(n, m)) return false;
  if (!ParseMessageFromArray(frame_, codec_.Message(), n)) {
    WriteConsoleLine(ConsoleStream::Out, "dump frame cannot be parsed.");
    // Cleared so that the getters do not hand out a partly parsed frame.
    frame_.Clear();
    return false;
  }
  for (const auto& image : frame_.images()) {
    // GetImageData returns a bare pointer without a length, so callers depend on each image
    // holding all the bytes its size calls for.
    if (!ImageMessageIsComplete(image)) {
      WriteConsoleLine(ConsoleStream::Out, "dump frame holds an image shorter than its size.");
      frame_.Clear();
      return false;
    }
  }
  return true;
}

bool DumpReader::ReadChunkBody(uint32_t n, uint32_t m) {
  // The lengths must have passed ReadLengths first, since the buffers are sized from them.
  uint8_t* stored = codec_.StoredSpace(n, m);
  if (!ReadExactly(file_, stored, m)) {
    WriteConsoleLine(ConsoleStream::Out, "error reading compressed chunk, file reported bad()");
    return false;
  }
  if (!codec_.Decode(n, m)) {
    WriteConsoleLine(ConsoleStream::Out, "error decompress chunk.");
    return false;
  }
  return true;
}

int64_t DumpReader::GetTimestamp() const { return frame_.timestamp(); }

const Vorn::Message::Image* DumpReader::GetImage(int index) const {
  if (index < 0 || index >= frame_.images_size()) return nullptr;
  return &frame_.images(index);
}

const uint8_t* DumpReader::GetImageData(int index) const {
  const Vorn::Message::Image* image = GetImage(index);
  // The pointer leads into frame_ and holds until the next load changes it.
  return image ? reinterpret_cast<const uint8_t*>(image->data().data()) : nullptr;
}

bool DumpReader::GetCalibration(int camera, CameraCalibration& out) {
  if (mode_ == kDumpReaderNone || mode_ == kDumpReaderNoHeader) return false;
  if (camera < 0 || camera >= header_.calibrations_size()) return false;
  if (!CalibrationFromMessage(header_.calibrations(camera), out)) return false;
  // Integer factors by which the dump's images are smaller than the
  // calibration's; images without a size, or larger than the calibration,
  // have no such factor.
  if (width_ <= 0 || height_ <= 0 || calibWidth_ < width_ || calibHeight_ < height_) return false;
  // Height comes first. A calibration of 1280 x 960 with images of 640 x 240 gives 4 and 2; a
  // ratio that is not whole is rounded down.
  out.Model().SetPixelScale(calibHeight_ / height_, calibWidth_ / width_);
  return true;
}

bool DumpReader::LoadCameraInfo() {
  // A mode in this range means that a header was read and its type recognised.
  if (mode_ < kDumpReaderCalib || mode_ > kDumpReaderImages || !header_.has_camera_info()) return false;
  return CameraInfoFromMessage(header_.camera_info());
}

void DumpReader::ApplyImageSizes() {
  if (!file_) return;
  SetImageSize(width_, height_);
  // Without a calibration in the header, the calibration image size is left as it was.
  if (header_.calibrations_size() > 0) {
    SetCalibImageSize(header_.calibrations(0).width(), header_.calibrations(0).height());
  }
  SetSourceImageSize(width_, height_);
}
