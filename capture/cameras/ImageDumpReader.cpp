/*
 * Serves one camera's images of a stereo dump as a capture source. ReadFrame adds the repeats
 * passed over to the stored frame counter to get a dump index, loads that frame through the shared
 * reader and copies out its own camera's image. The base class then takes the timestamp from
 * GetFrameTimestamp and decides whether the frame is new.
 */
#include "capture/cameras/ImageDumpReader.h"

#include <cstring>

#include "runtime/ConsoleOutput.h"

ImageDumpReader::ImageDumpReader(int32_t cameraIndex, DumpReader* reader)
    : VideoCaptureBase(cameraIndex), reader_(reader) {}

ImageDumpReader::~ImageDumpReader() { StopAndJoin(); }

bool ImageDumpReader::ReadFrame() {
  if (reader_ == nullptr || current_.data == nullptr) return false;
  int64_t stored = 0;
  int32_t counter = 0;
  GetTimestamp(stored, counter);
  // With counter 5 and one repeat passed over, dump frame 6 is read. The 64-bit sum cannot
  // overflow before the range check.
  const int64_t index = int64_t(counter) + skipped_;
  if (index > INT32_MAX || !reader_->ReadFrame(static_cast<int32_t>(index))) return false;
  const Vorn::Message::Image* image = reader_->GetImage(cameraIndex_);
  if (image == nullptr || uint32_t(image->width()) != current_.width ||
      uint32_t(image->height()) != current_.height) {
    if (!reportedMismatch_) {
      WriteConsoleLine(ConsoleStream::Out, "dump playback: frame " + std::to_string(index) + " has no image " +
                                               std::to_string(cameraIndex_) + " of the source's size.");
      reportedMismatch_ = true;
    }
    return false;
  }
  std::memcpy(current_.data, reader_->GetImageData(cameraIndex_), size_t(current_.width) * current_.height);
  frameTimestamp_ = reader_->GetTimestamp();
  // A repeated timestamp does not advance the counter; the next read then
  // takes the dump frame after this one.
  if (frameTimestamp_ == stored) ++skipped_;
  return true;
}
