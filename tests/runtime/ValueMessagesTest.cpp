/*
 * Checks the conversion between Value and the protobuf messages that carry settings.
 * FillValueMessage and FillConfigSettings write values into typed slots; ValueFromMessage and
 * ConfigSettingsToValues read them back, and ThroughWire joins both directions with real
 * serialisation between them. The tests also pin what does not survive the trip: nulls, objects
 * and empty arrays. Authentication requests are converted in one direction only, from message to
 * values.
 */
#include "runtime/ValueMessages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "runtime/ConfigDefaults.h"
#include "runtime/Json.h"

namespace {

using Vorn::Message::ConfigSettings;

// Lets the tables write nested arrays with plain literals, as in Arr({1, Value(), "x"}).
Value Arr(std::initializer_list<Value> elements) { return Value(Value::Array(elements)); }

// Sends the values through the wire the way a peer sees them: filled,
// serialised, parsed and converted back.
Value::Object ThroughWire(const Value::Object& values) {
  ConfigSettings sent;
  FillConfigSettings(values, &sent);
  std::string bytes;
  // EXPECT is used because a gtest ASSERT returns without a value and cannot stand in a function
  // that returns one.
  EXPECT_TRUE(SerializeMessageToString(sent, bytes));
  ConfigSettings received;
  EXPECT_TRUE(ParseMessageFromArray(received, bytes.data(), bytes.size()));
  Value::Object back;
  ConfigSettingsToValues(received, &back);
  return back;
}

TEST(ValueMessages, KindCodesAndSlots) {
  struct Case {
    const char* name;
    Value v;
    int32_t code;
    const char* slotText;  // the filled message in the text form below
  };
  // Null and object share code 0 and leave the message blank, so a reader cannot tell them apart.
  // Inside an array a null still takes a place: three elements go in and the middle one is a
  // message with no slot set, hence the two commas in a row.
  const Case cases[] = {
      {"null", Value(), 0, ""},
      {"bool", Value(true), 1, "bool:1"},
      {"int", Value(-7), 2, "int:-7"},
      {"unsigned", Value(7u), 3, "uint:7"},
      {"int64", Value(int64_t{-1} << 40), 4, "int64:-1099511627776"},
      {"uint64", Value(uint64_t{1} << 63), 5, "uint64:9223372036854775808"},
      {"double", Value(2.5), 7, "double:2.5"},
      {"string", Value("HVGA"), 9, "string:HVGA"},
      {"array", Arr({1, Value(), "x"}), 10, "[int:1,,string:x]"},
      {"object", Value(Value::Object{{"a", Value(1)}}), 0, ""},
  };
  // The lambda receives itself as its first argument so that it can recurse into array elements. A
  // float slot gives the bare word "float", which no row expects, so a double written to that slot
  // would fail.
  auto text = [](const auto& self, const Vorn::Message::Value& m) -> std::string {
    if (m.has_bool_value()) return "bool:" + std::to_string(m.bool_value());
    if (m.has_int_value()) return "int:" + std::to_string(m.int_value());
    if (m.has_uint_value()) return "uint:" + std::to_string(m.uint_value());
    if (m.has_int64_value()) return "int64:" + std::to_string(m.int64_value());
    if (m.has_uint64_value()) return "uint64:" + std::to_string(m.uint64_value());
    if (m.has_double_value()) return "double:" + WriteJsonString(Value(m.double_value()), false, false);
    if (m.has_float_value()) return "float";
    if (m.has_string_value()) return "string:" + m.string_value();
    if (m.array_value_size() == 0) return "";
    std::string s = "[";
    for (int i = 0; i < m.array_value_size(); ++i) s += (i ? "," : "") + self(self, m.array_value(i));
    return s + "]";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValueTypeCode(c.v), c.code);
    Vorn::Message::Value m;
    FillValueMessage(c.v, &m);
    EXPECT_EQ(text(text, m), c.slotText);
  }
  FillValueMessage(Value(1), nullptr);  // does nothing
}

TEST(ValueMessages, ReadSlotOrderAndFloats) {
  Vorn::Message::Value m;
  // Slots are added and never removed, so each one set below must win over all those before it.
  // The resulting read order is bool, int, int64, uint, uint64, string, float, double.
  m.set_float_value(0.25f);
  m.set_double_value(8.0);
  Value v = ValueFromMessage(m);
  ASSERT_TRUE(v.isDouble());  // a float comes back as a double, and before the double slot
  EXPECT_EQ(*v.as<double>(), 0.25);

  m.set_string_value("s");
  EXPECT_TRUE(ValueFromMessage(m).isString());
  m.set_uint64_value(9);
  EXPECT_TRUE(ValueFromMessage(m).isUInt64());
  m.set_uint_value(9);
  EXPECT_TRUE(ValueFromMessage(m).isUInt());
  m.set_int64_value(9);
  EXPECT_TRUE(ValueFromMessage(m).isInt64());
  m.set_int_value(9);
  EXPECT_TRUE(ValueFromMessage(m).isInt());
  // The value is false on purpose: the slot's presence decides, not its content.
  m.set_bool_value(false);
  EXPECT_TRUE(ValueFromMessage(m).isBool());

  EXPECT_TRUE(ValueFromMessage(Vorn::Message::Value()).isNull());
}

TEST(ValueMessages, ArraysLoseNullMembers) {
  struct Case {
    const char* name;
    Value sent;
    const char* received;  // compact JSON, "null" for a null value
  };
  // Reading drops elements with no slot. Two nulls still send two elements, so the result is an
  // empty array, whereas an empty array sends none and reads as null. In the nested row the inner
  // empty array therefore becomes null and is dropped in turn, leaving [[true]].
  const Case cases[] = {
      {"null member dropped", Arr({1, Value(), 2}), "[1,2]"},
      {"all members null", Arr({Value(), Value()}), "[]"},
      {"empty array", Arr({}), "null"},
      {"nested", Arr({Arr({true, Value()}), Arr({})}), "[[true]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vorn::Message::Value m;
    FillValueMessage(c.sent, &m);
    EXPECT_EQ(WriteJsonString(ValueFromMessage(m), false, false), c.received);
  }
}

TEST(ValueMessages, SettingsRoundTripOverTheWire) {
  // Uses the extremes of each integer type, so that a slot too narrow or of the wrong sign would
  // change the value.
  const Value::Object sent = {
      {"a_flag", Value(true)},
      {"b_int", Value(std::numeric_limits<int32_t>::min())},
      {"c_uint", Value(std::numeric_limits<uint32_t>::max())},
      {"d_int64", Value(std::numeric_limits<int64_t>::min())},
      {"e_uint64", Value(std::numeric_limits<uint64_t>::max())},
      {"f_double", Value(-1e-300)},
      {"g_text", Value("caf\xc3\xa9")},
      {"h_list", Arr({1.5, "x", Arr({2u})})},
      {"i_null", Value()},
      {"j_object", Value(Value::Object{{"k", Value(1)}})},
  };
  ConfigSettings message;
  FillConfigSettings(sent, &message);
  ASSERT_EQ(message.settings_size(), 8);  // the null and the object stay home
  for (int i = 1; i < message.settings_size(); ++i) EXPECT_LT(message.settings(i - 1).key(), message.settings(i).key());

  Value::Object back = ThroughWire(sent);
  Value::Object expected = sent;
  expected.erase("i_null");
  expected.erase("j_object");
  ASSERT_EQ(back.size(), expected.size());
  for (const auto& [key, v] : expected) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(back.count(key));
    // The kind is compared apart from the text, since a signed and an unsigned 2 are written
    // alike.
    EXPECT_EQ(back[key].kind(), v.kind());
    EXPECT_EQ(WriteJsonString(back[key], false, false), WriteJsonString(v, false, false));
  }
  EXPECT_EQ(*back["f_double"].as<double>(), -1e-300);  // exact, not six digits
}

TEST(ValueMessages, ScreenCalibrationTravelsAsNineDoubles) {
  RegisterConfigDefaults();
  Value screen;
  ASSERT_TRUE(LoadAttribute("screen_calibration0", screen));
  Vorn::Message::Value m;
  FillValueMessage(screen, &m);
  ASSERT_EQ(m.array_value_size(), 9);
  for (int i = 0; i < 9; ++i) {
    EXPECT_TRUE(m.array_value(i).has_double_value());
    EXPECT_EQ(m.array_value(i).double_value(), DefaultScreenCalibration()[static_cast<size_t>(i)]);
  }
}

TEST(ValueMessages, SettingsToValues) {
  ConfigSettings settings;
  // A null key leaves the key unset and a negative number leaves the value unset. The pair is
  // returned so that a caller can go on changing it.
  auto add = [&](const char* key, int v) {
    Vorn::Message::KeyValue* pair = settings.add_settings();
    if (key) pair->set_key(key);
    if (v >= 0) pair->mutable_value()->set_int_value(v);
    return pair;
  };
  add("same", 1);
  add("other", 5);
  add("same", 2);                // a later pair replaces the earlier one
  add(nullptr, 3);               // no key
  add("no_value", -1);           // no value
  add("null_value", 0)->mutable_value()->clear_int_value();  // a value with no slot

  // Starts with a member of its own to show that the conversion adds to the object and does not
  // empty it first.
  Value::Object out{{"kept", Value("x")}};
  ConfigSettingsToValues(settings, &out);
  EXPECT_EQ(WriteJsonString(Value(out), false, false), R"({"kept":"x","other":5,"same":2})");
  ConfigSettingsToValues(settings, nullptr);

  Value::Object none;
  FillConfigSettings(none, &settings);
  // The six pairs added above are still there, so filling does not clear the message beforehand.
  EXPECT_EQ(settings.settings_size(), 6);
  FillConfigSettings(out, nullptr);
}

TEST(ValueMessages, AuthenticateRequestFields) {
  Vorn::Message::AuthenticateRequest request;
  Value::Object values;
  AuthenticateRequestToValues(request, &values);
  EXPECT_TRUE(values.empty());  // no version: the reader takes 0

  request.set_version(2234);
  request.set_app_key("k");
  AuthenticateRequestToValues(request, &values);
  // The unset user name and password give no members at all, not empty strings; once set, they
  // bring the count to four.
  EXPECT_EQ(WriteJsonString(Value(values), false, false), R"({"app_key":"k","version":2234})");
  EXPECT_TRUE(values["version"].isUInt());

  request.set_username("u");
  request.set_password("p");
  AuthenticateRequestToValues(request, &values);
  EXPECT_EQ(values.size(), 4u);
  AuthenticateRequestToValues(request, nullptr);
}

}  // namespace
