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

std::string GoodSuffix(int64_t number) {
  char text[32];
  std::snprintf(text, sizeof text, "_%06" PRId64 ".bmp", number);
  return text;
}

}  // namespace

template <int kImagers>
BitmapCapture<kImagers>::BitmapCapture(const std::string& directory, int32_t width, int32_t height)
    : CameraBase<kImagers>(width, height, kPixelHalves),
      directory_(directory),
      frame_(size_t(std::max(width, 0)) * size_t(std::max(height, 0)) * kImagers) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(directory, ec)) {
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string name = it->path().filename().string();
      const size_t underscore = name.rfind('_');
      if (underscore != std::string::npos) frameSuffixes_.insert(name.substr(underscore));
    }
  }
  if (frameSuffixes_.empty()) {
    error_ = "bitmap folder \"" + directory + "\" holds no frames (files named <camera>_<frame>.bmp).";
  }
  const std::string goodFile = directory + "/goodframes.txt";
  if (fs::exists(goodFile, ec)) {
    std::ifstream in(goodFile);
    int count = 0;
    for (int32_t n = 0; count < kGoodFrameNumbers && in >> n; ++count) {
      goodSuffixes_.insert(GoodSuffix(n));
      goodSuffixes_.insert(GoodSuffix(int64_t(n) + 1));
    }
    if (count < kGoodFrameNumbers && error_.empty()) {
      error_ = "\"" + goodFile + "\" holds " + std::to_string(count) + " frame numbers, not " +
               std::to_string(kGoodFrameNumbers) + ".";
    }
  }
  this->RegisterRateControl(10);
}

template <int kImagers>
BitmapCapture<kImagers>::~BitmapCapture() {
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
        if (image.LoadBmp(path) && plane > 0 && image.width == width && image.height == height) {
          std::memcpy(frame_.data() + camera * plane, image.data, plane);
        }
      }
      this->OnFrameArrived(frame_.data(), SteadyMicroseconds());
      this->WaitUntilTaken(stop_);
      boost::this_thread::sleep_for(boost::chrono::milliseconds(1000 / std::max(rate_.load(), 1)));
      skip = int(random() % 3) + 5;
    }
    if (++frameCursor == frameSuffixes_.end()) frameCursor = frameSuffixes_.begin();
    if (!goodSuffixes_.empty() && ++goodCursor == goodSuffixes_.end()) goodCursor = goodSuffixes_.begin();
  }
}

template class BitmapCapture<2>;
