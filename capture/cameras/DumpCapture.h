// DumpCapture is a camera that plays the frames of a dump file (a frame or
// image dump) on a thread of its own at an adjustable rate, with the recorded
// timestamps, so that the processing chain runs on recorded data exactly as
// on a live device. "dump_start_frame" and "dump_num_frame" choose the frames
// (DumpReader); with the defaults a dump repeats for 999999 frames.
//
// Threading: Open (called by CameraBase::Run) starts the playback thread,
// which alone uses the reader and the frame buffer and hands each frame to
// the camera base. The rate may be set from any thread (control 0). The
// destructor stops the playback thread and waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "capture/cameras/CameraBase.h"
#include "capture/recording/DumpReader.h"

class DumpCapture : public CameraBase<2> {
 public:
  // A camera over the dump at `path`, rate 30. Its images have the dump's
  // own size when the dump holds frames (a recording plays whatever camera
  // mode it was made in), else width x height.
  DumpCapture(const std::string& path, int32_t width, int32_t height);
  ~DumpCapture() override;

  // Control 0 sets the playback rate (clamped to 1..100); others are ignored.
  void SetDeviceControl(int32_t id, int32_t value) override;
  // Starts the playback thread. False, with a line on standard output, when
  // the dump holds no frame to play (missing or unusable file, no header,
  // a calibration file).
  bool Open() override;
  // The playback loop: plays frames until the dump is exhausted, a frame
  // cannot be loaded or does not hold two images of the camera's size (one
  // line names the file and the frame), or the camera is destroyed. Returns
  // false then.
  virtual bool Play();

  int32_t GetRate() const { return rate_.load(); }
  // True from Open until the playback loop has ended.
  bool IsPlaying() const { return playing_.load(); }
  const DumpReader& GetReader() const { return *reader_; }

 private:
  DumpCapture(std::unique_ptr<DumpReader> reader, const std::string& path, int32_t width, int32_t height);

  const std::string path_;
  std::unique_ptr<DumpReader> reader_;
  std::vector<uint8_t> frame_;  // left plane, then right plane
  std::atomic<int32_t> rate_{30};
  std::atomic<bool> stop_{false};
  std::atomic<bool> playing_{false};
  boost::thread thread_;
};
