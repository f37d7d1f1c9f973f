// The solver on synthetic mirror observations: from zero parameters, the
// first stage and two passes give a calibration that rectifies held-out
// points onto matching rows and triangulates them at the right range.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "recalibrate/CalibSolver.h"
#include "tests/recalibrate/RecalibrateTestSupport.h"

namespace {

using namespace recaltest;

class SolverConvergenceTest : public testing::TestWithParam<int> {};

TEST_P(SolverConvergenceTest, TwoPassesBeatThePerturbedCalibration) {
  const int revision = GetParam();
  const TrueDevice device = MakeTrueDevice(revision);
  ASSERT_TRUE(device.calibration.valid);
  const scenegen::MirrorTargetScene scene(SceneOptions(device));
  const Observed observed = Observe(scene, 300, 0.1);
  ASSERT_EQ(observed.sets.size(), 300u);

  CalibSolver solver(revision, 640, 480);
  for (std::size_t i = 0; i < observed.sets.size(); ++i)
    solver.AddObservation(observed.sets[i], observed.positions[i][0], observed.positions[i][1]);
  const auto start = std::chrono::steady_clock::now();
  double F1 = 0, F2 = 0;
  const int score1 = solver.Pass(&F1);
  const int score2 = solver.Pass(&F2);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const CalibSolverResult result = solver.GetResult();
  ASSERT_TRUE(result.calibration.valid);

  // Where the target was: the mirror images lie about twice the mirror's
  // distance away.
  const auto heldOut =
      HeldOutPoints(device.calibration, 200, 2.0 * scene.NearDistance(), 2.0 * scene.FarDistance());
  const Quality truth = Measure(device.calibration, heldOut);
  const Quality perturbed = Measure(Perturbed(device.calibration, revision), heldOut);
  const Quality solved = Measure(result.calibration, heldOut);
  std::printf(
      "revision %d: F %.3f then %.3f, scores %d %d, %.1f s; rows truth %.4f perturbed %.3f solved %.3f; "
      "depth truth %.3f perturbed %.3f solved %.3f\n",
      revision, F1, F2, score1, score2, seconds, truth.rowMismatch, perturbed.rowMismatch, solved.rowMismatch,
      truth.depthError, perturbed.depthError, solved.depthError);
  EXPECT_LT(truth.rowMismatch, 1e-3);
  EXPECT_LT(truth.depthError, 1e-3);
  EXPECT_LT(solved.rowMismatch, 0.3);
  EXPECT_LE(solved.depthError, 0.5 * perturbed.depthError);
}

INSTANTIATE_TEST_SUITE_P(Revisions, SolverConvergenceTest, testing::Values(2, 4, 1));

}  // namespace
