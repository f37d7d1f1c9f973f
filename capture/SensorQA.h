// The sensor test: a factory check of the device's two image sensors. It
// records frames under fixed camera settings from the process-wide camera,
// computes per-camera statistics of the static image (row and column
// medians and their spread, hot and dead pixels, temporal range), rates each
// against the thresholds of "thresholds.txt" and writes a report folder
// "QA-<device id>" (summary.txt, per camera <i>_Static.bmp, <i>_Range.bmp,
// <i>_HotPixels.bmp and <i>_Condensed.txt; docs/formats.md). Two further
// routines record minimum and maximum images and a sweep of shutter values
// until a second thread toggles them off. Offered by tools/sensortest.
//
// Threading: the routines run on the calling thread and take frames
// synchronously from the camera; the toggles may be called from another
// thread to end a running recording.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "capture/cameras/CameraCB.h"
#include "capture/image/FastFloatImage.h"
#include "capture/image/FastImage.h"

class SensorQA : public CameraCB {
 public:
  static constexpr int32_t kFrames = 58;

  SensorQA() = default;
  ~SensorQA() override;

  // Copies the pair into the current images.
  void OnFrame(ImagePair* images, int64_t timestamp, int32_t counter) override;

  // Folder that holds "thresholds.txt" and the report folders; empty: the
  // working directory.
  void SetBaseDirectory(const std::string& directory) { base_ = directory; }
  // Takes one frame, names the report folder after the device, reads the
  // thresholds and creates the folder. False when the camera gives no frame.
  bool Prepare();
  // Records kFrames frames under the test settings into the mean and range
  // images. False when the camera gives no frame.
  bool CaptureStatistics();
  // CaptureStatistics, then the report. False only when no frames came.
  bool AnalyzeQuality();
  // Flip the running flag; when it was off, record on the calling thread
  // until another thread flips it back.
  void ToggleMinMax();
  void TakeMinMaxImages();
  void ToggleShutterSeries();
  void TakeShutterSeries();

  const std::string& TestDirectory() const { return testDirectory_; }
  const std::array<float, 8>& Thresholds() const { return thresholds_; }
  // True while the last report passed every metric.
  bool Passed() const { return passed_; }
  // True when the last Prepare read all eight numbers of "thresholds.txt".
  bool ThresholdsRead() const { return thresholdsRead_; }

 private:
  std::string InBase(const std::string& name) const { return base_.empty() ? name : base_ + "/" + name; }
  bool TakeFrame();
  void RememberControls();
  void RestoreControls();

  std::string base_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  FastImage current_[2];
  FastFloatImage mean_[2];
  FastImage range_[2];
  FastImage minimum_[2];
  FastImage maximum_[2];
  std::array<float, 8> thresholds_{};
  std::string testDirectory_;
  std::atomic<bool> minMaxRunning_{false};
  std::atomic<bool> shutterRunning_{false};
  int32_t remembered_[5] = {};
  bool passed_ = true;
  bool thresholdsRead_ = false;
};

// The process-wide sensor test.
SensorQA& GetSensorQA();
// Local time as "%y-%m-%d-%H%M%S".
std::string QaTimestamp();
// 48 blanks and "(PASS; threshold = %.2f)" or "(FAIL; ...)"; a value above
// the threshold clears `passed` first.
std::string FormatQaResult(float threshold, float value, bool& passed);
// False colour of an 8-bit value in four bands of 64: red to yellow to green
// to cyan to blue.
std::array<uint8_t, 3> ValueToColour(uint8_t value);
