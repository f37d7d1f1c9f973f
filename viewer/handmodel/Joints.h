// The kinematic hand model: a tree of joints. A root joint has an absolute pose
// (axes and position); every other joint is described relative to its parent
// by Bend, Twist, Flex and Dist. Each joint owns a coordinate filter that
// smooths its pose from pass to pass. The fitting pulls joints with
// applyDisplacement, which shares a pull out along the chain up to the root;
// the requests are averaged and committed once per pass by commitSteps.
// Joints are used from the viewer's main thread only.
#pragma once

#include <Eigen/Core>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "viewer/filters/JointFilterSets.h"
#include "viewer/handmodel/JointFrame.h"

class JointModifier;
class JointCoordBase;

// Rotate_Share, Rotate_Frac, Displace_Frac.
using JointShares = std::array<double, 3>;
enum JointShareIndex { ROTATE_SHARE = 0, ROTATE_FRAC = 1, DISPLACE_FRAC = 2 };

// The abstract joint.
class JointManipulator {
 public:
  explicit JointManipulator(std::string name = {}) : name_(std::move(name)) {}
  JointManipulator(const JointManipulator&) = delete;
  JointManipulator& operator=(const JointManipulator&) = delete;

  virtual void notifyUp() = 0;
  virtual void notifyUpAgain() = 0;
  virtual bool hasParent() const = 0;
  virtual JointManipulator* parent() const = 0;
  virtual JointModifier* parentJoint() const = 0;
  virtual int childCount() const = 0;
  virtual std::vector<JointModifier*> children() const = 0;
  virtual std::vector<JointModifier*> childrenCopy() const = 0;
  // Pose and coordinates read `horizon` steps beyond the filter's own horizon.
  virtual JointPose frames(int horizon) = 0;
  virtual JointCoords coords(int horizon) = 0;
  // Applies coordinate steps; returns what the limits left of them.
  virtual JointCoords setCoords(const JointCoords& steps) = 0;
  virtual void transformRoot(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) = 0;
  virtual void applyDisplacement(const Eigen::Vector3d& displacement, double twist) = 0;
  virtual void rotateRoot(const Eigen::Matrix3d& rotation) = 0;
  virtual void translateRoot(const Eigen::Vector3d& translation) = 0;
  virtual void scaleRoot(double factor) = 0;
  virtual JointLimits limits() const = 0;
  virtual JointShares shares() const = 0;
  virtual ~JointManipulator() = default;

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }

 private:
  std::string name_;
};

class alignas(16) JointModifier : public JointManipulator {
 public:
  // A child of `parent` (relative coordinate filter), or a root for null
  // (absolute filter). The parent does not own its children.
  explicit JointModifier(JointModifier* parent = nullptr, std::string name = {});
  // Detaches the children, each as a root in the pose it had.
  ~JointModifier() override;

  void notifyUp() override;
  void notifyUpAgain() override;
  bool hasParent() const override { return parent_ != nullptr; }
  JointManipulator* parent() const override { return parent_; }
  JointModifier* parentJoint() const override { return parent_; }
  int childCount() const override { return static_cast<int>(children_.size()); }
  std::vector<JointModifier*> children() const override;
  std::vector<JointModifier*> childrenCopy() const override;
  JointPose frames(int horizon) override;
  JointCoords coords(int horizon) override;
  JointCoords setCoords(const JointCoords& steps) override;
  void transformRoot(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) override;
  void applyDisplacement(const Eigen::Vector3d& displacement, double twist) override;
  void rotateRoot(const Eigen::Matrix3d& rotation) override;
  void translateRoot(const Eigen::Vector3d& translation) override;
  void scaleRoot(double factor) override;
  JointLimits limits() const override;
  JointShares shares() const override { return shares_; }

  void setShares(const JointShares& shares) { shares_ = shares; }
  // Collects one coordinate request to be averaged at the next commit.
  void addRequest(const JointCoords& steps);
  // Averages the requests collected since the last commit, hands them to the
  // filter and commits it one step ahead.
  void commitSteps();
  // True when every collected request is a finite number.
  bool pendingFinite() const;
  // Drops the collected requests and commits the filter without them.
  void discardSteps();

  JointCoordBase* coordFilter() const { return filter_; }
  const JointCoords& pendingSteps() const { return pending_; }
  const Eigen::Vector3d& pendingRootRotation() const { return pendingRotation_; }
  const Eigen::Vector3d& pendingRootTranslation() const { return pendingTranslation_; }
  int requestCount() const { return requestCount_; }

 private:
  friend class JointCoordBase;

  JointModifier* root();
  void passOn(const Eigen::Vector3d& displacement, double twist);
  // The share of a pull that reaches the root from its child `child`.
  void applyRootDisplacement(JointModifier& child, const Eigen::Vector3d& displacement, double twist);

  JointCoordBase* filter_ = nullptr;  // owned
  JointModifier* parent_ = nullptr;
  std::set<JointModifier*> children_;
  JointCoords pending_{};
  JointShares shares_{1.0, 1.0, 1.0};
  Eigen::Vector3d pendingRotation_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d pendingTranslation_ = Eigen::Vector3d::Zero();
  int requestCount_ = 0;
};

// A joint's coordinate filter.
class alignas(16) JointCoordBase {
 public:
  explicit JointCoordBase(JointModifier* joint);
  JointCoordBase(const JointCoordBase&) = delete;
  JointCoordBase& operator=(const JointCoordBase&) = delete;

  virtual JointCoords localCoords(int horizon) = 0;
  virtual JointPose localFrames(int horizon) = 0;
  // Clears the joint's pointer to this filter.
  virtual ~JointCoordBase();
  // Brings the coordinates into the new limits, then keeps the limits.
  virtual void setLimits(const JointLimits& limits);
  // With a parent that has a filter: measured from this joint's local frames
  // against the parent's frames; otherwise the local coordinates.
  virtual JointCoords coords(int horizon);
  // With a parent that has a filter: built from the coordinates and the
  // parent's frames; otherwise the local frames.
  virtual JointPose frames(int horizon);
  virtual void commit(int /*horizon*/) {}
  virtual JointCoords applySteps(const JointCoords& steps) = 0;
  virtual void transformBy(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) = 0;
  virtual void initFrom(JointCoordBase& other) = 0;
  virtual void applyTransform(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation,
                              double factor) = 0;

  const JointLimits& limits() const { return limits_; }
  JointModifier* joint() const { return joint_; }

 protected:
  // The parent joint when it has a filter, else null.
  JointModifier* parentWithFilter() const;
  void passTransformToChildren(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation,
                               double factor);

  JointModifier* joint_;
  JointLimits limits_;
};

// A child's filter: four scalar coordinate filters read `horizon` steps ahead.
class alignas(16) JointCoordRelFilter : public JointCoordBase {
 public:
  explicit JointCoordRelFilter(JointModifier* joint) : JointCoordBase(joint) {}

  JointCoords localCoords(int horizon) override { return coords(horizon); }
  JointPose localFrames(int horizon) override;
  JointCoords coords(int horizon) override;
  JointCoords applySteps(const JointCoords& steps) override;
  void commit(int horizon) override;
  void initFrom(JointCoordBase& other) override;
  void transformBy(const Eigen::Matrix3d&, const Eigen::Vector3d&) override {}
  void applyTransform(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation,
                      double factor) override;

  CoordVelocityFilters& filters() { return filters_; }
  const JointCoords& workingCoords() const { return working_; }
  int horizon() const { return horizon_; }
  bool modified() const { return modified_; }

 private:
  CoordVelocityFilters filters_;
  JointCoords working_{};
  int horizon_ = 0;
  bool modified_ = false;
};

// A root's filter: an orientation basis and a position.
class alignas(16) JointCoordAbsFilter : public JointCoordBase {
 public:
  explicit JointCoordAbsFilter(JointModifier* joint);

  JointCoords localCoords(int horizon) override;
  JointPose localFrames(int horizon) override { return frames(horizon); }
  JointPose frames(int horizon) override;
  JointCoords applySteps(const JointCoords& steps) override;
  void commit(int horizon) override;
  void initFrom(JointCoordBase& other) override;
  void transformBy(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) override;
  void applyTransform(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation,
                      double factor) override;

  BasisPositionFilters& filters() { return filters_; }
  const JointPose& workingPose() const { return working_; }
  int horizon() const { return horizon_; }
  bool modified() const { return modified_; }

 private:
  void startFilters(const JointPose& pose);

  BasisPositionFilters filters_;
  JointPose working_ = startBasisPose();
  int horizon_ = 0;
  bool modified_ = false;
};

// Coordinates of a pose against the start basis: Bend, Twist and Flex are the
// plane angles ZX, YZ and XY; Dist is the length of the position.
JointCoords coordsOfPose(const JointPose& pose);
