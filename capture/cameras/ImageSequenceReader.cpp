/*
 * Plays a numbered bitmap series as one camera's source, with the inherited frame counter as the
 * file number. The constructor splits the first path into prefix and number and seeds the counter.
 * Each read builds a file name from the counter and copies the loaded bitmap into the current
 * image, and the timestamp step of 1 makes the base count the frame as new.
 */
#include "capture/cameras/ImageSequenceReader.h"

#include <boost/thread/thread.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "runtime/ConsoleOutput.h"

ImageSequenceReader::ImageSequenceReader(const std::string& firstPath, int32_t cameraIndex)
    : VideoCaptureBase(cameraIndex) {
  // "cam0/img_00007.bmp" gives the prefix "cam0/img_" and counter 7. An early return leaves valid_
  // false, which ReadFrame checks first.
  const size_t at = firstPath.find(".bmp");
  if (at == std::string::npos || at < 5) return;
  int32_t number = 0;
  for (size_t i = at - 5; i < at; ++i) {
    // isdigit is undefined for negative values, which a plain char can hold, hence the unsigned
    // conversion.
    const unsigned char c = static_cast<unsigned char>(firstPath[i]);
    if (!std::isdigit(c)) return;
    number = number * 10 + (c - '0');
  }
  prefix_ = firstPath.substr(0, at - 5);
  valid_ = true;
  SetFrameCounter(number);
}

ImageSequenceReader::~ImageSequenceReader() { StopAndJoin(); }

std::string ImageSequenceReader::NextFileName() {
  int64_t timestamp = 0;
  int32_t counter = 0;
  GetTimestamp(timestamp, counter);
  char digits[16];
  // Counter 7 becomes "00007"; from 100000 on the number takes six digits.
  std::snprintf(digits, sizeof digits, "%05d", counter);
  return prefix_ + digits + ".bmp";
}

bool ImageSequenceReader::ReadFrame() {
  if (!valid_) {
    if (!reportedInvalid_) {
      WriteConsoleLine(ConsoleStream::Out, "image sequence: the first file must end in five digits and \".bmp\".");
      reportedInvalid_ = true;
    }
    return false;
  }
  // The loaded image must have the source's size: the output slot and the
  // paired camera read width x height bytes of it.
  // A missing file is the end of the series, not an error worth a line.
  const std::string name = NextFileName();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(name, ec)) return false;
  FastImage loaded;
  if (!loaded.LoadBmp(name)) {
    loaded.Release();
    return false;
  }
  const bool fits = loaded.width == current_.width && loaded.height == current_.height && current_.data != nullptr;
  if (fits) FastImage::Copy(loaded, current_);
  loaded.Release();
  return fits;
}

void ImageSequenceReader::Pace() { boost::this_thread::sleep_for(boost::chrono::milliseconds(16)); }

int64_t ImageSequenceReader::GetFrameTimestamp() {
  int64_t timestamp = 0;
  int32_t counter = 0;
  GetTimestamp(timestamp, counter);
  return timestamp + 1;
}
