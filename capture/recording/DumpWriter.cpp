/*
 * Turns the latest images, calibrations and camera identity into dump files and bitmaps. The
 * setters store their data in one header message and one frame message, and Update then does the
 * file work that the current mode asks for. Header and frame records both pass through
 * WriteMessage, which serialises, compresses and appends them as tagged chunks. A null file_ means
 * that no file is being written, so records that follow a failure are dropped without checks in
 * the callers. One-shot modes swap back to the previous mode once their step is done.
 */
#include "capture/recording/DumpWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "capture/calibration/CalibrationMessages.h"
#include "capture/image/ImageMessages.h"
#include "messages/MessageIO.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"
#include "runtime/UserInterfaceLink.h"

namespace {

// These strings go into the header's type field, from which a reader tells the kinds of dump
// apart. Mode 4 falls to "NONE", which has no effect on its file because that mode writes no
// header.
const char* ModeTypeName(int32_t mode) {
  switch (mode) {
    case kDumpModeCalib:
      return "CALIB";
    case kDumpModeFrames:
      return "DUMP";
    case kDumpModeImages:
      return "IMAGE";
    default:
      return "NONE";
  }
}

// Tries `base` + ".bin", then `base` + "-1.bin", ... and opens the first name
// that does not exist yet, creating it. Null (and `path` empty) when none can
// be created.
std::FILE* CreateUniqueFile(const std::string& base, std::string& path) {
  for (int k = 0; k < 10000; ++k) {
    path = base;
    if (k > 0) path.append("-").append(std::to_string(k));
    path.append(".bin");
    // The "x" makes fopen fail when the name exists, so testing and creating are one step and no
    // other process can take the name in between. Any error but EEXIST ends the loop, since
    // another suffix would not cure it.
    std::FILE* file = std::fopen(path.c_str(), "wbx");
    if (file) return file;
    if (errno != EEXIST) break;
  }
  path.clear();
  return nullptr;
}

// Creates `base`, or `base` + "-1", "-2", ... when taken; returns the name
// made, or `base` when none could be made (the bitmap writes then report).
std::string CreateUniqueDirectory(const std::string& base) {
  for (int k = 0; k < 10000; ++k) {
    std::string name = base;
    if (k > 0) name.append("-").append(std::to_string(k));
    std::error_code ec;
    // For a directory that already exists, create_directory returns false without setting ec, and
    // the loop goes on to the next suffix. A set ec is a real failure and stops the search.
    if (std::filesystem::create_directory(name, ec)) return name;
    if (ec) break;
  }
  return base;
}

}  // namespace

DumpWriter::DumpWriter(const std::string& fixedPath) : fixedPath_(fixedPath) {
  header_.set_type(ModeTypeName(kDumpModeNone));
  GetImageSize(&imageWidth_, &imageHeight_, nullptr);
}

DumpWriter::~DumpWriter() {
  if (file_) std::fclose(file_);
}

// The caller must hold mutex_, which is not recursive. The old mode is kept for the later swap:
// going from 0 to 4 leaves previous mode 0, so after the automatic dump the swap gives mode 0
// again.
void DumpWriter::SetModeLocked(int32_t mode) {
  previousMode_ = mode_;
  mode_ = mode;
  header_.set_type(ModeTypeName(mode));
}

void DumpWriter::SetMode(int32_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  SetModeLocked(mode);
}

void DumpWriter::SetModeWithName(int32_t mode, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  namePrefix_ = name;
  if (mode == kDumpModeFrames) fixedPath_ = name;
  frameLimit_ = -1;
  SetModeLocked(mode);
}

void DumpWriter::RestorePreviousMode() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(mode_, previousMode_);
}

void DumpWriter::SetFixedPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  fixedPath_ = path;
}

// Converts before any lock is taken and leaves locking to SetCalibrationMessage; taking mutex_
// here as well would deadlock.
void DumpWriter::SetCalibration(int index, const CameraCalibration& calibration) {
  Vorn::Message::Calibration message;
  CalibrationToMessage(calibration, message);
  SetCalibrationMessage(index, message);
}

void DumpWriter::SetCameraInfo(const CameraInfo& info) {
  Vorn::Message::CameraInfo message;
  CameraInfoToMessage(info, message);
  SetCameraInfoMessage(message);
}

void DumpWriter::SetCalibrationMessage(int index, const Vorn::Message::Calibration& calibration) {
  if (index < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  while (header_.calibrations_size() <= index) header_.add_calibrations();
  *header_.mutable_calibrations(index) = calibration;
  ready_ = true;
}

// Only these two fields are copied, and ready_ is left alone, so a camera identity by itself does
// not make Update start a dump.
void DumpWriter::SetCameraInfoMessage(const Vorn::Message::CameraInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  Vorn::Message::CameraInfo* target = header_.mutable_camera_info();
  target->set_device_id(info.device_id());
  target->set_camera_count(info.camera_count());
}

void DumpWriter::SetDeviceCalibration(const DeviceCalibration& calibration) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!calibration.valid) {
    // Removes the block of an earlier device, so that a later header does not carry calibration
    // data that no longer applies.
    header_.clear_device_calibration();
    return;
  }
  const DeviceCalibration::Block block = calibration.Serialize();
  header_.set_device_calibration(block.data(), block.size());
}

// The two image slots are added on the first call and refilled afterwards, so the frame message
// holds just the newest pair. Images set twice between two updates therefore leave only the second
// pair to be written.
void DumpWriter::SetImages(const FastImage& left, const FastImage& right) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (frame_.images_size() < 2) frame_.add_images();
  FillImageMessage(left, *frame_.mutable_images(0));
  FillImageMessage(right, *frame_.mutable_images(1));
  ready_ = true;
}

void DumpWriter::SetFrameTimestamp(int64_t timestamp) {
  std::lock_guard<std::mutex> lock(mutex_);
  frame_.set_timestamp(timestamp);
}

// The size is cached from construction on, so a change in the configuration store has no effect on
// saved bitmaps until this is called.
void DumpWriter::RefreshImageSizes() {
  std::lock_guard<std::mutex> lock(mutex_);
  GetImageSize(&imageWidth_, &imageHeight_, nullptr);
}

void DumpWriter::Update() {
  std::string announce;
  bool notify = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_) return;
    switch (mode_) {
      case kDumpModeNone:
        // Resetting the counters here makes the next frame dump open a new file and the next
        // bitmap series create a new directory.
        framesWritten_ = 0;
        imageCounter_ = 0;
        if (file_) Close();
        break;
      case kDumpModeCalib:
        OpenFile();
        WriteHeader();
        Close();
        std::swap(mode_, previousMode_);
        break;
      case kDumpModeFrames:
        // The count, not file_, decides when to open. If opening or writing fails, the count still
        // rises and the remaining frames are dropped, instead of a new file being tried on every
        // update.
        if (framesWritten_ == 0) {
          OpenFile();
          WriteHeader();
        }
        WriteFrame();
        ++framesWritten_;
        // The count is raised before this test, so the 100000th frame is still written before the
        // file is ended.
        if (framesWritten_ == kMaxFrames || framesWritten_ + 1 == frameLimit_) {
          std::swap(mode_, previousMode_);
          framesWritten_ = 0;
          Close();
        }
        break;
      case kDumpModeImages:
        WriteImageDump();
        if (++imageCounter_ == kImageCycle) imageCounter_ = 0;
        std::swap(mode_, previousMode_);
        break;
      case kDumpModeAuto:
        // No header is written, so the file starts with its "FRME" chunk, which DumpReader reports
        // as kDumpReaderNoHeader.
        OpenFile();
        WriteFrame();
        Close();
        std::swap(mode_, previousMode_);
        // Only a file that was opened, completely written and closed.
        if (!currentPath_.empty()) {
          announce = currentPath_;
          notify = true;
        }
        ready_ = false;
        break;
      default:
        break;
    }
  }
  if (notify) NotifyAutoDumpSaved(announce);
}

// Update ignores the result: after a failure file_ is null and currentPath_ empty, which is enough
// for the later steps to do nothing.
bool DumpWriter::OpenFile() {
  if (file_) {
    // A file left open (a dump stopped without an update in mode 0) is ended first.
    WriteDumpEnd(file_);
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!fixedPath_.empty()) {
    currentPath_ = fixedPath_;
    file_ = std::fopen(currentPath_.c_str(), "wb");
  } else {
    std::string base = namePrefix_.empty() ? std::string() : namePrefix_ + "-";
    base += MakeDumpTimeStamp();
    file_ = CreateUniqueFile(base, currentPath_);
  }
  if (!file_) {
    WriteConsoleLine(ConsoleStream::Out, "cannot open file for dumping.");
    currentPath_.clear();
    return false;
  }
  return true;
}

// Clearing currentPath_ is what keeps Update from announcing an automatic dump that broke off.
void DumpWriter::FailFile(const char* line) {
  WriteConsoleLine(ConsoleStream::Out, line);
  if (file_) std::fclose(file_);
  file_ = nullptr;
  currentPath_.clear();
}

void DumpWriter::WriteMessage(const google::protobuf::MessageLite& message, const char (&tag)[4]) {
  if (!file_) return;
  const size_t size = MessageByteSize(message);
  // Checked before the cast to 32 bits, which could otherwise cut a huge size down to a small,
  // wrong length.
  if (size > kDumpMaxMessageBytes) {
    FailFile("dump record too large, dump file ended.");
    return;
  }
  const uint32_t n = static_cast<uint32_t>(size);
  uint8_t* space = codec_.MessageSpace(n);
  if (!SerializeMessageToArray(message, space, n) || !codec_.Encode(n)) {
    FailFile("error compressing dump chunk, dump file ended.");
    return;
  }
  // The chunk carries two lengths: n is the message size before compression, StoredSize() the
  // bytes that follow. The reader needs n to check what it inflates.
  if (!WriteDumpChunk(file_, tag, n, codec_.Stored(), codec_.StoredSize())) {
    FailFile("error writing dump file, dump file ended.");
  }
}

void DumpWriter::WriteHeader() { WriteMessage(header_, kDumpTagHead); }

void DumpWriter::WriteFrame() { WriteMessage(frame_, kDumpTagFrame); }

void DumpWriter::Close() {
  if (file_) {
    const bool ended = WriteDumpEnd(file_);
    // fclose writes out what is still buffered, so a full disk may show up only here; its result
    // counts as much as that of the end mark.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ended || !closed) {
      WriteConsoleLine(ConsoleStream::Out, "error writing dump file, dump file ended.");
      currentPath_.clear();
    }
  }
  // Cleared even when no file was open, so after a finished or failed dump Update waits for new
  // images or a calibration.
  ready_ = false;
}

void DumpWriter::WriteImageDump() {
  // A series shares one directory, made for its first pair. With the counter at 7 the files are
  // image0_00007.bmp and image1_00007.bmp; after 9999 it wraps to 0 and a new directory follows.
  if (imageCounter_ == 0) imageDirectory_ = CreateUniqueDirectory(MakeDumpTimeStamp());
  // Widening before multiplying avoids 32-bit overflow, and negative sizes count as 0. For 640 x
  // 480 each image must hold at least 307200 bytes, or the memcpy below would read past its data.
  const uint64_t bytes = uint64_t(std::max(imageWidth_, 0)) * uint64_t(std::max(imageHeight_, 0));
  for (int i = 0; i < 2; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%05d", imageCounter_);
    const std::string path = imageDirectory_ + "/image" + std::to_string(i) + "_" + number + ".bmp";
    if (i >= frame_.images_size() || frame_.images(i).data().size() < bytes) {
      WriteConsoleLine(ConsoleStream::Out, "no image of the current size to save.");
      continue;
    }
    FastImage image(static_cast<uint32_t>(imageWidth_), static_cast<uint32_t>(imageHeight_));
    if (image.data) std::memcpy(image.data, frame_.images(i).data().data(), bytes);
    image.SaveBmp(path);
    image.Release();
  }
  ready_ = false;
}

int32_t DumpWriter::GetMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

int32_t DumpWriter::GetPreviousMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return previousMode_;
}

// Returns a copy, because another thread's Update may change currentPath_ as soon as the lock is
// released.
std::string DumpWriter::GetCurrentPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentPath_;
}

int32_t DumpWriter::GetFramesWritten() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return framesWritten_;
}

bool DumpWriter::IsReady() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_;
}

bool DumpWriter::IsFileOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ != nullptr;
}
