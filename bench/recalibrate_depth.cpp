// How well the recalibration tool's saves measure depth, over runs that
// differ as runs on machines of different speed do. The example recording
// of the README (the mirror target of a device of revision 4, 200 frames
// looping, the device holding its block drifted: depth error 36.2 mm) goes
// through the tool's detector once; each run then feeds the solver the
// frames a machine of its speed catches (a share of them, from a phase of
// its own), runs its passes one after the other, counts the frames that
// arrive during each pass from the pass's iteration limit and history
// (a 6000-iteration pass over 800 frames takes 170 frame periods at full
// speed), and saves as the window does: at a score of 80 and at every 2
// points higher, when the automatic save's guard lets the result through.
// Two guards over the same passes: the tool's (the result fits the frames
// better and judges their depth scale no worse than the block the device
// holds) and the frames' fit alone, as before the depth check. Per run, in
// millimetres of depth error on held-out points (scenegen's measure):
//   first_mm, last_mm, worst_mm  the first, last and worst save (0: none);
//   fit_first_mm, fit_last_mm, fit_worst_mm  the same with the fit alone;
//   saves, fit_saves  how many saves each guard let through;
//   worse_than_drifted  saves of the tool's guard that measure depth worse
//       than the drifted block, and fit_worse_than_drifted with the fit alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "recalibrate/Recalibration.h"
#include "recalibrate/ThreePointDetector.h"
#include "tests/recalibrate/RecalibrateTestSupport.h"
#include "tools/scenegen/MirrorTargetWriter.h"

namespace {

using namespace recaltest;

constexpr int kRuns = 20;
constexpr int kPasses = 8;
constexpr int kFrames = 200;

struct Recording {
  DeviceCalibration truth;
  DeviceCalibration drifted;
  std::vector<HeldOutPoint> heldOut;
  std::vector<ObservationSet> observations;  // per frame; empty where not seen
  std::vector<std::array<double, 2>> positions;
};

// The recording as the tool's worker sees it: both detectors over the
// looping frames, twice, so that tracking has settled.
const Recording& TheRecording() {
  static const Recording recording = [] {
    Recording r;
    const scenegen::MirrorTargetDevice device = scenegen::MakeMirrorTargetDevice(4);
    const scenegen::MirrorTargetScene scene(scenegen::MirrorTargetOptionsFor(device, kFrames));
    r.truth = device.calibration;
    r.drifted = scenegen::DriftedBlock(device.calibration, 4);
    r.heldOut = HeldOutPoints(r.truth, 200, 2.0 * scene.NearDistance(), 2.0 * scene.FarDistance());
    r.observations.resize(kFrames);
    r.positions.resize(kFrames);
    ThreePointDetectorState state[2];
    std::vector<DetectorPoint> points[2];
    for (int c = 0; c < 2; ++c) {
      ResetDetector(state[c]);
      points[c].assign(3, DetectorPoint{});
    }
    FastImage left, right;
    for (int loop = 0; loop < 2; ++loop)
      for (int f = 0; f < kFrames; ++f) {
        scene.Render(f, left, right);
        const bool both = detectThreePoints(points[0], state[0], left) == 3 &&
                          detectThreePoints(points[1], state[1], right) == 3;
        ObservationSet set;
        for (int j = 0; both && j < 3; ++j)
          if (points[0][j].x >= 0.0 && points[1][j].x >= 0.0)
            set.push_back({j, float(points[0][j].x - 320.0), float(points[1][j].x - 320.0),
                           float(points[0][j].y - 240.0), float(points[1][j].y - 240.0)});
        r.observations[f] = set.size() == 3 ? set : ObservationSet{};
        r.positions[f] = TargetPosition(points[0], points[1], 640);
      }
    left.Release();
    right.Release();
    return r;
  }();
  return recording;
}

// The window's automatic saves under one guard.
struct Saver {
  bool checkDepth = true;
  DeviceCalibration held;
  int lastScore = 0;
  std::vector<double> saved;  // depth errors of the saves

  void Offer(CalibSolver& solver, const std::deque<ObservationSet>& history, int score,
             const CalibSolverResult& result, double F, const Recording& r) {
    if (score < 80 || score < lastScore + 2 || !result.calibration.valid) return;
    const bool fits = F < solver.blockObjectiveOver(history, held, result.referencePoints);
    const double spacing = solver.ReferenceSpacing();
    const bool depth = CalibSolver::DepthScaleError(history, result.calibration, spacing) <=
                       CalibSolver::DepthScaleError(history, held, spacing);
    if (!fits || (checkDepth && !depth)) return;
    held = result.calibration;
    lastScore = score;
    saved.push_back(Measure(held, r.heldOut).depthError);
  }
};

void Run(benchmark::State& state, int run) {
  const Recording& r = TheRecording();
  // From a quarter of the frames and searches at a quarter of full speed to
  // all of them at full speed.
  const double speed = 0.25 + 0.75 * double(run) / double(kRuns - 1);
  std::mt19937 rng(uint32_t(1000 + run));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Saver tool, fitOnly;
  fitOnly.checkDepth = false;
  for (auto _ : state) {
    CalibSolver solver(4, 640, 480);
    tool = Saver{};
    fitOnly = Saver{};
    fitOnly.checkDepth = false;
    tool.held = fitOnly.held = r.drifted;
    long frame = (37L * run) % kFrames;
    const auto feed = [&](long frames) {
      for (long i = 0; i < frames; ++i, ++frame) {
        if (unit(rng) > speed) continue;
        const ObservationSet& set = r.observations[frame % kFrames];
        if (!set.empty()) solver.AddObservation(set, r.positions[frame % kFrames][0], r.positions[frame % kFrames][1]);
      }
    };
    while (solver.HistorySize() <= CalibSolver::kProgressFrames) feed(1);
    for (int pass = 0; pass < kPasses; ++pass) {
      const std::size_t held = solver.HistorySize();
      const int limit = solver.IterationLimit();
      double F = 0.0;
      const int score = solver.Pass(&F);
      const std::deque<ObservationSet> history = solver.History();
      const CalibSolverResult result = solver.GetResult();
      tool.Offer(solver, history, score, result, F, r);
      fitOnly.Offer(solver, history, score, result, F, r);
      feed(long(170.0 * limit / 6000.0 * double(held) / 800.0 / speed));
    }
  }
  const double drifted = Measure(r.drifted, r.heldOut).depthError;
  const auto figures = [&](const Saver& s, const std::string& prefix) {
    state.counters[prefix + "first_mm"] = s.saved.empty() ? 0.0 : s.saved.front();
    state.counters[prefix + "last_mm"] = s.saved.empty() ? 0.0 : s.saved.back();
    state.counters[prefix + "worst_mm"] = s.saved.empty() ? 0.0 : *std::max_element(s.saved.begin(), s.saved.end());
    state.counters[prefix + "saves"] = double(s.saved.size());
    state.counters[prefix + "worse_than_drifted"] =
        double(std::count_if(s.saved.begin(), s.saved.end(), [&](double d) { return d > drifted; }));
  };
  figures(tool, "");
  figures(fitOnly, "fit_");
  state.counters["speed"] = speed;
}

}  // namespace

int main(int argc, char** argv) {
  for (int run = 0; run < kRuns; ++run)
    benchmark::RegisterBenchmark(("RecalibrateDepth/run_" + std::to_string(run)).c_str(), Run, run)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
