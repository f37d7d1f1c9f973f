// DumpReader opens a dump file (docs/formats.md, "Dump files"), reads its
// header, indexes its frame chunks and loads any frame on request. It also
// hands the header's calibrations and camera identity to the calibration
// loader and pushes the dump's image sizes into the configuration store.
//
// Files come from outside, so every length is checked before it is used:
// a chunk's stored bytes must lie within the file, its message length must be
// within the message limit and reachable by inflating the stored bytes, the
// inflated length must equal the declared one, and every image of a loaded
// frame must hold its width x height bytes. A recording that ends without
// "ENDD", or with a chunk cut short, plays the complete frames before the cut
// (a damaged index is named on standard output once a run for each file).
//
// Threading: one reader may serve several threads. Loads are exclusive under
// the reader's lock; the data of the loaded frame (GetTimestamp,
// GetImageData, GetImage) is read outside it and stays valid until the next
// load, so users that share a reader must keep one user's load from
// replacing a frame another is still reading.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "capture/calibration/CameraCalibration.h"
#include "capture/recording/DumpChunk.h"
#include "messages/Vorn.pb.h"

enum DumpReaderMode : int32_t {
  kDumpReaderNone = 0,      // no usable dump
  kDumpReaderCalib = 1,     // calibration file: header type "CALIB"
  kDumpReaderFrames = 2,    // frame dump: header type "DUMP"
  kDumpReaderImages = 3,    // image dump: header type "IMAGE", read like 2
  kDumpReaderNoHeader = 4,  // the first chunk is "FRME"
};

class DumpReader {
 public:
  // Frames played when "dump_num_frame" is absent or negative.
  static constexpr int32_t kDefaultFrameCount = 999999;

  // Reads "dump_start_frame" and "dump_num_frame"; then, when a path is given
  // and the file opens, reads the header and indexes the frames. An
  // unopenable file prints "cannot open dump file" and leaves mode 0.
  explicit DumpReader(const char* path);
  explicit DumpReader(const std::string& path) : DumpReader(path.c_str()) {}
  virtual ~DumpReader();
  DumpReader(const DumpReader&) = delete;
  DumpReader& operator=(const DumpReader&) = delete;

  // Size of camera 0's calibration; 0 when the header holds none.
  virtual int32_t GetCalibWidth() const { return calibWidth_; }
  virtual int32_t GetCalibHeight() const { return calibHeight_; }
  // Size of the dump's images; 0 until known.
  virtual int32_t GetWidth() const { return width_; }
  virtual int32_t GetHeight() const { return height_; }
  virtual int32_t GetMode() const { return mode_; }

  // Makes frame `index` of the playback the current one: the dump's frame
  // (index + start frame) mod the number of indexed frames, for index + start
  // frame within [start frame, start frame + frame count). False outside that
  // range, without frames, or when the chunk cannot be loaded.
  bool ReadFrame(int32_t index);
  // Timestamp of the current frame, microseconds.
  int64_t GetTimestamp() const;
  // Pixels of image `index` of the current frame (at least its width x height
  // bytes), or null when the frame has fewer images.
  const uint8_t* GetImageData(int index) const;
  // Image `index` of the current frame, or null.
  const Vorn::Message::Image* GetImage(int index) const;

  // Calibration of camera `camera` from the header into `out`, with the
  // model's pixel scales set to how many times the calibration is larger
  // than the dump's images. False for a file without a usable header, a
  // missing or incomplete calibration, or images larger than the
  // calibration (`out` may then be partly written).
  bool GetCalibration(int camera, CameraCalibration& out);
  // Sets the process-wide camera description from the header's camera info
  // (modes 1 to 3); false when there is none or it is incomplete.
  bool LoadCameraInfo();

  // Stores the dump's image size as the image and source size and camera 0's
  // calibration size (when the header has one) as the calibration size.
  // Nothing when the file is not open.
  void ApplyImageSizes();

  const Vorn::Message::DumpHeader& GetHeader() const { return header_; }
  // Number of complete frame chunks found when the file was opened.
  int32_t GetIndexedFrameCount() const { return static_cast<int32_t>(index_.size()); }
  // True when `index` is one of the frames to play ("dump_start_frame" and
  // "dump_num_frame"), whether or not it can be read.
  bool IsPlayable(int32_t index) const;
  // The position in the file of the frame that ReadFrame(index) loads.
  int32_t FileFrameIndex(int32_t index) const;
  bool IsOpen() const { return file_ != nullptr; }

 private:
  bool Open(const char* path);
  void ReadHeader();
  bool BuildFrameIndex();
  bool LoadChunkAt(int64_t position);
  bool ReadLengths(int64_t position, uint32_t& n, uint32_t& m);
  bool ReadChunkBody(uint32_t n, uint32_t m);
  static int32_t ModeFromType(const std::string& type);
  void UseConfiguredImageSize();

  int32_t currentFrame_ = -1;
  int32_t startFrame_ = 0;
  int32_t frameCount_ = kDefaultFrameCount;
  std::FILE* file_ = nullptr;
  int64_t fileSize_ = 0;
  int32_t mode_ = kDumpReaderNone;
  Vorn::Message::DumpHeader header_;
  Vorn::Message::Frame frame_;
  DumpChunkCodec codec_;
  std::mutex lock_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t calibWidth_ = 0;
  int32_t calibHeight_ = 0;
  std::vector<int64_t> index_;  // file position of each frame chunk, just after its tag
};
