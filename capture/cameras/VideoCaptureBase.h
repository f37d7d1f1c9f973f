// The frame source of one camera: a worker that reads frames from somewhere
// (a USB camera, a numbered bitmap series, one camera's images of a dump),
// keeps the newest image, stamps it and publishes it into an ImageData slot
// for one reader. The paired camera owns two of them.
//
// A source either runs on its own thread (ThreadBase::Start; it is then
// "threaded" and paces itself) or is stepped by its owner through
// UpdateOneFrame on the owner's thread.
//
// Lifetime: every derived destructor calls StopAndJoin() first, so no step
// runs on a half-destroyed source; the base destructor then frees the images
// and the output slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "capture/image/FastImage.h"
#include "capture/image/ImageData.h"
#include "runtime/ThreadBase.h"

class VideoCaptureBase : public ThreadBase {
 public:
  // Re-reads of a repeated timestamp within one step before the step gives
  // up and reports no new frame.
  static constexpr int32_t kRepeatLimit = 8;

  // Reads the source image size, "camera_framerate" (as an integer) and
  // "camera_vertical_flip"; makes the output slot and two zeroed images.
  explicit VideoCaptureBase(int32_t cameraIndex);
  ~VideoCaptureBase() override;

  // Marks the source threaded and steps it until the stop flag is set.
  void Run() override;
  // One capture step (CaptureStep).
  void Step() override;
  // Reads, stamps and publishes one frame. True when a new frame was
  // produced: a failed read, a timestamp that kept repeating, or (with frame
  // comparison on) an image equal to the previous new one give false.
  bool CaptureStep();

  // Applies the configured camera settings; true.
  virtual bool Configure();
  // Half a frame period in milliseconds, 1000 / rate / 2 in integers; a rate
  // below 1 counts as 1.
  virtual int32_t GetHalfFramePeriodMs();
  virtual double GetExposure();
  virtual void SetExposure(double exposure);
  virtual int32_t GetExposurePercent();
  virtual void SetExposurePercent(int32_t percent);
  virtual int32_t GetGain();
  virtual void SetGain(int32_t gain);
  virtual int32_t GetBrightness();
  virtual void SetBrightness(int32_t value);
  virtual int32_t GetGamma();
  virtual void SetGamma(int32_t value);
  virtual int32_t GetSharpness();
  virtual void SetSharpness(int32_t value);
  virtual int32_t GetContrast();
  virtual void SetContrast(int32_t value);
  // One step for an owner that drives the source itself: true with the
  // stored timestamp and counter when the step produced a new frame.
  virtual bool UpdateOneFrame(int64_t& timestamp, int32_t& counter);
  // Companded pixel level to linear level; base: unchanged.
  virtual double Decompand(double level);
  // The gain values the source accepts (at most 10 written); base: none.
  virtual void GetGainSteps(int32_t& count, int32_t* values);

  // The slot the source publishes into (owned by the source).
  ImageData* Output() { return output_.get(); }
  // The frame read last; written by the source's own thread.
  const FastImage& CurrentImage() const { return current_; }
  int32_t GetCameraIndex() const { return cameraIndex_; }
  int32_t GetFrameRate() const { return frameRate_; }
  bool IsThreaded() const { return threaded_.load(); }
  void SetCompareFrames(bool compare) { compareFrames_ = compare; }

 protected:
  // Frees the output slot and both images; safe to call twice.
  virtual void Shutdown();
  virtual bool OpenDevice() = 0;
  virtual bool StartStream() = 0;
  virtual bool StopStream() = 0;
  // Fills the current image with the next frame.
  virtual bool ReadFrame() = 0;
  // Waits, when running threaded, until the next frame is due.
  virtual void Pace() = 0;
  // Timestamp of the frame read last.
  virtual int64_t GetFrameTimestamp() = 0;
  // Runs before publishing when the source is not threaded.
  virtual void BeforePublish() = 0;
  // Writes the current image into the output slot.
  virtual void Publish() = 0;
  // ImageData::Write of the current image with the stored timestamp and
  // counter, or the "output image not set yet" line without a slot.
  void WriteOutput();

  FastImage current_;
  FastImage previous_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t cameraIndex_ = 0;
  int32_t frameRate_ = 0;
  bool verticalFlip_ = false;
  bool compareFrames_ = true;
  std::atomic<bool> threaded_{false};
  std::unique_ptr<ImageData> output_;
};
