// The hand-frame fits: the weighted ellipsoid and plane of the frame's
// segments, and the two ways they place the model's root on the hand (an
// outright turn and move when the model is loaded or has drifted far, and
// coordinate steps from the measured hand frame in every other pass).
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <ostream>

#include "viewer/filters/Geometry.h"
#include "viewer/handmodel/HandModelFitting.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

double ellipseArea(const ModelSegment& s) { return std::numbers::pi * s.a1.cross(s.a2).norm(); }

// The longest of three axes by squared length; the first of equal ones.
Vector3d longestAxis(const std::array<Vector3d, 3>& axes) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < 3; ++k)
    if (axes[k].squaredNorm() > axes[best].squaredNorm()) best = k;
  return axes[best];
}

}  // namespace

bool segmentEnds(const ModelSegment& s, Vector3d& e1, Vector3d& e2) {
  const bool firstLonger = s.a1.squaredNorm() >= s.a2.squaredNorm();
  const Vector3d& longer = firstLonger ? s.a1 : s.a2;
  const double l = longer.norm(), shorter = (firstLonger ? s.a2 : s.a1).norm();
  if (!(l > 0.0) || !std::isfinite(l) || !s.centre.allFinite()) return false;
  const double e = (l - shorter) / l;
  e1 = s.centre + e * longer;
  e2 = s.centre - e * longer;
  return true;
}

bool fitSegmentEllipsoid(const std::vector<ModelSegment>& segments, const Vector3d& centre,
                         double radiusSquared, EllipsoidFit& fit) {
  fit = EllipsoidFit{};
  Vector3d sum = Vector3d::Zero();
  Matrix3d moments = Matrix3d::Zero();
  double total = 0.0;
  for (const ModelSegment& s : segments) {
    if ((s.centre - centre).squaredNorm() > radiusSquared) continue;
    const double w = ellipseArea(s);
    if (!std::isfinite(w)) continue;
    sum += w * s.centre;
    for (const Vector3d& p : {Vector3d(s.centre + s.a1), Vector3d(s.centre - s.a1), Vector3d(s.centre + s.a2),
                              Vector3d(s.centre - s.a2)})
      moments += (w / 4.0) * p * p.transpose();
    total += w;
  }
  if (!(total > 0.0)) return false;
  const Vector3d mean = sum / total;
  const Matrix3d scatter = moments / total - mean * mean.transpose();
  const Eigen::SelfAdjointEigenSolver<Matrix3d> eigen(scatter);
  if (eigen.info() != Eigen::Success) return false;
  fit.centre = mean;
  for (int k = 0; k < 3; ++k) {
    // Rounding can leave a flat direction's eigenvalue slightly below 0.
    const double lambda = std::max(0.0, eigen.eigenvalues()[k]);
    fit.axes[static_cast<std::size_t>(k)] = eigen.eigenvectors().col(k) * 2.0 * std::sqrt(lambda);
  }
  fit.weight = total;
  return true;
}

bool fitFingerPlane(const std::vector<ModelSegment>& segments, const Vector3d& centre, double radiusSquared,
                    PlaneFit& fit) {
  fit = PlaneFit{};
  if (segments.size() < 2) return false;
  Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
  std::map<int, Vector3d> previous;  // centre of the previous segment of each id
  for (const ModelSegment& s : segments) {
    if (s.id < 0 || (s.centre - centre).squaredNorm() > radiusSquared) continue;
    Vector3d e1, e2;
    if (!segmentEnds(s, e1, e2)) continue;  // no length: no part in the plane
    const auto before = previous.find(s.id);
    const double w = before == previous.end() ? 0.0 : ellipseArea(s) * (s.centre - before->second).norm();
    previous[s.id] = s.centre;
    if (!std::isfinite(w)) continue;
    for (const Vector3d& e : {e1, e2}) {
      const Eigen::Vector4d h(e.x(), e.y(), e.z(), 1.0);
      m += (w / 2.0) * h * h.transpose();
    }
  }
  fit.weight = m(3, 3);
  if (!(fit.weight > 0.0)) return false;
  m /= fit.weight;
  const Vector3d c = m.block<3, 1>(0, 3);
  const Matrix3d scatter = m.topLeftCorner<3, 3>() - c * c.transpose();
  // The normal is the direction of least spread about the centre. Taken from
  // the moments about the origin instead, it would lean toward the line from
  // the origin to the hand, the more the farther the hand lies from the
  // origin against its own size.
  const Eigen::SelfAdjointEigenSolver<Matrix3d> eigen(scatter);
  if (eigen.info() != Eigen::Success) return false;
  // Eigenvalues ascending. End points without spread in two directions
  // (collinear, or all at one point) span no plane; coplanar ones, with no
  // spread along the normal at all (a flat palm), are a plane's best case.
  const Vector3d spread = eigen.eigenvalues();
  if (!(spread[2] > 0.0) || !(spread[1] >= 1e-6 * spread[2])) return false;
  const Vector3d n = eigen.eigenvectors().col(0);
  if (!(n.norm() > 0.0)) return false;
  fit.centre = c;
  fit.normal = n.normalized();
  fit.inPlaneScatter = scatter - (fit.normal.dot(scatter * fit.normal)) * fit.normal * fit.normal.transpose();
  return true;
}

Coord measurePlaneAngle(const Vector3d& a, const Vector3d& b, const JointFrame& measurement) {
  const double bLength = b.norm();
  const Vector3d ap = a - projectOnto(a, b);
  const double apLength = ap.norm();
  const Vector3d& v = measurement.vector;
  const Vector3d p = projectOnto(v, ap) + projectOnto(v, b);
  const double pLength = p.norm();
  if (!(bLength > 0.0) || !(apLength > 0.0) || !(pLength > 0.0)) return {0.0, 0.0};
  const Vector3d bUnit = b / bLength, apUnit = ap / apLength, u = p / pLength;
  const double x = u.dot(bUnit), y = u.dot(apUnit);
  const Vector3d t = x * apUnit - y * bUnit;
  const double q = t.dot(measurement.covariance * t);
  constexpr double kFourPiSquared = 4.0 * std::numbers::pi * std::numbers::pi;
  return {std::atan2(y, x), std::atan(kFourPiSquared * q / (pLength * pLength))};
}

WeightUncertainty planeWeightUncertainty(double weight) {
  WeightUncertainty u;
  // The tests run twice on purpose: a weight in both bands is scaled four times.
  for (int round = 0; round < 2; ++round) {
    if (weight < 400000.0) {
      u.normalFactor *= 1000.0;
      u.directionFactor *= 10000.0;
    }
    if (weight > 280000.0 && weight < 340000.0) {
      u.normalFactor *= 1000.0;
      u.directionFactor *= 10000.0;
    }
    if (weight <= 280000.0) u.settled = true;
  }
  return u;
}

double flexVarianceFactor(double meanForceMag) {
  double factor = 1.0;
  if (meanForceMag < 400.0) factor *= 1000.0;
  if (meanForceMag < 1600.0) factor *= 1000.0;
  return factor;
}

bool HandModelFitter::meanPalmOffset(const std::vector<Vector3d>& points, Vector3d& offset) {
  offset.setZero();
  const std::vector<Vector3d>& reference = palmReferencePoints;
  if (points.empty() || reference.empty()) return false;
  const int rows = static_cast<int>(points.size()), columns = static_cast<int>(reference.size());
  InitAssignment(assignment_, rows, columns);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j)
      assignment_.Set(i, j, std::min((points[i] - reference[j]).squaredNorm(), AssignmentProblem::kFill));
  SolveAssignment(assignment_);
  if (assignment_.pairs.empty()) return false;
  for (const auto& [i, j] : assignment_.pairs) offset += points[i] - reference[j];
  offset /= static_cast<double>(assignment_.pairs.size());
  return true;
}

void HandModelFitter::fitHandModel(const std::vector<ModelHand>& hands, bool& caughtUp, bool initialise,
                                   const std::vector<ModelSegment>& segments) {
  caughtUp = false;
  std::ostream& out = *out_;
  out << "\nInitialize or catch-up handModel with meanForceMag = " << std::sqrt(meanForceMag) << "\n";
  JointModifier* root = model_.Get_Joint(0);
  JointModifier* middle = model_.Get_Joint(kMiddleMCP);
  if (root == nullptr || middle == nullptr || hands.empty()) return;
  const JointPose rootPose = root->frames(0);
  const Vector3d middleBefore = middle->frames(0)[POSE_POSITION].vector;

  Vector3d centre = viewCentre;
  double radius = 600.0;
  if (!initialise) {
    centre = middleBefore + viewCentre;
    radius = 150.0;
    caughtUp = true;
  }

  Vector3d handDirection;
  const ModelHand& hand = hands.front();
  if (hand.fingers.empty()) {
    EllipsoidFit ellipsoid;
    if (!fitSegmentEllipsoid(segments, centre, radius * radius, ellipsoid)) return;
    palmAxis = middleBefore - rootPose[POSE_POSITION].vector;
    handDirection = longestAxis(ellipsoid.axes);
    if (handDirection.dot(palmAxis) < 0.0) handDirection = -handDirection;
    out << "Used ellipsoid fit\n";
  } else {
    // Finger directions point from the finger's base toward its tip, so their
    // plain mean points from the palm toward the fingers, like the ellipsoid's
    // hand direction above.
    Vector3d directionSum = Vector3d::Zero(), tipSum = Vector3d::Zero();
    for (const ModelFinger& f : hand.fingers) {
      directionSum += f.direction;
      tipSum += f.tip;
    }
    const double n = static_cast<double>(hand.fingers.size());
    handDirection = directionSum / n;
    centre = tipSum / n;
    radius *= 2.0;
    out << "Used finger-fit\n";
  }

  PlaneFit plane;
  if (!fitFingerPlane(segments, centre, radius * radius, plane)) return;

  // A hand direction with no part across the plane's normal gives no frame.
  const Vector3d across = handDirection - projectOnto(handDirection, plane.normal);
  if (!(across.norm() > 1e-9 * std::max(1.0, handDirection.norm())) || !across.allFinite()) return;
  const Vector3d t1 = across.normalized();
  Vector3d n = plane.normal.normalized();
  if (n.y() > 0.0) n = -n;
  const Vector3d t3 = n.cross(t1);
  Matrix3d target, current;
  target << t1, t3, n;
  current << rootPose[POSE_FIRST_AXIS].vector, rootPose[POSE_SECOND_AXIS].vector,
      rootPose[POSE_THIRD_AXIS].vector;
  // The nearest rotation: the root's filtered axes need not be exactly orthonormal.
  const Matrix3d rotation = nearestRotation(target * current.transpose());
  if (!rotation.allFinite()) return;

  out << "Hand_Rotation:\n" << rotation << "\n";
  out << "BEFORE Rotate: handModel.Get_Joint(9)->Get_Basis.Position.Pred:\n" << middleBefore << "\n";
  root->rotateRoot(rotation);
  // The rotation turns the model about its origin: the displacement starts
  // from joint 9 where the rotation left it.
  const Vector3d middleTurned = middle->frames(0)[POSE_POSITION].vector;
  out << "AFTER Rotate: handModel.Get_Joint(9)->Get_Basis.Position.Pred:\n" << middleTurned << "\n";

  const Vector3d displacement = plane.centre - viewCentre - middleTurned;
  out << "Hand_Displace:\n" << displacement << "\n";
  out << "DEBUG: planeCenter:\n" << plane.centre << "\n";
  out << "DEBUG: meanLoc:\n" << viewCentre << "\n";
  out << "DEBUG: MiddleMCP_Axes.Position.Pred:\n" << middleTurned << "\n";
  out << "BEFORE Displace: handModel.Get_Joint(9)->Get_Basis.Position.Pred:\n" << middleTurned << "\n";
  if (displacement.allFinite()) root->translateRoot(0.5 * displacement);
  out << "AFTER Displace: handModel.Get_Joint(9)->Get_Basis.Position.Pred:\n"
      << middle->frames(0)[POSE_POSITION].vector << "\n";
}

std::vector<ModelSegment> HandModelFitter::modelPalmSegments(double halfLong, double halfShort) {
  std::vector<ModelSegment> out;
  JointModifier* root = model_.Get_Joint(0);
  if (root == nullptr) return out;
  const JointPose rootPose = root->frames(0);
  const Vector3d normal = unitOrZero(rootPose[POSE_THIRD_AXIS].vector);
  const Vector3d from = rootPose[POSE_POSITION].vector;
  constexpr double kSpacing = 5.0;
  for (int j = 1; j < model_.size(); ++j) {
    JointModifier* knuckle = model_.Get_Joint(j);
    if (knuckle->parentJoint() != root) continue;
    const Vector3d along = knuckle->frames(0)[POSE_POSITION].vector - from;
    const double length = along.norm();
    if (!(length > 0.0)) continue;
    const Vector3d unit = along / length;
    Vector3d across = unit.cross(normal);
    if (!(across.norm() > 1e-6)) across = unit.unitOrthogonal();
    across.normalize();
    const int count = std::max(1, static_cast<int>(std::floor(length / kSpacing)));
    for (int k = 0; k <= count; ++k) {
      ModelSegment s;
      s.centre = from + along * (static_cast<double>(k) / count) + viewCentre;
      s.a1 = unit * halfLong;
      s.a2 = across * halfShort;
      s.id = 0;
      out.push_back(s);
    }
  }
  return out;
}

namespace {

// A palm frame from its plane and ellipsoid: columns the direction across
// the normal, normal x direction, and the normal. False without a direction.
bool palmFrame(const PlaneFit& plane, const EllipsoidFit& ellipsoid, const Vector3d& thirdAxis,
               const Vector3d& palmAxis, Matrix3d& frame) {
  Vector3d n = plane.normal.normalized();
  if (n.dot(thirdAxis) < 0.0) n = -n;
  Vector3d l = longestAxis(ellipsoid.axes);
  l -= projectOnto(l, n);
  if (!(l.norm() > 1e-9) || !l.allFinite()) return false;
  l.normalize();
  if (l.dot(palmAxis) < 0.0) l = -l;
  frame << l, n.cross(l), n;
  return frame.allFinite();
}

}  // namespace

bool HandModelFitter::measurePalm(const std::vector<ModelSegment>& segments, const Vector3d& centre,
                                  double radiusSquared, PalmMeasurement& palm) {
  palm = PalmMeasurement{};
  JointModifier* root = model_.Get_Joint(0);
  if (root == nullptr) return false;
  // Both fits weigh a segment by its ellipse's area, so the model's palm is
  // laid out in segments of the mean shape of the measured ones that take part.
  std::vector<ModelSegment> measured;
  double halfLong = 0.0, halfShort = 0.0;
  int taking = 0;
  for (const ModelSegment& s : segments) {
    if (s.id != 0) continue;
    measured.push_back(s);
    if ((s.centre - centre).squaredNorm() > radiusSquared) continue;
    halfLong += std::max(s.a1.norm(), s.a2.norm());
    halfShort += std::min(s.a1.norm(), s.a2.norm());
    ++taking;
  }
  EllipsoidFit measuredEllipsoid, modelEllipsoid;
  PlaneFit modelPlane;
  if (taking == 0 || !fitFingerPlane(measured, centre, radiusSquared, palm.plane) ||
      !fitSegmentEllipsoid(measured, centre, radiusSquared, measuredEllipsoid))
    return false;
  const std::vector<ModelSegment> model = modelPalmSegments(halfLong / taking, halfShort / taking);
  if (!fitFingerPlane(model, centre, radiusSquared, modelPlane) ||
      !fitSegmentEllipsoid(model, centre, radiusSquared, modelEllipsoid))
    return false;
  const Vector3d thirdAxis = root->frames(0)[POSE_THIRD_AXIS].vector;
  Matrix3d measuredFrame, modelFrame;
  if (!palmFrame(palm.plane, measuredEllipsoid, thirdAxis, palmAxis, measuredFrame) ||
      !palmFrame(modelPlane, modelEllipsoid, thirdAxis, palmAxis, modelFrame))
    return false;
  palm.turn = measuredFrame * modelFrame.transpose();
  palm.shift = palm.plane.centre - modelPlane.centre;
  return palm.turn.allFinite() && palm.shift.allFinite();
}

bool HandModelFitter::fitHandFrame(const std::vector<ModelSegment>& segments,
                                   const std::vector<ModelHand>& hands) {
  JointModifier* root = model_.Get_Joint(0);
  JointModifier* middle = model_.Get_Joint(kMiddleMCP);
  if (root == nullptr || middle == nullptr) return false;
  const JointPose rootPose = root->frames(0);
  const Vector3d middlePosition = middle->frames(0)[POSE_POSITION].vector;
  palmAxis = middlePosition - rootPose[POSE_POSITION].vector;
  const Vector3d centre = middlePosition + viewCentre;
  constexpr double kRadiusSquared = 22500.0;

  PlaneFit plane;
  EllipsoidFit ellipsoid;
  if (!fitFingerPlane(segments, centre, kRadiusSquared, plane)) return false;
  if (!fitSegmentEllipsoid(segments, centre, kRadiusSquared, ellipsoid)) return false;

  // The plane and the long axis of all segments around joint 9 are those of
  // the fingers as much as of the palm: curled fingers tilt them against
  // the palm (by 6 degrees for the model file's own curl, 12 to 18 for a
  // hand that curls its fingers 0.2 to 0.4 rad more at each joint), and the
  // thumb turns the long axis away from the root's first axis. Where the
  // palm segments span a plane, the palm is measured on its own, and
  // against the same fits of the model's own palm: its plane gives the
  // normal and the centre, and the turn and shift between the two palms
  // give the direction and the move across the normal. The weight W and the
  // settling stay those of all segments.
  PalmMeasurement palm;
  const bool palmSeen = measurePalm(segments, centre, kRadiusSquared, palm);
  const PlaneFit& measured = palmSeen ? palm.plane : plane;
  const Vector3d planeCentre = measured.centre - viewCentre;

  const Vector3d& a1 = rootPose[POSE_FIRST_AXIS].vector;
  const Vector3d& a2 = rootPose[POSE_SECOND_AXIS].vector;
  const Vector3d& a3 = rootPose[POSE_THIRD_AXIS].vector;
  Vector3d normal = measured.normal;
  if (normal.dot(a3) < 0.0) normal = -normal;

  Vector3d direction = palmSeen ? Vector3d(palm.turn * a1) : longestAxis(ellipsoid.axes);
  direction -= projectOnto(direction, normal);
  if (direction.dot(palmAxis) < 0.0) direction = -direction;
  if (!hands.empty() && hands.front().fingers.empty() && direction.dot(a1) < 0.0) direction = -direction;

  JointFrame normalMeasurement{normal, 10000.0 * measured.inPlaneScatter, false};
  JointFrame directionMeasurement{direction, RowMatrix3d::Identity(), false};
  const WeightUncertainty uncertainty = planeWeightUncertainty(plane.weight);
  normalMeasurement.covariance *= uncertainty.normalFactor;
  directionMeasurement.covariance *= uncertainty.directionFactor;
  if (uncertainty.settled) handFrameSettled = true;

  const Vector3d normalPart = projectOnto(planeCentre - middlePosition, normal);
  std::vector<Vector3d> palmCentres;
  for (const ModelSegment& s : segments)
    if (s.id == 0) palmCentres.push_back(s.centre);
  Vector3d palmOffset;
  meanPalmOffset(palmCentres, palmOffset);
  palmReferencePoints = std::move(palmCentres);
  // Across the normal: the model's palm onto the measured one. The palm
  // offset only follows the palm from the last frame to this one; what the
  // model lags behind it is then left to the pulls, which let the palm fall
  // up to 15 mm behind a moving hand.
  const Vector3d across = palmSeen ? palm.shift : palmOffset;
  const Vector3d move = normalPart + across - projectOnto(across, normal);
  // The move goes into the root's working pose, like the coordinate steps
  // below, and shows with them at the next commit: the pulls of this pass
  // are then measured from where the pass found the model, so a hand that
  // jumped leaves them large and the next pass catches up.
  if (move.allFinite()) root->transformRoot(Matrix3d::Identity(), move);

  JointCoords steps{};
  if (!handFrameSettled) {
    steps[Twist] = measurePlaneAngle(a2, a3, normalMeasurement);
    steps[Twist].value = -steps[Twist].value;
  }
  steps[Bend] = measurePlaneAngle(a1, a3, normalMeasurement);
  steps[Flex] = measurePlaneAngle(a2, a1, directionMeasurement);
  steps[Flex].variance *= flexVarianceFactor(meanForceMag);
  bool finite = true;
  for (const Coord& c : steps) finite = finite && std::isfinite(c.value) && std::isfinite(c.variance);
  if (finite) root->setCoords(steps);
  return true;
}
