/*
 * Reads JSON text from streams into a Value and writes values back in three forms: compact on one
 * line with escaped slashes, pretty with indentation and full-precision doubles, and raw without
 * quotes or escapes. Small helpers wrap the reader and writer so that tables of cases can compare
 * kinds, bytes and text. The reader is loose about commas but must leave its target alone on an
 * error, which the reading helper detects with a marker string. Several write tests read their own
 * output back to show that nothing is lost.
 */
#include "runtime/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "runtime/ValueHelpers.h"

namespace {

using namespace std::string_literals;

// Reads `text` into a target that starts as a marker string; returns whether
// the target changed, and the value read.
bool Read(const std::string& text, Value* out = nullptr) {
  std::istringstream in(text);
  Value target("marker");
  ReadJson(target, in);
  // A text that reads as the string "marker" would count as unchanged, so no case may use it.
  bool changed = !(target.isString() && *target.as<std::string>() == "marker");
  if (out) *out = target;
  return changed;
}

std::string Compact(const Value& v) { return WriteJsonString(v, true, false); }
std::string Pretty(const Value& v) { return WriteJsonString(v, false, true); }
// With these flags and an indent of 1, the output has no line breaks, quotes or escapes:
// {"a":[true]} becomes {a:[true]}.
std::string Raw(const Value& v) {
  std::ostringstream out;
  WriteJson(v, out, false, true, 1);
  return out.str();
}

TEST(JsonRead, NumberKinds) {
  struct Case {
    const char* text;
    Value::Kind kind;
    const char* compact;
  };
  // Whole numbers take a kind by range: Int up to 2147483647, UInt up to 4294967295, then UInt64;
  // negatives go from Int straight to Int64. A fraction or an exponent makes a Double even when
  // the value is whole, as in 1.0. So "-0" is the Int 0 and loses its sign, while "-0.0" keeps it.
  const Case cases[] = {
      {"0", Value::Kind::Int, "0"},
      {"2147483647", Value::Kind::Int, "2147483647"},
      {"2147483648", Value::Kind::UInt, "2147483648"},
      {"4294967295", Value::Kind::UInt, "4294967295"},
      {"4294967296", Value::Kind::UInt64, "4294967296"},
      {"18446744073709551615", Value::Kind::UInt64, "18446744073709551615"},
      {"99999999999999999999", Value::Kind::UInt64, "18446744073709551615"},  // saturates
      {"-2147483648", Value::Kind::Int, "-2147483648"},
      {"-2147483649", Value::Kind::Int64, "-2147483649"},
      {"-99999999999999999999", Value::Kind::Int64, "-9223372036854775808"},  // saturates
      {"-0", Value::Kind::Int, "0"},
      {"-0.0", Value::Kind::Double, "-0"},
      {"1.0", Value::Kind::Double, "1"},
      {"1e2", Value::Kind::Double, "100"},
      {"1E+2", Value::Kind::Double, "100"},
      {"2.5e-3", Value::Kind::Double, "0.0025"},
      {"012", Value::Kind::Int, "0"},  // a leading 0 ends the integer part
      {"1e999", Value::Kind::Double, "1.79769e+308"},  // overflow: the largest double
      {"1e-999", Value::Kind::Double, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value v;
    ASSERT_TRUE(Read(c.text, &v));
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(Compact(v), c.compact);
  }
}

TEST(JsonRead, ErrorsLeaveTheTargetUnchanged) {
  const std::string cases[] = {
      "", "   \n\t", "1.", ".5", "+1", "1e", "1e+", "-", "-a", "tru", "nul", "falsy",
      "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\ud83d\"", "\"\\ud83dx\"", "\"\\ud83d\\u0041\"",
      "[,1]", "[1", "[1,", "{,\"a\":1}", "{\"a\" 1}", "{a:1}", "{\"a\":}", "{\"a\":1",
      "\v1",  // vertical tab is no blank
      std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']'),
  };
  for (const std::string& text : cases) EXPECT_FALSE(Read(text)) << text;
  // Nesting up to the limit is read.
  EXPECT_TRUE(Read(std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']')));
}

TEST(JsonRead, AcceptedForms) {
  struct Case {
    std::string text;
    const char* compact;
  };
  // A missing, doubled or trailing comma after an element is accepted. Keys are written in sorted
  // order, whatever their order in the text, and a repeated key keeps its last value. A literal
  // counts as soon as its letters match, so "nullx" reads as null.
  const Case cases[] = {
      {" \r\n\t\f{\"b\": 1, \"a\": [true, null]} ", "{\"a\":[true,null],\"b\":1}"},
      {"[1 2]", "[1,2]"},
      {"[1,,2]", "[1,2]"},
      {"[1,]", "[1]"},
      {"[]", "[]"},
      {"{\"a\":1 \"b\":2}", "{\"a\":1,\"b\":2}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"{\"a\":1,}", "{\"a\":1}"},
      {"nullx", "null"},
      {"truex", "true"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\""},
  };
  for (const Case& c : cases) {
    Value v;
    ASSERT_TRUE(Read(c.text, &v)) << c.text;
    EXPECT_EQ(Compact(v), c.compact) << c.text;
  }
}

TEST(JsonRead, StringBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::string bytes;
  };
  // Escapes become UTF-8. The pair d83d de00 combines to 0x10000 + (0x3d << 10) + 0x200 = 0x1F600,
  // which takes four bytes. A low unit on its own is encoded as a plain three-byte sequence
  // instead of being refused. Raw bytes pass through unaltered.
  const Case cases[] = {
      {"surrogate pair", "\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"two-byte escape", "\"\\u00e9\"", "\xC3\xA9"},
      {"three-byte escape", "\"\\u20AC\"", "\xE2\x82\xAC"},
      {"lone low unit in its own form", "\"\\udc00\"", "\xED\xB0\x80"},
      {"escaped NUL", "\"a\\u0000b\"", "a\0b"s},
      {"raw control and high bytes", "\"\x01\x7F\xFF\"", "\x01\x7F\xFF"},
  };
  for (const Case& c : cases) {
    Value v;
    ASSERT_TRUE(Read(c.text, &v)) << c.name;
    ASSERT_TRUE(v.isString()) << c.name;
    EXPECT_EQ(*v.as<std::string>(), c.bytes) << c.name;
  }
}

TEST(JsonRead, StreamIsLeftAfterTheValue) {
  // Each read takes one value and leaves the rest for the next. The third read meets x, which
  // starts no value, so c keeps its content.
  std::istringstream in("[1] 2 x");
  Value a, b, c("keep");
  ReadJson(a, in);
  ReadJson(b, in);
  ReadJson(c, in);
  EXPECT_EQ(Compact(a), "[1]");
  EXPECT_EQ(Compact(b), "2");
  EXPECT_EQ(Compact(c), "\"keep\"");
}

TEST(JsonWrite, PrettyCompactAndRaw) {
  Value v;
  ASSERT_TRUE(Read(" {\"b\": 1, \"a\": [true, null], \"c\": {\"d\": \"x/y\"}, \"e\": [], \"f\": {}} ", &v));
  // An empty array or object still gets a line break before its closing bracket here, unlike in
  // the compact form below.
  EXPECT_EQ(Pretty(v),
            "{\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"b\": 1,\n"
            "  \"c\": {\n"
            "    \"d\": \"x/y\"\n"
            "  },\n"
            "  \"e\": [\n"
            "  ],\n"
            "  \"f\": {\n"
            "  }\n"
            "}");
  EXPECT_EQ(Compact(v), "{\"a\":[true,null],\"b\":1,\"c\":{\"d\":\"x\\/y\"},\"e\":[],\"f\":{}}");
  EXPECT_EQ(Raw(v), "{a:[true,null],b:1,c:{d:x/y},e:[],f:{}}");
  EXPECT_EQ(Pretty(Value(Value::Object())), "{\n}");
  EXPECT_EQ(Pretty(Value(Value::Array())), "[\n]");

  // A positive even indent starts on a new line; a negative one continues the line.
  std::ostringstream out;
  WriteJson(Value(Value::Array{Value(1)}), out, true, false, 2);
  EXPECT_EQ(out.str(), "\n  [\n    1\n  ]");
  out.str("");
  // The depth is still 2: the element sits at four spaces and the closing bracket at two. Only the
  // leading line break and indent are gone.
  WriteJson(Value(Value::Array{Value(1)}), out, true, false, -2);
  EXPECT_EQ(out.str(), "[\n    1\n  ]");
}

TEST(JsonWrite, Strings) {
  struct Case {
    const char* name;
    std::string bytes;
    bool escapeSlash;
    std::string quoted;
  };
  const Case cases[] = {
      {"slash escaped", "a/b", true, "\"a\\/b\""},
      {"slash plain", "a/b", false, "\"a/b\""},
      {"short escapes", "\"\\\b\t\n\f\r", false, "\"\\\"\\\\\\b\\t\\n\\f\\r\""},
      {"NUL and other control bytes", "a\0b\x01\x1f"s, false, "\"a\\u0000b\\u0001\\u001f\""},
      {"DEL and high bytes unchanged", "\x7F\xC3\xA9", false, "\"\x7F\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteJsonString(Value(c.bytes), c.escapeSlash, false), c.quoted);
    // The quoted text always reads back to the same bytes, keys included.
    Value obj(Value::Object{{c.bytes, Value(c.bytes)}});
    for (bool pretty : {false, true}) {
      Value back;
      ASSERT_TRUE(Read(WriteJsonString(obj, c.escapeSlash, pretty), &back));
      EXPECT_FALSE(ValuesDiffer(back, obj));
      EXPECT_EQ(back.as<Value::Object>()->begin()->first, c.bytes);
    }
  }
  // The raw form writes the bytes as they are.
  EXPECT_EQ(Raw(Value(Value::Array{Value("a\0\"/"s)})), "[a\0\"/]"s);
}

TEST(JsonWrite, Doubles) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double d;
    const char* compact;
    const char* pretty;
  };
  // Compact keeps six significant digits; pretty writes as many as the double needs to read back,
  // so 0.1 stays short while 1/3 takes sixteen. A float widened to double is no longer 0.8, hence
  // the long pretty text. Negative zero needs ".0" in pretty, since "-0" would read back as the
  // integer 0. JSON has no infinity or NaN, so they become null.
  const Case cases[] = {
      {0.1234567, "0.123457", "0.1234567"},
      {1e-7, "1e-07", "1e-07"},
      {57.5, "57.5", "57.5"},
      {5.0, "5", "5"},
      {static_cast<double>(0.8f), "0.8", "0.800000011920929"},
      {0.1, "0.1", "0.1"},
      {1.0 / 3.0, "0.333333", "0.3333333333333333"},
      {123456789.0, "1.23457e+08", "1.23456789e+08"},  // not "123456789", which reads as an int
      {123456.0, "123456", "123456"},
      {1e300, "1e+300", "1e+300"},
      {-0.0, "-0", "-0.0"},
      {inf, "null", "null"},
      {-inf, "null", "null"},
      {std::nan(""), "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compact);
    EXPECT_EQ(Compact(Value(c.d)), c.compact);
    EXPECT_EQ(Pretty(Value(c.d)), c.pretty);
    EXPECT_EQ(Raw(Value(c.d)), c.compact);
  }
}

// What the pretty form writes reads back to the same numbers, bit for bit,
// and to values that print alike in the compact form.
TEST(JsonWrite, PrettyDoublesReadBackExactly) {
  // Among the samples are the smallest subnormal, the largest double and whole numbers that are
  // written without a fraction.
  const double samples[] = {0.1,      1.0 / 3.0, static_cast<double>(0.1f), 2.0 / 3.0 * 1e-300, 4.9e-324,
                            1.7976931348623157e308, 123456.789012345, -0.0, 9007199254740993.0, 1e23,
                            5.0,      12345678.0, 21844674407073956.0,      -4294967296.0};
  for (double d : samples) {
    Value back;
    ASSERT_TRUE(Read(Pretty(Value(Value::Array{Value(d)})), &back));
    double r = (*back.as<Value::Array>())[0].toDouble();
    EXPECT_EQ(r, d) << Pretty(Value(d));
    // Needed beside the equality check, because -0.0 == 0.0 holds.
    EXPECT_EQ(std::signbit(r), std::signbit(d));
    EXPECT_EQ(Compact(back), Compact(Value(Value::Array{Value(d)})));
  }
}

// Number texts are read and written the same way whatever the global locale.
TEST(JsonWrite, IgnoresTheGlobalLocale) {
  // Under this facet a stream formats 1.5 as "1,5" and 1234567 as "1.234.567", so code that
  // followed the locale would give itself away.
  struct CommaPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The new locale owns the facet and deletes it with its last copy.
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
  Value v;
  ASSERT_TRUE(Read("[1.5, 1e999, 1234567, 4294967296]", &v));
  EXPECT_EQ(Compact(v), "[1.5,1.79769e+308,1234567,4294967296]");
  std::ostringstream out;
  // Gives the stream the comma locale explicitly, so the writer has to ignore the locale of its
  // own output stream too.
  out.imbue(std::locale());
  WriteJson(v, out, true, false, 0);
  EXPECT_EQ(out.str(), "[\n  1.5,\n  1.7976931348623157e+308,\n  1234567,\n  4294967296\n]");
  // The global locale belongs to the whole process, so later tests need the previous one back.
  std::locale::global(previous);
}

}  // namespace
