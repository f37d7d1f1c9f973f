// One camera's frames out of a dump file, read through a DumpReader that the
// two cameras of a paired camera share (stepped one after the other on the
// pairing thread). Each source asks for dump frames by its own frame counter,
// which advances when a frame's timestamp differs from the previous one; a
// dump frame that repeats the previous frame's timestamp is passed over, so
// playback moves on instead of asking for the same frame again.
#pragma once

#include "capture/recording/DumpReader.h"
#include "capture/cameras/VideoCaptureBase.h"

class ImageDumpReader : public VideoCaptureBase {
 public:
  // `reader` is shared and not owned; it must outlive the source.
  ImageDumpReader(int32_t cameraIndex, DumpReader* reader);
  ~ImageDumpReader() override;

 protected:
  bool OpenDevice() override { return true; }
  bool StartStream() override { return true; }
  bool StopStream() override { return true; }
  // Copies this camera's image of the next dump frame into the current
  // image. False without a reader, past the playback's end, or when the frame
  // has no image of the source's size for this camera.
  bool ReadFrame() override;
  void Pace() override {}
  int64_t GetFrameTimestamp() override { return frameTimestamp_; }
  void BeforePublish() override {}
  void Publish() override { WriteOutput(); }

 private:
  DumpReader* reader_;
  int64_t frameTimestamp_ = 0;
  int32_t skipped_ = 0;  // dump frames passed over for a repeated timestamp
  bool reportedMismatch_ = false;
};
