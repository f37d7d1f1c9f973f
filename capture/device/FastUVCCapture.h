// The source of one USB camera of the pair (FastUvc.h): it asks the layer
// for each frame, which the camera's reader thread decodes straight into the
// source's current image, and passes camera settings on as video-class
// controls. Controls are sent only for subtype "ZE1".
//
// A read waits for the layer's frame for at most kReadTimeoutMs, so a camera
// that stops delivering (its reader thread ended, the device went away)
// makes reads fail instead of blocking the source forever.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "capture/cameras/VideoCaptureBase.h"

class FastUVCCapture : public VideoCaptureBase {
 public:
  static constexpr int32_t kReadTimeoutMs = 500;

  // Opens the source on camera `cameraIndex` of the process-wide layer,
  // starts its stream and applies the configured settings.
  explicit FastUVCCapture(int32_t cameraIndex);
  ~FastUVCCapture() override;

  // Exposure in units of 100 us.
  double GetExposure() override { return exposure_; }
  void SetExposure(double exposure) override;
  int32_t GetExposurePercent() override { return static_cast<int32_t>(exposure_ * 100.0); }
  // exposure = percent x 0.01, sent to the camera.
  void SetExposurePercent(int32_t percent) override;
  int32_t GetGain() override { return gain_; }
  // Accepts only values of the gain table; sends the value's index.
  void SetGain(int32_t gain) override;
  int32_t GetBrightness() override;
  void SetBrightness(int32_t value) override;
  int32_t GetGamma() override;
  void SetGamma(int32_t value) override;
  int32_t GetSharpness() override;
  void SetSharpness(int32_t value) override;
  int32_t GetContrast() override;
  void SetContrast(int32_t value) override;
  int32_t GetSaturation();
  void SetSaturation(int32_t value);
  // The cameras' companding curve (level to linear level).
  double Decompand(double level) override;
  void GetGainSteps(int32_t& count, int32_t* values) override;
  bool Configure() override;

  // The layer's frame callback: stores the timestamp and wakes the reader.
  void OnFrame(int64_t timestamp);
  bool ControlsEnabled() const { return controlsEnabled_; }

 protected:
  bool OpenDevice() override;
  bool StartStream() override;
  bool StopStream() override;
  bool ReadFrame() override;
  void Pace() override {}
  int64_t GetFrameTimestamp() override { return delivered_; }
  void BeforePublish() override {}
  void Publish() override { WriteOutput(); }

 private:
  int32_t GetUnit(uint8_t selector);
  void SetUnit(uint8_t selector, int32_t value);

  double exposure_ = 0.0;
  int32_t gain_ = 0;
  int64_t delivered_ = 0;   // timestamp of the frame delivered last
  int64_t arrivals_ = 0;    // frames signalled by the layer, under mutex_
  std::mutex mutex_;
  std::condition_variable signal_;
  bool controlsEnabled_ = false;
  int32_t gainSteps_ = 0;
  bool reportedSilence_ = false;
};
