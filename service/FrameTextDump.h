// An indented, human-readable text of an event message, for debugging: the
// frame's id and timestamp, each hand with its pointables and palm movement,
// then the pointables of no hand. Numbers: six significant digits, general
// notation. Every line ends with a line break; `indent` prefixes each line.
#pragma once

#include <ostream>
#include <string>

#include "messages/Vorn.pb.h"

// An event (type 102) as TextDumpEvent; any other type as the one line
// "unknown event type <type>".
void TextDumpMessage(const Vorn::Message::Message& message, std::ostream& out);
// "event {", the type ("Frame" and the frame for 400, else its number), "}".
void TextDumpEvent(const Vorn::Message::Event& event, std::ostream& out, const std::string& indent);
// "frame {", id, timestamp, the hands block, "}".
void TextDumpFrame(const Vorn::Message::Frame& frame, std::ostream& out, const std::string& indent);
// Nothing without hands (the pointables are then left out too). Otherwise
// "hands {", per hand its id, its pointables and its palm movement, then the
// pointables with hand id -1, "}".
void TextDumpHand(const google::protobuf::RepeatedPtrField<Vorn::Message::Hand>& hands, std::ostream& out,
                  const std::string& indent,
                  const google::protobuf::RepeatedPtrField<Vorn::Message::Pointable>& pointables);
// Nothing for an empty list. Otherwise "pointables {", the id and tip of each
// pointable whose hand id is `handId` (0 selects every pointable), "}".
void TextDumpPointable(const google::protobuf::RepeatedPtrField<Vorn::Message::Pointable>& pointables,
                       std::ostream& out, const std::string& indent, int32_t handId);
// The position, direction and velocity blocks.
void TextDumpMovement(const std::string& indent, const Vorn::Message::Movement& movement, std::ostream& out);
// Three lines "x: ", "y: ", "z: ".
void TextDumpVector(const Vorn::Message::Vector& vector, const std::string& indent, std::ostream& out);
