// The joint tree drawn as a stick figure: a ball at every joint and a rod to
// its parent. The shapes are computed here; viewer/gl draws them.
#pragma once

#include <Eigen/Core>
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

// The extra drawing data of the fitted hand.
struct LinkageGLInternal {
  int jointIndices[3] = {-1, -1, -1};
  std::vector<Eigen::Vector3d> points, pairedPoints;
  std::vector<std::vector<Eigen::Vector3d>> records{5};
  std::vector<double> values;
  double block[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  bool flags[11] = {};
  void reset();
};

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
