// The joint tree drawn as a stick figure: a ball at every joint and a rod to
// its parent. The shapes are computed here; viewer/gl draws them.
#pragma once

#include <Eigen/Core>
#include <array>
#include <optional>
#include <vector>

class JointModifier;

struct LinkageBall {
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  double radius = 6;
};

struct LinkageRod {
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  Eigen::Vector3d axis = Eigen::Vector3d::Zero();  // unit, from the joint towards its parent
  double length = 0;
  double radius = 3;
};

struct LinkageShapes {
  std::vector<LinkageBall> balls;
  std::vector<LinkageRod> rods;
};

// A drawable over joints it does not own.
class LinkageGL {
 public:
  explicit LinkageGL(std::vector<JointModifier*> joints = {}) : joints_(std::move(joints)) {}
  virtual ~LinkageGL() = default;
  // Balls and rods of the joints' frames `horizon` steps ahead, in vector order.
  virtual LinkageShapes shapes(int horizon) const;
  const std::vector<JointModifier*>& joints() const { return joints_; }
  void setJoints(std::vector<JointModifier*> joints) { joints_ = std::move(joints); }

 private:
  std::vector<JointModifier*> joints_;
};

// A frame drawn as three axes from its origin.
struct LinkageBasis {
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  Eigen::Matrix3d axes = Eigen::Matrix3d::Identity();  // unit columns: first, second, third axis
};

// A line between two points of the scene.
struct LinkageLine {
  Eigen::Vector3d from = Eigen::Vector3d::Zero(), to = Eigen::Vector3d::Zero();
};

// The extra drawing data of the fitted hand, in the model's coordinates
// (relative to the view centre). Empty ones are not drawn.
struct LinkageGLInternal {
  int jointIndices[3] = {-1, -1, -1};
  // Paired point lists: a line from points[i] to pairedPoints[i].
  std::vector<Eigen::Vector3d> points, pairedPoints;
  std::vector<std::vector<Eigen::Vector3d>> records{5};
  std::vector<double> values;
  double block[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  bool flags[11] = {};
  // The extra bases: the model's wrist and middle knuckle, and the tracked
  // hand's own frame at its palm.
  std::array<std::optional<LinkageBasis>, 3> bases;
  // The tracked hand's palm axis: from its palm along its direction, as long
  // as the model's wrist to middle knuckle.
  std::optional<LinkageLine> palmLine;
  // Per model finger: from its fingertip joint to the tracked tip assigned to it.
  std::array<std::optional<LinkageLine>, 5> fingerLines;
  void reset();
};

// The tracked hand's palm in the model's coordinates.
struct TrackedPalm {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector3d direction = Eigen::Vector3d::Zero();  // from the palm toward the fingers
  Eigen::Vector3d normal = Eigen::Vector3d::Zero();     // out of the palm
};

// Fills the extra drawing data of a hand model of 21 joints (fewer: no joint
// parts) from its joints' current frames, the tracked palm and the tracked
// tip assigned to each model finger. Parts with numbers that are not finite
// are left empty.
void fillHandDrawingData(LinkageGLInternal& data, const std::vector<JointModifier*>& joints,
                         const std::optional<TrackedPalm>& palm,
                         const std::array<std::optional<Eigen::Vector3d>, 5>& assignedTips);

// The viewer's one drawable hand, over the hand model's joints (none until a
// hand model exists).
class KinematicHandGLInternal : public LinkageGLInternal, public LinkageGL {
 public:
  int selectedJoint = -1;
  int editMode = 0;
  Eigen::Vector3d pendingEdit = Eigen::Vector3d::Zero();
  double editMagnitude = 0;
  // Switches: draw the model, its extra bases, its finger lines.
  bool drawModel = false, drawBases = false, drawFingerLines = false;
};
