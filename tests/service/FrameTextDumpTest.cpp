/*
 * Checks the indented text that TextDumpMessage and TextDumpPointable write for tracking messages.
 * The helpers build a frame event piece by piece, and Dump collects the output in a string that is
 * compared as a whole. Spacing, order and omitted blocks are therefore all part of what is pinned,
 * including indentation that does not follow the nesting.
 */
#include "service/FrameTextDump.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using Vorn::Message::Message;

void SetVector(Vorn::Message::Vector* v, float x, float y, float z) {
  v->set_x(x);
  v->set_y(y);
  v->set_z(z);
}

// Without withTip the tip submessage is never created, and the dump then prints the id alone. The
// returned pointer belongs to the frame.
Vorn::Message::Pointable* AddPointable(Vorn::Message::Frame* frame, int id, int handId, bool withTip) {
  Vorn::Message::Pointable* p = frame->add_pointables();
  p->set_id(id);
  p->set_hand_id(handId);
  if (withTip) {
    // The third component has more digits than the dump prints: it comes out as 1.23457e+08.
    SetVector(p->mutable_tip()->mutable_position(), 1.5f, -2, 123456789.0f);
    SetVector(p->mutable_tip()->mutable_direction(), 0, 0, -1);
    SetVector(p->mutable_tip()->mutable_velocity(), 0.1f, 0, 0);
  }
  return p;
}

// The common start of the frame tests: an event of type frame with an id and a timestamp too large
// for 32 bits, and no hands or pointables yet.
Message FrameMessage() {
  Message m;
  m.set_type(Message::MESSAGE_EVENT);
  m.mutable_event()->set_type(Vorn::Message::Event::EVENT_FRAME);
  Vorn::Message::Frame* frame = m.mutable_event()->mutable_frame();
  frame->set_id(17);
  frame->set_timestamp(9876543210);
  return m;
}

std::string Dump(const Message& m) {
  std::ostringstream out;
  TextDumpMessage(m, out);
  return out.str();
}

// Both hands share one hands block. For each hand come its id, its pointables and then the palm
// vectors. A last pointables block takes those with hand id -1, here number 11.
TEST(FrameTextDumpTest, HandsWithTheirPointablesThenThoseOfNoHand) {
  Message m = FrameMessage();
  Vorn::Message::Frame* frame = m.mutable_event()->mutable_frame();
  Vorn::Message::Hand* hand = frame->add_hands();
  hand->set_id(3);
  // The palm velocity is left unset, yet the dump prints it as zeros once there is a palm.
  SetVector(hand->mutable_palm()->mutable_position(), 0, 200, 0);
  SetVector(hand->mutable_palm()->mutable_direction(), 0, 0, -1);
  // Because the frame has pointables, this hand still gets a pointables block, though an empty
  // one.
  frame->add_hands()->set_id(4);  // no palm, no pointables of its own
  AddPointable(frame, 10, 3, true);
  AddPointable(frame, 11, -1, false);
  AddPointable(frame, 12, 7, false);  // of a hand not in the frame: never printed

  EXPECT_EQ(Dump(m),
            "event {\n"
            "  type: Frame\n"
            "  frame {\n"
            "    id: 17\n"
            "    timestamp: 9876543210\n"
            "    hands {\n"
            "      id: 3\n"
            "      pointables {\n"
            "        id: 10\n"
            "        tip {\n"
            "          position {\n"
            "            x: 1.5\n"
            "            y: -2\n"
            "            z: 1.23457e+08\n"
            "          }\n"
            "          direction {\n"
            "            x: 0\n"
            "            y: 0\n"
            "            z: -1\n"
            "          }\n"
            "          velocity {\n"
            "            x: 0.1\n"
            "            y: 0\n"
            "            z: 0\n"
            "          }\n"
            "        }\n"
            "      }\n"
            "        position {\n"
            "          x: 0\n"
            "          y: 200\n"
            "          z: 0\n"
            "        }\n"
            "        direction {\n"
            "          x: 0\n"
            "          y: 0\n"
            "          z: -1\n"
            "        }\n"
            "        velocity {\n"
            "          x: 0\n"
            "          y: 0\n"
            "          z: 0\n"
            "        }\n"
            "      id: 4\n"
            "      pointables {\n"
            "      }\n"
            "      pointables {\n"
            "        id: 11\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
}

TEST(FrameTextDumpTest, PartsLeftOut) {
  // Pointables without hands: only id and timestamp.
  Message noHands = FrameMessage();
  // The pointable has a full tip, so its absence from the output is due to the missing hands and
  // not to missing data.
  AddPointable(noHands.mutable_event()->mutable_frame(), 10, -1, true);
  EXPECT_EQ(Dump(noHands), "event {\n  type: Frame\n  frame {\n    id: 17\n    timestamp: 9876543210\n  }\n}\n");

  // A hand in a frame without pointables: no pointables block at all.
  Message noPointables = FrameMessage();
  noPointables.mutable_event()->mutable_frame()->add_hands()->set_id(2);
  EXPECT_EQ(Dump(noPointables),
            "event {\n  type: Frame\n  frame {\n    id: 17\n    timestamp: 9876543210\n    hands {\n      id: 2\n"
            "    }\n  }\n}\n");

  // Other event kinds name their type; other messages are unknown.
  Message config;
  config.set_type(Message::MESSAGE_EVENT);
  config.mutable_event()->set_type(Vorn::Message::Event::EVENT_CONFIG);
  // Only the type line is printed for this event, as a number where a frame event has the word
  // Frame.
  EXPECT_EQ(Dump(config), "event {\n  type: 403\n}\n");
  Message request;
  request.set_type(Message::MESSAGE_REQUEST);
  EXPECT_EQ(Dump(request), "unknown event type 100\n");
}

// Pointable 1 belongs to hand 3 and pointable 2 to no hand, yet both are listed. Zero therefore
// works as a wildcard here and cannot select a hand whose id is 0.
TEST(FrameTextDumpTest, HandIdZeroSelectsEveryPointable) {
  Vorn::Message::Frame frame;
  AddPointable(&frame, 1, 3, false);
  AddPointable(&frame, 2, -1, false);
  std::ostringstream out;
  // The prefix is put in front of each line, and the block's own indentation follows it.
  TextDumpPointable(frame.pointables(), out, "> ", 0);
  EXPECT_EQ(out.str(), "> pointables {\n>   id: 1\n>   id: 2\n> }\n");
}

}  // namespace
