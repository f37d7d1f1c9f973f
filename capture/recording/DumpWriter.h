// DumpWriter records what the tracking service sees: frame dumps (a "HEAD"
// chunk with the camera's identity and calibrations, one "FRME" chunk per
// frame with the two camera images and the frame timestamp, then "ENDD"),
// calibration files, automatic single-frame dumps and bitmap image pairs.
// File layout: docs/formats.md, "Dump files".
//
// The service owns one writer. The processing thread feeds it (calibrations,
// camera identity, images), the pipeline thread stamps each frame and calls
// Update once per frame, and the command loop and the GUI switch its mode.
//
// Threading: every operation takes the writer's mutex, so these threads may
// call it at any time; a frame's chunk is written from the images and stamp
// that were set last. The automatic-dump notification is made after the
// mutex is released.
//
// Files: a fixed path is used exactly as given and replaces an existing file.
// A generated name is the name prefix, "-" (both only with a prefix), the
// local time as six digits and ".bin"; it never replaces an existing file:
// when the name is taken, "-1", "-2", ... is added before ".bin". Each chunk
// is flushed as it is written, so a cut-off dump keeps every chunk before
// the cut. A failed open, compression or write prints one line on standard
// output and ends that file: later chunks of it are dropped, and an
// automatic dump that was not completely written is not announced.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "capture/calibration/CameraCalibration.h"
#include "capture/calibration/CameraInfo.h"
#include "capture/calibration/DeviceCalibration.h"
#include "capture/recording/DumpChunk.h"
#include "capture/image/FastImage.h"
#include "messages/Vorn.pb.h"

// The writer's mode.
enum DumpWriterMode : int32_t {
  kDumpModeNone = 0,    // no dumping; closes an open file at the next update
  kDumpModeCalib = 1,   // one calibration file ("HEAD" "CALIB", "ENDD"), then back
  kDumpModeFrames = 2,  // a frame dump, one "FRME" per update
  kDumpModeImages = 3,  // the current image pair as two bitmaps, then back
  kDumpModeAuto = 4,    // one automatic single-frame dump, announced, then back
};

class DumpWriter {
 public:
  // Frames after which a frame dump ends by itself.
  static constexpr int32_t kMaxFrames = 100000;
  // The image counter of a bitmap series wraps to 0 here.
  static constexpr int32_t kImageCycle = 10000;

  // `fixedPath`, when not empty, is the exact path of the next file. Reads
  // the image size from the configuration store.
  explicit DumpWriter(const std::string& fixedPath = std::string());
  // Closes an open file without "ENDD".
  ~DumpWriter();
  DumpWriter(const DumpWriter&) = delete;
  DumpWriter& operator=(const DumpWriter&) = delete;

  // previous mode = mode; mode = `mode`; header type = its name ("CALIB",
  // "DUMP", "IMAGE", else "NONE").
  void SetMode(int32_t mode);
  // Name prefix = `name` (and fixed path = `name` for mode 2), frame limit
  // cleared, then as SetMode.
  void SetModeWithName(int32_t mode, const std::string& name);
  // Swaps mode and previous mode.
  void RestorePreviousMode();
  // Sets the fixed path (empty: generate names).
  void SetFixedPath(const std::string& path);

  // Header entry `index` (0 left, 1 right) becomes the message form of
  // `calibration` (model and maps), adding empty entries below it; sets ready.
  void SetCalibration(int index, const CameraCalibration& calibration);
  // The header's camera identity from `info`.
  void SetCameraInfo(const CameraInfo& info);
  // The same two from messages.
  void SetCalibrationMessage(int index, const Vorn::Message::Calibration& calibration);
  // The header's camera identity: device id and camera count.
  void SetCameraInfoMessage(const Vorn::Message::CameraInfo& info);
  // The header's copy of the recording device's calibration block: the
  // serialised block when `calibration` is valid, else none.
  void SetDeviceCalibration(const DeviceCalibration& calibration);
  // Frame images 0 and 1 become copies of the two images; sets ready.
  void SetImages(const FastImage& left, const FastImage& right);
  // The timestamp of the next frame chunk, microseconds.
  void SetFrameTimestamp(int64_t timestamp);
  // Re-reads the image size (the size of saved bitmaps) from the store.
  void RefreshImageSizes();

  // One step per frame, by mode; does nothing until ready.
  void Update();

  int32_t GetMode() const;
  int32_t GetPreviousMode() const;
  // Path of the file opened last; empty after a failed open or write.
  std::string GetCurrentPath() const;
  int32_t GetFramesWritten() const;
  bool IsReady() const;
  bool IsFileOpen() const;

 private:
  void SetModeLocked(int32_t mode);
  bool OpenFile();
  void WriteHeader();
  void WriteFrame();
  void WriteMessage(const google::protobuf::MessageLite& message, const char (&tag)[4]);
  void FailFile(const char* line);
  void Close();
  void WriteImageDump();

  mutable std::mutex mutex_;
  int32_t framesWritten_ = 0;
  int32_t imageCounter_ = 0;
  int32_t mode_ = kDumpModeNone;
  int32_t previousMode_ = kDumpModeNone;
  int32_t frameLimit_ = -1;
  Vorn::Message::DumpHeader header_;
  Vorn::Message::Frame frame_;
  std::string fixedPath_;
  std::FILE* file_ = nullptr;
  std::string currentPath_;
  DumpChunkCodec codec_;
  std::string imageDirectory_;
  std::string namePrefix_;
  bool ready_ = false;
  int32_t imageWidth_ = 0;
  int32_t imageHeight_ = 0;
};
