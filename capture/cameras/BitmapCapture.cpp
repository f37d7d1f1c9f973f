/*
 * Scans a folder of bitmap pairs once at construction, then plays them endlessly from a thread
 * that Open starts. The listing yields a sorted set of suffixes and the image size, which the base
 * class needs before anything else is built. Problems found then are kept as text and make each
 * Open fail. The playback thread loads both bitmaps of a suffix, packs them one after the other
 * into the frame buffer and passes that to OnFrameArrived, where consumers take over. Destruction
 * must end the consumers before the thread.
 */
#include "capture/cameras/BitmapCapture.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <boost/chrono.hpp>

#include "runtime/ConsoleOutput.h"
#include "runtime/ThreadBase.h"

namespace {

// Microseconds of the process clock. Its origin is taken while the process
// starts, so no frame gets the timestamp 0, which the camera base would take
// for a repeat of its initial timestamp.
int64_t SteadyMicroseconds() { return static_cast<int64_t>(elapsedSeconds() * 1e6); }

// Pads to at least six digits, so 12 gives "_000012.bmp". A good frame loads only if its file name
// is padded the same way.
std::string GoodSuffix(int64_t number) {
  char text[32];
  std::snprintf(text, sizeof text, "_%06" PRId64 ".bmp", number);
  return text;
}

// Bitmaps tried for the folder's image size before the given one is taken.
constexpr int kSizeProbes = 16;

}  // namespace

template <int kImagers>
typename BitmapCapture<kImagers>::Folder BitmapCapture<kImagers>::ReadFolder(const std::string& directory,
                                                                             int32_t width, int32_t height) {
  namespace fs = std::filesystem;
  // The suffix runs from the last underscore, so "0_000012.bmp" and "1_000012.bmp" both give
  // "_000012.bmp" and the set keeps one entry per pair. Names without an underscore, such as
  // "goodframes.txt", drop out; the extension is not checked.
  Folder folder;
  std::error_code ec;
  if (fs::is_directory(directory, ec)) {
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string name = it->path().filename().string();
      const size_t underscore = name.rfind('_');
      if (underscore != std::string::npos) folder.suffixes.insert(name.substr(underscore));
    }
  }
  // The first pair that loads gives the size: a folder recorded in another
  // camera mode than the configured one still plays.
  folder.width = width;
  folder.height = height;
  int probes = 0;
  // Only camera 0's file is tried, in sorted order. Unreadable files are passed over, and after 16
  // failures the given size stands.
  for (const std::string& suffix : folder.suffixes) {
    if (++probes > kSizeProbes) break;
    FastImage image;
    const bool loaded = image.LoadBmp(directory + "/0" + suffix);
    const int32_t w = int32_t(image.width), h = int32_t(image.height);
    image.Release();
    if (loaded && w > 0 && h > 0) {
      folder.width = w;
      folder.height = h;
      break;
    }
  }
  return folder;
}

// Delegates because the base takes its size at construction and keeps it constant, so the folder
// has to be read first.
template <int kImagers>
BitmapCapture<kImagers>::BitmapCapture(const std::string& directory, int32_t width, int32_t height)
    : BitmapCapture(directory, ReadFolder(directory, width, height)) {}

template <int kImagers>
BitmapCapture<kImagers>::BitmapCapture(const std::string& directory, Folder folder)
    : CameraBase<kImagers>(folder.width, folder.height, kPixelHalves),
      directory_(directory),
      frameSuffixes_(std::move(folder.suffixes)),
      frame_(size_t(std::max(folder.width, 0)) * size_t(std::max(folder.height, 0)) * kImagers) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (frameSuffixes_.empty()) {
    error_ = "bitmap folder \"" + directory + "\" holds no frames (files named <camera>_<frame>.bmp).";
  }
  const std::string goodFile = directory + "/goodframes.txt";
  if (fs::exists(goodFile, ec)) {
    std::ifstream in(goodFile);
    int count = 0;
    for (int32_t n = 0; count < kGoodFrameNumbers && in >> n; ++count) {
      // Each listed number also brings in its successor: 12 adds the suffixes for 12 and 13. The
      // 64-bit sum keeps the largest int32 from overflowing.
      goodSuffixes_.insert(GoodSuffix(n));
      goodSuffixes_.insert(GoodSuffix(int64_t(n) + 1));
    }
    // An empty folder's message is kept in preference to this one.
    if (count < kGoodFrameNumbers && error_.empty()) {
      error_ = "\"" + goodFile + "\" holds " + std::to_string(count) + " frame numbers, not " +
               std::to_string(kGoodFrameNumbers) + ".";
    }
  }
  this->RegisterRateControl(10);
}

template <int kImagers>
BitmapCapture<kImagers>::~BitmapCapture() {
  // This comes first so that no consumer can still be inside Open, starting the thread while it is
  // joined. The interruption then cuts short a sleep in Play, and the images are released only
  // after their one user has ended.
  this->EndConsumers();
  stop_ = true;
  thread_.interrupt();
  if (thread_.joinable()) thread_.join();
  for (FastImage& image : images_) image.Release();
}

template <int kImagers>
void BitmapCapture<kImagers>::SetDeviceControl(int32_t id, int32_t value) {
  // A forced rate of 0 or less would stop the clock (and divide by zero).
  if (id == kControlPlaybackRate) rate_ = std::clamp(value, 1, 100);
}

template <int kImagers>
bool BitmapCapture<kImagers>::Open() {
  if (!error_.empty()) {
    WriteConsoleLine(ConsoleStream::Out, error_);
    return false;
  }
  // A repeated Open finds the thread joinable and does not start a second one.
  if (!thread_.joinable()) {
    thread_ = boost::thread([this] {
      try {
        Play();
      } catch (const boost::thread_interrupted&) {
        // The camera is being destroyed.
      }
    });
  }
  return true;
}

template <int kImagers>
void BitmapCapture<kImagers>::Play() {
  std::mt19937 random(static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  const uint32_t width = uint32_t(std::max(this->GetWidth(), 0));
  const uint32_t height = uint32_t(std::max(this->GetHeight(), 0));
  const size_t plane = size_t(width) * height;
  // Open refuses an empty folder, so this cursor points at an entry when the thread starts. The
  // good cursor may be the end and is read only when the good set has entries.
  auto frameCursor = frameSuffixes_.begin();
  auto goodCursor = goodSuffixes_.begin();
  int skip = 0;
  while (!stop_.load()) {
    if (--skip < 0) {
      const bool good = !goodSuffixes_.empty() && (random() & 1u) != 0;
      const std::string& suffix = good ? *goodCursor : *frameCursor;
      for (int camera = 0; camera < kImagers; ++camera) {
        FastImage& image = images_[camera];
        const std::string path = directory_ + "/" + std::to_string(camera) + suffix;
        // A bitmap that is missing or of another size leaves its plane as it was, showing the
        // previous picture or the initial zeros. The frame is still delivered.
        if (image.LoadBmp(path) && plane > 0 && image.width == width && image.height == height) {
          std::memcpy(frame_.data() + camera * plane, image.data, plane);
        }
      }
      this->OnFrameArrived(frame_.data(), SteadyMicroseconds());
      this->WaitUntilTaken(stop_);
      // Rate 10 sleeps 100 ms and rate 30 sleeps 33 ms, on top of the time for loading and
      // delivery.
      boost::this_thread::sleep_for(boost::chrono::milliseconds(1000 / std::max(rate_.load(), 1)));
      // A skip of 5 passes over five entries and shows the sixth; 7 shows the eighth. The initial
      // 0 shows the first entry at once.
      skip = int(random() % 3) + 5;
    }
    // Both cursors move on for skipped entries too, whichever set the last frame came from, and
    // wrap separately.
    if (++frameCursor == frameSuffixes_.end()) frameCursor = frameSuffixes_.begin();
    if (!goodSuffixes_.empty() && ++goodCursor == goodSuffixes_.end()) goodCursor = goodSuffixes_.begin();
  }
}

template class BitmapCapture<2>;
