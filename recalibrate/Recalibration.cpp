/*
 * Runs a camera calibration session from start-up to exit. RecalibrateMain opens the device, wires
 * the window's callbacks to one Recalibration object, starts the worker and then blocks in the
 * window. Each Pass copies a frame pair through CB, and ProcessFrame turns it into observations
 * only when both detectors give three points. The solver thread works on the same solver, and
 * solverMutex_ keeps the worker from deleting it during a save or revert. Quit comes from quit_ or
 * quitSignal, which the loops poll; once the worker is joined, finish deletes the camera and
 * starts the next program.
 */
#include "recalibrate/Recalibration.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cmath>
#include <thread>

#include "capture/CameraFactory.h"
#include "capture/device/UVCIntCapture.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"
#include "runtime/LinkTable.h"
#include "runtime/Logging.h"
#include "runtime/SystemUtilities.h"

namespace {

constexpr std::size_t kPositionHistory = 800;
constexpr int kControlResendPasses = 25;

// Set by SIGINT and SIGTERM (and RequestRecalibrationQuit).
std::atomic<bool> quitSignal{false};
// The signal handler needs a lock-free atomic: one built on a lock could deadlock when the signal
// interrupts the lock's holder.
static_assert(std::atomic<bool>::is_always_lock_free);

void OnQuitSignal(int) { quitSignal.store(true); }

void InstallQuitSignals() {
  // The zeroed flags leave out SA_RESTART, so a signal can break off a blocking call with EINTR,
  // which WaitForEnter allows for.
  struct sigaction action {};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void Print(const std::string& line) { WriteConsoleLine(ConsoleStream::Out, line); }

// Builds the process-wide camera, waiting for a device that answers with its
// id (retried every 100 ms) until one does or quit is asked. The live device
// is built without blocking, so that a quit request ends the wait.
bool OpenDevice(const std::function<bool()>& quit) {
  int32_t width = 640, height = 480;
  GetImageSize(&width, &height, nullptr);
  ReloadCameraType();
  while (!quit()) {
    SleepMs(100);
    if (!PeekCamera()) {
      if (GetCaptureGlobals().cameraType == "UVCI") {
        int32_t vendorId = 0, productId = 0;
        LoadAttribute("uvcicamera_vid", vendorId);
        LoadAttribute("uvcicamera_pid", productId);
        auto* camera = new UVCIntCapture(vendorId, productId, SelectDevicePlatform(), width, height,
                                         /*waitForDevice=*/false);
        while (!quit() && !camera->WaitForFirstConnection(100)) {
        }
        // Installed even when quit ended the wait above, so that DestroyCamera has it to delete on
        // the way out.
        InstallCamera(camera);
        RefreshCameraInfo();
        UpdateCameraFramerate();
      } else {
        CreateCamera();
      }
    }
    if (quit()) break;
    // A camera without an id is deleted and built anew on the next turn, so true means that
    // PeekCamera() is an identified device.
    if (!PeekCamera()->GetDeviceId().empty()) return true;
    DestroyCamera();
  }
  return false;
}

// Waits for one character (or the end) of the input, or for quit.
void WaitForEnter(int fd, const std::function<bool()>& quit) {
  while (!quit()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit lets the loop look at quit. A timeout (0) or EINTR goes round again; any
    // other failure gives up waiting.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0) {
      char c;
      (void)!::read(fd, &c, 1);
      return;
    }
  }
}

}  // namespace

void RequestRecalibrationQuit() { quitSignal.store(true); }

void forceVgaMode() {
  SetConfigValue("camera_mode", Value(std::string("VGA")), false);
  ApplyCameraMode();
}

std::array<double, 2> TargetPosition(const std::vector<DetectorPoint>& camera0,
                                     const std::vector<DetectorPoint>& camera1, int32_t width) {
  std::array<double, 2> sum{0.0, 0.0};
  for (const std::vector<DetectorPoint>* points : {&camera0, &camera1}) {
    const std::vector<DetectorPoint>& p = *points;
    // These become the first and last list entries with a positive x. Taking p[lo] as the left
    // point below relies on the lists running from left to right.
    int lo = -1, hi = -1;
    for (int i = 0; i < int(p.size()); ++i) {
      if (!(p[i].x > 0.0)) continue;
      if (lo < 0) lo = i;
      hi = i;
    }
    if (lo < 0) continue;  // not reached: both cameras track all three points
    const double midX = 0.5 * (p[lo].x + p[hi].x), midY = 0.5 * (p[lo].y + p[hi].y);
    // With width 640 and midX 480, f is 0.5 and g is 0.75, so an outer x of 520 gives 0.75 * 520 +
    // 0.25 * 480 = 510. Once |f| reaches 2/3, g stays at 1 and the outer point alone counts.
    const double f = 2.0 * midX / width - 1.0;
    const double g = std::min(1.5 * std::fabs(f), 1.0);
    const DetectorPoint& outer = f < 0.0 ? p[lo] : p[hi];
    sum[0] += g * outer.x + (1.0 - g) * midX;
    sum[1] += g * outer.y + (1.0 - g) * midY;
  }
  return {0.5 * sum[0], 0.5 * sum[1]};
}

CB::~CB() {
  left_.Release();
  right_.Release();
}

// Pass reads the images after the camera's Run has returned, hence the copies. A null pair leaves
// the previous images standing.
void CB::OnFrame(ImagePair* images, int64_t, int32_t) {
  if (!images) return;
  FastImage::Copy(images->left, left_);
  FastImage::Copy(images->right, right_);
}

Recalibration::Recalibration(CalibViewer3& viewer, int32_t width, int32_t height)
    : viewer_(viewer), width_(width), height_(height) {
  ResetDetectors();
}

Recalibration::~Recalibration() = default;

void Recalibration::MakeSolver() { InstallSolver(std::make_unique<CalibSolver>()); }

void Recalibration::InstallSolver(std::unique_ptr<CalibSolver> solver) {
  if (solver) {
    // Done before the solver is published, so no other thread meets one that has not been told the
    // block, and the device read does not hold the mutex. A null solver is accepted: the worker
    // then only detects and draws, and saving is refused.
    if (CameraBase<2>* camera = PeekCamera()) {
      DeviceCalibration block;
      solver->SetDeviceBlock(camera->ReadCalibration(block));
    }
  }
  std::lock_guard<std::mutex> lock(solverMutex_);
  solver_ = std::move(solver);
}

void Recalibration::SetScoreObserver(std::function<void(int, std::size_t)> observer) {
  scoreObserver_ = std::move(observer);
}

// The lock covers only the reading of the pointer. It stays usable until the worker resets solver_
// or another solver is installed, so none may be installed while the worker runs.
CalibSolver* Recalibration::Solver() {
  std::lock_guard<std::mutex> lock(solverMutex_);
  return solver_.get();
}

// The constructor calls this too, so each camera's list has its three entries before the first
// frame.
void Recalibration::ResetDetectors() {
  for (int c = 0; c < 2; ++c) {
    ResetDetector(detectors_[c]);
    points_[c].assign(3, DetectorPoint{});
  }
}

int Recalibration::ProcessFrame(const FastImage& left, const FastImage& right) {
  const int count0 = detectThreePoints(points_[0], detectors_[0], left);
  const int count1 = detectThreePoints(points_[1], detectors_[1], right);
  ObservationSet observations;
  // All or nothing: one point missing in either camera drops the whole frame, as only a set of
  // exactly three goes on.
  if (count0 == 3 && count1 == 3) {
    for (int j = 0; j < 3; ++j) {
      const DetectorPoint& a = points_[0][j];
      const DetectorPoint& b = points_[1][j];
      if (a.x >= 0.0 && b.x >= 0.0) {
        // Coordinates are relative to the centre of a 640 by 480 image: (400, 200) becomes (80,
        // -40).
        observations.push_back(
            {j, float(a.x - 320.0), float(b.x - 320.0), float(a.y - 240.0), float(b.y - 240.0)});
      }
    }
  }
  if (observations.size() != 3) {
    // The ring has a radius of 60, so at x = -150 it lies wholly outside the window.
    viewer_.SetCursor(-150, 0);
    return 0;
  }
  const std::array<double, 2> position = TargetPosition(points_[0], points_[1], width_);
  positions_.push_back(position);
  while (positions_.size() > kPositionHistory) positions_.pop_front();
  {
    std::lock_guard<std::mutex> lock(solverMutex_);
    if (solver_) solver_->AddObservation(observations, position[0], position[1]);
  }
  viewer_.RedrawCoverage(positions_);
  // Image position (480, 200) becomes cursor (720, 300).
  viewer_.SetCursor(int32_t(position[0] * 1.5), int32_t(position[1] * 1.5));
  return 3;
}

bool Recalibration::Pass() {
  CameraBase<2>* camera = PeekCamera();
  if (!camera) return false;
  ++passes_;
  if (passes_ % kControlResendPasses == 0) {
    camera->SetControl(kControlAutoExposure, 1, true);
    camera->SetControl(kControlContrast, 1, true);
    camera->SetControl(kControlGamma, 1, true);
  }
  if (!camera->Run(&cb_, 1)) {
    // This sleep is an interruption point, so interrupting the worker ends it at once, which
    // SleepMs would not allow. The result is still true, since a camera exists.
    boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
    return true;
  }
  ProcessFrame(cb_.Image(0), cb_.Image(1));
  return true;
}

void Recalibration::recalibrationWorker() {
  CalibSolver* solver = Solver();
  boost::thread solverThread;
  if (solver) {
    // The captured pointer stays good for the thread's whole life, because the solver is reset
    // only after the join below.
    solverThread = boost::thread([this, solver] {
      try {
        solver->Run([this, solver](int score) {
          viewer_.onScore(score);
          if (scoreObserver_) scoreObserver_(score, solver->HistorySize());
        });
      } catch (const boost::thread_interrupted&) {
      }
    });
  }
  try {
    while (!QuitRequested()) {
      if (!Pass()) boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
    }
  } catch (const boost::thread_interrupted&) {
  }
  // RecalibrateMain interrupts this thread on the way out. The join is itself an interruption
  // point, so without this guard a pending interruption could throw there and skip the rest of the
  // clean-up.
  boost::this_thread::disable_interruption keep;
  if (solverThread.joinable()) {
    solverThread.interrupt();
    solverThread.join();
  }
  {
    // With the lock, a save or revert either finishes with the solver first or finds the pointer
    // null.
    std::lock_guard<std::mutex> lock(solverMutex_);
    solver_.reset();
  }
  viewer_.RequestClose();
}

WriteOutcome Recalibration::onSave() {
  // Held through the device write, so the solver cannot be deleted midway; ProcessFrame waits for
  // the same lock meanwhile.
  std::lock_guard<std::mutex> lock(solverMutex_);
  if (!solver_) return {false, "no calibration has been computed."};
  const CalibSolverResult result = solver_->GetResult();
  // A record that is not valid would be written as 156 zero bytes.
  if (!result.calibration.valid) return {false, "no usable calibration has been computed yet."};
  CameraBase<2>* camera = PeekCamera();
  if (!camera) return {false, "the device is not open."};
  if (!camera->WriteCalibration(result.calibration))
    return {false, "the device did not take the calibration."};
  // Later automatic saves are then judged against the block just written. A failed write returns
  // earlier and leaves the solver's block as it was.
  solver_->SetDeviceBlock(result.calibration);
  Print("Saved!");
  return {true, {}};
}

WriteOutcome Recalibration::onAutoSave() {
  {
    // The inner scope frees the mutex before onSave locks it again; std::mutex is not recursive.
    // Without a solver the checks are skipped and onSave gives the refusal.
    std::lock_guard<std::mutex> lock(solverMutex_);
    if (solver_) {
      const BlockComparison comparison = solver_->LastComparison();
      if (!comparison.ResultBetter())
        return {false, "the calibration in the device still fits these frames better."};
      if (!comparison.DepthScaleNotWorse())
        return {false, "the calibration in the device still judges the depth of these frames better."};
    }
  }
  return onSave();
}

WriteOutcome Recalibration::onRevert() {
  std::lock_guard<std::mutex> lock(solverMutex_);
  CameraBase<2>* camera = PeekCamera();
  if (!camera) return {false, "the device is not open."};
  // Not valid: the device then holds no calibration of its own, and the
  // tray program fetches the maker's.
  if (!camera->WriteCalibration(DeviceCalibration())) return {false, "the device did not take the change."};
  // Reverting works without a solver too; it is only told when there is one.
  if (solver_) solver_->SetDeviceBlock(DeviceCalibration());
  Print("Calibration reverted!");
  return {true, {}};
}

void Recalibration::onQuit() {
  // The flag ends the worker's loop and RequestClose the window's. Calling this twice does no
  // harm, and RecalibrateMain does so after a quit from the window.
  quit_ = true;
  viewer_.RequestClose();
}

bool Recalibration::QuitRequested() const { return quit_.load() || quitSignal.load(); }

int RecalibrateMain(const RecalibrateOptions& options) {
  // Cleared before the handlers go in, so a signal arriving right afterwards is not wiped out. A
  // quit requested before this point is forgotten.
  quitSignal = false;
  InstallQuitSignals();
  std::unique_ptr<ProgramLauncher> ownLauncher;
  ProgramLauncher* launcher = options.launcher;
  if (!launcher) {
    ownLauncher = MakeVornAppLauncher();
    launcher = ownLauncher.get();
  }

  RegisterConfigDefaults();
  // Comes before the sizes are read, since it applies the mode's image geometry.
  forceVgaMode();
  int32_t width = 640, height = 480;
  GetImageSize(&width, &height, nullptr);
  int32_t calibWidth = 640, calibHeight = 480;
  GetCalibImageSize(&calibWidth, &calibHeight);

  LinkInit();
  LinkRegister("", kLinkTransportInProcess, kLogLinkName, kLinkPatternPushPull, -1);
  SetConfigValue("debug_output_mode", Value(std::string("console")), false);
  StartLogging();

  // Declared before the tool, which keeps a reference to it and so must be destroyed first.
  CalibViewer3 viewer(calibWidth, calibHeight);
  Recalibration tool(viewer, width, height);
  const auto quit = [&tool] { return tool.QuitRequested(); };

  // Ends the way every quit does: the camera goes, then the tray program starts.
  const auto finish = [&](int code) {
    DestroyCamera();
    if (options.cameraReleased) options.cameraReleased();
    launcher->Launch();
    SleepMs(100);
    StopLogging();
    quitSignal = false;  // this run is over
    return code;
  };

  if (!OpenDevice(quit)) return finish(0);

  if (GetDeviceRevision() == 6) {
    // One block: a log line written meanwhile comes before or after it.
    WriteConsoleLines(ConsoleStream::Out,
                      "Sorry, your device is part of a batch that is not yet supported by this tool.\n\n"
                      "It will be supported in SDK version 0.7.4. Thank you for your patience.\n\n"
                      "[ Press enter to exit ]\n\n");
    WaitForEnter(options.inputFd, quit);
    return finish(0);
  }

  CameraBase<2>* camera = PeekCamera();
  camera->SetControl(kControlAutoExposure, 1, false);
  camera->SetControl(kControlContrast, 1, false);
  camera->SetControl(kControlGamma, 1, false);
  tool.MakeSolver();
  tool.ResetDetectors();

  const std::string background =
      options.background.empty() ? FindDataFile("Recalibrate.bmp") : options.background;
  if (!viewer.Prepare(background)) {
    Print("Recalibrate: no usable background picture \"Recalibrate.bmp\" (" +
          (background.empty() ? std::string("not found") : background) + "); using a white one.");
  }
  viewer.SetSaveCallback([&tool] { return tool.onSave(); });
  viewer.SetAutoSaveCallback([&tool] { return tool.onAutoSave(); });
  viewer.SetRevertCallback([&tool] { return tool.onRevert(); });
  viewer.SetQuitCallback([&tool] { tool.onQuit(); });
  viewer.SetCloseCheck(quit);
  tool.SetScoreObserver(options.scoreReported);

  // The callbacks and the score observer are set by now; the solver thread reads the observer
  // without a lock.
  boost::thread worker([&tool] { tool.recalibrationWorker(); });
  const bool shown = viewer.Run();
  // Run also returns when the display cannot be opened, with no quit requested yet. The flag stops
  // the worker's loop and the interrupt cuts its sleeps short. The join has to precede finish,
  // which deletes the camera that Pass uses.
  tool.onQuit();
  worker.interrupt();
  worker.join();
  return finish(shown ? 0 : 1);
}
