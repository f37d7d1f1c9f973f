// The processing thread: once per step it pulls one stereo frame from the
// process-wide camera, decodes the device's frame trailer, runs the scene
// tests (the motion test at start-up, the ambient-light test and robust mode
// afterwards), hands the images to the subclass's Process (MeanCut), feeds
// the dump writer and the debug image viewer, and paces itself against the
// pipeline thread with FrameNotices on "ProcessPipelineLink".
//
// Pacing: after processing a frame the thread waits for the pipeline's
// go-ahead, then publishes the frame's cloud (PublishCloud) and announces
// it. The pipeline sends one go-ahead when it starts and one after it has
// copied each announced cloud, so a published cloud is never overwritten
// before the pipeline has copied it, and processing runs at most one frame
// ahead of tracking. The first notice (status 1, or 0 without a device)
// announces no frame.
//
// Threading: Run, Step, OnFrame and Process run on the processing thread
// (the camera calls OnFrame from inside CameraBase::Run). The thread holds
// the access lock while it uses the process-wide camera, calibrations and
// camera models (its start-up and each whole step), and parks outside it
// while paused. Pause waits until the thread is parked, so that the caller
// may then replace the camera or reload the calibrations; Resume lets it go
// on. SetProcessingMode is for the thread itself, or for another thread while
// the thread is paused or not running; other threads ask for a mode with
// RequestProcessingMode, which the thread applies at its next step (so the
// mode's notices come from the processing thread, never from the caller's).
// RequestFlip and the flag setters may be called from any thread; they touch
// only atomics.
// Lifetime: the destructor stops and joins the thread before it releases the
// process-wide camera and the images the thread uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "capture/cameras/CameraCB.h"
#include "capture/image/FastFloatImage.h"
#include "capture/image/FastImage.h"
#include "capture/recording/DumpWriter.h"
#include "runtime/LinkTable.h"
#include "runtime/Logging.h"
#include "runtime/ThreadBase.h"
#include "tracking/stereo/BackgroundAnalyzer.h"
#include "tracking/stereo/CurveCloud.h"
#include "tracking/stereo/EdgePointSet.h"
#include "tracking/stereo/InitMotionSensor.h"
#include "tracking/stereo/RobustModePreprocess.h"
#include "tracking/stereo/StereoTriangulator.h"

enum ProcessingMode : int32_t {
  kProcessingStartup = 0,
  kProcessingNormal = 1,
  kProcessingRobust = 2,
};

// The device data in the last five bytes b0..b4 of the left image.
struct FrameTrailer {
  int32_t a = 0;  // what the frame is for: 0 lights off, 1 lights on (robust mode), > 1 tracking
  int32_t b = 0;  // 9-bit light value
  int32_t c = 0;  // 5-bit light value
  // A = max((b0 & 15) * 16 + (b1 & 15), (b2 >> 4) & 1), B = (b2 & 15) * 32 +
  // (b3 & 31), C = b4 & 31. Zeros for an image of fewer than 5 bytes.
  static FrameTrailer Decode(const FastImage& left);
};

class BaseProcessing : public ThreadBase, public CameraCB {
 public:
  static constexpr const char* kPipelineLink = "ProcessPipelineLink";
  static constexpr const char* kViewerLink = "ProcessToImageViewer";

  // Both borrowed; either may be null (no dump feeding, no triangulation).
  BaseProcessing(DumpWriter* dump_writer, StereoTriangulator* triangulator);
  ~BaseProcessing() override;

  // The thread body: opens the links, prepares the maps, announces whether a
  // device is there and then steps until stopped.
  void Run() override;
  void Step() override { ProcessStep(); }
  // One frame. False while paused (the step then only sleeps 100 ms).
  bool ProcessStep();
  // The camera's frame: trailer, copies of the images (swapped and turned
  // when the device is upside down; kept while the debug viewer is paused),
  // timestamp and counter.
  void OnFrame(ImagePair* images, int64_t timestamp, int32_t frame) override;

  // Turns the frame's images into the frame's cloud.
  virtual void Process() = 0;
  // Called after each processed frame; nothing here.
  virtual void AfterProcess() {}
  virtual void RegisterProfilerSections() {}
  virtual void SetRobust(bool /*robust*/) {}
  // Makes the frame's cloud the shared one (under the shared cloud's lock).
  // Called after the pipeline's go-ahead, just before the frame is announced.
  virtual void PublishCloud() {}

  // 1 normal, 2 robust (other values and the current mode do nothing).
  void SetProcessingMode(int32_t mode);
  // Enters or leaves robust mode by the ambient-light verdict.
  void UpdateRobustMode();
  // Asks for a processing mode (1 normal, 2 robust), applied by the thread at
  // its next step; any thread.
  void RequestProcessingMode(int32_t mode) { requested_mode_ = mode; }
  // Swap the cameras (device upside down) at the end of the next step.
  void RequestFlip() { flip_requested_ = true; }
  // Parks the thread and waits until it is parked: outside every camera,
  // calibration and model access, with a frame wait in the camera ended and
  // an unannounced frame dropped. Returns at once when the thread is not
  // running. Not from the processing thread itself.
  void Pause();
  // Restarts the analyzer's count (its votes stay) and resumes. With
  // `camera_renewed` (the camera was destroyed while paused), the thread
  // builds the new camera and applies the configuration to it first.
  void Resume(bool camera_renewed = false);
  // The shared cloud the pipeline copies.
  CurveCloud* GetCurveCloud() const { return curve_cloud_; }
  // -1 until Run has decided, then 0 (no device) or 1.
  int32_t IsInitialised() const { return initialised_.load(); }
  // Copies the two cameras' warp maps from the process-wide calibrations and
  // inverts them.
  void PrepareWarpMaps();
  // The frame's images to the dump writer.
  void FeedDumpWriter();
  // While the viewer is on and its thread runs: rectified images and edge
  // sets to the viewer, then one notice and the wait for its answer.
  void SyncImageViewer(FastImage& warped_left, FastImage& warped_right);
  // Exposure correction every fourth frame.
  void RunAutoExposure();
  // Swaps the cameras: images turned by 180 degrees from now on, maps
  // exchanged and turned.
  void ApplyFlip();
  // inverse_pairs_ from inverse_x_ and inverse_y_.
  void RebuildInversePairs();

  void SetImageViewerOn(bool on) { image_viewer_on_ = on; }
  void SetAutomaticSwitching(bool on) { automatic_switching_ = on; }
  int32_t Mode() const { return mode_.load(); }
  bool Swapped() const { return swap_.load(); }
  bool Paused() const { return paused_.load(); }
  // True while the thread sleeps in its wait for the pipeline's go-ahead:
  // from its last look at the stop and the pause before it sleeps until the
  // wait ends (so from then on only a go-ahead or a wake ends the wait).
  bool WaitingForGoAhead() const { return waiting_for_go_ahead_.load(); }
  const FrameTrailer& Trailer() const { return trailer_; }
  int32_t FrameCounter() const { return frame_counter_; }
  int64_t FrameTimestamp() const { return frame_timestamp_; }
  const FastImage& LeftImage() const { return left_image_; }
  const FastImage& RightImage() const { return right_image_; }
  const EdgePointSet& LeftEdges() const { return *left_edges_; }
  const EdgePointSet& RightEdges() const { return *right_edges_; }
  // The rectification maps of camera 0 or 1 and their inverses, as the
  // processing thread uses them (turned and exchanged after a flip).
  const FastFloatImage& MapX(int camera) const { return map_x_[camera]; }
  const FastFloatImage& MapY(int camera) const { return map_y_[camera]; }
  const FastFloatImage& InverseX(int camera) const { return inverse_x_[camera]; }
  const FastFloatImage& InverseY(int camera) const { return inverse_y_[camera]; }

 protected:
  // Waits for one notice on the pipeline link and drains what is queued;
  // false when the thread is being stopped or the link is missing.
  bool WaitForGoAhead();
  // Waits for the viewer's one-byte answer; false when stopping or when the
  // viewer's thread has ended.
  bool WaitForViewer();
  // Sends a notice to the pipeline, giving up when the thread is stopped.
  void SendPipelineNotice(int32_t status, int32_t counter, double timestamp);
  // Ends the thread's link waits.
  void WakeForStop() override { wake_.Wake(); }
  // The clock of the robust-mode hold times (tests replace it).
  virtual std::chrono::steady_clock::time_point Now() const { return std::chrono::steady_clock::now(); }

  FastImage left_image_, right_image_;
  FastImage warped_left_, warped_right_;
  FastFloatImage map_x_[2], map_y_[2];
  FastFloatImage inverse_x_[2], inverse_y_[2];
  // inverse_x_ and inverse_y_ interleaved, for rectification: rebuilt with
  // every change of the inverses (RebuildInversePairs).
  FastFloatImage inverse_pairs_[2];
  std::unique_ptr<EdgePointSet> left_edges_ = std::make_unique<EdgePointSet>();
  std::unique_ptr<EdgePointSet> right_edges_ = std::make_unique<EdgePointSet>();
  StereoTriangulator* triangulator_ = nullptr;
  DumpWriter* dump_writer_ = nullptr;
  std::unique_ptr<BackgroundAnalyzer> background_ = std::make_unique<BackgroundAnalyzer>();
  std::unique_ptr<RobustModePreprocess> robust_ = std::make_unique<RobustModePreprocess>();
  std::unique_ptr<InitMotionSensor> motion_ = std::make_unique<InitMotionSensor>();
  std::atomic<bool> image_viewer_on_{false};
  std::atomic<bool> automatic_switching_{true};
  std::atomic<bool> swap_{false};
  std::atomic<bool> flip_requested_{false};
  LogClient log_client_;
  int32_t profile_section_ = 2;
  CurveCloud* curve_cloud_ = nullptr;  // set by the subclass
  FrameTrailer trailer_;
  LinkHandle viewer_link_ = nullptr;
  LinkHandle pipeline_link_ = nullptr;
  std::chrono::steady_clock::time_point last_mode_change_ = std::chrono::steady_clock::now();
  std::atomic<int32_t> mode_{kProcessingStartup};
  std::atomic<int32_t> requested_mode_{-1};
  int32_t hold_time_ = 2;  // seconds
  std::atomic<int32_t> initialised_{-1};
  std::atomic<bool> paused_{false};
  std::atomic<bool> waiting_for_go_ahead_{false};
  std::atomic<bool> camera_renewed_{false};
  std::mutex access_lock_;  // held by the thread while it runs a step
  LinkWaker wake_;                // raised by Stop and Pause: ends the thread's link waits
  bool auto_exposure_on_ = true;
  int32_t last_auto_exposure_frame_ = 0;
  int32_t motion_result_ = 0;
  std::atomic<int32_t> frame_counter_{0};  // read by other threads (FrameCounter)
  int64_t frame_timestamp_ = 0;
  bool frame_arrived_ = false;  // OnFrame ran during this step's camera read

 private:
  void ReleaseImages();
  // With the access lock held: while paused (and not stopping), lets go of
  // the lock for 100 ms at a time. True when it had to wait.
  bool ParkWhilePaused(std::unique_lock<std::mutex>& access);
};
