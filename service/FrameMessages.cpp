/*
 * Copies tracker records field by field into protobuf messages that the caller supplies. The
 * larger fills are built from FillVector and FillVectorD, which settle whether a value travels as
 * float or double. Calling a mutable_ accessor creates the submessage and marks it present, which
 * is what readers testing has_palm or has_tip rely on.
 */
#include "service/FrameMessages.h"

// A float keeps about seven significant digits, so 123.456789 arrives as roughly 123.45679.
void FillVector(Vorn::Message::Vector* out, double x, double y, double z) {
  out->set_x(static_cast<float>(x));
  out->set_y(static_cast<float>(y));
  out->set_z(static_cast<float>(z));
}

void FillVector(Vorn::Message::Vector* out, const Vec3& v) { FillVector(out, v.x(), v.y(), v.z()); }

void FillVectorD(Vorn::Message::VectorD* out, double x, double y, double z) {
  out->set_x(x);
  out->set_y(y);
  out->set_z(z);
}

void FillVectorD(Vorn::Message::VectorD* out, const Vec3& v) { FillVectorD(out, v.x(), v.y(), v.z()); }

// m(row, column) is read down each column. For a quarter turn about z column_1 is (0,1,0), whereas
// the JSON frame lists rows and starts with [0,-1,0].
void FillMatrixD(Vorn::Message::MatrixD* out, const Mat3& m) {
  FillVectorD(out->mutable_column_1(), m(0, 0), m(1, 0), m(2, 0));
  FillVectorD(out->mutable_column_2(), m(0, 1), m(1, 1), m(2, 1));
  FillVectorD(out->mutable_column_3(), m(0, 2), m(1, 2), m(2, 2));
}

// Leaves translation, rotation and scale untouched; FillHandMotion writes those, and since the two
// share no field they can run in either order.
void FillHand(const TrackedHand& hand, Vorn::Message::Hand* out) {
  Vorn::Message::Movement* palm = out->mutable_palm();
  FillVector(palm->mutable_position(), hand.palmPosition);
  FillVector(palm->mutable_direction(), hand.direction);
  FillVector(palm->mutable_velocity(), hand.palmVelocity);
  FillVector(out->mutable_palm_normal(), hand.palmNormal);
  FillSphere(hand.sphereCentre, hand.sphereRadius, hand.sphereLabel, out->mutable_sphere());
  out->set_id(hand.id);
}

void FillPointable(Vorn::Message::Pointable* out, const TrackedPointable& pointable) {
  Vorn::Message::Movement* tip = out->mutable_tip();
  FillVector(tip->mutable_position(), pointable.tipPosition);
  FillVector(tip->mutable_direction(), pointable.direction);
  FillVector(tip->mutable_velocity(), pointable.tipVelocity);
  out->set_id(pointable.id);
  // The tracker marks a pointable of a component without a hand with 0;
  // hand ids start at 1, so both 0 and -1 mean "no hand" on the wire.
  out->set_hand_id(pointable.handId > 0 ? pointable.handId : -1);
  // Set for fingers as well as tools, unlike the JSON text, so a reader tells them apart by the
  // type.
  out->set_width(static_cast<float>(pointable.width));
  out->set_length(static_cast<float>(pointable.length));
  out->set_type(pointable.tool ? Vorn::Message::Pointable::POINTABLE_TOOL : Vorn::Message::Pointable::POINTABLE_FINGER);
}

void FillSphere(const Vec3& centre, double radius, int32_t label, Vorn::Message::Sphere* out) {
  FillVector(out->mutable_center(), centre);
  out->set_radius(static_cast<float>(radius));
  out->set_label(label);
}

void FillSphere(const SpherePoint& sphere, Vorn::Message::Sphere* out) {
  FillSphere(sphere.centre, sphere.radius, sphere.label, out);
}

void FillAxisAlignedBox(Vorn::Message::AxisAlignedBox* out, const Vec3& min, const Vec3& max) {
  FillVector(out->mutable_min(), min);
  FillVector(out->mutable_max(), max);
}

// Six vectors of three doubles fill the 18 entries: the apex starts at 0, corner n at 3n (corner 2
// at 6) and the axis at 15.
void FillViewFrustum(Vorn::Message::ViewFrustum* out, const ViewFrustumRecord& r) {
  FillVector(out->mutable_apex(), r[0], r[1], r[2]);
  FillVector(out->mutable_corner_1(), r[3], r[4], r[5]);
  FillVector(out->mutable_corner_2(), r[6], r[7], r[8]);
  FillVector(out->mutable_corner_3(), r[9], r[10], r[11]);
  FillVector(out->mutable_corner_4(), r[12], r[13], r[14]);
  FillVector(out->mutable_axis(), r[15], r[16], r[17]);
}

// Does not compare motion.handId with the id in `out`; the caller has to pair the record with the
// right hand.
void FillHandMotion(const HandTransform& motion, Vorn::Message::Hand* out) {
  FillVectorD(out->mutable_translation(), motion.translation);
  FillMatrixD(out->mutable_rotation(), motion.rotation);
  out->set_scale(motion.scale);
}
