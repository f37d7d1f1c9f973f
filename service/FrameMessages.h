// Tracker records to wire messages: one frame's hands, pointables, spheres
// and exclusion box, and the service's view volume. Positions, directions and
// velocities are narrowed to the wire's float vectors; translations,
// rotations and scales stay doubles. Vector.w is never set.
//
// Threading: pure functions; the caller owns records and messages.
#pragma once

#include <array>

#include "messages/Vorn.pb.h"
#include "tracking/stereo/Geometry.h"
#include "tracking/hands/HandCandidate.h"
#include "tracking/hands/TrackerOutputs.h"

// The view volume answered to request 205: apex, corners 1 to 4 and axis,
// three doubles each.
using ViewFrustumRecord = std::array<double, 18>;

// The event-kind bits that select the parts of a frame message.
enum FrameEventBits : int32_t {
  kPalmPointsBit = 1,
  kFingerPointsBit = 2,
  kDeinotheriumsBit = 4,
  kBonesBit = 8,
  kEdgePointsBit = 16,
  kProfilingStatisticsBit = 64,
  kFelinesBit = 128,
  kExclusionBoxBit = 256,
  kMotionsBit = 512,
};

void FillVector(Vorn::Message::Vector* out, double x, double y, double z);
void FillVector(Vorn::Message::Vector* out, const Vec3& v);
void FillVectorD(Vorn::Message::VectorD* out, double x, double y, double z);
void FillVectorD(Vorn::Message::VectorD* out, const Vec3& v);
// Columns 1 to 3 of the message are the matrix's columns.
void FillMatrixD(Vorn::Message::MatrixD* out, const Mat3& m);
// Palm movement, palm normal, sphere and id.
void FillHand(const TrackedHand& hand, Vorn::Message::Hand* out);
// Tip movement, id, hand id (-1 for none), width, length and type (1 tool, 0 finger).
void FillPointable(Vorn::Message::Pointable* out, const TrackedPointable& pointable);
// Centre, radius and label.
void FillSphere(const SpherePoint& sphere, Vorn::Message::Sphere* out);
void FillSphere(const Vec3& centre, double radius, int32_t label, Vorn::Message::Sphere* out);
void FillAxisAlignedBox(Vorn::Message::AxisAlignedBox* out, const Vec3& min, const Vec3& max);
void FillViewFrustum(Vorn::Message::ViewFrustum* out, const ViewFrustumRecord& record);
// Translation, rotation and scale of a motion record into a hand.
void FillHandMotion(const HandTransform& motion, Vorn::Message::Hand* out);
