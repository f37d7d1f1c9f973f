// Runs of the hand-model fitting on generated hands (tests/fixtures/
// GeneratedHand.h), measured frame by frame against the hand's own geometry:
// the model table's forward kinematics for the pose of that frame. Shared by
// the convergence test and bench_hand_model, which prints the figures per
// condition. Header-only.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/fixtures/GeneratedHand.h"
#include "viewer/handmodel/HandModelFitting.h"

namespace handruns {

using Eigen::Vector3d;
using fixtures::HandPose;

inline const Vector3d kViewCentre(10.0, 200.0, -20.0);

// How the hand moves over the frames of a run. Every motion starts from the
// still pose, 40 mm to the side of the model's start and turned 20 degrees
// about a slanted axis.
enum class Motion {
  Still,
  // Turns 5 to 35 degrees about the slanted axis and up to 10 about the
  // vertical one, moves 30 mm to the side, 15 up and down and 20 along z.
  Moving,
  // Turns up to 40 degrees each way about the vertical axis (across the
  // palm, whose fingers point along -z) and rolls up to 30 each way about z.
  Turning,
};

inline const char* MotionName(Motion m) {
  return m == Motion::Still ? "still" : m == Motion::Moving ? "moving" : "turning";
}

// The pose of frame `frame`; `curl` is added to the Flex of every finger
// joint past the knuckle (0: the table's own slight bend).
inline HandPose PoseAt(Motion motion, int frame, double curl) {
  const double t = 2.0 * std::numbers::pi * frame;
  HandPose pose;
  pose.rotation = fixtures::AxisRotation(Vector3d(1, 1, 0), 20.0);
  pose.translation = Vector3d(40.0, 0.0, 0.0);
  pose.curl = curl;
  if (motion == Motion::Moving) {
    pose.rotation = fixtures::AxisRotation(Vector3d(1, 1, 0), 20.0 + 15.0 * std::sin(t / 300.0)) *
                    fixtures::AxisRotation(Vector3d(0, 1, 0), 10.0 * std::sin(t / 450.0));
    pose.translation = Vector3d(40.0 + 30.0 * std::sin(t / 200.0), 15.0 * std::sin(t / 350.0),
                                20.0 * std::cos(t / 250.0) - 20.0);
  } else if (motion == Motion::Turning) {
    pose.rotation = fixtures::AxisRotation(Vector3d(0, 1, 0), 40.0 * std::sin(t / 400.0)) *
                    fixtures::AxisRotation(Vector3d(0, 0, 1), 30.0 * std::sin(t / 500.0)) * pose.rotation;
  }
  return pose;
}

inline double Degrees(const Vector3d& a, const Vector3d& b) {
  return std::acos(std::clamp(a.normalized().dot(b.normalized()), -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

// A model against the hand.
struct PalmErrors {
  double middleKnuckle = 0.0;  // joint 9's distance from the hand's, mm
  double normal = 0.0;         // the root's third axis (the palm's normal) against the hand's, degrees
  double firstAxis = 0.0;      // the root's first axis (toward the fingers) against the hand's, degrees
  double tips = 0.0;           // mean fingertip distance, mm
  bool rightHanded = true;     // the root's axes
  // The root's third axis in the hand's root axes (its components along the
  // hand's first, second and third axis): constant while the model's palm
  // holds still on the hand, however the hand turns.
  Vector3d normalOnHand = Vector3d::Zero();

  void takeWorst(const PalmErrors& e) {
    middleKnuckle = std::max(middleKnuckle, e.middleKnuckle);
    normal = std::max(normal, e.normal);
    firstAxis = std::max(firstAxis, e.firstAxis);
    tips = std::max(tips, e.tips);
    rightHanded = rightHanded && e.rightHanded;
  }
};

// Joint positions and root axes (columns) against the hand's.
inline PalmErrors Compare(const std::array<Vector3d, 21>& joints, const Eigen::Matrix3d& rootAxes,
                          const fixtures::GeneratedHand& truth) {
  PalmErrors e;
  e.middleKnuckle = (joints[9] - truth.joints[9]).norm();
  e.normal = Degrees(rootAxes.col(2), truth.rootAxes.col(2));
  e.firstAxis = Degrees(rootAxes.col(0), truth.rootAxes.col(0));
  e.rightHanded = rootAxes.col(0).cross(rootAxes.col(1)).dot(rootAxes.col(2)) > 0.0;
  e.normalOnHand = truth.rootAxes.transpose() * rootAxes.col(2).normalized();
  for (int tip : HandModelFitter::fingertipJoints) e.tips += (joints[tip] - truth.joints[tip]).norm() / 5.0;
  return e;
}

inline PalmErrors Measure(HandModelFitter& fitter, const fixtures::GeneratedHand& truth) {
  std::array<Vector3d, 21> joints;
  for (int j = 0; j < 21; ++j) joints[j] = fitter.model().Get_Joint(j)->frames(0)[POSE_POSITION].vector;
  const JointPose root = fitter.model().Get_Joint(0)->frames(0);
  Eigen::Matrix3d axes;
  axes << root[0].vector, root[1].vector, root[2].vector;
  return Compare(joints, axes, truth);
}

struct Run {
  Motion motion = Motion::Still;
  fixtures::SegmentShape shape = fixtures::HeavySegments();
  double curl = 0.2;
  int frames = 600;
};

// Fits a newly loaded model (from the table of the source tree) to the
// run's frames; the errors of every frame, the first frame's first.
// Messages go to `log`.
inline std::vector<PalmErrors> FollowHand(const Run& run, std::ostream& log) {
  HandModelFitter fitter(log);
  fitter.setModelFile(fixtures::HandModelFile());
  std::vector<PalmErrors> errors;
  errors.reserve(static_cast<std::size_t>(std::max(0, run.frames)));
  fixtures::GeneratedHand truth;
  for (int frame = 0; frame < run.frames; ++frame) {
    if (frame == 0 || run.motion != Motion::Still)
      truth = fixtures::GenerateHand(PoseAt(run.motion, frame, run.curl), run.shape, kViewCentre);
    fitter.stepHandModel(truth.hands, truth.segments, kViewCentre);
    errors.push_back(Measure(fitter, truth));
  }
  return errors;
}

// The hand's frame with Gaussian noise of `sigma` mm on each coordinate of
// every fingertip and segment centre (fingertips first, then segments, in
// list order: x, y, z); the palm normal is the tracker's from the jittered
// segments.
inline fixtures::GeneratedHand Jittered(fixtures::GeneratedHand hand, double sigma, std::mt19937& random) {
  std::normal_distribution<double> noise(0.0, sigma);
  const auto shake = [&](Vector3d& p) {
    for (int k = 0; k < 3; ++k) p[k] += noise(random);
  };
  for (ModelHand& h : hand.hands)
    for (ModelFinger& f : h.fingers) shake(f.tip);
  for (ModelSegment& s : hand.segments) shake(s.centre);
  for (ModelHand& h : hand.hands) h.palmNormal = fixtures::TrackedPalmNormal(hand.segments);
  return hand;
}

// A still hand held through a glitch: `before` clean frames, `burst` frames
// jittered by `sigma` mm (Jittered, from a generator seeded with `seed`),
// then `after` clean frames. The errors of every frame.
struct Glitch {
  fixtures::SegmentShape shape = fixtures::HeavySegments();
  double curl = 0.2;
  int before = 300, burst = 30, after = 500;
  double sigma = 20.0;
  unsigned seed = 1;
};

inline std::vector<PalmErrors> FollowThroughGlitch(const Glitch& glitch, std::ostream& log) {
  HandModelFitter fitter(log);
  fitter.setModelFile(fixtures::HandModelFile());
  std::mt19937 random(glitch.seed);
  const fixtures::GeneratedHand truth =
      fixtures::GenerateHand(PoseAt(Motion::Still, 0, glitch.curl), glitch.shape, kViewCentre);
  std::vector<PalmErrors> errors;
  const int frames = glitch.before + glitch.burst + glitch.after;
  errors.reserve(static_cast<std::size_t>(std::max(0, frames)));
  for (int frame = 0; frame < frames; ++frame) {
    const bool noisy = frame >= glitch.before && frame < glitch.before + glitch.burst;
    const fixtures::GeneratedHand seen = noisy ? Jittered(truth, glitch.sigma, random) : truth;
    fitter.stepHandModel(seen.hands, seen.segments, kViewCentre);
    errors.push_back(Measure(fitter, truth));
  }
  return errors;
}

// The fits that placed the model outright (initialising or catching up), as
// many as their opening lines in the fitter's messages.
inline std::size_t OutrightFits(const std::string& log) {
  const std::string line = "\nInitialize or catch-up handModel with meanForceMag = ";
  std::size_t count = 0;
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  return count;
}

// A hand held edge-on over the device: the still pose rolled about the
// root's first axis (toward the fingers) until the plane through its segment
// centres lies level, so that the tracker's palm normal is horizontal
// (EdgeOnRoll), then swaying `sway` degrees each way about that roll with a
// period of `period` frames, starting on the side where the palm faces down,
// toward the device; with `tremor` mm of Gaussian noise (seeded with `seed`)
// on every fingertip and segment centre in every frame, and the tracker's
// palm normal taken from what is seen. That normal, turned toward the
// device, flips from one side of the palm to the other whenever the plane
// crosses the level, as often as the tremor tips it.
struct EdgeOn {
  fixtures::SegmentShape shape = fixtures::HeavySegments();
  double curl = 0.2;
  int frames = 1000;
  double sway = 0.0;
  int period = 200;
  double tremor = 1.0;
  unsigned seed = 1;
};

// The still pose rolled by `degrees` about the root's first axis through
// the wrist (the pose's translation, which the roll leaves where it is).
inline HandPose Rolled(double curl, double degrees) {
  HandPose pose = PoseAt(Motion::Still, 0, curl);
  const fixtures::PosedTable posed = fixtures::PoseTable(pose);
  if (posed.axes.empty()) return pose;
  pose.rotation = fixtures::AxisRotation(posed.axes[0].col(0), degrees) * pose.rotation;
  return pose;
}

// The roll at which the edge-on hand's segment plane lies level: the
// height of its normal on the palm's side (that of the root's third axis)
// rises from the still pose's, whose palm faces the device, through 0 on
// the way to 135 degrees, where the palm faces up; bisected.
inline double EdgeOnRoll(const EdgeOn& run) {
  const auto height = [&](double degrees) {
    const fixtures::GeneratedHand hand =
        fixtures::GenerateHand(Rolled(run.curl, degrees), run.shape, Vector3d::Zero());
    const Vector3d n = fixtures::TrackedPalmNormal(hand.segments);
    return (n.dot(hand.rootAxes.col(2)) < 0.0 ? -n : n).y();
  };
  double low = 0.0, high = 135.0;
  for (int step = 0; step < 40; ++step) {
    const double middle = 0.5 * (low + high);
    (height(middle) < 0.0 ? low : high) = middle;
  }
  return 0.5 * (low + high);
}

// The pose of frame `frame` of the edge-on hand whose level roll is `level`.
inline HandPose EdgeOnPose(const EdgeOn& run, double level, int frame) {
  const double phase = 2.0 * std::numbers::pi * frame / std::max(1, run.period);
  return Rolled(run.curl, level - run.sway * std::cos(phase));
}

// Fits a newly loaded model to the edge-on hand; the errors of every frame.
inline std::vector<PalmErrors> FollowEdgeOn(const EdgeOn& run, std::ostream& log) {
  HandModelFitter fitter(log);
  fitter.setModelFile(fixtures::HandModelFile());
  std::mt19937 random(run.seed);
  const double level = EdgeOnRoll(run);
  std::vector<PalmErrors> errors;
  errors.reserve(static_cast<std::size_t>(std::max(0, run.frames)));
  fixtures::GeneratedHand truth;
  for (int frame = 0; frame < run.frames; ++frame) {
    if (frame == 0 || run.sway != 0.0)
      truth = fixtures::GenerateHand(EdgeOnPose(run, level, frame), run.shape, kViewCentre);
    const fixtures::GeneratedHand seen = run.tremor > 0.0 ? Jittered(truth, run.tremor, random) : truth;
    fitter.stepHandModel(seen.hands, seen.segments, kViewCentre);
    errors.push_back(Measure(fitter, truth));
  }
  return errors;
}

// How steadily the model's palm lies on the hand over the frames from
// `from` up to (not including) `to`: the root mean square of the angle of
// its normal, as the hand's axes see it, from that normal's mean direction.
inline double NormalSway(const std::vector<PalmErrors>& errors, int from, int to) {
  from = std::max(0, from);
  to = std::min(to, static_cast<int>(errors.size()));
  if (!(to > from)) return 0.0;
  Vector3d mean = Vector3d::Zero();
  for (int frame = from; frame < to; ++frame) mean += errors[static_cast<std::size_t>(frame)].normalOnHand;
  if (!(mean.norm() > 0.0)) return 180.0;
  double sum = 0.0;
  for (int frame = from; frame < to; ++frame) {
    const double angle = Degrees(errors[static_cast<std::size_t>(frame)].normalOnHand, mean);
    sum += angle * angle;
  }
  return std::sqrt(sum / (to - from));
}

// The worst of the frames from `from` up to (not including) `to`.
inline PalmErrors Worst(const std::vector<PalmErrors>& errors, int from, int to) {
  PalmErrors worst;
  for (int frame = std::max(0, from); frame < std::min(to, static_cast<int>(errors.size())); ++frame)
    worst.takeWorst(errors[static_cast<std::size_t>(frame)]);
  return worst;
}

}  // namespace handruns
