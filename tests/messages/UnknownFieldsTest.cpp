// Fields a message does not declare are dropped at every depth on parsing,
// so writing a received message again carries only declared fields.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tests/messages/WireTestSupport.h"

namespace {

using namespace Vorn::Message;
using google::protobuf::MessageLite;
using namespace wire;

// The same content twice: `dirty` with undeclared fields mixed in, `clean`
// as a writer emits it without them.
struct Pair {
  std::string clean;
  std::string dirty;
};
Pair Known(const std::string& bytes) { return {bytes, bytes}; }
Pair Unknown(const std::string& bytes) { return {"", bytes}; }
Pair Sub(uint32_t field, const Pair& inner) { return {BytesField(field, inner.clean), BytesField(field, inner.dirty)}; }
Pair operator+(const Pair& a, const Pair& b) { return {a.clean + b.clean, a.dirty + b.dirty}; }

// Undeclared content of every wire type, and a group.
const Pair kJunk = Unknown(VarintField(99, 5) + Tag(536870911, 1) + std::string(8, '\x11') +
                           BytesField(1000, "junk") + Tag(77, 5) + std::string(4, '\x22') + Tag(15, 3) +
                           VarintField(1, 1) + Tag(15, 4));

Pair Vec(float x, float y) { return kJunk + Known(FloatField(1, x)) + Known(FloatField(2, y)) + kJunk; }
Pair Move() { return Sub(1, Vec(1, 2)) + kJunk + Sub(2, Vec(3, 4)); }

struct UnknownCase {
  const char* name;
  std::function<std::unique_ptr<MessageLite>()> make;
  Pair bytes;
};
// Test names come from the case names; print them instead of raw bytes.
void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }


template <class M>
std::function<std::unique_ptr<MessageLite>()> Make() {
  return [] { return std::unique_ptr<MessageLite>(std::make_unique<M>()); };
}

const std::vector<UnknownCase>& Cases() {
  static const std::vector<UnknownCase> cases = {
      {"EnvelopeTopLevel", Make<Message>(), kJunk + Known(Hex("08 64")) + Sub(2, Known(Hex("08 C9 01"))) + kJunk},
      {"RequestPayload", Make<Message>(),
       Known(Hex("08 64")) +
           Sub(2, Known(Hex("08 C8 01")) + kJunk + Sub(200, kJunk + Known(VarintField(4, 2234)) + kJunk))},
      // Message -> Event -> Frame -> Hand -> Movement -> Vector, and repeated
      // elements after the first.
      {"DeepInsideAFrame", Make<Message>(),
       Known(VarintField(1, 102)) +
           Sub(4, Known(VarintField(1, 400)) +
                      Sub(400, Known(VarintField(1, 12)) + kJunk + Sub(3, Known(VarintField(1, 7)) + Sub(4, Move())) +
                                   Sub(3, Known(VarintField(1, 8)) + kJunk) +
                                   Sub(4, Known(VarintField(1, 9)) + Sub(3, Move()) + kJunk) +
                                   Sub(17, Sub(1, Vec(0, 0)) + Sub(2, Vec(1, 1)))))},
      // An enum value outside its enum is an undeclared value as well.
      {"EnumValueOutsideItsEnum", Make<Pointable>(), Known(VarintField(1, 3)) + Unknown(VarintField(7, 9))},
      // A declared field number with another wire type.
      {"DeclaredNumberOtherWireType", Make<Vector>(),
       Known(FloatField(1, 1)) + Unknown(VarintField(2, 4)) + Known(FloatField(2, 2)) + Unknown(BytesField(3, "x"))},
      {"NestedValues", Make<Value>(), Sub(9, Sub(9, Sub(9, kJunk + Known(VarintField(1, 1))) + kJunk)) + kJunk},
      {"ConfigSettingsInResponse", Make<Response>(),
       Known(Hex("08 AF 02 10 00")) + Sub(303, Sub(1, Known(BytesField(1, "k")) + Sub(2, kJunk + Known(VarintField(2, 2)))))},
      {"DumpHeaderCalibrations", Make<DumpHeader>(),
       Sub(3, kJunk + Known(VarintField(4, 2))) +
           Sub(4, Sub(4, Known(VarintField(2, 640)) + kJunk) +
                      Sub(5, Known(Hex("10 01 18 01") + BytesField(4, "abcd")) + kJunk)) +
           Sub(4, Sub(6, kJunk + Known(Hex("10 01 18 01") + BytesField(4, "efgh"))))},
  };
  return cases;
}

class UnknownFields : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownFields, AreDroppedOnParsing) {
  const UnknownCase& c = GetParam();
  ASSERT_NE(c.bytes.clean, c.bytes.dirty);

  // The runtime alone keeps them: this is what the helpers must undo.
  std::unique_ptr<MessageLite> kept = c.make();
  ASSERT_TRUE(kept->ParseFromString(c.bytes.dirty));
  ASSERT_TRUE(HasUnknownFields(*kept));

  std::unique_ptr<MessageLite> array_target = c.make();
  std::unique_ptr<MessageLite> stream_target = c.make();
  const BothResults r = ParseBoth(*array_target, *stream_target, c.bytes.dirty);
  ASSERT_TRUE(r.array);
  ASSERT_TRUE(r.stream);
  EXPECT_FALSE(HasUnknownFields(*array_target));
  EXPECT_FALSE(HasUnknownFields(*stream_target));
  EXPECT_EQ(ToHex(Serialize(*array_target)), ToHex(c.bytes.clean));
  EXPECT_EQ(ToHex(Serialize(*stream_target)), ToHex(c.bytes.clean));
}

INSTANTIATE_TEST_SUITE_P(Messages, UnknownFields, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed parse leaves no undeclared fields behind either.
TEST(UnknownFields, AreDroppedWhenTheParseFails) {
  const std::string bytes = VarintField(99, 1) + BytesField(2, VarintField(1, 206) + VarintField(98, 1));
  Message message;
  ASSERT_FALSE(ParseMessageFromArray(message, bytes.data(), bytes.size()));
  EXPECT_FALSE(HasUnknownFields(message));
  EXPECT_EQ(Serialize(message), Hex("12 00"));
}

}  // namespace
