// One camera's frames from a numbered series of bitmap files: the series is
// named by the path of its first file, which ends in five digits and ".bmp"
// ("cam0/img_00007.bmp" plays img_00007.bmp, img_00008.bmp, ...). The frame
// counter is the number of the next file; the series ends at the first
// missing or unreadable file (the step then reports no new frame). Every
// frame read counts as new: its timestamp is the previous one plus 1.
#pragma once

#include <string>

#include "capture/cameras/VideoCaptureBase.h"

class ImageSequenceReader : public VideoCaptureBase {
 public:
  // `firstPath`: the path of the first bitmap of the series. One that
  // does not end in five digits and ".bmp" gives a source whose reads fail
  // (with one line on standard output).
  ImageSequenceReader(const std::string& firstPath, int32_t cameraIndex);
  ~ImageSequenceReader() override;

  // The file the next read loads.
  std::string NextFileName();
  const std::string& GetPrefix() const { return prefix_; }

 protected:
  bool OpenDevice() override { return true; }
  bool StartStream() override { return true; }
  bool StopStream() override { return true; }
  bool ReadFrame() override;
  // Sleeps 16 ms (an interruptible sleep).
  void Pace() override;
  int64_t GetFrameTimestamp() override;
  void BeforePublish() override {}
  void Publish() override { WriteOutput(); }

 private:
  std::string prefix_;
  bool valid_ = false;
  bool reportedInvalid_ = false;
};
