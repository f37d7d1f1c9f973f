/*
 * Prints a message as indented, brace-delimited text. Control descends from message to event,
 * frame, hands, pointables, movements and vectors, and each level hands a longer indent to the
 * next. Pointables are grouped by hand, so the full list is scanned again for each hand and once
 * more for those without one.
 */
#include "service/FrameTextDump.h"

#include <cstdio>

namespace {

using Vorn::Message::Pointable;

// Six significant digits in general notation, whatever the stream's flags.
std::string Number(double v) {
  // %g needs far fewer than 32 characters for a double. Six digits also hide the noise of widening
  // a float: 0.1f prints as 0.1, not 0.100000001.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

void TextDumpMessage(const Vorn::Message::Message& message, std::ostream& out) {
  if (message.type() == Vorn::Message::Message::MESSAGE_EVENT)
    TextDumpEvent(message.event(), out, "");
  else
    out << "unknown event type " << static_cast<int>(message.type()) << '\n';
}

void TextDumpEvent(const Vorn::Message::Event& event, std::ostream& out, const std::string& indent) {
  out << indent << "event {\n";
  if (event.type() == Vorn::Message::Event::EVENT_FRAME) {
    out << indent << "  type: Frame\n";
    TextDumpFrame(event.frame(), out, indent + "  ");
  } else {
    // Other event types show only their number; no payload is read for them.
    out << indent << "  type: " << static_cast<int>(event.type()) << '\n';
  }
  out << indent << "}\n";
}

void TextDumpFrame(const Vorn::Message::Frame& frame, std::ostream& out, const std::string& indent) {
  out << indent << "frame {\n";
  out << indent << "  id: " << frame.id() << '\n';
  out << indent << "  timestamp: " << frame.timestamp() << '\n';
  TextDumpHand(frame.hands(), out, indent + "  ", frame.pointables());
  out << indent << "}\n";
}

void TextDumpHand(const google::protobuf::RepeatedPtrField<Vorn::Message::Hand>& hands, std::ostream& out,
                  const std::string& indent,
                  const google::protobuf::RepeatedPtrField<Vorn::Message::Pointable>& pointables) {
  if (hands.empty()) return;
  out << indent << "hands {\n";
  for (const Vorn::Message::Hand& hand : hands) {
    out << indent << "  id: " << hand.id() << '\n';
    TextDumpPointable(pointables, out, indent + "  ", hand.id());
    if (hand.has_palm()) TextDumpMovement(indent + "  ", hand.palm(), out);
  }
  // -1 is the hand id FillPointable writes for a pointable without a hand, so this pass collects
  // those after the hands.
  TextDumpPointable(pointables, out, indent + "  ", -1);
  out << indent << "}\n";
}

void TextDumpPointable(const google::protobuf::RepeatedPtrField<Pointable>& pointables, std::ostream& out,
                       const std::string& indent, int32_t handId) {
  if (pointables.empty()) return;
  out << indent << "pointables {\n";
  for (const Pointable& p : pointables) {
    // A handId of 0 switches the filter off. With pointables of hands 3, 3 and -1, passing 3
    // prints two, -1 prints one and 0 prints all three.
    if (handId != 0 && p.hand_id() != handId) continue;
    out << indent << "  id: " << p.id() << '\n';
    if (p.has_tip()) {
      out << indent << "  tip {\n";
      TextDumpMovement(indent + "  ", p.tip(), out);
      out << indent << "  }\n";
    }
  }
  out << indent << "}\n";
}

void TextDumpMovement(const std::string& indent, const Vorn::Message::Movement& movement, std::ostream& out) {
  // Vector lines sit two spaces inside their "position {" line, itself two inside `indent`. For a
  // palm dumped from TextDumpMessage `indent` is 6 spaces, so "x:" starts after 10.
  const std::string inner = indent + "    ";
  out << indent << "  position {\n";
  // Reading an unset submessage yields protobuf's default instance, so a missing vector still
  // prints a block, with default values.
  TextDumpVector(movement.position(), inner, out);
  out << indent << "  }\n";
  out << indent << "  direction {\n";
  TextDumpVector(movement.direction(), inner, out);
  out << indent << "  }\n";
  out << indent << "  velocity {\n";
  TextDumpVector(movement.velocity(), inner, out);
  out << indent << "  }\n";
}

void TextDumpVector(const Vorn::Message::Vector& vector, const std::string& indent, std::ostream& out) {
  out << indent << "x: " << Number(vector.x()) << '\n';
  out << indent << "y: " << Number(vector.y()) << '\n';
  out << indent << "z: " << Number(vector.z()) << '\n';
}
