// Which inputs parse and which fail, through both parse helpers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tests/messages/WireTestSupport.h"

namespace {

using namespace Vorn::Message;
using google::protobuf::MessageLite;
using namespace wire;

// Feeds hand-made wire bytes to the array and the stream parser and expects both to accept or
// reject them alike. Most inputs sit in a table whose rows join a message factory, the bytes, the
// expected verdict and an optional look at the parsed fields. Small builders wrap one byte string
// in another, so the same defect can be placed at the top level or deep inside an envelope.
// Separate tests cover what a row cannot express: a target that already holds data, the log output
// and the total size limit.
struct ParseCase {
  // Becomes part of the gtest name, so it must be unique in the table and use only letters, digits
  // and underscores.
  const char* name;
  std::function<std::unique_ptr<MessageLite>()> make;
  std::string bytes;
  bool parses;
  // Left empty when the verdict alone matters; the test skips an empty function.
  std::function<void(const MessageLite&)> check = nullptr;
};
// Test names come from the case names; print them instead of raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }


// Hides the concrete type behind MessageLite so that one table can mix message types. Each call
// builds a new, empty message.
template <class M>
std::function<std::unique_ptr<MessageLite>()> Make() {
  return [] { return std::unique_ptr<MessageLite>(std::make_unique<M>()); };
}

template <class M>
std::function<void(const MessageLite&)> Check(std::function<void(const M&)> check) {
  // The downcast is unchecked, so M must be the type that the same row passes to Make.
  return [check](const MessageLite& m) { check(static_cast<const M&>(m)); };
}

// A Value holding `depth` levels of nested array values.
std::string NestedValues(int depth) {
  std::string bytes;
  // Builds from the inside out: each pass wraps the bytes so far in field 9. Depth 0 is an empty
  // string, depth 1 is 4A 00 and depth 2 is 4A 02 4A 00. The message being parsed is not counted
  // in the depth.
  for (int i = 0; i < depth; ++i) bytes = BytesField(9, bytes);
  return bytes;
}

// The position is always a complete (1, 2), so only the caller's direction bytes can make the
// movement incomplete.
std::string MovementBytes(const std::string& direction) {
  return BytesField(1, VectorBytes(1, 2)) + BytesField(2, direction);
}

// A frame with one hand whose palm direction is `direction`.
std::string FrameWithPalm(const std::string& direction) {
  return BytesField(3, VarintField(1, 7) + BytesField(4, MovementBytes(direction)));
}

std::string EventEnvelope(const std::string& frame) {
  // The event type, 400, is also the number of the field that carries its payload.
  return VarintField(1, 102) + BytesField(4, VarintField(1, 400) + BytesField(400, frame));
}

// Type 100, then field 2 with 9 bytes: type 200 and a 3-byte field 200 holding field 4 = 2234.
// Keeping only the first 7 bytes leaves 3 of those 9, cut exactly between two inner fields, so
// only the declared length gives the cut away.
const std::string kAuthentication = Hex("08 64 12 09 08 C8 01 C2 0C 03 20 BA 11");
const std::string kVectorWithoutY = FloatField(1, 1);

const std::vector<ParseCase>& Cases() {
  static const std::vector<ParseCase> cases = {
      // Required fields, at any depth.
      {"VectorWithoutY", Make<Vector>(), kVectorWithoutY, false},
      {"HandPalmVectorWithoutY", Make<Frame>(), FrameWithPalm(kVectorWithoutY), false},
      {"HandPalmVectorWithoutYInEnvelope", Make<Message>(), EventEnvelope(FrameWithPalm(kVectorWithoutY)), false},
      {"HandPalmComplete", Make<Message>(), EventEnvelope(FrameWithPalm(VectorBytes(0, 1))), true,
       Check<Message>([](const Message& m) {
         // The palm's position has y = 2, so reading 1 here also shows that the two vectors were
         // not mixed up.
         EXPECT_EQ(m.event().frame().hands(0).palm().direction().y(), 1.0f);
       })},
      {"HandWithoutPalm", Make<Frame>(), BytesField(3, VarintField(1, 7)), true},
      {"KeyValueWithoutValueInRequest", Make<Message>(),
       VarintField(1, 100) +
           BytesField(2, VarintField(1, 202) + BytesField(202, BytesField(1, BytesField(1, "camera_mode")))),
       false},
      {"ResponseWithoutStatus", Make<Response>(), Hex("08 00"), false},
      {"ImageWithoutData", Make<Image>(), Hex("10 01 18 01"), false},
      {"DumpHeaderMapWithoutData", Make<DumpHeader>(),
       BytesField(2, "DUMP") + BytesField(4, BytesField(5, Hex("10 01 18 01"))), false},
      {"DumpHeaderNoneWithCameraInfo", Make<DumpHeader>(), BytesField(2, "NONE") + BytesField(3, Hex("20 02")),
       true, Check<DumpHeader>([](const DumpHeader& h) {
         EXPECT_EQ(h.type(), "NONE");
         EXPECT_EQ(h.camera_info().camera_count(), 2);
         EXPECT_EQ(h.calibrations_size(), 0);
       })},
      {"EmptyFrame", Make<Frame>(), "", true},

      // Enum values outside their enum are dropped; in a required field that
      // leaves it missing.
      {"MessageType105", Make<Message>(), Hex("08 69") + BytesField(2, Hex("08 C8 01")), false},
      {"RequestType206InEnvelope", Make<Message>(), Hex("08 64 12 03 08 CE 01"), false},
      {"EventType401InEnvelope", Make<Message>(), Hex("08 66 22 03 08 91 03"), false},
      {"PointableTypeOutsideEnum", Make<Pointable>(), Hex("08 01 38 02"), true,
       Check<Pointable>([](const Pointable& p) {
         // The dropped value must not count as set; the getter then falls back to the enum's
         // default.
         EXPECT_FALSE(p.has_type());
         EXPECT_EQ(p.type(), Pointable::POINTABLE_INVALID);
       })},
      {"PointableTypeKeepsEarlierValue", Make<Pointable>(), Hex("08 01 38 01 38 05"), true,
       Check<Pointable>([](const Pointable& p) { EXPECT_EQ(p.type(), Pointable::POINTABLE_TOOL); })},

      // Repeated occurrences of singular fields: scalars keep the later value,
      // sub-messages merge.
      {"RepeatedScalarKeepsLater", Make<Vector>(), VectorBytes(1, 2) + FloatField(1, 5), true,
       Check<Vector>([](const Vector& v) { EXPECT_EQ(v.x(), 5.0f); })},
      {"RepeatedSubMessageMerges", Make<Movement>(),
       MovementBytes(VectorBytes(0, 1)) + BytesField(1, FloatField(3, 9)), true,
       Check<Movement>([](const Movement& m) {
         // The second occurrence carries only z and would be incomplete by itself. It parses
         // because required fields are checked on the merged result, where x and y come from the
         // first.
         EXPECT_EQ(m.position().x(), 1.0f);
         EXPECT_EQ(m.position().y(), 2.0f);
         EXPECT_EQ(m.position().z(), 9.0f);
       })},

      // Broken input.
      {"TruncatedEnvelope", Make<Message>(), kAuthentication.substr(0, kAuthentication.size() - 1), false},
      {"LengthPastTheEnd", Make<Message>(), kAuthentication.substr(0, 7), false},
      {"TruncatedFloat", Make<Vector>(), VectorBytes(1, 2).substr(0, 8), false},
      {"ZeroTag", Make<Message>(), Hex("08 64 00"), false},
      {"ZeroTagInSubMessage", Make<Message>(), Hex("08 64 12 04 08 C8 01 00"), false},
      {"EndGroupTag", Make<Message>(), Hex("08 64 0C"), false},
      {"OverlongVarint", Make<Frame>(), Hex("08 FF FF FF FF FF FF FF FF FF FF 01"), false},

      // Nesting below the top-level message.
      {"NestingAtTheLimit", Make<Value>(), NestedValues(kMessageRecursionLimit), true},
      {"NestingPastTheLimit", Make<Value>(), NestedValues(kMessageRecursionLimit + 1), false},
      {"NestingPastTheLimitInEnvelope", Make<Message>(),
       VarintField(1, 102) +
           BytesField(4, VarintField(1, 403) +
                             BytesField(403, BytesField(1, BytesField(1, "k") +
                                                               BytesField(2, NestedValues(kMessageRecursionLimit))))),
       false},
  };
  return cases;
}

class ParseRules : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRules, BothPathsAgree) {
  const ParseCase& c = GetParam();
  // One-byte chunks split every multi-byte tag, varint and float across stream buffers, while 4096
  // hands over shorter inputs in one piece.
  for (int chunk : {1, 4096}) {
    SCOPED_TRACE(chunk);
    std::unique_ptr<MessageLite> array_target = c.make();
    std::unique_ptr<MessageLite> stream_target = c.make();
    const BothResults r = ParseBoth(*array_target, *stream_target, c.bytes, chunk);
    EXPECT_EQ(r.array, c.parses);
    EXPECT_EQ(r.stream, c.parses);
    if (c.check) {
      c.check(*array_target);
      c.check(*stream_target);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, ParseRules, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseRules, ParseClearsTheTargetFirst) {
  Frame frame;
  frame.set_id(9);
  frame.add_hands()->set_id(1);
  frame.mutable_exclusion_box();
  const std::string bytes = VarintField(2, 300);
  // The second round appends a hand that announces two bytes and supplies one, so the old contents
  // must be gone after a failed parse too.
  for (const bool whole : {true, false}) {
    Frame target(frame);
    const std::string input = whole ? bytes : bytes + Hex("1A 02 08");  // truncated hand
    EXPECT_EQ(ParseMessageFromArray(target, input.data(), input.size()), whole);
    EXPECT_FALSE(target.has_id());
    EXPECT_FALSE(target.has_exclusion_box());
    // Holds in both rounds: a field read before the failure stays in the target.
    EXPECT_EQ(target.timestamp(), 300);
    // After the failure the list may already contain the partly read hand, so its size is checked
    // only for whole input.
    if (whole) {
      EXPECT_EQ(target.hands_size(), 0);
    }
  }
}

TEST(ParseRules, MissingRequiredFieldIsLoggedWithTheTypeName) {
  LogCapture capture;
  Message message;
  // Type 105 lies outside the enum and is dropped, which leaves the required type missing although
  // the bytes are well formed.
  const std::string bytes = Hex("08 69");
  ASSERT_FALSE(ParseMessageFromArray(message, bytes.data(), bytes.size()));
  // Fatal on purpose, since the checks below index the first line.
  ASSERT_EQ(LogCapture::Lines().size(), 1u);
  EXPECT_EQ(LogCapture::Lines()[0].level, google::protobuf::LOGLEVEL_ERROR);
  EXPECT_NE(LogCapture::Lines()[0].text.find("\"Vorn.Message.Message\""), std::string::npos);
  EXPECT_NE(LogCapture::Lines()[0].text.find("missing required fields"), std::string::npos);
}

// 64 MiB of input parse; a byte past that fails, even where the limit falls
// on a field boundary, and reading more than 32 MiB logs a warning.
TEST(ParseRules, TotalSizeLimit) {
  // width, height, then data filling the message to exactly the limit.
  const std::string head = VarintField(2, 1) + VarintField(3, 1);
  // Takes off the head, the one-byte tag of field 4 and its length prefix. For 64 MiB that is
  // 67108864 - 4 - 1 - 4 = 67108855.
  const size_t data_size = kMessageTotalBytesLimit - head.size() - 1 - Varint(kMessageTotalBytesLimit).size();
  const std::string at_limit = head + BytesField(4, std::string(data_size, 'p'));
  // The prefix was sized from the limit, not from the data length; this confirms that both varints
  // take the same number of bytes.
  ASSERT_EQ(at_limit.size(), static_cast<size_t>(kMessageTotalBytesLimit));

  struct Row {
    const char* name;
    std::string bytes;
    bool parses;
  };
  // The two failing rows are complete, well-formed images, so nothing but their size can reject
  // them.
  const Row rows[] = {
      {"AtTheLimit", at_limit, true},
      {"FieldAfterTheLimit", at_limit + VarintField(1, 1), false},
      {"DataAcrossTheLimit", head + BytesField(4, std::string(data_size + 1, 'p')), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture per row clears the shared lines, so a warning from an earlier row cannot
    // satisfy this one.
    LogCapture capture;
    Image array_target;
    Image stream_target;
    const BothResults r = ParseBoth(array_target, stream_target, row.bytes, 1 << 16);
    EXPECT_EQ(r.array, row.parses);
    EXPECT_EQ(r.stream, row.parses);
    bool warned = false;
    // The capture spans both parses, so this shows that at least one of them warned, not which.
    for (const auto& line : LogCapture::Lines()) warned |= line.level == google::protobuf::LOGLEVEL_WARNING;
    EXPECT_TRUE(warned);
    if (row.parses) {
      EXPECT_EQ(array_target.data().size(), data_size);
    }
  }
}

}  // namespace
