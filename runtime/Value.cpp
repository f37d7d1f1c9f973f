/*
 * Builds values, converts them between kinds and decodes UTF-8 text into UTF-16. The conversions
 * switch on kind(), which is the index of the variant's active alternative, so the order of Kind
 * must match the order of the variant's types. Each case then dereferences as<T>() without a test,
 * which holds only while its T is the type of that kind. Text goes through one stream-based
 * reader, and doubles are clamped before an integer cast.
 */
#include "runtime/Value.h"

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

#include "runtime/ValueHelpers.h"

namespace {

// Reads a number from the start of `text` the way stream extraction does:
// leading white space skipped, reading stops at the first character that
// cannot continue the number; a text that does not begin with a number, or
// whose number does not fit T, gives 0. Always in the classic locale.
template <typename T>
T ReadNumberFromText(const std::string& text) {
  std::istringstream in(text);
  // Without this the global locale would apply, which may expect a decimal comma or accept grouped
  // digits.
  in.imbue(std::locale::classic());
  T v = 0;
  in >> v;
  // On overflow the stream stores the nearest bound and sets the fail bit, so testing the bit
  // turns "3000000000" read as int32_t into 0, not 2147483647. "12abc" gives 12.
  return in.fail() ? T{0} : v;
}

// Truncates toward zero; NaN gives 0, values beyond the range the nearest bound.
int64_t TruncateToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  // The bound is 2^63, which a double holds exactly, while the largest int64_t, 2^63 - 1, is not
  // representable. Testing with >= keeps 2^63 itself away from the cast, where it would be
  // undefined.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(d);
}

int32_t TruncateToInt32(double d) {
  if (std::isnan(d)) return 0;
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(d);
}

}  // namespace

// std::string must not be built from a null pointer, hence the replacement.
Value::Value(const char* text) : holder_(std::string(text ? text : "")) {}
Value::Value(std::string text) : holder_(std::move(text)) {}
Value::Value(std::string_view text) : holder_(std::string(text)) {}
Value::Value(Array elements) : holder_(std::move(elements)) {}
Value::Value(Object members) : holder_(std::move(members)) {}

bool Value::isNumber() const {
  switch (kind()) {
    case Kind::Int:
    case Kind::UInt:
    case Kind::Int64:
    case Kind::UInt64:
    case Kind::Double:
      return true;
    default:
      return false;
  }
}

// Only the exact texts "0" and "false" and the empty text are false, so "0.0" and "False" are
// true. Arrays and objects are true even when empty, and so is a NaN.
bool Value::toBool() const {
  switch (kind()) {
    case Kind::Bool: return *as<bool>();
    case Kind::Int: return *as<int32_t>() != 0;
    case Kind::UInt: return *as<uint32_t>() != 0;
    case Kind::Int64: return *as<int64_t>() != 0;
    case Kind::UInt64: return *as<uint64_t>() != 0;
    case Kind::Double: return *as<double>() != 0.0;
    case Kind::String: {
      const std::string& s = *as<std::string>();
      return !(s.empty() || s == "0" || s == "false");
    }
    case Kind::Null: return false;
    case Kind::Object:
    case Kind::Array: return true;
  }
  return false;
}

int32_t Value::toInt() const {
  switch (kind()) {
    case Kind::Int: return *as<int32_t>();
    case Kind::Double: return TruncateToInt32(*as<double>());
    case Kind::String: return ReadNumberFromText<int32_t>(*as<std::string>());
    case Kind::Bool: return *as<bool>() ? 1 : 0;
    // Low 32 bits as two's complement.
    case Kind::Int64: return static_cast<int32_t>(static_cast<uint32_t>(*as<int64_t>()));
    // Keeps the low 32 bits without clamping, unlike a double: 4294967297 gives 1, while the
    // double 4294967297.0 gives 2147483647.
    case Kind::UInt64: return static_cast<int32_t>(static_cast<uint32_t>(*as<uint64_t>()));
    case Kind::UInt: return static_cast<int32_t>(*as<uint32_t>());
    default: return 0;
  }
}

uint32_t Value::toUInt() const {
  switch (kind()) {
    case Kind::Int: return static_cast<uint32_t>(*as<int32_t>());
    // Goes through int64_t because casting a negative double straight to an unsigned type is
    // undefined. So -1.0 becomes -1 and then 4294967295, and 4294967297.0 wraps to 1.
    case Kind::Double: return static_cast<uint32_t>(static_cast<uint64_t>(TruncateToInt64(*as<double>())));
    case Kind::String: return ReadNumberFromText<uint32_t>(*as<std::string>());
    case Kind::Bool: return *as<bool>() ? 1u : 0u;
    case Kind::Int64: return static_cast<uint32_t>(*as<int64_t>());
    case Kind::UInt64: return static_cast<uint32_t>(*as<uint64_t>());
    case Kind::UInt: return *as<uint32_t>();
    default: return 0;
  }
}

double Value::toDouble() const {
  switch (kind()) {
    case Kind::Int: return *as<int32_t>();
    case Kind::UInt: return *as<uint32_t>();
    case Kind::Int64: return static_cast<double>(*as<int64_t>());
    case Kind::UInt64: return static_cast<double>(*as<uint64_t>());
    case Kind::Double: return *as<double>();
    case Kind::String: return ReadNumberFromText<double>(*as<std::string>());
    case Kind::Bool: return *as<bool>() ? 1.0 : 0.0;
    default: return 0.0;
  }
}

float Value::toFloat() const {
  // Text is read directly as a float, so it is rounded once. The text "1e39" does not fit and
  // gives 0, whereas the double 1e39 gives infinity below.
  if (const std::string* s = as<std::string>()) return ReadNumberFromText<float>(*s);
  double d = toDouble();
  // Beyond the float range the result is the infinity of that sign, as an
  // IEEE conversion would give, without relying on an undefined cast.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (d > kMax) return std::numeric_limits<float>::infinity();
  if (d < -kMax) return -std::numeric_limits<float>::infinity();
  // A NaN fails both comparisons above and stays a NaN here.
  return static_cast<float>(d);
}

std::u16string Value::toWideString() const { return Utf8ToUtf16(toString()); }

Value Value::get(std::string_view key) const {
  const Object* members = as<Object>();
  if (!members) return {};
  // The map's std::less<> comparator accepts a string_view, so no temporary string is built for
  // the lookup.
  auto it = members->find(key);
  return it == members->end() ? Value() : it->second;
}

bool SetMember(Value& target, const std::string& key, const Value& v) {
  // The pointer leads into the target's own storage, so the write below changes the target itself.
  Value::Object* members = target.as<Value::Object>();
  if (!members) return false;
  (*members)[key] = v;
  return true;
}

bool HasNonFiniteNumber(const Value& v) {
  // Integers are finite and text is not examined, so only doubles count; arrays and objects are
  // searched recursively.
  if (const double* d = v.as<double>()) return !std::isfinite(*d);
  if (const Value::Array* elements = v.as<Value::Array>()) {
    for (const Value& e : *elements)
      if (HasNonFiniteNumber(e)) return true;
  }
  if (const Value::Object* members = v.as<Value::Object>()) {
    for (const auto& [key, member] : *members)
      if (HasNonFiniteNumber(member)) return true;
  }
  return false;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // The output never has more units than the input has bytes: sequences of one to three bytes give
  // one unit, four bytes give two.
  out.reserve(text.size());
  uint32_t cp = 0;
  int pending = 0;  // continuation bytes still expected
  for (unsigned char b : text) {
    if (b < 0x80) {
      if (pending) break;
      out.push_back(static_cast<char16_t>(b));
      continue;
    }
    if (b < 0xC0) {  // continuation byte
      if (!pending) break;
      // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (b & 0x3F);
      if (--pending) continue;
      if (cp > 0x10FFFF) break;
      if (cp > 0xFFFF) {
        // Splits the 20 bits left after subtracting 0x10000 into a surrogate pair: 0x1F600 leaves
        // 0xF600, which gives D83D and DE00.
        out.push_back(static_cast<char16_t>(((cp - 0x10000) >> 10) + 0xD800));
        out.push_back(static_cast<char16_t>(((cp - 0x10000) & 0x3FF) + 0xDC00));
      } else {
        out.push_back(static_cast<char16_t>(cp));
      }
      continue;
    }
    if (pending || b >= 0xF8) break;  // a lead byte inside a sequence, or no lead byte at all
    if (b < 0xE0) {
      cp = b & 0x1F;
      pending = 1;
    } else if (b < 0xF0) {
      cp = b & 0x0F;
      pending = 2;
    } else {
      // Leads F5 to F7 pass here; the 0x10FFFF test rejects them once their sequence is complete.
      cp = b & 0x07;
      pending = 3;
    }
  }
  return out;
}
