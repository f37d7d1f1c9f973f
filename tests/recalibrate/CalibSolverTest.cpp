#include <gtest/gtest.h>

#include <algorithm>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "recalibrate/CalibSolver.h"
#include "recalibrate/NelderMeadSearch.h"
#include "tests/recalibrate/RecalibrateTestSupport.h"

namespace {

using namespace recaltest;

TEST(CalibSolverTest, ZeroParametersGiveEachGroupsBaseCalibration) {
  struct Case {
    int revision;
    float rectifiedFocal, baseline, focal, referenceX;
    int fieldOfView;
  };
  const Case cases[] = {
      {2, 200, 50, 225, -42.0f, 115},  {3, 200, 50, 225, -42.0f, 115},  {4, 200, 40, 225, -32.4f, 115},
      {1, 120, 40, 133, -33.85f, 138}, {5, 120, 40, 133, -33.85f, 138}, {0, 120, 40, 133, -33.85f, 138},
      {6, 120, 40, 133, -33.85f, 138},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    CalibSolver solver(c.revision, 640, 480);
    const CalibSolverResult r = solver.MakeResult(ParameterVector{});
    const DeviceCalibration& d = r.calibration;
    ASSERT_TRUE(d.valid);
    EXPECT_EQ(d.baseline, c.baseline);
    EXPECT_EQ(d.byte3, c.fieldOfView);
    EXPECT_EQ(d.byte2, 0);
    EXPECT_EQ(d.disparity_offset, 0.0f);
    EXPECT_NEAR(double(d.time_stamp), double(std::time(nullptr)), 5.0);
    const DeviceKind kind = KindForRevision(c.revision);
    for (int cam = 0; cam < 2; ++cam) {
      EXPECT_EQ(d.camera[cam][P::kFocal], c.focal);
      EXPECT_EQ(d.camera[cam][P::kCenterX], 0.0f);
      EXPECT_EQ(d.camera[cam][P::kCenterY], 0.0f);
      EXPECT_EQ(d.camera[cam][P::kRectFocal], c.rectifiedFocal);
      for (int k = 0; k < 6; ++k) EXPECT_EQ(d.camera[cam][P::kK1 + k], kind.radial[k]);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(d.camera[cam][P::kAlpha + k], 0.0f);
    }
    // Zero rotation: the projection is the rectified camera matrix.
    EXPECT_EQ(d.projection[0][0], c.rectifiedFocal);
    EXPECT_EQ(d.half_inverse_focal, 0.5f / c.rectifiedFocal);
    EXPECT_EQ(r.referencePoints[0], c.referenceX);
    EXPECT_EQ(r.referencePoints[6], -c.referenceX);
    // The block round-trips through the device format.
    EXPECT_TRUE(DeviceCalibration::Parse(d.Serialize()).valid);
  }
}

TEST(CalibSolverTest, RotationValuesAreMirroredForCameraOne) {
  CalibSolver solver(4, 640, 480);
  ParameterVector p{};
  p[10] = 1.0;
  p[11] = -2.0;
  p[12] = 3.0;
  const DeviceCalibration d = solver.MakeResult(p).calibration;
  EXPECT_FLOAT_EQ(d.camera[0][P::kAlpha], 0.01f);
  EXPECT_FLOAT_EQ(d.camera[0][P::kBeta], -0.02f);
  EXPECT_FLOAT_EQ(d.camera[0][P::kGamma], 0.06f);
  EXPECT_FLOAT_EQ(d.camera[1][P::kAlpha], -0.01f);
  EXPECT_FLOAT_EQ(d.camera[1][P::kBeta], 0.02f);
  EXPECT_FLOAT_EQ(d.camera[1][P::kGamma], -0.06f);
}

TEST(CalibSolverTest, UnusableParametersScoreHighWithoutAMessage) {
  CalibSolver solver(4, 640, 480);
  solver.AddObservation({{0, 1, 0, 0, 0}, {1, 2, 1, 0, 0}, {2, 3, 2, 0, 0}}, 320, 240);
  ParameterVector p{};
  p[0] = -200.0;  // focal length 225 - 400
  testing::internal::CaptureStdout();
  EXPECT_FALSE(solver.MakeResult(p).calibration.valid);
  EXPECT_EQ(solver.fullObjective(p), 9999999.0);
  p[0] = 0.0;
  p[12] = 60.0;  // a rotation value of 1.2: no rotation
  EXPECT_EQ(solver.fullObjective(p), 9999999.0);
  std::array<double, 6> x{};
  x[0] = std::nan("");
  EXPECT_EQ(solver.spreadObjective(0, x), 9999999.0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CalibSolverTest, FrameErrorVanishesForMirrorImagesOnly) {
  for (int revision : {2, 4, 1}) {
    SCOPED_TRACE(revision);
    const TrueDevice device = MakeTrueDevice(revision);
    const scenegen::MirrorTargetScene scene(SceneOptions(device));
    CalibSolverResult truth;
    truth.calibration = device.calibration;
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) truth.referencePoints[3 * i + k] = float(device.referencePoints[i][k]);
    // The reference points as floats, as the solver holds them.
    std::array<Vec3, 3> points;
    for (int i = 0; i < 3; ++i)
      points[i] = Vec3(truth.referencePoints[3 * i], truth.referencePoints[3 * i + 1],
                       truth.referencePoints[3 * i + 2]);
    int frames = 0;
    double worstTrue = 0.0;
    std::vector<double> moved;
    for (int frame = 0; frame < 600; frame += 7) {
      const scenegen::MirrorFrameTruth t = scene.Truth(frame);
      if (!t.visible) continue;
      ObservationSet exact, sideways;
      bool ok = true;
      for (int j = 0; j < 3; ++j) {
        const Vec3 image = scenegen::MirrorTargetScene::Reflect(points[j], t.normal, t.distance);
        const Vec3 shifted = image + Vec3(60.0, 0.0, 0.0);  // the target moved rigidly sideways
        double a[2][2], b[2][2];
        for (int c = 0; c < 2; ++c) {
          ok = ok && scenegen::MirrorTargetScene::Project(device.calibration, c, image, a[c][0], a[c][1]) &&
               scenegen::MirrorTargetScene::Project(device.calibration, c, shifted, b[c][0], b[c][1]);
        }
        exact.push_back(
            {j, float(a[0][0] - 320), float(a[1][0] - 320), float(a[0][1] - 240), float(a[1][1] - 240)});
        sideways.push_back(
            {j, float(b[0][0] - 320), float(b[1][0] - 320), float(b[0][1] - 240), float(b[1][1] - 240)});
      }
      ASSERT_TRUE(ok);
      ++frames;
      worstTrue = std::max(worstTrue, CalibSolver::frameError(exact, truth));
      moved.push_back(CalibSolver::frameError(sideways, truth));
    }
    EXPECT_GT(frames, 30);
    EXPECT_LT(worstTrue, 1e-6);
    // As the solver weighs frames: the mean of the best three quarters.
    std::sort(moved.begin(), moved.end());
    double mean = 0.0;
    const std::size_t keep = 3 * moved.size() / 4;
    for (std::size_t i = 0; i < keep; ++i) mean += moved[i] / keep;
    EXPECT_GT(mean, 1.0);
    EXPECT_GT(moved.front(), 0.1);
  }
}

// A calibration without lens distortion or rotation, focal length 200:
// rectified positions are the centred raw positions.
CalibSolverResult PinholeResult() {
  DeviceKind kind = KindForRevision(4);
  kind.radial = {0, 0, 0, 0, 0, 0};
  CalibSolverResult r;
  r.calibration = MakeBlock(kind, {200, 0, 0, 0, 0}, {200, 0, 0, 0, 0}, {0, 0, 0});
  const float points[9] = {-30, 0, -5, 0, 0, -5, 30, 0, -5};
  std::copy(points, points + 9, r.referencePoints.begin());
  return r;
}

TEST(CalibSolverTest, NegativeOrZeroDisparityIsPenalised) {
  const CalibSolverResult r = PinholeResult();
  ASSERT_TRUE(r.calibration.valid);
  // Camera 1 sees every point at least as far right as camera 0: no point
  // can be triangulated; rows differ by 1, 2 and 0 pixels.
  const ObservationSet set = {{0, -50, -40, 10, 11}, {1, 0, 0, 10, 12}, {2, 50, 53, 10, 10}};
  const double d[3] = {-10, 0, -3};
  const double rows[3] = {1, 2, 0};
  double penalty = 0.0;
  for (int i = 0; i < 3; ++i) penalty += rows[i] * rows[i] + 400.0 + d[i] * d[i];
  // Every triangulated point is the origin: m_i = P_i / 2, u_i = -P_i / |P_i|.
  double s1 = 0.0, s2 = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) {
      const Vec3 pi(r.referencePoints[3 * i], r.referencePoints[3 * i + 1], r.referencePoints[3 * i + 2]);
      const Vec3 pk(r.referencePoints[3 * k], r.referencePoints[3 * k + 1], r.referencePoints[3 * k + 2]);
      const double m = (-pi.normalized()).dot(0.5 * pk);
      s1 += m;
      s2 += m * m;
    }
  const double expected = 10000.0 * (s2 - s1 * s1 / 9.0) / (8.0 * s2) + 35.0 * penalty / 3.0;
  EXPECT_NEAR(CalibSolver::frameError(set, r), expected, 1e-6 * expected);
}

TEST(CalibSolverTest, RowSpreadIsTheSampleVarianceOfRectifiedRows) {
  const CalibSolverResult r = PinholeResult();
  const ObservationSet set = {{0, -50, -60, 10, 0}, {1, 0, -10, 12, 0}, {2, 50, 40, 17, 0}};
  // Rows 10, 12, 17 (mean 13): (9 + 1 + 16) / 2.
  EXPECT_NEAR(CalibSolver::rectifiedRowSpread(set, 0, r.calibration), 13.0, 1e-9);
  EXPECT_NEAR(CalibSolver::rectifiedRowSpread(set, 1, r.calibration), 0.0, 1e-9);
}

TEST(CalibSolverTest, ScoreRewardsASmallErrorAndWellSpreadCentredPositions) {
  auto grid = [](double cx, double cy, double spread) {
    std::deque<std::array<double, 2>> p;
    for (int i = 0; i < 20; ++i)
      for (int j = 0; j < 20; ++j)
        p.push_back({cx + spread * (i - 9.5) / 9.5, cy + spread * (j - 9.5) / 9.5});
    return p;
  };
  const auto centred = grid(320, 240, 200);
  const auto still = std::deque<std::array<double, 2>>(400, {320.0, 240.0});
  EXPECT_EQ(CalibSolver::Score(0.0, centred, 640, 480), 100);   // no model error, spread targets
  EXPECT_EQ(CalibSolver::Score(-3.0, centred, 640, 480), 100);  // F is clamped at 0
  EXPECT_EQ(CalibSolver::Score(0.0, still, 640, 480), 0);       // no spread at all
  EXPECT_EQ(CalibSolver::Score(std::nan(""), centred, 640, 480), 0);
  EXPECT_EQ(CalibSolver::Score(9999999.0, centred, 640, 480), 0);
  const int good = CalibSolver::Score(1.0, centred, 640, 480);
  EXPECT_GT(good, 80);
  EXPECT_LT(good, 100);
  EXPECT_LT(CalibSolver::Score(4.0, centred, 640, 480), good);              // a larger error
  EXPECT_LT(CalibSolver::Score(1.0, grid(320, 240, 40), 640, 480), good);   // bunched together
  EXPECT_LT(CalibSolver::Score(1.0, grid(120, 100, 200), 640, 480), good);  // away from the centre
}

// Target positions whose x and y go together: ten each at (320, 240) plus
// (300, 200), (-300, -200), (100, -200) and (-100, 200). n = 40, the mean is
// the image centre, and with n - 1 = 39: var_x = 2000000 / 39,
// var_y = 1600000 / 39, cov = 800000 / 39. The spread term is
// (2 cov^2 + 5000000) / (var_y var_x) + 1 = (1.28e12 + 7.605e9) / 3.2e12 + 1
// = 1.4023765625 (1.0023765625 without the covariance), (n + 20) / (n - 10)
// = 2. With F = 1: 1000 / (2 x 1.4023765625 + 10) + 0.5 = 78.596, score 78
// (83 without the covariance). Moved by (50, -30) (centre term
// (50^2 + 30^2) x 0.0001 + 1 = 1.34) with F = 2.25: 1000 / (1.5 x 2 x
// 1.4023765625 x 1.34 + 10) + 0.5 = 64.449, score 64 (71 without it).
TEST(CalibSolverTest, ScoreCountsTheCovarianceOfThePositions) {
  using Offsets = std::array<std::array<double, 2>, 4>;
  const auto positions = [](const Offsets& kinds, double dx, double dy) {
    std::deque<std::array<double, 2>> p;
    for (const auto& [x, y] : kinds)
      for (int k = 0; k < 10; ++k) p.push_back({320.0 + dx + x, 240.0 + dy + y});
    return p;
  };
  const Offsets correlated = {{{300, 200}, {-300, -200}, {100, -200}, {-100, 200}}};
  EXPECT_EQ(CalibSolver::Score(1.0, positions(correlated, 0, 0), 640, 480), 78);
  EXPECT_EQ(CalibSolver::Score(2.25, positions(correlated, 50, -30), 640, 480), 64);
  // The corners of a box instead: cov = 0, var_x = 3600000 / 39 and
  // var_y = 1600000 / 39: 1000 / (2 x (5e6 x 1521 / 5.76e12 + 1) + 10) + 0.5
  // = 83.81, score 83.
  const Offsets box = {{{300, 200}, {-300, -200}, {300, -200}, {-300, 200}}};
  EXPECT_EQ(CalibSolver::Score(1.0, positions(box, 0, 0), 640, 480), 83);
}

// A device's block is judged by the full objective on the same frames, with
// the reference points it is given or the group's nominal ones, whichever
// fit better; a block that is not valid fits nothing.
TEST(CalibSolverTest, TheDeviceBlockIsJudgedOnTheSameFrames) {
  const TrueDevice device = MakeTrueDevice(2);
  const scenegen::MirrorTargetScene scene(SceneOptions(device, 1200));
  const Observed o = Observe(scene, 170, 0.1);
  const std::deque<ObservationSet> history(o.sets.begin(), o.sets.end());
  const CalibSolver solver(2, 640, 480);
  std::array<float, 9> truePoints{}, nominal{}, far{};
  const std::array<float, 24> base = solver.ModelValues(ParameterVector{});
  for (int k = 0; k < 9; ++k) {
    truePoints[k] = float(device.referencePoints[k / 3][k % 3]);
    nominal[k] = base[13 + k];
    far[k] = nominal[k] + (k % 3 == 2 ? 30.0f : 0.0f);
  }
  const auto objective = [&](const DeviceCalibration& block, const std::array<float, 9>& points) {
    CalibSolverResult r;
    r.calibration = block;
    r.referencePoints = points;
    return solver.objectiveOver(history, r);
  };
  const double good = solver.blockObjectiveOver(history, device.calibration, truePoints);
  EXPECT_DOUBLE_EQ(
      good, std::min(objective(device.calibration, truePoints), objective(device.calibration, nominal)));
  // Reference points 30 mm off: the nominal ones are taken.
  EXPECT_DOUBLE_EQ(solver.blockObjectiveOver(history, device.calibration, far),
                   objective(device.calibration, nominal));
  EXPECT_LT(good, 1.0);
  EXPECT_GT(solver.blockObjectiveOver(history, Perturbed(device.calibration, 2), truePoints), 100.0 * good);
  EXPECT_EQ(solver.blockObjectiveOver(history, DeviceCalibration(), truePoints), kUnusableValue);
}

// The target's outer points are the mirror images of the device's outer
// reference points, so a block triangulates them as far apart as those
// points are: the measure is the known (nominal) spacing's error against
// the true one times the target's range, from the scene's own points. A
// block whose baseline is 10 % longer places every point 10 % farther, and
// the measure follows; a block that is not valid measures nothing.
TEST(CalibSolverTest, DepthScaleErrorIsTheTargetSpacingsErrorTimesItsRange) {
  const TrueDevice device = MakeTrueDevice(4);
  const scenegen::MirrorTargetScene scene(SceneOptions(device, 1200));
  const Observed o = Observe(scene, 200, 1e-9);
  const std::deque<ObservationSet> history(o.sets.begin(), o.sets.end());
  const CalibSolver solver(4, 640, 480);
  const double known = solver.ReferenceSpacing();
  EXPECT_NEAR(known, 64.8, 1e-4);
  const double spacing = (device.referencePoints[2] - device.referencePoints[0]).norm();
  const auto expected = [&](double farther) {
    std::vector<double> squares;
    for (int frame = 0; squares.size() < history.size(); ++frame) {
      const scenegen::MirrorFrameTruth t = scene.Truth(frame);
      if (!t.visible) continue;
      const double range = farther * (0.5 * (t.points[0] + t.points[2])).norm();
      const double e = (farther * spacing / known - 1.0) * range;
      squares.push_back(e * e);
    }
    std::sort(squares.begin(), squares.end());
    squares.resize(3 * squares.size() / 4);
    double mean = 0.0;
    for (double v : squares) mean += v / double(squares.size());
    return std::sqrt(mean);
  };
  const double truth = CalibSolver::DepthScaleError(history, device.calibration, known);
  EXPECT_NEAR(truth, expected(1.0), 0.02 * expected(1.0));
  DeviceCalibration longer = device.calibration;
  longer.baseline *= 1.1f;
  ASSERT_TRUE(longer.BuildRotations());
  const double far = CalibSolver::DepthScaleError(history, longer, known);
  EXPECT_NEAR(far, expected(1.1), 0.02 * expected(1.1));
  EXPECT_GT(far, 10.0 * truth);
  EXPECT_EQ(CalibSolver::DepthScaleError(history, DeviceCalibration(), known), kUnusableValue);
}

TEST(CalibSolverTest, HistoryKeepsTheNewest800Frames) {
  CalibSolver solver(4, 640, 480);
  for (int i = 0; i < 801; ++i) solver.AddObservation({{0, float(i), 0, 0, 0}}, i, -i);
  EXPECT_EQ(solver.HistorySize(), 800u);
  const auto history = solver.History();
  const auto positions = solver.Positions();
  ASSERT_EQ(positions.size(), 800u);
  EXPECT_EQ(history.front()[0].x0, 1.0f);
  EXPECT_EQ(history.back()[0].x0, 800.0f);
  EXPECT_EQ(positions.front()[0], 1.0);
  EXPECT_EQ(positions.back()[1], -800.0);
}

// Adds `count` frames of the scene's noisy observations.
void Feed(CalibSolver& solver, int count, int revision = 4) {
  const TrueDevice device = MakeTrueDevice(revision);
  const scenegen::MirrorTargetScene scene(SceneOptions(device));
  const Observed o = Observe(scene, count, 0.1);
  for (std::size_t i = 0; i < o.sets.size(); ++i)
    solver.AddObservation(o.sets[i], o.positions[i][0], o.positions[i][1]);
}

struct Scores {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> values;
  void Add(int v) {
    std::lock_guard<std::mutex> lock(mutex);
    values.push_back(v);
    cv.notify_all();
  }
  bool WaitFor(std::size_t n, int seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return values.size() >= n; });
  }
};

TEST(CalibSolverTest, ProgressScoresUntil170FramesThenTheSearchRunsAndStopsWhenInterrupted) {
  CalibSolver solver(4, 640, 480);
  Feed(solver, 169);
  Scores scores;
  boost::thread thread([&] {
    try {
      solver.Run([&](int s) { scores.Add(s); });
    } catch (const boost::thread_interrupted&) {
    }
  });
  ASSERT_TRUE(scores.WaitFor(3, 20));
  EXPECT_EQ(scores.values[0], 33);
  EXPECT_FALSE(solver.FirstStageDone());
  solver.AddObservation(solver.History().back(), 320, 240);  // the 170th frame
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!solver.FirstStageDone() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(solver.FirstStageDone());
  // Now in the middle of a 24-dimensional search: it ends within a second.
  const auto start = std::chrono::steady_clock::now();
  thread.interrupt();
  thread.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
}

TEST(CalibSolverTest, FirstStageThatRunsAwayReturnsAllSixValuesToTheBase) {
  // A target held tilted (its points climb across the image): the row
  // spread only falls as the focal lengths and principal points grow, and
  // the first-stage searches run off to values near 10^8.
  for (int revision : {2, 4, 1}) {
    SCOPED_TRACE(revision);
    CalibSolver solver(revision, 640, 480);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int i = 0; i < 200; ++i) {
      const double cx = 150 * u(rng), cy = 120 * u(rng), slope = 0.3 * u(rng);
      ObservationSet set;
      for (int j = 0; j < 3; ++j) {
        const double dx = 30.0 * (j - 1);
        set.push_back(
            {j, float(cx + dx), float(cx + dx - 20), float(cy + slope * dx), float(cy + slope * dx)});
      }
      solver.AddObservation(set, cx + 320, cy + 240);
    }
    NelderMeadSettings<6> s;
    s.beta = 4.0 / 3.0;
    s.gamma = 5.0 / 3.0;
    s.delta = 5.0 / 6.0;
    s.objective = [](const std::array<double, 6>& x, void* user) {
      return static_cast<CalibSolver*>(user)->spreadObjective(0, x);
    };
    std::array<double, 6> best{};
    NelderMeadSearch<6>(&solver, std::array<double, 6>{}, 1.0, s, &best);
    std::printf("revision %d: the camera 0 search ends at p0 %.3g, p1 %.3g, p2 %.3g\n", revision, best[0],
                best[1], best[2]);
    EXPECT_GT(std::max({std::fabs(best[0]), std::fabs(best[1]), std::fabs(best[2])}), 1e5);
    solver.FirstStage();
    EXPECT_TRUE(solver.FirstStageDone());
    for (int i : {0, 1, 2, 5, 6, 7}) EXPECT_EQ(solver.Parameters()[i], 0.0) << i;
  }
}

TEST(CalibSolverTest, FirstStageKeepsValuesThatStayNearTheBase) {
  CalibSolver solver(4, 640, 480);
  Feed(solver, 200);
  solver.FirstStage();
  double moved = 0.0;
  for (int i : {0, 1, 2, 5, 6, 7}) {
    EXPECT_LE(std::fabs(solver.Parameters()[i]), 10.0);
    moved += std::fabs(solver.Parameters()[i]);
  }
  EXPECT_GT(moved, 0.0);
  for (int i : {3, 4, 8, 9, 10, 11, 12, 13, 20, 23}) EXPECT_EQ(solver.Parameters()[i], 0.0);
}

TEST(CalibSolverTest, PassStepAndIterationLimitShrink) {
  CalibSolver solver(4, 640, 480);
  Feed(solver, 40);
  EXPECT_DOUBLE_EQ(solver.Step(), 1.0);
  EXPECT_EQ(solver.IterationLimit(), 6000);
  solver.Pass();
  EXPECT_DOUBLE_EQ(solver.Step(), 0.35 + 0.65 * 0.85);
  EXPECT_EQ(solver.IterationLimit(), 5700);
  EXPECT_TRUE(solver.GetResult().calibration.valid);
}

}  // namespace
