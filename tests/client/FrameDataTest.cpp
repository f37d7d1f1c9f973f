// Frames built from received messages: lists, indexes and invalid objects.
#include <gtest/gtest.h>

#include "ClientTestSupport.h"

namespace {

using clienttest::AddPointable;
using clienttest::SetVector;
using clienttest::ToFrame;

// Tool, finger, finger in the message; two hands.
Vorn::Message::Frame SampleFrame() {
  Vorn::Message::Frame m;
  m.set_id(7);
  m.set_timestamp(123456);
  for (int id : {1, 2}) {
    Vorn::Message::Hand* h = m.add_hands();
    h->set_id(id);
    SetVector(h->mutable_palm_normal(), 0, -1, 0);
    // Gives radius 40.5 to hand 1 and 81 to hand 2, so a mix-up of the hands shows.
    h->mutable_sphere()->set_radius(40.5f * static_cast<float>(id));
    SetVector(h->mutable_sphere()->mutable_center(), 1, 2, 3);
    h->mutable_sphere()->set_label(0);
  }
  // The tool goes in first on purpose of order: a list that merely kept the message's order would
  // start with 30 instead of 10.
  Vorn::Message::Pointable* tool = AddPointable(m, 30, 1, 1);
  SetVector(tool->mutable_tip()->mutable_position(), 9, 8, 7);
  SetVector(tool->mutable_tip()->mutable_direction(), 0, 0, -1);
  AddPointable(m, 10, 1, 0)->set_width(12);
  AddPointable(m, 11, 2, 0);
  return m;
}

TEST(FrameData, PointablesListFingersThenTools) {
  const Vorn::Frame frame = ToFrame(SampleFrame());
  EXPECT_EQ(frame.id(), 7);
  EXPECT_EQ(frame.timestamp(), 123456);
  const Vorn::PointableList all = frame.pointables();
  ASSERT_EQ(all.count(), 3);
  // Fingers 10 and 11 keep their order from the message; tool 30 moves behind them.
  EXPECT_EQ(all[0].id(), 10);
  EXPECT_EQ(all[1].id(), 11);
  EXPECT_EQ(all[2].id(), 30);
  EXPECT_FALSE(all[0].isTool());
  EXPECT_FALSE(all[1].isTool());
  EXPECT_TRUE(all[2].isTool());
  EXPECT_FLOAT_EQ(all[2].tipPosition().x, 9);
  EXPECT_EQ(all[0].toString(), "Finger Id:10");
  EXPECT_EQ(all[2].toString(), "Tool Id:30");

  const Vorn::HandList hands = frame.hands();
  ASSERT_EQ(hands.count(), 2);
  // Each hand lists the pointables that carry its id: hand 1 has finger 10 and tool 30, hand 2
  // only finger 11.
  EXPECT_EQ(hands[0].fingers().count(), 1);
  EXPECT_EQ(hands[0].fingers()[0].id(), 10);
  ASSERT_EQ(hands[0].tools().size(), 1u);
  EXPECT_EQ(hands[0].tools()[0].id(), 30);
  EXPECT_EQ(hands[1].fingers()[0].id(), 11);
  EXPECT_FLOAT_EQ(hands[1].sphereRadius(), 81);
  EXPECT_FLOAT_EQ(hands[1].palmNormal().y, -1);
}

TEST(FrameData, ListIndexesCountFromTheEndAndOutOfRangeGivesInvalid) {
  // The frame is a temporary here, so the list must keep the frame's data alive by itself.
  const Vorn::PointableList all = ToFrame(SampleFrame()).pointables();
  struct Case {
    int index;
    int id;
  };
  // With three elements, -1 is the last and -3 the first. 3 and -4 lie just past either end and
  // give id -1; indexes are neither clamped nor wrapped around again.
  for (const Case& c : {Case{0, 10}, Case{2, 30}, Case{-1, 30}, Case{-3, 10}, Case{3, -1}, Case{-4, -1},
                        Case{1000, -1}, Case{-1000, -1}}) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(all[c.index].id(), c.id);
  }
  EXPECT_EQ(all[3].toString(), "Invalid Pointable");
  // An invalid element of a mixed list is neither finger nor tool, unlike the invalid Finger
  // below.
  EXPECT_FALSE(all[3].isFinger());
  EXPECT_FALSE(all[3].isTool());

  const Vorn::FingerList fingers = ToFrame(SampleFrame()).hands()[0].fingers();
  const Vorn::Finger outside = fingers[5];
  EXPECT_EQ(outside.id(), -1);
  // The handle's own type answers here: a Finger says it is a finger even when no data stands
  // behind it.
  EXPECT_TRUE(outside.isFinger());
  EXPECT_EQ(outside.toString(), "Invalid Finger");
  EXPECT_EQ(outside.frame().id(), -1);

  // Two hands make -2 the lowest valid index, so -3 gives the invalid hand, whose lists are empty
  // and whose vectors read as zero.
  const Vorn::Hand noHand = ToFrame(SampleFrame()).hands()[-3];
  EXPECT_EQ(noHand.id(), -1);
  EXPECT_EQ(noHand.fingers().count(), 0);
  EXPECT_FLOAT_EQ(noHand.palmPosition().x, 0);
}

TEST(FrameData, InvalidAndDefaultObjects) {
  const Vorn::Frame none;
  EXPECT_EQ(none.id(), -1);
  EXPECT_EQ(none.timestamp(), 0);
  EXPECT_TRUE(none.hands().empty());
  EXPECT_TRUE(none.pointables().empty());
  EXPECT_EQ(Vorn::Tool().toString(), "Invalid Tool");
  EXPECT_EQ(Vorn::Screen().id(), -1);
  EXPECT_FALSE(Vorn::Screen().isValid());
  EXPECT_EQ(Vorn::Screen().pixelWidth(), 0);
  // Bytes that are no frame give the invalid frame.
  EXPECT_EQ(Vorn::FrameFromBytes(std::string("\xff\xff\xff", 3)).id(), -1);
}

TEST(FrameData, MissingFieldsReadAsZeroOrNoHand) {
  Vorn::Message::Frame m;
  m.set_id(1);
  AddPointable(m, 4, -2, 0);  // no hand id, no tip
  AddPointable(m, 5, 9, 7);   // a hand that is not there, a kind that is neither
  const Vorn::PointableList all = ToFrame(m).pointables();
  ASSERT_EQ(all.count(), 2);
  // AddPointable leaves the hand id unset when given -2, and an unset id reads as -1, the id of an
  // invalid hand.
  EXPECT_EQ(all[0].handId(), -1);
  EXPECT_FLOAT_EQ(all[0].tipPosition().x, 0);
  EXPECT_FLOAT_EQ(all[0].direction().z, 0);
  EXPECT_FALSE(all[1].isFinger());
  EXPECT_FALSE(all[1].isTool());
  EXPECT_EQ(all[1].toString(), "Finger Id:5");  // listed with the fingers
}

TEST(FrameData, ExtrasOfTheViewer) {
  Vorn::Message::Frame m = SampleFrame();
  Vorn::FrameInternal plain(ToFrame(m));
  // The message has no exclusion box yet, and the box read from it has min and max that cancel out
  // on each axis.
  const Vorn::FrameBox empty = plain.exclusionBox();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(empty.min[i] + empty.max[i], 0);

  // The fractions used here (-1.5, 6.25, 0.5) are exact in binary, so they survive the way from
  // float to double and can be compared as doubles.
  SetVector(m.mutable_exclusion_box()->mutable_min(), -1.5f, 2, 3);
  SetVector(m.mutable_exclusion_box()->mutable_max(), 4, 5, 6.25f);
  Vorn::Message::Sphere* s = m.add_spheres();
  SetVector(s->mutable_center(), 1, 2, 3);
  s->set_radius(0.5f);
  s->set_label(4);
  m.mutable_profiling_statistics()->set_mean(16);
  m.mutable_profiling_statistics()->set_standard_deviation(2);
  m.mutable_profiling_statistics()->set_rate(60);
  // Built anew from the extended message, because `plain` holds a frame made from the bytes before
  // these fields were set.
  Vorn::FrameInternal frame(ToFrame(m));
  EXPECT_DOUBLE_EQ(frame.exclusionBox().min[0], -1.5);
  EXPECT_DOUBLE_EQ(frame.exclusionBox().max[2], 6.25);
  const std::vector<Vorn::FrameSphere>& spheres = frame.spheres();
  ASSERT_EQ(spheres.size(), 1u);
  EXPECT_DOUBLE_EQ(spheres[0].radius, 0.5);
  EXPECT_EQ(spheres[0].label, 4);
  EXPECT_EQ(&frame.spheres(), &spheres);  // cached with the frame
  // The three statistics come back as one vector, with the rate in z.
  EXPECT_FLOAT_EQ(frame.profilingStatistics().z, 60);
  EXPECT_TRUE(frame.detectedBones().empty());
}

TEST(FrameData, NormalizedVector) {
  // The length is 5, so z becomes 4 / 5 = 0.8.
  EXPECT_FLOAT_EQ(Vorn::Vector(3, 0, 4).normalized().z, 0.8f);
  // A zero vector has no length to divide by and must stay zero; a NaN in any component would make
  // the sum differ from 0.
  const Vorn::Vector zero = Vorn::Vector(0, 0, 0).normalized();
  EXPECT_EQ(zero.x + zero.y + zero.z, 0);
}

}  // namespace
