/*
 * Estimates a stereo camera pair's calibration from a history of observed targets, using
 * Nelder-Mead searches. A search works on 24 scaled coordinates; ModelValues turns them into
 * physical values, MakeResult builds a calibration record, and the objectives judge that record
 * against the stored frames. AddObservation feeds the history while Run repeats Pass, whose first
 * call goes through FirstStage to find a starting point. The mutex guards the history, positions,
 * device block and published results. The search state (parameters, step, iteration limit) is used
 * without it, so only one thread may run passes.
 */
#include "recalibrate/CalibSolver.h"

#include <algorithm>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cmath>
#include <ctime>

#include "capture/CameraFactory.h"
#include "recalibrate/NelderMeadSearch.h"
#include "runtime/ConfigDefaults.h"

namespace {

constexpr double kUnusable = kUnusableValue;

using Table = std::array<float, 24>;

// Base and scale values of the three groups (see the README's table).
constexpr Table kBaseA = {225, 0,   0, 0,     0, 225, 0,     0,  0, 0,     0, 0,
                          0,   -42, 0, -2.5f, 0, 0,   -2.5f, 42, 0, -2.5f, 0, 0};
// A scale is the change in a value per unit of its search coordinate, which lets one simplex step
// suit quantities of very different size. In this group, coordinate 0 at 1.5 gives 1.5 * 2 + 225 =
// 228, while coordinate 3 at 1.5 gives only 0.00015.
constexpr Table kScaleA = {2,       10,      10,     0.0001f, 0.0001f, 2,    10,   10,
                           0.0001f, 0.0001f, 0.004f, 0.004f,  0.01f,   0.1f, 0.1f, 0.5f,
                           0.1f,    0.1f,    0.5f,   0.1f,    0.1f,    0.5f, 1,    1};
constexpr Table kBaseB = {225, 0,      0, 0,     0, 225, 0,     0,     0, 0,     0, 0,
                          0,   -32.4f, 0, -5.5f, 0, 0,   -5.5f, 32.4f, 0, -5.5f, 0, 0};
constexpr Table kScaleB = {2,       20,      40,    0.0001f, 0.0001f, 2,    20,   40,
                           0.0001f, 0.0001f, 0.01f, 0.01f,   0.02f,   0.2f, 0.2f, 1.5f,
                           0.1f,    0.1f,    0.8f,  0.2f,    0.2f,    1.5f, 1,    1};
constexpr Table kBaseC = {133, 0,       0, 0,     0, 133, 0,     0,      0, 0,     0, 0,
                          0,   -33.85f, 0, -0.1f, 0, 0,   -0.1f, 33.85f, 0, -0.1f, 0, 0};
constexpr Table kScaleC = {2,       6,       6,      0.0001f, 0.0001f, 2,    6,    6,
                           0.0001f, 0.0001f, 0.004f, 0.004f,  0.01f,   0.1f, 0.1f, 0.6f,
                           0.1f,    0.1f,    0.6f,   0.1f,    0.1f,    0.6f, 1,    1};
constexpr std::array<float, 6> kRadialAB = {0.9624f, -0.2805f, 0.03697f, 0.9795f, -0.4249f, 0.0526f};
constexpr std::array<float, 6> kRadialC = {1.272f, 0.2982f, 0.0177f, 1.464f, 0.3432f, -0.006705f};

// The mean of the smallest three quarters of the values (values that are not
// finite count as unusable); unusable when there are fewer than two.
double MeanOfBestThreeQuarters(std::vector<double>& values) {
  // Integer division rounds down: 10 values keep 7, 2 keep 1, and a single value keeps 0, which is
  // why fewer than two are unusable.
  const std::size_t keep = 3 * values.size() / 4;
  if (keep == 0) return kUnusable;
  // Must come before nth_element: a NaN has no consistent order under <, which the algorithm
  // requires.
  for (double& v : values)
    if (!std::isfinite(v)) v = kUnusable;
  // Moves the smallest `keep` values to the front in no particular order, which is enough for a
  // sum. The caller's vector is left rearranged.
  std::nth_element(values.begin(), values.begin() + (keep - 1), values.end());
  double sum = 0.0;
  for (std::size_t i = 0; i < keep; ++i) sum += values[i];
  return sum / double(keep);
}

// A search's objective over a fixed copy of the history.
struct SpreadContext {
  // Passed to the search as an untyped pointer. It owns nothing, so the solver and the history
  // copy must outlive the search.
  const CalibSolver* solver;
  const std::deque<ObservationSet>* history;
  int camera;
};

// Adapts the member function to the plain function pointer the search calls; `user` must point to
// a SpreadContext.
double SpreadObjectiveCall(const std::array<double, 6>& x, void* user) {
  auto* context = static_cast<SpreadContext*>(user);
  return context->solver->spreadObjectiveOver(*context->history, context->camera, x);
}

struct FullContext {
  const CalibSolver* solver;
  const std::deque<ObservationSet>* history;
};

// The same adapter for the 24-coordinate search; here `user` must point to a FullContext.
double FullObjectiveCall(const ParameterVector& p, void* user) {
  auto* context = static_cast<FullContext*>(user);
  return context->solver->fullObjectiveOver(*context->history, p);
}

}  // namespace

// Revisions 2 and 3 share one group, 4 has its own, and every other number, including unknown
// ones, falls to the last group.
SolverGroup SolverGroup::ForRevision(int32_t revision) {
  SolverGroup g;
  if (revision == 2 || revision == 3) {
    g.base = kBaseA;
    g.scale = kScaleA;
    g.radial = kRadialAB;
    g.rectifiedFocal = 200.0f;
    g.baseline = 50.0f;
  } else if (revision == 4) {
    g.base = kBaseB;
    g.scale = kScaleB;
    g.radial = kRadialAB;
    g.rectifiedFocal = 200.0f;
    g.baseline = 40.0f;
  } else {
    g.base = kBaseC;
    g.scale = kScaleC;
    g.radial = kRadialC;
    g.rectifiedFocal = 120.0f;
    g.baseline = 40.0f;
  }
  return g;
}

CalibSolver::CalibSolver() {
  const int32_t revision = GetDeviceRevision();
  // These sizes stand unless GetImageSize overwrites them.
  int32_t width = 640, height = 480;
  GetImageSize(&width, &height, nullptr);
  Init(revision, width, height);
}

CalibSolver::CalibSolver(int32_t revision, int32_t width, int32_t height) { Init(revision, width, height); }

void CalibSolver::Init(int32_t revision, int32_t width, int32_t height) {
  revision_ = revision;
  group_ = SolverGroup::ForRevision(revision);
  coefficients_[0] = group_.radial;
  coefficients_[1].fill(0.0f);
  coefficients_[2].fill(0.0f);
  // Full horizontal angle in degrees across 640 columns at the rectified focal length; 0.3183099
  // is 1/pi. A focal length of 200 gives 2 * atan(1.6), about 116 degrees, and 120 gives about
  // 139. The 320 is fixed and does not follow the image width.
  fieldOfView_ = float(2.0f * std::atan(320.0f / group_.rectifiedFocal) * 180.0f * 0.3183099f);
  parameters_.fill(0.0);
  width_ = width;
  height_ = height;
}

// Both queues grow and are trimmed under one lock, so they cover the same most recent frames. Once
// full, each new frame pushes out the oldest.
void CalibSolver::AddObservation(const ObservationSet& observations, double x, double y) {
  std::lock_guard<std::mutex> lock(mutex_);
  history_.push_back(observations);
  positions_.push_back({x, y});
  while (history_.size() > kHistorySize) history_.pop_front();
  while (positions_.size() > kHistorySize) positions_.pop_front();
}

CalibSolverResult CalibSolver::GetResult() {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}

// A pass copies the block when it starts, so a block set during a pass is first compared in the
// next one.
void CalibSolver::SetDeviceBlock(const DeviceCalibration& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  deviceBlock_ = block;
}

BlockComparison CalibSolver::LastComparison() {
  std::lock_guard<std::mutex> lock(mutex_);
  return comparison_;
}

std::size_t CalibSolver::HistorySize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return history_.size();
}

// Returns a copy, so a long search can work on it without holding the lock and blocking
// AddObservation.
std::deque<ObservationSet> CalibSolver::History() {
  std::lock_guard<std::mutex> lock(mutex_);
  return history_;
}

std::deque<std::array<double, 2>> CalibSolver::Positions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return positions_;
}

// All-zero coordinates give exactly the group's base values; several callers use this to get the
// nominal geometry.
std::array<float, 24> CalibSolver::ModelValues(const ParameterVector& p) const {
  std::array<float, 24> v{};
  for (std::size_t i = 0; i < 24; ++i) v[i] = float(p[i]) * group_.scale[i] + group_.base[i];
  return v;
}

// Layout of the 24 values: 0-4 belong to camera 0, 5-9 to camera 1, 10-12 are shared angles, 13-21
// are three reference points of three coordinates each, and 22-23 weight the additions to the
// radial coefficients. Callers must check calibration.valid before using the projection.
CalibSolverResult CalibSolver::MakeResult(const ParameterVector& p) const {
  const std::array<float, 24> v = ModelValues(p);
  std::array<float, 6> a{};
  for (std::size_t j = 0; j < 6; ++j)
    a[j] = coefficients_[0][j] + coefficients_[1][j] * v[22] + coefficients_[2][j] * v[23];
  CalibSolverResult result;
  DeviceCalibration& c = result.calibration;
  c.baseline = group_.baseline;
  c.disparity_offset = 0.0f;
  c.time_stamp = int32_t(uint32_t(uint64_t(std::time(nullptr)) & 0xFFFFFFFFu));
  c.byte2 = 0;
  // The clamp keeps the conversion to a byte defined; the fraction is cut off, so 115.99 is stored
  // as 115.
  c.byte3 = uint8_t(std::clamp(fieldOfView_, 0.0f, 255.0f));
  for (int cam = 0; cam < 2; ++cam) {
    DeviceCalibration::Parameters& b = c.camera[cam];
    // The cameras take the shared angles with opposite signs, so a search turns them by equal and
    // opposite amounts and needs three coordinates instead of six.
    const float sign = cam == 0 ? 1.0f : -1.0f;
    for (int k = 0; k < 5; ++k) b[k] = v[5 * cam + k];
    // Both cameras get the same six radial coefficients; only their first five values differ.
    for (int k = 0; k < 6; ++k) b[5 + k] = a[k];
    b[DeviceCalibration::kRectFocal] = group_.rectifiedFocal;
    b[DeviceCalibration::kRectCenterX] = 0.0f;
    b[DeviceCalibration::kRectCenterY] = 0.0f;
    b[DeviceCalibration::kAlpha] = sign * v[10];
    b[DeviceCalibration::kBeta] = sign * v[11];
    b[DeviceCalibration::kGamma] = sign * v[12];
  }
  // Unusable values leave the record not valid, without a message.
  if (c.CheckValues().empty()) c.BuildRotations(/*report=*/false);
  for (int k = 0; k < 9; ++k) result.referencePoints[k] = v[13 + k];
  return result;
}

// Maps a raw image position to the rectified image directly, without iteration: normalise by focal
// length and centre, apply the rational radial factor and the tangential terms, then the camera's
// 3x3 projection. The calibration must be valid, since the projection is used as it stands.
RectifiedPoint CalibSolver::Rectify(const DeviceCalibration& calibration, int camera, double x, double y) {
  const DeviceCalibration::Parameters& p = calibration.camera[camera];
  const double f = p[DeviceCalibration::kFocal];
  const double e = (x - p[DeviceCalibration::kCenterX]) / f;
  const double d = (y - p[DeviceCalibration::kCenterY]) / f;
  const double r2 = e * e + d * d;
  const double r4 = r2 * r2, r6 = r4 * r2;
  const double g = (1.0 + p[DeviceCalibration::kK1] * r2 + p[DeviceCalibration::kK2] * r4 +
                    p[DeviceCalibration::kK3] * r6) /
                   (1.0 + p[DeviceCalibration::kK4] * r2 + p[DeviceCalibration::kK5] * r4 +
                    p[DeviceCalibration::kK6] * r6);
  const double p1 = p[DeviceCalibration::kP1], p2 = p[DeviceCalibration::kP2];
  const double xu = g * e + 2.0 * p1 * e * d + p2 * (r2 + 2.0 * e * e);
  const double yu = g * d + p1 * (r2 + 2.0 * d * d) + 2.0 * p2 * e * d;
  const DeviceCalibration::Matrix3& m = calibration.projection[camera];
  // The corrected point enters as (xu, yu, 1). If q2 is 0 the division yields a non-finite
  // position, which the error measures later turn into the unusable value.
  const double q0 = m[0] * xu + m[1] * yu + m[2];
  const double q1 = m[3] * xu + m[4] * yu + m[5];
  const double q2 = m[6] * xu + m[7] * yu + m[8];
  return {q0 / q2, q1 / q2};
}

// Sample variance of the targets' rectified rows in one camera, 0 when all of them land on one
// row. Rows 10, 12 and 14 give sum 36 and squares 440, so (440 - 432) / 2 = 4. Fewer than two
// targets also give 0.
double CalibSolver::rectifiedRowSpread(const ObservationSet& observations, int camera,
                                       const DeviceCalibration& calibration) {
  const std::size_t n = observations.size();
  if (n < 2) return 0.0;
  double sum = 0.0, squares = 0.0;
  for (const TargetObservation& o : observations) {
    const RectifiedPoint r =
        camera == 0 ? Rectify(calibration, 0, o.x0, o.y0) : Rectify(calibration, 1, o.x1, o.y1);
    sum += r.y;
    squares += r.y * r.y;
  }
  return (squares - sum * sum / double(n)) / double(n - 1);
}

// Triangulates each target and compares it with its reference point. If the seen points are the
// reference points mirrored in a plane, every joining line runs along the plane's normal and every
// midpoint lies on the plane, so the products of directions and midpoints are all equal and their
// spread is 0. Row differences between the cameras are penalised on top.
double CalibSolver::frameError(const ObservationSet& observations, const CalibSolverResult& result) {
  const std::size_t n = observations.size();
  // A single target would make count - 1 zero in the final division.
  if (n < 2 || !result.calibration.valid) return kUnusable;
  const DeviceCalibration& c = result.calibration;
  const double halfInverse = c.half_inverse_focal;
  const double product = c.baseline_focal_product;
  std::vector<std::array<double, 3>> mids(n), units(n);
  double penalties = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const TargetObservation& o = observations[i];
    const RectifiedPoint a = Rectify(c, 0, o.x0, o.y0);
    const RectifiedPoint b = Rectify(c, 1, o.x1, o.y1);
    const double d = a.x - b.x;
    const double rows = (a.y - b.y) * (a.y - b.y);
    // Stays at the origin when the disparity is not positive, so the target still takes part in
    // the sums below. A NaN disparity also takes the else branch and makes the whole error
    // unusable.
    double t[3] = {0.0, 0.0, 0.0};
    if (d > 0.0) {
      const double z = product / d;
      t[0] = halfInverse * (a.x + b.x) * z;
      t[1] = halfInverse * (a.y + b.y) * z;
      t[2] = z;
      penalties += rows;
    } else {
      // Behind the cameras or at infinity: no point, and a penalty.
      penalties += rows + 400.0 + d * d;
    }
    // Keeps 3 * j + k within the nine reference coordinates, whatever index the observation
    // carries.
    const int j = std::clamp(o.j, 0, 2);
    double diff[3], length2 = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double p = result.referencePoints[3 * j + k];
      mids[i][k] = 0.5 * (t[k] + p);
      diff[k] = t[k] - p;
      length2 += diff[k] * diff[k];
    }
    // A point that coincides with its reference has length 0; the division then gives NaN, and the
    // frame ends up unusable.
    const double length = std::sqrt(length2);
    for (int k = 0; k < 3; ++k) units[i][k] = diff[k] / length;
  }
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k) {
      // Every direction is paired with every midpoint, not just its own, so the spread shows both
      // directions that disagree and midpoints that leave the common plane.
      const double v = units[i][0] * mids[k][0] + units[i][1] * mids[k][1] + units[i][2] * mids[k][2];
      s1 += v;
      s2 += v * v;
    }
  const double count = double(n * n);
  // Dividing by s2 makes the spread relative, so the size of the scene does not matter. Products
  // 300, 300, 300 and 306 give 10000 * 27 / (3 * 363636), about 0.25. A difference of one row on
  // every target adds 35, so row agreement weighs heavily.
  const double error = 10000.0 * (s2 - s1 * s1 / count) / ((count - 1.0) * s2) + 35.0 * penalties / double(n);
  return std::isfinite(error) ? error : kUnusable;
}

// Holds the lock for the whole evaluation. The searches call the Over variants on their own copy
// instead.
double CalibSolver::spreadObjective(int camera, const std::array<double, 6>& x) {
  std::lock_guard<std::mutex> lock(mutex_);
  return spreadObjectiveOver(history_, camera, x);
}

double CalibSolver::fullObjective(const ParameterVector& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  return fullObjectiveOver(history_, p);
}

double CalibSolver::spreadObjectiveOver(const std::deque<ObservationSet>& history, int camera,
                                        const std::array<double, 6>& x) const {
  // Reached on every evaluation, so interrupting the thread ends even a long search by an
  // exception.
  boost::this_thread::interruption_point();
  ParameterVector p{};
  p.fill(0.0);
  // Only the first three coordinates of x count. All other parameters, including the other
  // camera's, stay at their base values.
  for (int k = 0; k < 3; ++k) p[5 * camera + k] = x[k];
  const CalibSolverResult result = MakeResult(p);
  if (!result.calibration.valid) return kUnusable;
  std::vector<double> values;
  values.reserve(history.size());
  for (const ObservationSet& set : history)
    values.push_back(rectifiedRowSpread(set, camera, result.calibration));
  return MeanOfBestThreeQuarters(values);
}

double CalibSolver::fullObjectiveOver(const std::deque<ObservationSet>& history,
                                      const ParameterVector& p) const {
  boost::this_thread::interruption_point();
  return objectiveOver(history, MakeResult(p));
}

double CalibSolver::objectiveOver(const std::deque<ObservationSet>& history,
                                  const CalibSolverResult& result) const {
  if (!result.calibration.valid) return kUnusable;
  std::vector<double> values;
  values.reserve(history.size());
  for (const ObservationSet& set : history) values.push_back(frameError(set, result));
  return MeanOfBestThreeQuarters(values);
}

// A device block carries no reference points, so it is judged with the search's points and with
// the nominal ones, and the lower error counts. This gives the block the benefit of the doubt
// against a new result.
double CalibSolver::blockObjectiveOver(const std::deque<ObservationSet>& history,
                                       const DeviceCalibration& block,
                                       const std::array<float, 9>& referencePoints) const {
  CalibSolverResult candidate;
  candidate.calibration = block;
  candidate.referencePoints = referencePoints;
  const double given = objectiveOver(history, candidate);
  const std::array<float, 24> nominal = ModelValues(ParameterVector{});
  std::copy(nominal.begin() + 13, nominal.begin() + 22, candidate.referencePoints.begin());
  return std::min(given, objectiveOver(history, candidate));
}

// Nominal distance between reference points 0 and 2. In the first group they lie at -42 and 42
// with equal other coordinates, giving 84.
double CalibSolver::ReferenceSpacing() const {
  const std::array<float, 24> v = ModelValues(ParameterVector{});
  return std::hypot(double(v[19]) - v[13], double(v[20]) - v[14], double(v[21]) - v[15]);
}

// Measures how far off the depth is, as a length: the relative error of the distance between
// targets 0 and 2, times their range. With spacing 84, a measured 85.68 at range 600 gives (1.02 -
// 1) * 600 = 12. Returns the root of the mean square over the best three quarters of the frames.
double CalibSolver::DepthScaleError(const std::deque<ObservationSet>& history, const DeviceCalibration& block,
                                    double spacing) {
  // Written as a negated comparison so that a NaN spacing is rejected too.
  if (!block.valid || !(spacing > 0.0)) return kUnusable;
  const auto triangulate = [&block](const TargetObservation& o, std::array<double, 3>& t) {
    const RectifiedPoint a = Rectify(block, 0, o.x0, o.y0);
    const RectifiedPoint b = Rectify(block, 1, o.x1, o.y1);
    const double d = a.x - b.x;
    if (!(d > 0.0)) return false;
    const double z = block.baseline_focal_product / d;
    t = {block.half_inverse_focal * (a.x + b.x) * z, block.half_inverse_focal * (a.y + b.y) * z, z};
    return std::isfinite(t[0]) && std::isfinite(t[1]) && std::isfinite(t[2]);
  };
  std::vector<double> squares;
  squares.reserve(history.size());
  for (const ObservationSet& set : history) {
    const TargetObservation *first = nullptr, *last = nullptr;
    for (const TargetObservation& o : set) {
      // If an index occurs more than once in a frame, its last observation is used.
      if (o.j == 0) first = &o;
      if (o.j == 2) last = &o;
    }
    // A frame without both outer targets says nothing about scale and is left out, whereas one
    // whose targets cannot be triangulated counts against the calibration.
    if (!first || !last) continue;
    std::array<double, 3> a{}, b{};
    if (!triangulate(*first, a) || !triangulate(*last, b)) {
      squares.push_back(kUnusable);
      continue;
    }
    const double apart = std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
    // Distance from the origin to the midpoint of the two targets.
    const double range = 0.5 * std::hypot(a[0] + b[0], a[1] + b[1], a[2] + b[2]);
    const double error = (apart / spacing - 1.0) * range;
    squares.push_back(error * error);
  }
  const double mean = MeanOfBestThreeQuarters(squares);
  return mean >= kUnusable ? kUnusable : std::sqrt(mean);
}

// Turns the objective value into a quality from 0 to 100. The denominator grows with the error,
// with few frames, with target positions that are bunched or lie along a line, and with an average
// position away from the image centre. With F = 4, 60 centred positions, both variances 10000 and
// no covariance, it is 2 * 1.6 * 1.05 + 10 = 13.36, giving 75.
int CalibSolver::Score(double F, const std::deque<std::array<double, 2>>& positions, int32_t width,
                       int32_t height) {
  const std::size_t count = positions.size();
  if (count < 2 || std::isnan(F)) return 0;
  F = std::max(F, 0.0);
  const double n = double(count);
  double mx = 0.0, my = 0.0;
  for (const auto& p : positions) {
    mx += p[0];
    my += p[1];
  }
  mx /= n;
  my /= n;
  double vx = 0.0, vy = 0.0, cov = 0.0;
  for (const auto& p : positions) {
    vx += (p[0] - mx) * (p[0] - mx);
    vy += (p[1] - my) * (p[1] - my);
    cov += (p[0] - mx) * (p[1] - my);
  }
  vx /= n - 1.0;
  vy /= n - 1.0;
  cov /= n - 1.0;
  // An average position 100 pixels off centre doubles the error term: 100 * 100 * 0.0001 + 1 = 2.
  const double cy = my - double(height / 2), cx = mx - double(width / 2);
  const double denominator = std::sqrt(F) * (n + 20.0) / (n - 10.0) *
                                 ((2.0 * cov * cov + 5000000.0) / (vy * vx) + 1.0) *
                                 ((cy * cy + cx * cx) * 0.0001 + 1.0) +
                             10.0;
  // Positions that share one row or column have zero variance, which makes the denominator
  // non-finite and the score 0.
  if (!std::isfinite(denominator) || !(denominator > 0.0)) return 0;
  const double score = 1000.0 / denominator + 0.5;
  return int(std::clamp(score, 0.0, 100.0));
}

// Finds a start for the full search by fitting three values per camera, each camera alone, so that
// its targets fall on one rectified row.
void CalibSolver::FirstStage() {
  ParameterVector p{};
  p.fill(0.0);
  NelderMeadSettings<6> settings;
  // The coefficients follow the number of dimensions n: beta is 1 + 2/n, gamma 7/4 - 1/(2n) and
  // delta 1 - 1/n, here with n = 6. Pass uses the same formulas with n = 24, so a change of
  // dimension needs new values.
  settings.alpha = 1.0;
  settings.beta = 4.0 / 3.0;
  settings.gamma = 5.0 / 3.0;
  settings.delta = 5.0 / 6.0;
  settings.tolerance = 1e-12;
  settings.maxIterations = 1000;
  settings.objective = SpreadObjectiveCall;
  // The search runs over the history as it stands now: frames that arrive
  // meanwhile would change the objective under the simplex, whose stored
  // values would then no longer compare with new ones.
  const std::deque<ObservationSet> history = History();
  for (int camera = 0; camera < 2; ++camera) {
    SpreadContext context{this, &history, camera};
    std::array<double, 6> start{}, best{};
    start.fill(0.0);
    NelderMeadSearch<6>(&context, start, 1.0, settings, &best);
    for (int k = 0; k < 3; ++k) p[5 * camera + k] = best[k];
  }
  // The row spread falls toward 0 as the focal length or the principal point
  // grows without bound, so a search that ran away starts the next stage from
  // the group's base values instead.
  const int firstStage[6] = {0, 1, 2, 5, 6, 7};
  bool runaway = false;
  // The negated comparison also catches NaN. Ten units of the first group mean 20 in coordinate 0
  // and 100 in coordinate 1. One bad value resets both cameras.
  for (int i : firstStage) runaway = runaway || !(std::fabs(p[i]) <= 10.0);
  if (runaway)
    for (int i : firstStage) p[i] = 0.0;
  parameters_ = p;
  // Set last, so a stage cut short by an interruption is run again by the next pass.
  firstStageDone_ = true;
}

// Runs one full search from where the previous pass ended, publishes the result with its
// comparison, and returns the score. An interruption during the search leaves the parameters as
// they were.
int CalibSolver::Pass(double* searchValue) {
  if (!firstStageDone_) FirstStage();
  NelderMeadSettings<24> settings;
  settings.alpha = 1.0;
  settings.beta = 13.0 / 12.0;
  settings.gamma = 83.0 / 48.0;
  settings.delta = 23.0 / 24.0;
  settings.tolerance = 1e-12;
  settings.maxIterations = iterationLimit_;
  settings.objective = FullObjectiveCall;
  ParameterVector best = parameters_;
  // Over a copy of the history, as in the first stage; the next pass takes
  // the frames that arrive meanwhile.
  std::deque<ObservationSet> history;
  DeviceCalibration deviceBlock;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    history = history_;
    deviceBlock = deviceBlock_;
  }
  FullContext context{this, &history};
  double F = NelderMeadSearch<24>(&context, parameters_, Step(), settings, &best);
  parameters_ = best;
  if (!std::isfinite(F)) F = kUnusable;
  F = std::max(F, 0.0);
  if (searchValue) *searchValue = F;
  const CalibSolverResult result = MakeResult(parameters_);
  // The device's block judged by the same objective and the same depth
  // scale measure on the same frames, so that an automatic save never
  // replaces a block that fits them better or judges their depth better.
  const double spacing = ReferenceSpacing();
  // The order is: error of the new result, error of the device's block, depth error of the new
  // result, depth error of the block.
  const BlockComparison comparison{F, blockObjectiveOver(history, deviceBlock, result.referencePoints),
                                   DepthScaleError(history, result.calibration, spacing),
                                   DepthScaleError(history, deviceBlock, spacing)};
  std::deque<std::array<double, 2>> positions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    comparison_ = comparison;
    // Taken after the search, so the score may include positions of frames that the search did not
    // see.
    positions = positions_;
  }
  const int score = Score(F, positions, width_, height_);
  // Later passes start with a smaller simplex and refine instead of exploring: after four passes
  // the step part is about 0.52 of its first value. The iteration limit drops by 300 while it is
  // above 600, so 700 becomes 400 and then stays.
  stepPart_ *= 0.85;
  if (iterationLimit_ > 600) iterationLimit_ -= 300;
  return score;
}

// Never returns normally; it ends when the thread is interrupted, by the exception thrown at an
// interruption point. An empty callback is allowed.
void CalibSolver::Run(const std::function<void(int)>& score) {
  for (;;) {
    boost::this_thread::interruption_point();
    boost::this_thread::sleep_for(boost::chrono::milliseconds(10));
    const std::size_t count = HistorySize();
    // Until enough frames are stored, the callback receives a progress number, one step per five
    // frames, instead of a score: 23 frames report 4.
    if (count <= kProgressFrames) {
      if (score) score(int(count / 5));
      continue;
    }
    const int value = Pass();
    if (score) score(value);
  }
}
