// Keeps the kinematic hand model on the tracked hand, frame by frame: loads
// the model when a five-finger hand comes into view, turns and moves it onto
// the hand (initialise or catch up), measures the hand's frame from the
// frame's segments and pulls the joints toward the tracked fingertips and
// the segments. One HandModelFitter holds the model and the fitting state;
// the viewer owns one and calls stepHandModel once per frame on its main
// thread. Nothing here draws.
//
// Model positions are relative to the viewer's view centre; frame positions
// (finger tips, segment centres) are absolute, and the view centre is
// subtracted where they meet the model.
#pragma once

#include <Eigen/Core>
#include <array>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "tracking/hands/Assignment.h"
#include "viewer/handmodel/HandModel.h"
#include "viewer/handmodel/JointFrame.h"

// A tracked finger: its tip and the direction from its base toward its tip.
struct ModelFinger {
  Eigen::Vector3d tip = Eigen::Vector3d::Zero();
  Eigen::Vector3d direction = Eigen::Vector3d::Zero();
  int id = 0;
};
// A tracked hand: its fingers and its palm's normal as the tracker gives it
// (turned toward the device, whichever side of the palm that is; zero when
// the frame carries none).
struct ModelHand {
  std::vector<ModelFinger> fingers;
  Eigen::Vector3d palmNormal = Eigen::Vector3d::Zero();
};
// One segment of the frame (a basis record): two axis vectors, its centre and
// an id (0 palm, else the id of the finger it lies on).
struct ModelSegment {
  Eigen::Vector3d a1 = Eigen::Vector3d::Zero();
  Eigen::Vector3d a2 = Eigen::Vector3d::Zero();
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  int id = 0;
};

// The segment's end points, centre +- e aL with aL the longer axis and
// e = (L - S) / L; false for a longer axis of length 0 (or not finite).
bool segmentEnds(const ModelSegment& segment, Eigen::Vector3d& e1, Eigen::Vector3d& e2);

struct EllipsoidFit {
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  std::array<Eigen::Vector3d, 3> axes{Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(),
                                      Eigen::Vector3d::Zero()};
  double weight = 0.0;
};
struct PlaneFit {
  double weight = 0.0;  // W
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  Eigen::Vector3d normal = Eigen::Vector3d::Zero();
  Eigen::Matrix3d inPlaneScatter = Eigen::Matrix3d::Zero();
};

// Weighted ellipsoid of the segments whose centres lie within the radius.
bool fitSegmentEllipsoid(const std::vector<ModelSegment>& segments, const Eigen::Vector3d& centre,
                         double radiusSquared, EllipsoidFit& fit);
// Weighted plane through the end points of the palm and finger segments within
// the radius; each segment weighs its ellipse area times its distance from the
// previous segment of its id (the first of each id weighs 0). It fails for
// lack of weight and for end points without spread in two directions (their
// scatter's middle eigenvalue below 1e-6 of its largest: collinear or
// coincident); coplanar end points are fitted. fit.weight is set also when
// the fit fails.
bool fitFingerPlane(const std::vector<ModelSegment>& segments, const Eigen::Vector3d& centre,
                    double radiusSquared, PlaneFit& fit);
// The angle of the measurement's vector in the plane of a and b, from b toward
// a, with its variance; {0, 0} without a plane.
Coord measurePlaneAngle(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const JointFrame& measurement);

// The palm's frame as the frame's palm segments (id 0) show it, against the
// same fits of the model's own palm bones (root to knuckles) laid out as
// segments of the measured ones' mean shape: the turn that brings the
// model's palm frame onto the measured one, and the shift of the measured
// palm centre from the model's. A palm frame is its plane's normal (on the
// side of the root's third axis) and the longest ellipsoid axis across it
// (on the side of `palmAxis`).
struct PalmMeasurement {
  PlaneFit plane;  // of the frame's palm segments
  Eigen::Matrix3d turn = Eigen::Matrix3d::Identity();
  Eigen::Vector3d shift = Eigen::Vector3d::Zero();
};

// The frame fit's uncertainty from the plane-fit weight W: the factors of
// the normal's and the direction's covariance, and whether W marks the hand
// frame as settled. The two tests run twice, so a W in both bands is scaled
// four times.
struct WeightUncertainty {
  double normalFactor = 1.0;
  double directionFactor = 1.0;
  bool settled = false;
};
WeightUncertainty planeWeightUncertainty(double weight);
// The factor of the Flex step's variance: 1000 below a mean force of 400 and
// another 1000 below 1600.
double flexVarianceFactor(double meanForceMag);

// Saturating pulls: to length 20 (1 - exp(-0.05 |d|)), and that times
// exp(-0.1 |d|) for segments; offsets with |d|^2 <= 1e-6 as they are.
Eigen::Vector3d fingertipForce(const Eigen::Vector3d& d);
Eigen::Vector3d segmentForce(const Eigen::Vector3d& d);

class HandModelFitter {
 public:
  static constexpr std::array<int, 5> fingertipJoints{4, 8, 12, 16, 20};
  static constexpr std::array<int, 5> knuckleJoints{1, 5, 9, 13, 17};
  static constexpr int kJointCount = 21;
  static constexpr int kMiddleMCP = 9;
  // -1 for the root (palm), else the finger 0 (thumb) .. 4 (pinky).
  static int fingerOfJoint(int joint) { return joint <= 0 || joint >= kJointCount ? -1 : (joint - 1) / 4; }

  // Messages go to `out` (standard output by default).
  HandModelFitter();
  explicit HandModelFitter(std::ostream& out);

  // One pass over a frame; returns the new skeletonMode (0 or 1). Fingers
  // and segments with numbers that are not finite are ignored.
  int stepHandModel(const std::vector<ModelHand>& hands, const std::vector<ModelSegment>& segments,
                    const Eigen::Vector3d& viewCentre);

  // The model table's name; found in the working directory, then in the
  // installed data folder.
  static constexpr const char* kModelFileName = "FanHandModel.csv";

  // The steps of a pass, public for tests. Inputs are taken as they are.
  bool resetKnuckleFinding(int& skeletonMode, bool& initialise, const std::vector<ModelHand>& hands);
  bool checkBoneLengths();
  void rescaleHandModel(const std::vector<ModelSegment>& segments);
  // Pushes bones apart, then commits every joint: the one commit of a pass,
  // with the pulls that the previous pass left pending.
  void separateBones();
  void pushBonesApart();
  void commitPass();
  // With pullJoints false these only measure the pulls (meanForceMag).
  void assignFingertips(const std::vector<ModelHand>& hands, bool pullJoints = true);
  void pullToSegments(const std::vector<ModelSegment>& segments, bool pullJoints = true);
  void fitHandModel(const std::vector<ModelHand>& hands, bool& caughtUp, bool initialise,
                    const std::vector<ModelSegment>& segments);
  bool fitHandFrame(const std::vector<ModelSegment>& segments, const std::vector<ModelHand>& hands);
  bool meanPalmOffset(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& offset);
  // The palm segments within the radius of `centre` (frame coordinates)
  // against the model's palm; false when either spans no plane or no
  // direction across its normal.
  bool measurePalm(const std::vector<ModelSegment>& segments, const Eigen::Vector3d& centre,
                   double radiusSquared, PalmMeasurement& palm);
  // The model's palm bones as segments (frame coordinates, id 0): from the
  // root to each of its children every 5 mm, the longer axis along the bone,
  // the shorter across it in the plane of the root's first two axes.
  std::vector<ModelSegment> modelPalmSegments(double halfLong, double halfShort);

  HandModel& model() { return model_; }
  const HandModel& model() const { return model_; }
  void setViewCentre(const Eigen::Vector3d& centre) { viewCentre = centre; }
  // Where the model file is looked for; empty: the data-file lookup.
  void setModelFile(std::string path) { modelFileOverride_ = std::move(path); }
  // Called at each knuckle finding, for a drawing that keeps data of its own.
  std::function<void()> resetHandDrawingData;

  // Fitting state.
  bool knucklesFound = false;
  unsigned framesWithoutHand = 0;
  bool handFrameSettled = false;
  double meanForceMag = 0.0;
  std::array<std::pair<int, int>, 5> assignedFingers{};
  std::array<int, 5> modelFingerToTracked{};
  int chosenHandFingerCount = 0;
  Eigen::Vector3d palmAxis = Eigen::Vector3d::Zero();
  std::vector<Eigen::Vector3d> palmReferencePoints;
  // Passes in a row in which the first hand's tracked palm normal clearly
  // pointed toward the device (its y below -kFacingDevice of its length:
  // within 60 degrees of straight down) and the root's third axis pointed
  // away from it; at kTurnedOverPasses the pass catches up.
  unsigned palmOpposedPasses = 0;
  static constexpr unsigned kTurnedOverPasses = 5;
  static constexpr double kFacingDevice = 0.5;
  bool rescaleEnabled = false;
  unsigned rescaleCount = 0;
  unsigned fiveFingerFrames = 0;
  double maxSumVisDist = 0.0, sumModelDist = 0.0;
  struct FingerSpan {
    unsigned count = 0;
    double sum = 0.0, sumSquares = 0.0;
  };
  std::array<FingerSpan, 5> fingerSpans{};
  std::array<std::array<double, 3>, 5> modelFingerLengths{};
  Eigen::Vector3d viewCentre = Eigen::Vector3d::Zero();

 private:
  Eigen::Vector3d position(int joint);
  // Pulls a joint when the pull is finite.
  void pull(JointModifier* joint, const Eigen::Vector3d& d);

  std::ostream* out_;
  HandModel model_;
  std::string modelFileOverride_;
  AssignmentProblem assignment_;
};
