// BitmapCapture plays stereo pairs stored as bitmap files in one folder, on a
// thread of its own at an adjustable rate (docs/formats.md, "Bitmap folders").
// Each frame is two files, the camera number (0 or 1) followed by the frame's
// suffix, which begins with an underscore; an optional "goodframes.txt"
// names nine frames that are shown about half of the time. Playback walks the
// sorted suffixes and shows every sixth to eighth entry, at random, with the
// time of a steady clock as the timestamp. The camera plays at the folder's
// own image size, that of its first pair, whatever the camera mode: a folder
// recorded in either mode plays as it was recorded.
//
// A missing or empty folder, or a "goodframes.txt" with fewer than nine
// numbers, is an error that Open reports (and CameraBase::Run then fails).
//
// Threading: Open (called by CameraBase::Run) starts the playback thread,
// which alone loads the bitmaps and fills the frame buffer. The rate may be
// set from any thread (control 0). The destructor stops the playback thread
// and waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "capture/cameras/CameraBase.h"

template <int kImagers>
class BitmapCapture : public CameraBase<kImagers> {
 public:
  // Frame numbers "goodframes.txt" must hold.
  static constexpr int kGoodFrameNumbers = 9;

  // A camera over the bitmaps in `directory`, of their own image size, or of
  // width x height when none of them can be read; rate 10.
  BitmapCapture(const std::string& directory, int32_t width, int32_t height);
  ~BitmapCapture() override;

  // Control 0 sets the playback rate (clamped to 1..100); others are ignored.
  void SetDeviceControl(int32_t id, int32_t value) override;
  // Starts the playback thread; false, with a line on standard output, when
  // the folder gives nothing to play or "goodframes.txt" is short.
  bool Open() override;
  // The playback loop; runs until the camera is destroyed.
  virtual void Play();

  const std::set<std::string>& GetFrameSuffixes() const { return frameSuffixes_; }
  const std::set<std::string>& GetGoodSuffixes() const { return goodSuffixes_; }
  int32_t GetRate() const { return rate_.load(); }

 private:
  // What a folder holds: its frame suffixes and the image size to play.
  struct Folder {
    std::set<std::string> suffixes;
    int32_t width = 0;
    int32_t height = 0;
  };
  static Folder ReadFolder(const std::string& directory, int32_t width, int32_t height);
  BitmapCapture(const std::string& directory, Folder folder);

  const std::string directory_;
  std::set<std::string> frameSuffixes_;
  std::set<std::string> goodSuffixes_;
  std::string error_;  // why the folder cannot be played; empty when it can
  std::atomic<int32_t> rate_{10};
  std::atomic<bool> stop_{false};
  boost::thread thread_;
  FastImage images_[kImagers];
  std::vector<uint8_t> frame_;  // left plane, then right plane
};

extern template class BitmapCapture<2>;
