#include "viewer/handmodel/Joints.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "viewer/filters/Geometry.h"
#include "viewer/handmodel/PlaneAngles.h"
#include "viewer/handmodel/SoftLimit.h"

namespace {

using Vector9 = Eigen::Matrix<double, 9, 1>;
using Matrix9 = Eigen::Matrix<double, 9, 9>;

double signOf(double x) { return x < 0.0 ? -1.0 : 1.0; }

// The three axes as one 9-value measurement with block-diagonal covariance.
void axesMeasurement(const JointPose& pose, Vector9& z, Matrix9& r) {
  r.setZero();
  for (int k = 0; k < 3; ++k) {
    z.segment<3>(3 * k) = pose[k].vector;
    r.block<3, 3>(3 * k, 3 * k) = pose[k].covariance;
  }
}

// The axes that a root's Bend, Twist and Flex steps turn: the first one
// toward the second.
constexpr int kStepPlane[3][2] = {{POSE_THIRD_AXIS, POSE_FIRST_AXIS},    // Bend
                                  {POSE_SECOND_AXIS, POSE_THIRD_AXIS},   // Twist
                                  {POSE_FIRST_AXIS, POSE_SECOND_AXIS}};  // Flex

}  // namespace

JointCoords coordsOfPose(const JointPose& pose) {
  const Eigen::Vector3d angles = coordAnglesFromFrame(pose);  // XY, YZ, ZX
  JointCoords c;
  c[Bend].value = angles[2];
  c[Twist].value = angles[1];
  c[Flex].value = angles[0];
  // An angle's variance: the mean variance across the two axes of its plane
  // (each axis's covariance trace spreads over two directions).
  for (int k = Bend; k <= Flex; ++k) {
    const int i = kStepPlane[k][0], j = kStepPlane[k][1];
    c[k].variance = (pose[i].covariance.trace() + pose[j].covariance.trace()) / 4.0;
  }
  const Eigen::Vector3d& position = pose[POSE_POSITION].vector;
  c[Dist].value = position.norm();
  const Eigen::Vector3d along = unitOrZero(position);
  c[Dist].variance = along.squaredNorm() > 0.0 ? along.dot(pose[POSE_POSITION].covariance * along)
                                               : pose[POSE_POSITION].covariance.trace() / 3.0;
  return c;
}

// ---------------------------------------------------------------- JointModifier

JointModifier::JointModifier(JointModifier* parent, std::string name)
    : JointManipulator(std::move(name)), parent_(parent) {
  if (parent_ != nullptr) {
    filter_ = new JointCoordRelFilter(this);
    parent_->children_.insert(this);
  } else {
    filter_ = new JointCoordAbsFilter(this);
  }
}

JointModifier::~JointModifier() {
  for (JointModifier* child : childrenCopy()) {
    if (child->parent_ != nullptr) {
      // The child keeps its pose as a root: its new absolute filter starts from
      // the frames the old one gives while this joint still stands.
      auto* absolute = new JointCoordAbsFilter(child);
      JointCoordBase* old = child->filter_;
      if (old != nullptr) {
        absolute->initFrom(*old);
        delete old;
      }
      child->filter_ = absolute;
    }
    children_.erase(child);
    child->parent_ = nullptr;
  }
  if (parent_ != nullptr) parent_->children_.erase(this);
  delete filter_;
}

void JointModifier::notifyUp() {
  if (parent_ != nullptr) parent_->notifyUp();
}

void JointModifier::notifyUpAgain() {
  if (parent_ != nullptr) parent_->notifyUpAgain();
}

std::vector<JointModifier*> JointModifier::children() const { return {children_.begin(), children_.end()}; }

std::vector<JointModifier*> JointModifier::childrenCopy() const {
  return {children_.begin(), children_.end()};
}

JointPose JointModifier::frames(int horizon) {
  return filter_ != nullptr ? filter_->frames(horizon) : startBasisPose();
}

JointCoords JointModifier::coords(int horizon) {
  return filter_ != nullptr ? filter_->coords(horizon) : JointCoords{};
}

JointCoords JointModifier::setCoords(const JointCoords& steps) {
  return filter_ != nullptr ? filter_->applySteps(steps) : steps;
}

void JointModifier::transformRoot(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
  if (filter_ != nullptr) filter_->transformBy(rotation, translation);
}

JointModifier* JointModifier::root() {
  JointModifier* joint = this;
  while (joint->parent_ != nullptr) joint = joint->parent_;
  return joint;
}

void JointModifier::rotateRoot(const Eigen::Matrix3d& rotation) {
  JointModifier* top = root();
  if (top->filter_ != nullptr) top->filter_->applyTransform(rotation, Eigen::Vector3d::Zero(), 1.0);
}

void JointModifier::translateRoot(const Eigen::Vector3d& translation) {
  JointModifier* top = root();
  if (top->filter_ != nullptr) top->filter_->applyTransform(Eigen::Matrix3d::Identity(), translation, 1.0);
}

void JointModifier::scaleRoot(double factor) {
  JointModifier* top = root();
  if (top->filter_ != nullptr)
    top->filter_->applyTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), factor);
}

JointLimits JointModifier::limits() const {
  return filter_ != nullptr ? filter_->limits() : defaultJointLimits();
}

void JointModifier::addRequest(const JointCoords& steps) {
  for (int k = 0; k < 4; ++k) {
    pending_[k].value += steps[k].value;
    pending_[k].variance += steps[k].variance;
  }
  ++requestCount_;
}

void JointModifier::applyDisplacement(const Eigen::Vector3d& d, double twist) {
  if (parent_ == nullptr) return;
  ++requestCount_;
  const JointCoords c = coords(0);
  const double dist = c[Dist].value;
  if (!(dist > 0.0)) {
    passOn(d, twist);
    return;
  }
  JointModifier& up = *parent_;
  const JointCoords pc = up.coords(0);
  const JointLimits lim = limits(), parentLim = up.limits();
  const JointPose f = frames(0), pf = up.frames(0);
  const Eigen::Vector3d a1 = f[POSE_FIRST_AXIS].vector, a2 = f[POSE_SECOND_AXIS].vector;
  const Eigen::Vector3d n = a1.cross(a2);
  const Eigen::Vector3d p1 = pf[POSE_FIRST_AXIS].vector;

  const Eigen::Vector3d along1 = d.dot(a1) * a1, along2 = d.dot(a2) * a2;
  const Eigen::Vector3d rest = d - along1 - along2;

  // Dist takes its share of the part along the bone.
  const double x1 = signOf(d.dot(a1)) * along1.norm();
  const double phi1 =
      jointSoftLimitTerm(lim[Dist].max, lim[Dist].min, c[Dist].value + pending_[Dist].value, x1);
  pending_[Dist].value += phi1 * x1;
  Eigen::Vector3d remainder = (1.0 - phi1) * along1;

  // Flex takes its share of the part along the second axis.
  const double x2 = (along2.dot(n.cross(a1)) < 0.0 ? -1.0 : 1.0) * along2.norm() / dist;
  const double phi2 =
      jointSoftLimitTerm(lim[Flex].max, lim[Flex].min, c[Flex].value + pending_[Flex].value, x2);
  pending_[Flex].value += phi2 * x2;
  remainder += (1.0 - phi2) * along2;

  // The parent's Bend takes its share of the rest, as far as Flex leaves it.
  const double flex = c[Flex].value;
  const double s = std::sin(flex) * std::sin(flex);
  remainder += s * rest;
  const Eigen::Vector3d bendPart = (1.0 - s) * rest;
  double x3 = -bendPart.norm() / dist;
  if (std::cos(flex) * n.dot(rest) < 0.0) x3 = -x3;
  const double phi3 = jointSoftLimitTerm(parentLim[Bend].max, parentLim[Bend].min,
                                         pc[Bend].value + up.pending_[Bend].value, x3);
  up.pending_[Bend].value += phi3 * x3;
  remainder += (1.0 - phi3) * bendPart;

  // Twist, then this joint's own Bend for the part of the twist that Flex
  // turns into a bend. That fifth share is limited by this joint's own Bend
  // limit at its own Bend value plus pending step, since that is the value it
  // moves.
  const double phi4 =
      jointSoftLimitTerm(lim[Twist].max, lim[Twist].min, c[Twist].value + pending_[Twist].value, twist);
  pending_[Twist].value += phi4 * twist;
  const double twistLeft = (1.0 - phi4) * twist;
  double twistOn = (1.0 - s) * twistLeft;
  const double bendTwist = signOf(std::sin(flex)) * s * twistLeft;
  const double phi5 =
      jointSoftLimitTerm(lim[Bend].max, lim[Bend].min, c[Bend].value + pending_[Bend].value, bendTwist);
  pending_[Bend].value += phi5 * bendTwist;
  twistOn += (1.0 - phi5) * s * twistLeft;

  // Across the plane of the parent's bone and this one, the rest turns the
  // parent's bone about its own axis: Rotate_Frac of the remainder along
  // m = p1 x a1 becomes twist (an angle: divided by the bone length) and
  // leaves the displacement; the twist passed on is scaled by 1 - |m|^2.
  const Eigen::Vector3d m = p1.cross(a1);
  const double mm = m.squaredNorm();
  if (mm > 0.0 && up.parent_ != nullptr) {
    const double l = shares_[ROTATE_FRAC] * m.dot(remainder);
    twistOn = twistOn * (1.0 - mm) + l / dist;
    remainder -= (l / mm) * m;
  }
  passOn(remainder, twistOn);
}

void JointModifier::passOn(const Eigen::Vector3d& displacement, double twist) {
  if (parent_->parent_ != nullptr) {
    parent_->applyDisplacement(displacement, twist);
  } else {
    parent_->applyRootDisplacement(*this, displacement, twist);
  }
}

void JointModifier::applyRootDisplacement(JointModifier& child, const Eigen::Vector3d& d, double twist) {
  ++requestCount_;
  const Eigen::Vector3d a1 = child.frames(0)[POSE_FIRST_AXIS].vector;
  const Eigen::Vector3d r2 = frames(0)[POSE_SECOND_AXIS].vector;
  const Eigen::Vector3d q1 = d.dot(a1) * a1, q2 = d.dot(r2) * r2;
  const Eigen::Vector3d e = d - q1 - q2;
  const double share = shares_[ROTATE_SHARE], frac = shares_[ROTATE_FRAC];
  pendingTranslation_ += shares_[DISPLACE_FRAC] * (q1 + (1.0 - share) * (q2 + e));
  pendingRotation_ += twist * frac * a1;
  const double dist = child.coords(0)[Dist].value;
  if (dist > 0.0) pendingRotation_ += share * frac * a1.cross(q2 + e) / dist;
}

void JointModifier::commitSteps() {
  const int n = requestCount_;
  if (n > 0 && filter_ != nullptr) {
    if (parent_ != nullptr) {
      JointCoords steps;
      for (int k = 0; k < 4; ++k)
        steps[k] = {pending_[k].value / n, pending_[k].variance / (static_cast<double>(n) * n)};
      filter_->applySteps(steps);
    } else {
      // The pulls turn the root about its own position. Turned about the
      // model's origin (the view centre) it would also move by its distance
      // from there times the angle, and a model away from the view centre
      // would walk off while the frame fit turns its axes back.
      const Eigen::Matrix3d turn = rotationFromVector(pendingRotation_ / n);
      Eigen::Vector3d about = Eigen::Vector3d::Zero();
      if (const auto* absolute = dynamic_cast<const JointCoordAbsFilter*>(filter_))
        about = absolute->workingPose()[POSE_POSITION].vector;
      filter_->transformBy(turn, pendingTranslation_ / n + about - turn * about);
    }
  }
  if (filter_ != nullptr) filter_->commit(1);
  pending_ = {};
  pendingRotation_.setZero();
  pendingTranslation_.setZero();
  requestCount_ = 0;
}

bool JointModifier::pendingFinite() const {
  for (const Coord& c : pending_)
    if (!std::isfinite(c.value) || !std::isfinite(c.variance)) return false;
  return pendingRotation_.allFinite() && pendingTranslation_.allFinite();
}

void JointModifier::discardSteps() {
  pending_ = {};
  pendingRotation_.setZero();
  pendingTranslation_.setZero();
  requestCount_ = 0;
  commitSteps();
}

// --------------------------------------------------------------- JointCoordBase

JointCoordBase::JointCoordBase(JointModifier* joint) : joint_(joint), limits_(defaultJointLimits()) {}

JointCoordBase::~JointCoordBase() {
  if (joint_ != nullptr && joint_->filter_ == this) joint_->filter_ = nullptr;
}

JointModifier* JointCoordBase::parentWithFilter() const {
  if (joint_ == nullptr) return nullptr;
  JointModifier* parent = joint_->parentJoint();
  return parent != nullptr && parent->coordFilter() != nullptr ? parent : nullptr;
}

void JointCoordBase::passTransformToChildren(const Eigen::Matrix3d& rotation,
                                             const Eigen::Vector3d& translation, double factor) {
  if (joint_ == nullptr) return;
  for (JointModifier* child : joint_->children())
    if (child->coordFilter() != nullptr) child->coordFilter()->applyTransform(rotation, translation, factor);
}

void JointCoordBase::setLimits(const JointLimits& limits) {
  const JointCoords current = coords(0);
  JointCoords change;
  for (int k = 0; k < 4; ++k) {
    Coord limited = current[k];
    Coord none;
    applyCoordLimit(limited, none, limits[k]);
    change[k] = {limited.value - current[k].value, limited.variance - current[k].variance};
  }
  limits_ = defaultJointLimits();
  applySteps(change);
  limits_ = limits;
}

JointCoords JointCoordBase::coords(int horizon) {
  if (JointModifier* parent = parentWithFilter())
    return measureJointCoords(localFrames(horizon), parent->frames(horizon));
  return localCoords(horizon);
}

JointPose JointCoordBase::frames(int horizon) {
  if (JointModifier* parent = parentWithFilter())
    return composeJointPose(coords(horizon), parent->frames(horizon));
  return localFrames(horizon);
}

// ---------------------------------------------------------- JointCoordRelFilter

JointCoords JointCoordRelFilter::coords(int horizon) {
  JointCoords c;
  for (int k = 0; k < 4; ++k) {
    KalmanVelocity<1>& filter = filters_.coordFilters[k];
    if (filter.SampleCount() == 0) {
      // Nothing committed yet: the working coordinate is all there is.
      c[k] = working_[k];
    } else {
      c[k].value = filter.Estimate(horizon + horizon_)[0];
      c[k].variance = filter.Covariance(horizon + horizon_)(0, 0);
    }
    limitCoord(c[k], limits_[k]);
  }
  return c;
}

JointPose JointCoordRelFilter::localFrames(int horizon) {
  const JointCoords c = coords(horizon);
  JointPose pose = startBasisPose();
  rotateFrameInAxisPlane(pose[POSE_FIRST_AXIS], c[Flex], 1, 2);
  rotateFrameInAxisPlane(pose[POSE_FIRST_AXIS], c[Bend], 2, 0);
  rotateFrameInAxisPlane(pose[POSE_SECOND_AXIS], c[Twist], 0, 1);
  rotateFrameInAxisPlane(pose[POSE_SECOND_AXIS], c[Flex], 1, 2);
  rotateFrameInAxisPlane(pose[POSE_THIRD_AXIS], c[Twist], 0, 1);
  rotateFrameInAxisPlane(pose[POSE_THIRD_AXIS], c[Bend], 2, 0);
  return pose;
}

JointCoords JointCoordRelFilter::applySteps(const JointCoords& steps) {
  JointCoords left = steps;
  for (int k = 0; k < 4; ++k) applyCoordLimit(working_[k], left[k], limits_[k]);
  modified_ = true;
  return left;
}

// The committed coordinates are where the fitting put the joint in this pass,
// not a new observation of a moving joint: each pass's pulls are measured
// against the coordinates read back, so a filter that turned the committed
// change into a rate would carry every pull on into the next passes and a
// repeated pull would overshoot its target. Each coordinate filter restarts
// at the committed value and variance, with no rate; reading it ahead then
// gives that value, with the process noise's growing variance.
void JointCoordRelFilter::commit(int horizon) {
  for (int k = 0; k < 4; ++k) {
    KalmanVelocity<1>& filter = filters_.coordFilters[k];
    filter.Reset();
    filter.Update(0, Eigen::Matrix<double, 1, 1>(working_[k].value),
                  Eigen::Matrix<double, 1, 1>(std::max(0.0, working_[k].variance)));
  }
  horizon_ = horizon;
  modified_ = false;
  working_ = coords(0);
}

void JointCoordRelFilter::initFrom(JointCoordBase& other) {
  for (KalmanVelocity<1>& filter : filters_.coordFilters) filter.Reset();
  horizon_ = 0;
  working_ = {};
  limits_ = other.limits();
  applySteps(other.coords(0));
  commit(0);
}

void JointCoordRelFilter::applyTransform(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation,
                                         double factor) {
  limits_[Dist].min *= factor;
  limits_[Dist].max *= factor;
  filters_.coordFilters[Dist].Transform(Eigen::Matrix<double, 1, 1>(factor),
                                        Eigen::Matrix<double, 1, 1>(0.0));
  working_[Dist].value *= factor;
  working_[Dist].variance *= factor * factor;
  if (parentWithFilter() == nullptr) {
    JointPose pose = localFrames(0);
    for (int k = 0; k < 3; ++k) rotateFrameBy(pose[k], rotation);
    const JointCoords turned = coordsOfPose(pose);
    for (int k = Bend; k <= Flex; ++k) {
      KalmanVelocity<1>& filter = filters_.coordFilters[k];
      filter.Reset();
      filter.Update(0, Eigen::Matrix<double, 1, 1>(turned[k].value), Eigen::Matrix<double, 1, 1>(0.0));
      working_[k] = {turned[k].value, 0.0};
    }
  }
  passTransformToChildren(rotation, translation, factor);
}

// ---------------------------------------------------------- JointCoordAbsFilter

JointCoordAbsFilter::JointCoordAbsFilter(JointModifier* joint) : JointCoordBase(joint) {}

JointPose JointCoordAbsFilter::frames(int horizon) {
  const int ahead = horizon + horizon_;
  const Vector9 axes = filters_.basisFilter.Estimate(ahead);
  const Matrix9 axesCovariance = filters_.basisFilter.Covariance(ahead);
  JointPose pose;
  for (int k = 0; k < 3; ++k) {
    pose[k].vector = axes.segment<3>(3 * k);
    pose[k].covariance = axesCovariance.block<3, 3>(3 * k, 3 * k);
    pose[k].exact = true;
  }
  pose[POSE_POSITION].vector = filters_.positionFilter.Estimate(ahead);
  pose[POSE_POSITION].covariance = filters_.positionFilter.Covariance(ahead);
  pose[POSE_POSITION].exact = false;
  return pose;
}

JointCoords JointCoordAbsFilter::localCoords(int horizon) { return coordsOfPose(frames(horizon)); }

JointCoords JointCoordAbsFilter::applySteps(const JointCoords& steps) {
  // Bend, Twist and Flex turn the whole working basis in the plane of two of
  // its axes; Dist moves the position along its own direction.
  JointCoords current = coordsOfPose(working_);
  JointCoords left = steps;
  for (int k = 0; k < 4; ++k) {
    applyCoordLimit(current[k], left[k], limits_[k]);
    const Coord applied{steps[k].value - left[k].value, std::max(0.0, steps[k].variance - left[k].variance)};
    if (k == Dist) {
      JointFrame& position = working_[POSE_POSITION];
      const Eigen::Vector3d along = unitOrZero(position.vector);
      position.vector += applied.value * along;
      position.covariance += applied.variance * along * along.transpose();
      continue;
    }
    const Eigen::Vector3d from = working_[kStepPlane[k][0]].vector,
                          toward = working_[kStepPlane[k][1]].vector;
    const Eigen::Matrix3d r = rotationInPlane(from, toward, applied.value);
    const Eigen::Matrix3d quarter = rotationInPlane(from, toward, applied.value + std::numbers::pi / 2.0);
    for (int axis = 0; axis < 3; ++axis) rotateFrame(working_[axis], r, quarter, applied.variance);
  }
  modified_ = true;
  return left;
}

void JointCoordAbsFilter::commit(int horizon) {
  // A joint with this filter has no parent: its working pose is absolute.
  // As for a child's coordinates: the filters restart at the committed pose,
  // with no turn rate, so the root's fitted turns do not carry on.
  if (modified_) {
    const JointPose pose = working_;
    startFilters(pose);
  }
  horizon_ = horizon;
  modified_ = false;
  working_ = frames(0);
}

void JointCoordAbsFilter::startFilters(const JointPose& pose) {
  filters_.Reset();
  horizon_ = 0;
  Vector9 z;
  Matrix9 r;
  axesMeasurement(pose, z, r);
  filters_.basisFilter.Update(0, z, r);
  filters_.positionFilter.Update(0, pose[POSE_POSITION].vector, pose[POSE_POSITION].covariance);
  working_ = pose;
  modified_ = false;
}

void JointCoordAbsFilter::initFrom(JointCoordBase& other) {
  limits_ = other.limits();
  startFilters(other.frames(0));
}

void JointCoordAbsFilter::transformBy(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
  if (parentWithFilter() != nullptr) return;
  for (int k = 0; k < 4; ++k) rotateFrameBy(working_[k], rotation);
  working_[POSE_POSITION].vector += translation;
  modified_ = true;
}

void JointCoordAbsFilter::applyTransform(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation,
                                         double factor) {
  // The working pose and the filters move at once, so the frames read next
  // show the moved root.
  for (int k = 0; k < 4; ++k) rotateFrameBy(working_[k], rotation);
  JointFrame& position = working_[POSE_POSITION];
  scaleFrame(position, factor);
  position.vector += translation;
  Matrix9 axesMap = Matrix9::Zero();
  for (int k = 0; k < 3; ++k) axesMap.block<3, 3>(3 * k, 3 * k) = rotation;
  filters_.basisFilter.Transform(axesMap, Vector9::Zero());
  filters_.positionFilter.Transform(factor * rotation, translation);
  passTransformToChildren(rotation, translation, factor);
}
