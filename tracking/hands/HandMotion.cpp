// Motion of the scene and of each hand: accumulated translation, rotation and
// scale estimated from the displacements of the reported pointables or palms.
#include <algorithm>
#include <cmath>

#include "tracking/hands/HandTracker.h"

// Rodrigues' formula: the length of w is the angle in radians and its direction the axis. A length
// under 1e-5, or one that is not a number, gives the identity, so the division by n never meets
// zero; the angle is capped just below pi.
Mat3 RotationFromVector(const Vec3& w) {
  const double n2 = w.squaredNorm();
  if (!(n2 >= 1e-10)) return Mat3::Identity();
  const double n = std::sqrt(n2);
  const double theta = std::min(n, 3.141);
  const Vec3 k = w / n;
  Mat3 K;
  K << 0.0, -k.z(), k.y(), k.z(), 0.0, -k.x(), -k.y(), k.x(), 0.0;
  return std::cos(theta) * Mat3::Identity() + std::sin(theta) * K + (1.0 - std::cos(theta)) * k * k.transpose();
}

// The axis must have unit length, otherwise the result is no rotation. The matrix acts on column
// vectors: about x, a positive angle turns +y towards +z.
Mat4 AxisAngleMatrix(const Vec3& a, double angle) {
  const double co = std::cos(angle), si = std::sin(angle), h = 1.0 - co;
  Mat4 m;
  m << a.x() * a.x() * h + co, a.x() * a.y() * h - a.z() * si, a.x() * a.z() * h + a.y() * si, 0.0,
      a.x() * a.y() * h + a.z() * si, a.y() * a.y() * h + co, a.y() * a.z() * h - a.x() * si, 0.0,
      a.x() * a.z() * h - a.y() * si, a.y() * a.z() * h + a.x() * si, a.z() * a.z() * h + co, 0.0, 0.0, 0.0, 0.0,
      1.0;
  return m;
}

void HandTracker::SetTransformAngle(double radians) {
  transform_ = AxisAngleMatrix(Vec3(1.0, 0.0, 0.0), radians).topLeftCorner<3, 3>();
}

// Rotates the reported copies and leaves the tracks alone, so the next frame's matching does not
// depend on the transform.
void HandTracker::ApplyTrackingTransform() {
  const Mat3& M = transform_;
  for (TrackedPointable& p : pointables_) {
    p.tipPosition = M * p.tipPosition;
    p.direction = M * p.direction;
    p.tipVelocity = M * p.tipVelocity;
  }
  for (TrackedHand& h : hands_) {
    h.palmPosition = M * h.palmPosition;
    h.direction = M * h.direction;
    h.palmVelocity = M * h.palmVelocity;
    h.palmNormal = M * h.palmNormal;
    h.sphereCentre = M * h.sphereCentre;
  }
}

// Reorders v. After nth_element the first half holds nothing above v[n / 2], so its maximum is the
// other middle value: {4, 1, 3, 2} gives 3 and 2, hence 2.5.
double HandTracker::MedianOf(std::vector<double>& v) {
  const std::size_t n = v.size();
  if (n == 0) return 0.0;
  std::nth_element(v.begin(), v.begin() + n / 2, v.end());
  const double upper = v[n / 2];
  if (n % 2 == 1) return upper;
  return 0.5 * (upper + *std::max_element(v.begin(), v.begin() + n / 2));
}

// Samples a drive the translation, samples b scale and rotation; h is the share of the previous
// translation step that survives. The median per axis keeps one jumping sample among several from
// dragging the result, and with a empty the step just fades by h.
void HandTracker::UpdateMotion(HandTransform& rec, const std::vector<MotionSample>& a,
                               const std::vector<MotionSample>& b, double h) {
  Vec3 m = Vec3::Zero();
  for (int k = 0; k < 3; ++k) {
    medianScratch_.clear();
    for (const MotionSample& s : a) medianScratch_.push_back(s.displacement[k]);
    m[k] = MedianOf(medianScratch_);
  }
  rec.translationStep = (1.0 - h) * m + h * rec.translationStep;
  rec.translation += rec.translationStep;

  const std::size_t n = b.size();
  Vec3 g = Vec3::Zero();
  double u = 0.0, v = 0.0;
  if (n >= 2) {
    Vec3 g0 = Vec3::Zero();
    for (const MotionSample& s : b) {
      g += s.position;
      g0 += s.position - s.displacement;
    }
    g /= static_cast<double>(n);
    g0 /= static_cast<double>(n);
    for (const MotionSample& s : b) {
      u += (s.position - g).norm();
      v += (s.position - s.displacement - g0).norm();
    }
  }
  // u and v sum the distances to the centroid now and before the displacements. The 3.0 on both
  // sides damps small groups and makes the ratio 1 without two samples: u = 33, v = 27 give 36 /
  // 30 = 1.2, moving a step of 1 to 1.06.
  const double ratio = (u + 3.0) / (v + 3.0);
  rec.scaleStep = 0.3 * ratio + 0.7 * rec.scaleStep;
  // The scale adds up logarithms, so growing and then shrinking by the same factor cancels out.
  rec.scale += std::log(rec.scaleStep);

  Mat3 Q = Mat3::Identity();
  if (n >= 2) {
    // For a small turn each displacement is about w x r, r being the offset from the centroid, so
    // the summed r x displacement over the summed r^2 estimates w. Offsets of +-10 along x moving
    // +-1 along y give 20 / 200 = 0.1 rad about z.
    Vec3 moment = Vec3::Zero();
    double spread = 0.0;
    for (const MotionSample& s : b) {
      moment += (s.position - g).cross(s.displacement);
      spread += (s.position - g).squaredNorm();
    }
    // Samples that all sit on one spot carry no rotation.
    if (spread > 0.0) Q = RotationFromVector(moment / spread);
  }
  rec.rotationStep = 0.2 * Q + 0.8 * rec.rotationStep;
  // A blend of rotation matrices is not itself a rotation, so the product is made orthonormal
  // again: z keeps its direction, x and y are rebuilt from cross products as a right-handed frame.
  const Mat3 R = rec.rotationStep * rec.rotation;
  const Vec3 z = R.col(2).normalized();
  const Vec3 x = R.col(1).cross(z).normalized();
  const Vec3 y = z.cross(x).normalized();
  Mat3 next;
  next << x, y, z;
  // A step that collapses the frame (never expected) leaves the rotation as it was.
  if (next.allFinite()) rec.rotation = next;
}

// Palms stand in where pointables are too few, separately for each sample set: with one pointable
// and two hands, the translation follows the pointable while scale and rotation follow the palms.
void HandTracker::UpdateFrameMotion() {
  samplesA_.clear();
  samplesB_.clear();
  double h = 0.5;
  if (!pointables_.empty()) {
    for (const TrackedPointable& p : pointables_) samplesA_.push_back({p.tipPosition, p.tipDisplacement});
  } else {
    h = 0.8;
    for (const TrackedHand& hand : hands_) samplesA_.push_back({hand.palmPosition, hand.palmDisplacement});
  }
  if (pointables_.size() >= 2) {
    for (const TrackedPointable& p : pointables_) samplesB_.push_back({p.tipPosition, p.tipDisplacement});
  } else if (hands_.size() >= 2) {
    for (const TrackedHand& hand : hands_) samplesB_.push_back({hand.palmPosition, hand.palmDisplacement});
  }
  UpdateMotion(frameMotion_, samplesA_, samplesB_, h);
}

// A single pointable yields translation alone, since scale and rotation need two samples; without
// any, the palm supplies the translation.
void HandTracker::UpdateHandMotion(const TrackedHand& hand, HandTransform& record) {
  samplesA_.clear();
  samplesB_.clear();
  for (const TrackedPointable& p : pointables_)
    if (p.handId == hand.id) samplesA_.push_back({p.tipPosition, p.tipDisplacement});
  if (samplesA_.size() >= 2) samplesB_ = samplesA_;
  if (samplesA_.empty()) samplesA_.push_back({hand.palmPosition, hand.palmDisplacement});
  UpdateMotion(record, samplesA_, samplesB_, pointables_.empty() ? 0.8 : 0.5);
}

// Records follow their hand by id. Those of hands no longer reported are not copied and so end
// here, and a new hand starts with a default record that is first updated on its next reported
// frame.
void HandTracker::UpdateHandMotions() {
  nextHandMotions_.clear();
  for (const TrackedHand& hand : hands_) {
    auto it = std::find_if(handMotions_.begin(), handMotions_.end(),
                           [&](const HandTransform& r) { return r.handId == hand.id; });
    if (it != handMotions_.end()) {
      UpdateHandMotion(hand, *it);
      nextHandMotions_.push_back(*it);
    } else {
      HandTransform fresh;
      fresh.handId = hand.id;
      nextHandMotions_.push_back(fresh);
    }
  }
  handMotions_.swap(nextHandMotions_);
}
