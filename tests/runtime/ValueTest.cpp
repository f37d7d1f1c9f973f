/*
 * Pins the behaviour of Value: its kinds, its conversions to bool, numbers and text, parsing,
 * member access and deep copying, along with the helpers that set members, compare values, find
 * non-finite numbers and turn UTF-8 into UTF-16. Most tests are tables of an input and its exact
 * result, so a changed rule shows up as one failing row. The conversions do not fail on unsuitable
 * input but fall back to a fixed result, and many rows exist to hold those fallbacks in place.
 */
#include "runtime/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <string>
#include <vector>

#include "runtime/ValueHelpers.h"

namespace {

using namespace std::string_literals;

// Takes key and value pairs, so that Obj({{"a", Arr({1, "x"})}}) builds a nested value from plain
// literals.
Value Obj(std::initializer_list<std::pair<const std::string, Value>> members) { return Value(Value::Object(members)); }
Value Arr(std::initializer_list<Value> elements) { return Value(Value::Array(elements)); }

TEST(Value, KindTests) {
  struct Case {
    const char* name;
    Value v;
    Value::Kind kind;
    bool number, scalar;
  };
  // A bool is a scalar but not a number; null, objects and arrays are neither. A null C string
  // gives a String, checked below to be empty, and not a Null.
  const Case cases[] = {
      {"null", Value(), Value::Kind::Null, false, false},
      {"bool", Value(true), Value::Kind::Bool, false, true},
      {"int", Value(-3), Value::Kind::Int, true, true},
      {"unsigned", Value(3u), Value::Kind::UInt, true, true},
      {"int64", Value(int64_t{-5}), Value::Kind::Int64, true, true},
      {"uint64", Value(uint64_t{5}), Value::Kind::UInt64, true, true},
      {"double", Value(1.5), Value::Kind::Double, true, true},
      {"string", Value("x"), Value::Kind::String, false, true},
      {"null C string", Value(static_cast<const char*>(nullptr)), Value::Kind::String, false, true},
      {"object", Obj({}), Value::Kind::Object, false, false},
      {"array", Arr({}), Value::Kind::Array, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.kind(), c.kind);
    EXPECT_EQ(c.v.isNumber(), c.number);
    EXPECT_EQ(c.v.isScalar(), c.scalar);
    EXPECT_EQ(c.v.isNull(), c.kind == Value::Kind::Null);
    EXPECT_EQ(c.v.isArray(), c.kind == Value::Kind::Array);
    EXPECT_EQ(c.v.isObject(), c.kind == Value::Kind::Object);
  }
  EXPECT_EQ(*Value("abc").as<std::string>(), "abc");
  // as<T>() only gives access to the stored type and yields a null pointer for another; it does
  // not convert, unlike the to... methods.
  EXPECT_EQ(Value("abc").as<int32_t>(), nullptr);
  EXPECT_EQ(*Value(static_cast<const char*>(nullptr)).as<std::string>(), "");
}

TEST(Value, CopiesAreDeep) {
  Value a = Obj({{"list", Arr({1, 2})}});
  Value b = a;
  // Changes an array one level below the copied object, which a shallow copy would share with the
  // original.
  b.as<Value::Object>()->at("list").as<Value::Array>()->push_back(Value(3));
  EXPECT_EQ(a.toString(), "{list:[1,2]}");
  EXPECT_EQ(b.toString(), "{list:[1,2,3]}");
}

TEST(Value, ToBool) {
  struct Case {
    Value v;
    bool expected;
  };
  // Among strings only the empty one, "0" and lower-case "false" are false; the match is exact, so
  // "0.0", "FALSE" and a single space are true. Objects and arrays are true even when empty.
  const Case cases[] = {
      {Value(), false},         {Value(true), true},       {Value(false), false},  {Value(0), false},
      {Value(-1), true},        {Value(0u), false},        {Value(int64_t{1} << 40), true},
      {Value(uint64_t{0}), false}, {Value(0.0), false},    {Value(0.25), true},    {Value(""), false},
      {Value("0"), false},      {Value("false"), false},   {Value("FALSE"), true}, {Value("False"), true},
      {Value("0.0"), true},     {Value(" "), true},        {Value("no"), true},    {Obj({}), true},
      {Arr({}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.toBool(), c.expected) << c.v.toString();
}

TEST(Value, ToInt) {
  struct Case {
    Value v;
    int32_t expected;
  };
  // Each source kind has its own rule. Doubles drop the fraction towards zero and stop at the
  // nearest bound. Wider integers keep their low 32 bits, so 2^32 + 1 gives 1 and 4294967295 gives
  // -1. Text is read as a leading decimal integer after blanks: "1e3" stops at the e and gives 1,
  // "0x10" stops at the x and gives 0, and a number too large gives 0, not the bound.
  const Case cases[] = {
      {Value(), 0},
      {Value(-7), -7},
      {Value(2.9), 2},
      {Value(-2.9), -2},
      {Value(1e12), std::numeric_limits<int32_t>::max()},  // beyond the range: the nearest bound
      {Value(-1e12), std::numeric_limits<int32_t>::min()},
      {Value(std::nan("")), 0},
      {Value("42"), 42},
      {Value("  42abc"), 42},
      {Value("12abc"), 12},
      {Value("abc"), 0},
      {Value("99999999999"), 0},
      {Value("1e3"), 1},
      {Value("0x10"), 0},
      {Value("-5"), -5},
      {Value(true), 1},
      {Value(false), 0},
      {Value((int64_t{1} << 32) + 1), 1},
      {Value(uint64_t{0xFFFFFFFFFFFFFFFEu}), -2},
      {Value(4294967295u), -1},
      {Value(2147483648u), std::numeric_limits<int32_t>::min()},
      {Obj({{"a", 1}}), 0},
      {Arr({5}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.toInt(), c.expected) << c.v.toString();
}

TEST(Value, ToUInt) {
  struct Case {
    Value v;
    uint32_t expected;
  };
  // Unlike toInt, a double is not held to the 32-bit range: it is cut to a 64-bit integer, whose
  // low 32 bits are kept. So -1.5 becomes -1 and then 4294967295, and 2^32 + 7 becomes 7. Text out
  // of range still gives 0.
  const Case cases[] = {
      {Value(), 0u},
      {Value(-1), 4294967295u},
      {Value(-1.5), 4294967295u},
      {Value(4294967296.0 + 7), 7u},
      {Value(std::nan("")), 0u},
      {Value(1e300), 4294967295u},  // the 64-bit truncation saturates; its low 32 bits
      {Value("4000000000"), 4000000000u},
      {Value("7x"), 7u},
      {Value("99999999999"), 0u},
      {Value(true), 1u},
      {Value(int64_t{-1}), 4294967295u},
      {Value((uint64_t{1} << 32) + 9), 9u},
      {Value(3000000000u), 3000000000u},
      {Arr({1}), 0u},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.toUInt(), c.expected) << c.v.toString();
}

TEST(Value, ToDoubleAndFloat) {
  struct Case {
    Value v;
    double expected;
  };
  // Text may carry a fraction and an exponent here, so "2.5e3x" gives 2500, where toInt would stop
  // at the point. The results are compared exactly; the large ones are powers of two or fit a
  // double's 53 bits.
  const Case cases[] = {
      {Value(), 0.0},
      {Value(-3), -3.0},
      {Value(4294967295u), 4294967295.0},
      {Value(int64_t{-1} << 40), -1099511627776.0},
      {Value(uint64_t{1} << 63), 9223372036854775808.0},
      {Value(0.1), 0.1},
      {Value("2.5e3x"), 2500.0},
      {Value(" -0.125"), -0.125},
      {Value("abc"), 0.0},
      {Value("1e999"), 0.0},  // does not fit a double
      {Value(true), 1.0},
      {Obj({}), 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.toDouble(), c.expected) << c.v.toString();

  EXPECT_EQ(Value(0.1).toFloat(), 0.1f);
  EXPECT_EQ(Value("0.1").toFloat(), 0.1f);
  EXPECT_EQ(Value("1e40").toFloat(), 0.0f);  // read directly as a float: does not fit
  // A float ends near 3.4e38, so 1e40 fits a double only. Narrowing the stored double gives
  // infinity, whereas the same number as text gives 0 above.
  EXPECT_EQ(Value(1e40).toFloat(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(Value(-1e40).toFloat(), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(Value(7).toFloat(), 7.0f);
}

TEST(Value, ToString) {
  struct Case {
    Value v;
    std::string expected;
  };
  // Doubles are written with six significant digits, so 0.1234567 becomes 0.123457, and a NaN
  // becomes null. Strings stay unquoted even inside arrays and objects, so this text is not JSON
  // in general. Members come out in key order whatever order they were given in. The last row
  // needs the s suffix, as a plain literal would end at the zero byte.
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(-12), "-12"},
      {Value(4000000000u), "4000000000"},
      {Value(int64_t{-5000000000}), "-5000000000"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(0.1234567), "0.123457"},
      {Value(1e-7), "1e-07"},
      {Value(5.0), "5"},
      {Value(std::nan("")), "null"},
      {Value("a \"quoted\" \\ text"), "a \"quoted\" \\ text"},  // a string comes back unchanged
      {Arr({1, 2}), "[1,2]"},
      {Obj({{"a", "x"}}), "{a:x}"},
      {Obj({{"b", Arr({"q/r", true})}, {"a", Value()}}), "{a:null,b:[q/r,true]}"},
      {Value("nul\0byte"s), "nul\0byte"s},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.toString(), c.expected);
}

TEST(Value, ParseAndGet) {
  // Parsing takes the first complete value and ignores what follows it; empty or unfinished text
  // gives null.
  Value v = Value::parse(R"( {"a": [1, 2], "b": "x"} trailing)");
  ASSERT_TRUE(v.isObject());
  EXPECT_EQ(v.get("a").toString(), "[1,2]");
  EXPECT_EQ(v.get("b").toString(), "x");
  EXPECT_TRUE(v.get("missing").isNull());
  EXPECT_TRUE(Arr({1}).get("a").isNull());
  EXPECT_TRUE(Value::parse("").isNull());
  EXPECT_TRUE(Value::parse("{\"a\":").isNull());
  EXPECT_EQ(Value::parse("12 34").toInt(), 12);
}

TEST(Value, SetMember) {
  Value obj = Obj({{"a", 1}});
  EXPECT_TRUE(SetMember(obj, "a", Value("x")));
  EXPECT_TRUE(SetMember(obj, "b", Value(2)));
  EXPECT_EQ(obj.toString(), "{a:x,b:2}");
  Value arr = Arr({1});
  // Only an object takes members: an array is left as it was, and a null is not turned into an
  // object.
  EXPECT_FALSE(SetMember(arr, "a", Value(1)));
  EXPECT_EQ(arr.toString(), "[1]");
  Value null;
  EXPECT_FALSE(SetMember(null, "a", Value(1)));
  EXPECT_TRUE(null.isNull());
}

TEST(Value, ValuesDifferComparesCompactText) {
  struct Case {
    Value a, b;
    bool differ;
  };
  // Equality here means equal text, not equal kind: 5 and 5.0 are both written as 5, and 0.1234567
  // and 0.1234568 both round to 0.123457. The number 1 and the string "1" still differ, which
  // toString alone could not show, as it writes both the same.
  const Case cases[] = {
      {Value(5), Value(5.0), false},
      {Value(1), Value("1"), true},
      {Value(0.1234567), Value(0.1234568), false},
      {Value(0.123456), Value(0.123457), true},
      {Value(2), Value(2u), false},
      {Value(true), Value(1), true},
      {Value(), Value(), false},
      {Arr({1, 2}), Arr({1, 2.0}), false},
      {Obj({{"a", 1}}), Obj({{"a", 2}}), true},
      {Value("a/b"), Value("a\\/b"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(ValuesDiffer(c.a, c.b), c.differ) << c.a.toString() << " " << c.b.toString();
}

TEST(Value, HasNonFiniteNumber) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(HasNonFiniteNumber(Obj({{"a", Arr({1.5, 2})}})));
  EXPECT_TRUE(HasNonFiniteNumber(Value(inf)));
  EXPECT_TRUE(HasNonFiniteNumber(Value(std::nan(""))));
  // The infinity sits in an array inside an object, so the search has to descend through both.
  EXPECT_TRUE(HasNonFiniteNumber(Obj({{"a", Arr({1.5, -inf})}})));
}

TEST(Value, Utf8ToUtf16) {
  struct Case {
    const char* name;
    std::string in;
    std::u16string expected;
  };
  // Decoding stops at the first malformed byte and keeps what came before it. For the surrogate
  // pair, U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its low ten bits 0x200
  // give DE00. Literals such as "A\xC3" "B" are split because the B would otherwise be read as a
  // further hex digit of the escape. The overlong row builds its expected string by length, since
  // a literal would end at the zero.
  const Case cases[] = {
      {"ascii and two bytes", "\x41\xC3\xA9", u"A\u00E9"},
      {"stray continuation stops", "\x41\x80\x42", u"A"},
      {"four bytes give a surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"three bytes", "\xE2\x82\xAC!", u"\u20AC!"},
      {"ascii inside a sequence stops", "A\xC3" "B", u"A"},
      {"lead byte inside a sequence stops", "A\xE2\xC3\xA9", u"A"},
      {"F8 and above stop", "A\xF8\x80", u"A"},
      {"beyond 10FFFF stops", "A\xF7\xBF\xBF\xBF" "B", u"A"},
      {"open sequence at the end is dropped", "AB\xE2\x82", u"AB"},
      {"overlong form accepted", "\xC0\x80", std::u16string(1, u'\0')},
      {"surrogate code point accepted", "\xED\xA0\x80", u"\xD800"},
      {"empty", "", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.expected) << c.name;
  EXPECT_EQ(Value(Arr({"\xC3\xA9"})).toWideString(), u"[\u00E9]");
}

// Number text is read and written the same way whatever the global locale.
TEST(Value, ConversionsIgnoreTheGlobalLocale) {
  // With this facet a stream would write 1234567 as 1.234.567 and 0.5 as 0,5, so a conversion that
  // follows the global locale fails below.
  struct CommaPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The new locale owns the facet and deletes it, so there is no matching delete here.
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
  EXPECT_EQ(Value("1.5").toDouble(), 1.5);
  EXPECT_EQ(Value("1.5").toFloat(), 1.5f);
  EXPECT_EQ(Value("1234").toInt(), 1234);
  EXPECT_EQ(Value(1234567).toString(), "1234567");
  EXPECT_EQ(Value(0.5).toString(), "0.5");
  EXPECT_EQ(Value::parse("[2.25, 1000000]").toString(), "[2.25,1000000]");
  // The global locale outlives the test and must be put back for those that follow. The checks
  // above are all EXPECT, so a failing one does not return before this line.
  std::locale::global(previous);
}

}  // namespace
