// The recalibration tool's main flow: it opens the device itself, finds the
// target's three points in both camera images while the user moves it,
// feeds matched observations to the calibration solver, shows coverage and
// score in the window, writes the solver's result into the device on
// request, and starts the tray program again when it ends.
//
// Threads: the main thread (start-up, then the window's main loop), the
// worker (capture, detection, observations) and the solver thread. Quitting
// (Esc, closing the window, SIGINT or SIGTERM) takes one path: the window
// releases its GL resources and leaves its main loop on the main thread, the
// worker ends the solver thread and deletes the solver, the camera is
// deleted, and only then is the tray program started.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/cameras/CameraCB.h"
#include "recalibrate/CalibSolver.h"
#include "recalibrate/CalibViewer3.h"
#include "recalibrate/ProgramLauncher.h"
#include "recalibrate/ThreePointDetector.h"

// Sets "camera_mode" to "VGA" and applies the mode's image geometry.
void forceVgaMode();

// The target position of one frame (image pixels): per camera, the centre
// of its outer tracked points moved toward the outer point on the side of
// the image edge it is near (g = 1.5 |f|, at most 1, where f runs from -1 at
// the left edge to +1 at the right one); the mean over both cameras.
std::array<double, 2> TargetPosition(const std::vector<DetectorPoint>& camera0,
                                     const std::vector<DetectorPoint>& camera1, int32_t width);

// The frame callback: copies both images of the pair into the tool's own.
class CB : public CameraCB {
 public:
  ~CB() override;
  void OnFrame(ImagePair* images, int64_t timestamp, int32_t frame) override;
  FastImage& Image(int camera) { return camera == 0 ? left_ : right_; }

 private:
  FastImage left_;
  FastImage right_;
};

struct RecalibrateOptions {
  // Starts the tray program at the end; null: "VornApp" beside the executable.
  ProgramLauncher* launcher = nullptr;
  // The background picture; empty: "Recalibrate.bmp" from the working
  // directory or the data folder.
  std::string background;
  // Where the answer to the unsupported-device message is read from.
  int inputFd = 0;
  // Called once the camera has been deleted, before the tray program starts.
  std::function<void()> cameraReleased;
  // Called on the solver thread with every score it reports and the number
  // of frames its history holds then.
  std::function<void(int score, std::size_t frames)> scoreReported;
};

class Recalibration {
 public:
  Recalibration(CalibViewer3& viewer, int32_t width = 640, int32_t height = 480);
  ~Recalibration();
  Recalibration(const Recalibration&) = delete;
  Recalibration& operator=(const Recalibration&) = delete;

  // Makes the solver (after the camera has a device id, so its group fits
  // the device); or installs one (owned from now on). Either is told the
  // calibration block the device holds, when a camera is open.
  void MakeSolver();
  void InstallSolver(std::unique_ptr<CalibSolver> solver);
  // Told every score after the window (set before the worker starts).
  void SetScoreObserver(std::function<void(int score, std::size_t frames)> observer);
  // Both detectors reset and both point lists three untracked points.
  void ResetDetectors();

  // Detection on one frame pair and what follows from it (worker steps 3
  // to 5): returns the number of observations handed to the solver (3 or
  // 0).
  int ProcessFrame(const FastImage& left, const FastImage& right);
  // One worker pass: counts it (every 25th re-sends controls 2, 7 and 6
  // with force), captures one frame and processes it. A camera that cannot
  // run waits 100 ms. False when there is no camera.
  bool Pass();

  // The worker thread's body: starts the solver thread, passes until quit,
  // then ends and joins the solver thread and deletes the solver. Ends also
  // when its thread is interrupted.
  void recalibrationWorker();

  // The window's callbacks. onSave writes the solver's current result into
  // the device (refused while the result is not valid); onRevert writes the
  // not-valid record, which the device stores as an all-zero block; each
  // prints its line only when the device took the block.
  WriteOutcome onSave();
  WriteOutcome onRevert();
  // The window's automatic save: onSave, but refused while the solver's
  // newest result does not fit the observations better than the block the
  // device holds (by the solver's full objective on the same frames), or
  // misjudges their depth scale more than that block does (by the target's
  // known spacing, CalibSolver::DepthScaleError).
  WriteOutcome onAutoSave();
  void onQuit();
  bool QuitRequested() const;

  // Inspection for tests.
  const std::deque<std::array<double, 2>>& Positions() const { return positions_; }
  const std::vector<DetectorPoint>& Points(int camera) const { return points_[camera == 1 ? 1 : 0]; }
  int PassCount() const { return passes_; }
  CalibSolver* Solver();

 private:
  CalibViewer3& viewer_;
  const int32_t width_;
  const int32_t height_;
  CB cb_;
  ThreePointDetectorState detectors_[2];
  std::vector<DetectorPoint> points_[2];
  std::deque<std::array<double, 2>> positions_;
  int passes_ = 0;
  std::atomic<bool> quit_{false};
  std::mutex solverMutex_;  // the solver pointer: the worker deletes it, the callbacks use it
  std::unique_ptr<CalibSolver> solver_;
  std::function<void(int, std::size_t)> scoreObserver_;
};

// The tool's main body: configuration, logging, the device, the revision
// check, the window and the worker, then the quit path. Returns the exit
// code (0; 1 when the window could not be opened).
int RecalibrateMain(const RecalibrateOptions& options);

// Asks a running RecalibrateMain to quit (as SIGINT and SIGTERM do);
// async-signal-safe.
void RequestRecalibrationQuit();
