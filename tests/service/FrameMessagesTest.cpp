// Tracker records into frame messages: which field gets what, the storage of
// rotations, the narrowing to floats, and pointables without a hand.
#include <gtest/gtest.h>

#include "service/FrameMessages.h"

namespace {

TEST(FrameMessagesTest, RotationsTravelColumnByColumn) {
  HandTransform motion;
  const double stored[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // m0..m8, column by column
  // The map views the array as a column-major matrix without copying, and the assignment then
  // copies it into the motion. 1, 2, 3 become the first column.
  motion.rotation = Eigen::Map<const Mat3>(stored);
  motion.translation = Vec3(0.1, 0.2, 0.3);
  motion.scale = 1.25;
  Vorn::Message::Hand hand;
  FillHandMotion(motion, &hand);
  // These point into the hand message, so it must stay alive and unchanged while the loop reads
  // them.
  const Vorn::Message::VectorD* columns[3] = {&hand.rotation().column_1(), &hand.rotation().column_2(),
                                              &hand.rotation().column_3()};
  // For c = 1 the values expected in column_2 are stored[3] to stored[5], which are 4, 5 and 6.
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(columns[c]->x(), stored[3 * c]);
    EXPECT_EQ(columns[c]->y(), stored[3 * c + 1]);
    EXPECT_EQ(columns[c]->z(), stored[3 * c + 2]);
  }
  EXPECT_EQ(hand.translation().y(), 0.2);  // doubles stay doubles
  EXPECT_EQ(hand.scale(), 1.25);
}

TEST(FrameMessagesTest, HandsAndPointablesFillTheirMessages) {
  TrackedHand h;
  // A third has no exact binary form, so this component shows the rounding to float. 250 and -4
  // would look the same in either type.
  h.palmPosition = Vec3(1.0 / 3.0, 250, -4);
  h.direction = Vec3(0, 0, -1);
  h.palmVelocity = Vec3(10, 0, 0);
  h.palmNormal = Vec3(0, -1, 0);
  h.sphereCentre = Vec3(5, 260, 0);
  h.sphereRadius = 45.5;
  h.sphereLabel = 3;
  h.id = 7;
  Vorn::Message::Hand hand;
  FillHand(h, &hand);
  EXPECT_EQ(hand.id(), 7);
  EXPECT_EQ(hand.palm().position().x(), 1.0f / 3.0f);  // narrowed
  EXPECT_EQ(hand.palm().direction().z(), -1.0f);
  EXPECT_EQ(hand.palm().velocity().x(), 10.0f);
  EXPECT_EQ(hand.palm_normal().y(), -1.0f);
  EXPECT_EQ(hand.sphere().center().y(), 260.0f);
  EXPECT_EQ(hand.sphere().radius(), 45.5f);
  EXPECT_EQ(hand.sphere().label(), 3);
  EXPECT_FALSE(hand.palm().position().has_w());
  // FillHand leaves the motion fields unset; FillHandMotion fills those separately.
  EXPECT_FALSE(hand.has_translation() || hand.has_rotation() || hand.has_scale());

  // handId and tool go in, wireHand and type are expected back. Hand ids 0 and -1 both leave as
  // -1, so a receiver has one value for "no hand".
  struct Case {
    int32_t handId;
    bool tool;
    int32_t wireHand;
    Vorn::Message::Pointable::PointableType type;
  } cases[] = {{7, false, 7, Vorn::Message::Pointable::POINTABLE_FINGER},
               {-1, true, -1, Vorn::Message::Pointable::POINTABLE_TOOL},
               {0, false, -1, Vorn::Message::Pointable::POINTABLE_FINGER}};  // a component without a hand
  for (const Case& c : cases) {
    TrackedPointable p;
    p.tipPosition = Vec3(1, 2, 3);
    p.direction = Vec3(0, 1, 0);
    p.tipVelocity = Vec3(-1, 0, 0);
    p.id = 12;
    p.handId = c.handId;
    p.width = 17.25;
    p.length = 60.5;
    p.tool = c.tool;
    Vorn::Message::Pointable out;
    FillPointable(&out, p);
    EXPECT_EQ(out.id(), 12);
    EXPECT_EQ(out.hand_id(), c.wireHand) << c.handId;
    EXPECT_EQ(out.type(), c.type);
    // The width is sent for fingers as well as tools, unlike in the JSON text. 17.25 and 60.5 are
    // exact in binary, so plain equality works after narrowing.
    EXPECT_EQ(out.width(), 17.25f);
    EXPECT_EQ(out.length(), 60.5f);
    EXPECT_EQ(out.tip().position().z(), 3.0f);
    EXPECT_EQ(out.tip().direction().y(), 1.0f);
    EXPECT_EQ(out.tip().velocity().x(), -1.0f);
  }
}

}  // namespace
