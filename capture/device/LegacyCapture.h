// The paired camera: a stereo camera built from two one-camera sources
// (VideoCaptureBase), chosen by "camera_type": "BMP" two numbered bitmap
// series, "DUMP" the two cameras' images of one dump, "UVC" a pair of USB
// cameras. A pairing thread takes one frame from each source in turn, pairs
// two frames whose timestamps lie within the sync threshold, hands the pair to
// the camera base (left image above right image) and, with threaded sources,
// runs its own automatic exposure over the sources' shutter and gain.
//
// Threading: with threaded sources each source reads and publishes on its own
// thread and the pairing thread waits on their output slots; otherwise the
// pairing thread steps the sources itself. The pairing thread alone calls the
// camera base's OnFrameArrived and the sources' exposure and gain setters.
// The setters and getters below are for the owner before Open.
//
// Lifetime: the destructor interrupts and joins the pairing thread, then
// stops and joins the sources' threads, and only then frees the sources, the
// shared dump reader and the buffers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "capture/cameras/CameraBase.h"
#include "capture/recording/DumpReader.h"
#include "capture/image/FastImage.h"
#include "capture/cameras/VideoCaptureBase.h"
#include "runtime/LinkTable.h"

enum SourceKind : int32_t {
  kSourceSequence = 0,  // "BMP": numbered bitmap series
  kSourceDump = 1,      // "DUMP": one dump file
  kSourceUsb = 4,       // "UVC": two USB cameras
};

class LegacyCapture : public CameraBase<2> {
 public:
  // Largest gain table.
  static constexpr int32_t kMaxGainSamples = 2000;
  // How long the pairing thread waits for a threaded source's next frame
  // before it tries again.
  static constexpr int32_t kSourceWaitMs = 200;
  // Pause of the pairing thread after a source failed to read a frame.
  static constexpr int32_t kReadRetryMs = 100;

  // A camera of width x height images per camera; sets up its sources from
  // the configuration (SetupSources). Device id "RIG-00".
  LegacyCapture(int32_t width, int32_t height);
  ~LegacyCapture() override;

  // Starts the pairing thread. False, with a line on standard output, when
  // the sources could not be set up.
  bool Open() override;

  void SetCurrentGain(int32_t v) { SetIfDifferent(currentGain_, v); }
  void SetCurrentShutter(int32_t v) { SetIfDifferent(currentShutter_, v); }
  int32_t GetTargetGain() const { return targetGain_; }
  int32_t GetTargetShutter() const { return targetShutter_; }
  void SetGainSamples(int32_t v) { SetIfDifferent(gainSamples_, v); }
  void SetShutterSamples(int32_t v) { SetIfDifferent(shutterSamples_, v); }
  void SetMinGain(int32_t v) { SetIfDifferent(minGain_, v); }
  int32_t GetMinGain() const { return minGain_; }
  void SetMaxGain(int32_t v) { SetIfDifferent(maxGain_, v); }
  void SetMinShutter(int32_t v) { SetIfDifferent(minShutter_, v); }
  int32_t GetMinShutter() const { return minShutter_; }
  void SetMaxShutter(int32_t v) { SetIfDifferent(maxShutter_, v); }
  void SetThreadedSources(bool v) { threadedSources_ = v; }
  bool HasThreadedSources() const { return threadedSources_; }
  void SetUseGain(bool v) { useGain_ = v; }
  void SetUseDecompand(bool v) { useDecompand_ = v; }

  // One pairing attempt (at most two reads); true when a pair was published.
  bool PairStep();
  // One exposure step on the brightness image (threaded sources only).
  void AutoExposure(const FastImage& image);
  // The gain-table entry nearest to current x factor, or current when the
  // factor is within 0.08 of 1 or no entry is near.
  int32_t GainFor(int32_t current, double factor) const;
  // current x factor to the nearest multiple of the shutter step, within the
  // shutter bounds; current when the factor is within 0.08 of 1.
  int32_t ShutterFor(int32_t current, double factor) const;
  // Sends the target shutter and gain to both sources.
  void ApplyExposure();

  // True once Open has started the pairing thread.
  bool IsOpen() const { return opened_.load(); }
  bool HasSources() const { return sources_[0] != nullptr && sources_[1] != nullptr; }
  VideoCaptureBase* GetSource(int index) { return sources_[size_t(index & 1)].get(); }
  SourceKind GetSourceKind() const { return kind_; }
  int32_t GetPairsPublished() const { return pairsPublished_.load(); }
  int32_t GetSyncThreshold() const { return syncThreshold_; }
  int32_t GetExposurePeriod() const { return exposurePeriod_; }
  int32_t GetCurrentGain() const { return currentGain_.load(); }
  int32_t GetCurrentShutter() const { return currentShutter_; }
  int32_t GetMaxShutter() const { return maxShutter_; }
  int32_t GetMaxGain() const { return maxGain_; }
  double GetIdealLevel() const { return idealLevel_; }
  const std::vector<int32_t>& GetGainTable() const { return gainTable_; }

  // Reads the sync threshold and exposure period from source 0's frame rate
  // (done by the pairing thread; public for tests).
  void SetupTiming();

 private:
  static void SetIfDifferent(std::atomic<int32_t>& field, int32_t v) {
    if (field.load() != v) field = v;
  }
  static void SetIfDifferent(int32_t& field, int32_t v) {
    if (field != v) field = v;
  }
  bool SetupSources();
  bool CreateSource(int32_t index);
  void SetupExposure();
  void ThreadMain();
  // Takes the next frame of source k into plane k; false when none came.
  bool ReadSource(int k);
  void Release();

  int32_t sourceWidth_ = 0;
  int32_t sourceHeight_ = 0;
  std::mutex threadLock_;  // guards thread_, opened_ and destroying_ between Open and destruction
  boost::thread thread_;
  std::atomic<bool> opened_{false};
  bool destroying_ = false;
  int64_t lastTimestamp_ = 0;
  std::atomic<int32_t> pairsPublished_{0};
  std::vector<uint8_t> frame_;  // left plane, then right plane
  std::array<FastImage, 2> cameraImages_;
  FastImage brightness_;  // eroded camera image 0
  std::array<std::unique_ptr<VideoCaptureBase>, 2> sources_;
  std::unique_ptr<DumpReader> dumpReader_;
  SourceKind kind_ = kSourceSequence;
  bool sourcesReady_ = false;
  bool usbOpened_ = false;
  int32_t targetGain_ = 0;
  std::atomic<int32_t> currentGain_{-1};  // written by the pairing thread, read by any
  int32_t minGain_ = 0;
  int32_t maxGain_ = 0;
  int32_t gainSamples_ = 0;
  int32_t targetShutter_ = 0;
  int32_t currentShutter_ = -1;
  int32_t minShutter_ = 0;
  int32_t maxShutter_ = 0;
  int32_t shutterSamples_ = 0;
  bool useDecompand_ = false;
  bool useGain_ = false;
  int32_t idealIntensity_ = 0;
  double idealLevel_ = 0.0;
  std::vector<int32_t> gainTable_;
  bool threadedSources_ = true;
  int32_t shutterStep_ = 1;
  int32_t gainTableSource_ = 1;
  int32_t nextCamera_ = 0;
  std::array<int32_t, 2> frameCounters_{-1, -1};
  std::array<int64_t, 2> timestamps_{-1, -1};
  int32_t exposurePeriod_ = 1;
  bool firstMeasurement_ = true;
  bool readFailed_ = false;
  bool reportedReadFailure_ = false;
  std::array<LinkHandle, 4> links_{};
  int32_t syncThreshold_ = 0;
};
