// The calibration solver: turns the observations of the moving three-point
// target into a corrected device calibration. The target is the device's own
// three reference points seen in a plane mirror, so in a good calibration the
// triangulated points of a frame are the mirror images of the reference
// points across one plane; the solver measures how far they are from that.
//
// It keeps the last 800 frames' observations and target positions, and on
// its own thread improves 24 parameters of a stereo camera model with the
// adaptive simplex search (a first stage on the row spread of each camera,
// then repeated passes on the mirror error), converts them into a device
// calibration record and reports a score from 0 to 100 that rewards a small
// model error and a well spread, well centred set of target positions.
//
// Threading: the solver thread runs Run; the worker adds observations; the
// window takes results. The history and the result are guarded by the
// solver's mutex. Each search copies the history under it when it starts
// and runs over that copy without it, so that the objective does not change
// under the simplex; frames that arrive meanwhile count from the next search.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "capture/calibration/DeviceCalibration.h"
#include "recalibrate/NelderMeadSearch.h"

// One target point seen in both cameras, in coordinates centred on a
// 640 x 480 image.
struct TargetObservation {
  int32_t j = 0;    // point index, 0 to 2
  float x0 = 0.0f;  // x in camera 0 - 320
  float x1 = 0.0f;  // x in camera 1 - 320
  float y0 = 0.0f;  // y in camera 0 - 240
  float y1 = 0.0f;  // y in camera 1 - 240
};

using ObservationSet = std::vector<TargetObservation>;

// The solver's model constants for one kind of device.
struct SolverGroup {
  std::array<float, 24> base{};
  std::array<float, 24> scale{};
  std::array<float, 6> radial{};  // k1 to k6
  float rectifiedFocal = 0.0f;    // f_r
  float baseline = 0.0f;          // B

  // The group for a device revision: 2 and 3 group A, 4 group B, any other
  // group C.
  static SolverGroup ForRevision(int32_t revision);
};

using ParameterVector = std::array<double, 24>;

// The device calibration record for a parameter vector, and the three
// reference points (v13 to v21).
struct CalibSolverResult {
  DeviceCalibration calibration;
  std::array<float, 9> referencePoints{};
};

// A rectified point of one camera.
struct RectifiedPoint {
  double x = 0.0;
  double y = 0.0;
};

// The full objective of a pass's result and of the calibration block the
// device holds, on the history that pass searched over, and how far each
// misjudges the depth scale there (DepthScaleError; unusable values stand
// for a block that is not valid, or no pass yet).
struct BlockComparison {
  double result = kUnusableValue;
  double device = kUnusableValue;
  double resultDepthScale = kUnusableValue;
  double deviceDepthScale = kUnusableValue;
  // True when the result fits the history better than the device's block.
  bool ResultBetter() const { return result < device; }
  // True when the result judges the depth scale no worse than the block.
  bool DepthScaleNotWorse() const { return resultDepthScale <= deviceDepthScale; }
};

class CalibSolver {
 public:
  static constexpr std::size_t kHistorySize = 800;
  // Up to this many frames only progress scores are reported.
  static constexpr std::size_t kProgressFrames = 169;

  // Reads the device revision once (through GetCamera, which makes the
  // process-wide camera when there is none) and the image size of the
  // camera mode.
  CalibSolver();
  // For a known revision and image size (tests and programs that have read
  // them already).
  CalibSolver(int32_t revision, int32_t width, int32_t height);

  // Appends a frame's observations and target position; beyond 800 frames
  // the oldest of each is dropped.
  void AddObservation(const ObservationSet& observations, double x, double y);
  // A copy of the newest result (not valid before the first pass).
  CalibSolverResult GetResult();
  // The calibration block the device holds now (not valid: none); every
  // pass compares its result with it.
  void SetDeviceBlock(const DeviceCalibration& block);
  // The comparison of the newest pass.
  BlockComparison LastComparison();

  // The solver thread's body: ends only when its thread (a boost::thread)
  // is interrupted, with boost::thread_interrupted; the objectives are
  // interruption points, so an interruption ends a search within one
  // evaluation. Every score goes to `score`.
  void Run(const std::function<void(int)>& score);

  // One pass of Run after the history has enough frames: the first stage
  // when it has not run yet, then one 24-dimensional search. Returns the
  // score; `searchValue` gets F.
  int Pass(double* searchValue = nullptr);

  // --- The model (public for tests and benchmarks) ---

  CalibSolverResult MakeResult(const ParameterVector& p) const;
  // The model values v_i = p_i x scale_i + base_i.
  std::array<float, 24> ModelValues(const ParameterVector& p) const;

  // The undistorted, rectified position of an observed point of camera c.
  static RectifiedPoint Rectify(const DeviceCalibration& calibration, int camera, double x, double y);
  static double rectifiedRowSpread(const ObservationSet& observations, int camera,
                                   const DeviceCalibration& calibration);
  static double frameError(const ObservationSet& observations, const CalibSolverResult& result);
  // Objectives over the history (mean of the best three quarters).
  double spreadObjective(int camera, const std::array<double, 6>& x);
  double fullObjective(const ParameterVector& p);
  // The same over a given history (the searches run over a copy taken when
  // they start).
  double spreadObjectiveOver(const std::deque<ObservationSet>& history, int camera,
                             const std::array<double, 6>& x) const;
  double fullObjectiveOver(const std::deque<ObservationSet>& history, const ParameterVector& p) const;
  // The same for a calibration with its reference points.
  double objectiveOver(const std::deque<ObservationSet>& history, const CalibSolverResult& result) const;
  // The full objective of a device block, which holds no reference points:
  // with the given ones and with the group's nominal ones, the smaller.
  double blockObjectiveOver(const std::deque<ObservationSet>& history, const DeviceCalibration& block,
                            const std::array<float, 9>& referencePoints) const;

  // How far a calibration misjudges the depth scale on a history, in
  // millimetres: the target's outer points are the mirror images of the
  // device's outer reference points, so their triangulated distance is the
  // known spacing of those points whatever the mirror's pose, and a block
  // that triangulates them too far apart or too close together places the
  // target too far or too near in the same proportion. Per frame the
  // spacing's relative error times the target's range; the root mean square
  // over the best three quarters of the frames (a frame the block cannot
  // triangulate counts as unusable). Unusable for a block that is not valid
  // or a history without such frames.
  static double DepthScaleError(const std::deque<ObservationSet>& history, const DeviceCalibration& block,
                                double spacing);
  // The known spacing of the outer reference points (the group's nominal
  // points 0 and 2), millimetres.
  double ReferenceSpacing() const;

  // The score of a search value F and the target positions (image pixels)
  // for an image of width x height.
  static int Score(double F, const std::deque<std::array<double, 2>>& positions, int32_t width,
                   int32_t height);

  const SolverGroup& Group() const { return group_; }
  int32_t Revision() const { return revision_; }
  const ParameterVector& Parameters() const { return parameters_; }
  void SetParameters(const ParameterVector& p) { parameters_ = p; }
  bool FirstStageDone() const { return firstStageDone_.load(); }
  // The rectified field of view in degrees.
  float FieldOfView() const { return fieldOfView_; }
  std::size_t HistorySize();
  // Copies of the history and of the target positions.
  std::deque<ObservationSet> History();
  std::deque<std::array<double, 2>> Positions();
  // The step and iteration limit of the next 24-dimensional search.
  double Step() const { return 0.35 + stepPart_; }
  int IterationLimit() const { return iterationLimit_; }

  // The first stage alone (from the current parameters' history).
  void FirstStage();

 private:
  void Init(int32_t revision, int32_t width, int32_t height);

  SolverGroup group_;
  std::array<std::array<float, 6>, 3> coefficients_{};
  float fieldOfView_ = 0.0f;
  int32_t revision_ = 0;
  ParameterVector parameters_{};
  std::atomic<bool> firstStageDone_{false};
  double stepPart_ = 0.65;
  int iterationLimit_ = 6000;
  CalibSolverResult result_;
  DeviceCalibration deviceBlock_;
  BlockComparison comparison_;
  std::deque<ObservationSet> history_;
  std::deque<std::array<double, 2>> positions_;
  int32_t width_ = 640;
  int32_t height_ = 480;
  std::mutex mutex_;
};
