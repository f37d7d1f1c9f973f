// Exact bytes of representative messages, and that those bytes read back to
// the same message.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tests/messages/WireTestSupport.h"

namespace {

using namespace Vorn::Message;
using google::protobuf::MessageLite;
using wire::Hex;

// Holds a factory rather than a message, so the table can be copied and each run starts from a
// fresh message. The expected bytes are a std::string because they may contain zeros.
struct EncodingCase {
  const char* name;
  std::function<std::unique_ptr<MessageLite>()> build;
  std::string bytes;
};
// Test names come from the case names; print them instead of raw bytes.
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }


// M has to be named at the call, since it can't be deduced from a lambda. The returned factory
// keeps its own copy of fill and so stays usable after Build returns.
template <class M>
std::function<std::unique_ptr<MessageLite>()> Build(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<MessageLite>(std::move(m));
  };
}

// Makes 153600 bytes. Multiples of 7 modulo 256 pass through all 256 byte values before repeating,
// so zeros and bytes above 7F are covered as well.
std::string ImagePixels() {
  std::string pixels(640 * 240, '\0');
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 7);
  return pixels;
}

// The table is built on the first call and then stays alive, so the returned reference remains
// valid for the whole run.
const std::vector<EncodingCase>& Cases() {
  static const std::vector<EncodingCase> cases = {
      {"AuthenticationEnvelope", Build<Message>([](Message& m) {
         m.set_type(Message::MESSAGE_REQUEST);
         m.mutable_request()->set_type(Request::REQUEST_AUTHENTICATE);
         // 2234 is 17 * 128 + 58. A varint stores the low seven bits first with the continuation
         // bit set, giving BA, and then 17 as 11.
         m.mutable_request()->mutable_authenticate_request()->set_version(2234);
       }),
       Hex("08 64 12 09 08 C8 01 C2 0C 03 20 BA 11")},
      // A negative enum is sign-extended to ten bytes.
      {"PointableTypeInvalid", Build<Pointable>([](Pointable& p) {
         p.set_id(1);
         p.set_type(Pointable::POINTABLE_INVALID);
       }),
       Hex("08 01 38 FF FF FF FF FF FF FF FF FF 01")},
      {"Vector123", Build<Vector>([](Vector& v) {
         // Floats are stored low byte first: 1.0 is 3F800000 and appears as 00 00 80 3F after the
         // tag 0D, which is field 1 with a four-byte value.
         v.set_x(1);
         v.set_y(2);
         v.set_z(3);
       }),
       Hex("0D 00 00 80 3F 15 00 00 00 40 1D 00 00 40 40")},
      {"VectorWithW", Build<Vector>([](Vector& v) {
         v.set_x(1);
         v.set_y(2);
         v.set_z(3);
         v.set_w(-1);
       }),
       Hex("0D 00 00 80 3F 15 00 00 00 40 1D 00 00 40 40 25 00 00 80 BF")},
      // Fields 16 and above take two-byte tags; fields are written in
      // ascending number whatever order they were set in.
      {"FrameHighFields", Build<Frame>([](Frame& f) {
         f.set_scale(1.0);
         Sphere* s = f.add_spheres();
         s->mutable_center()->set_x(0);
         s->mutable_center()->set_y(0);
         s->set_radius(0);
         s->set_label(3);
         // The id is set last but written first, as 08 05. The tag bytes 82 01 mean 130 = 16 * 8 +
         // 2, a length-delimited field 16, and B1 01 means 177 = 22 * 8 + 1, an eight-byte field
         // 22.
         f.set_id(5);
       }),
       Hex("08 05 82 01 13 0A 0A 0D 00 00 00 00 15 00 00 00 00 15 00 00 00 00 18 03"
           " B1 01 00 00 00 00 00 00 F0 3F")},
      {"FrameNegativeId", Build<Frame>([](Frame& f) { f.set_id(-1); }),
       Hex("08 FF FF FF FF FF FF FF FF FF 01")},
      {"EventCarryingFrame", Build<Event>([](Event& e) {
         e.set_type(Event::EVENT_FRAME);
         // The frame's tag bytes 82 19 decode to 3202 = 400 * 8 + 2, so the frame is field 400.
         // The length 03 covers the timestamp tag and the two bytes of 300.
         e.mutable_frame()->set_timestamp(300);
       }),
       Hex("08 90 03 82 19 03 10 AC 02")},
      // An explicitly set zero or false is written.
      {"ResponseNoSessionExplicit", Build<Response>([](Response& r) {
         r.set_type(Response::RESPONSE_NO_SESSION);
         r.set_status(-1);
       }),
       Hex("08 00 10 FF FF FF FF FF FF FF FF FF 01")},
      {"EventResponseUnsubscribe", Build<EventResponse>([](EventResponse& r) {
         r.add_events("PalmPoints");
         r.set_subscribe(false);
       }),
       Hex("0A 0A 50 61 6C 6D 50 6F 69 6E 74 73 10 00")},
      // sint32 and sint64 use zigzag varints.
      {"ValueZigzag", Build<Value>([](Value& v) {
         // Zigzag maps -1 to 1 and -2 to 3, so each fits in one byte, where a plain varint would
         // take ten. The unsigned field is not mapped, and 2^63 does need ten.
         v.set_int_value(-1);
         v.set_int64_value(-2);
         v.set_uint64_value(1ull << 63);
         v.add_array_value()->set_bool_value(true);
       }),
       Hex("10 01 18 03 28 80 80 80 80 80 80 80 80 80 01 4A 02 08 01")},
      {"EmptyFrame", Build<Frame>([](Frame&) {}), ""},
      {"EmptyCameraExtrinsic", Build<CameraExtrinsic>([](CameraExtrinsic&) {}), ""},
      // Images keep their element order; 640 x 240 takes a three-byte length.
      {"FrameTwoImages", Build<Frame>([](Frame& f) {
         // Each image is written with its own tag 92 01 and its own length 07, so the order of the
         // add calls is the order on the wire.
         Image* a = f.add_images();
         a->set_width(1);
         a->set_height(1);
         a->set_data("L");
         Image* b = f.add_images();
         b->set_width(1);
         b->set_height(1);
         b->set_data("R");
       }),
       Hex("92 01 07 10 01 18 01 22 01 4C 92 01 07 10 01 18 01 22 01 52")},
      {"Image640x240", Build<Image>([](Image& i) {
         i.set_width(640);
         i.set_height(240);
         // The length 80 B0 09 is 0 + 48 * 128 + 9 * 16384 = 153600.
         i.set_data(ImagePixels());
       }),
       Hex("10 80 05 18 F0 01 22 80 B0 09") + ImagePixels()},
      {"DumpHeader", Build<DumpHeader>([](DumpHeader& h) {
         h.set_type("NONE");
         h.mutable_camera_info()->set_camera_count(2);
         h.add_calibrations()->mutable_extrinsic()->set_focal_length(0.5);
       }),
       Hex("12 04 4E 4F 4E 45 1A 02 20 02 22 0B 22 09 41 00 00 00 00 00 00 E0 3F")},
      {"DumpHeaderDeviceCalibration", Build<DumpHeader>([](DumpHeader& h) {
         h.set_type("DUMP");
         // The byte 81 is not valid UTF-8 on its own, so this field has to carry raw bytes
         // unchanged.
         h.set_device_calibration(std::string("CA\x03\x81", 4));
       }),
       Hex("12 04 44 55 4D 50 2A 04 43 41 03 81")},
  };
  return cases;
}

class Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, WritesExactBytesAndReadsThemBack) {
  const EncodingCase& c = GetParam();
  std::unique_ptr<MessageLite> message = c.build();
  const std::string bytes = wire::Serialize(*message);
  // A difference near the start stops the test here with short, readable hex; the full comparison
  // below would print the raw bytes, which run to over 150 kB for the large image.
  ASSERT_EQ(wire::ToHex(bytes.substr(0, 64)), wire::ToHex(c.bytes.substr(0, 64)));
  ASSERT_EQ(bytes, c.bytes);
  EXPECT_EQ(MessageByteSize(*message), c.bytes.size());

  // New() gives an empty message of the same concrete type, so the test needs only the MessageLite
  // interface. The array and the stream parser each get their own copy, so neither can hide a
  // failure of the other.
  std::unique_ptr<MessageLite> array_copy(message->New());
  std::unique_ptr<MessageLite> stream_copy(message->New());
  const wire::BothResults parsed = wire::ParseBoth(*array_copy, *stream_copy, c.bytes);
  EXPECT_TRUE(parsed.array);
  EXPECT_TRUE(parsed.stream);
  // MessageLite has no equality operator, so the copies are compared by writing them out again.
  EXPECT_EQ(wire::Serialize(*array_copy), c.bytes);
  EXPECT_EQ(wire::Serialize(*stream_copy), c.bytes);
}

// The last argument replaces the numeric test suffix with the case name, so names must be unique
// and use only characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Messages, Encoding, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Encoding, TypeNamesCarryThePackage) {
  EXPECT_EQ(Frame().GetTypeName(), "Vorn.Message.Frame");
  EXPECT_EQ(Message().GetTypeName(), "Vorn.Message.Message");
}

TEST(Encoding, EnumFieldsDefaultToTheFirstListedValue) {
  // The default is the first listed value even where it is negative, as here. An absent type thus
  // reads like one that was set to this value; only has_type() tells them apart.
  EXPECT_EQ(Pointable().type(), Pointable::POINTABLE_INVALID);
  EXPECT_EQ(Message().type(), Message::MESSAGE_REQUEST);
  EXPECT_EQ(Request().type(), Request::REQUEST_AUTHENTICATE);
  EXPECT_EQ(Response().type(), Response::RESPONSE_NO_SESSION);
  EXPECT_EQ(Event().type(), Event::EVENT_FRAME);
}

// The writers never check required fields: a message lacking them is written
// as it stands (and then fails to parse on the receiving side).
TEST(Encoding, WritersDoNotCheckRequiredFields) {
  // Only position.x is set. The writers still succeed and emit a length of 5: one tag byte and
  // four bytes of float.
  Movement movement;
  movement.mutable_position()->set_x(1);
  const std::string expected = Hex("0A 05 0D 00 00 80 3F");

  std::string text;
  ASSERT_TRUE(SerializeMessageToString(movement, text));
  EXPECT_EQ(text, expected);

  std::string array(expected.size(), '\0');
  ASSERT_TRUE(SerializeMessageToArray(movement, array.data(), array.size()));
  EXPECT_EQ(array, expected);

  std::string streamed;
  {
    // The stream writes through a pointer to the string, so it is closed before the string is
    // read.
    google::protobuf::io::StringOutputStream output(&streamed);
    ASSERT_TRUE(SerializeMessageToStream(movement, output));
  }
  EXPECT_EQ(streamed, expected);

  Movement back;
  EXPECT_FALSE(ParseMessageFromArray(back, expected.data(), expected.size()));
}

TEST(Encoding, ArrayWriterRefusesASmallerBuffer) {
  Vector v;
  v.set_x(1);
  v.set_y(2);
  // Two floats take 5 bytes each, so the message needs 10 and the buffer has 9. The size must be
  // checked before writing starts, because the buffer has to keep all its z bytes.
  std::string buffer(MessageByteSize(v) - 1, 'z');
  EXPECT_FALSE(SerializeMessageToArray(v, buffer.data(), buffer.size()));
  EXPECT_EQ(buffer, std::string(buffer.size(), 'z'));
}

}  // namespace
