// Value: the one dynamically typed value of the system. Every setting, every
// JSON document read or written and every setting sent to clients is a Value.
// It holds exactly one value of a fixed set of kinds and converts it on demand
// to the type a reader wants, with lenient rules (text read as a number, a
// number read as a flag).
//
// Value semantics: copies are deep; a Value is not synchronised, so a Value
// shared between threads needs the owner's lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class Value {
 public:
  // Members of an object are kept in ascending byte order of their keys.
  using Object = std::map<std::string, Value, std::less<>>;
  using Array = std::vector<Value>;

  enum class Kind { Null, Bool, Int, UInt, Int64, UInt64, Double, String, Object, Array };

  Value() = default;                          // null
  Value(const char* text);                    // string; a null pointer gives ""
  Value(std::string text);                    // string
  Value(std::string_view text);               // string
  Value(bool v) : holder_(v) {}
  Value(int v) : holder_(int32_t{v}) {}
  Value(unsigned v) : holder_(uint32_t{v}) {}
  Value(long v) : holder_(int64_t{v}) {}
  Value(unsigned long v) : holder_(uint64_t{v}) {}
  Value(long long v) : holder_(int64_t{v}) {}
  Value(unsigned long long v) : holder_(uint64_t{v}) {}
  Value(double v) : holder_(v) {}
  Value(Array elements);                      // array (copy of the elements)
  Value(Object members);                      // object (copy of the members)

  Kind kind() const { return static_cast<Kind>(holder_.index()); }

  // Type tests.
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isInt() const { return kind() == Kind::Int; }
  bool isUInt() const { return kind() == Kind::UInt; }
  bool isInt64() const { return kind() == Kind::Int64; }
  bool isUInt64() const { return kind() == Kind::UInt64; }
  bool isDouble() const { return kind() == Kind::Double; }
  bool isString() const { return kind() == Kind::String; }
  bool isObject() const { return kind() == Kind::Object; }
  bool isArray() const { return kind() == Kind::Array; }
  // True for int, unsigned, int64, uint64 and double.
  bool isNumber() const;
  // True for a number, a string or a bool.
  bool isScalar() const { return isNumber() || isString() || isBool(); }

  // The held content when it is of type T (bool, int32_t, uint32_t, int64_t,
  // uint64_t, double, std::string, Object, Array), else nullptr.
  template <typename T>
  const T* as() const { return std::get_if<T>(&holder_); }
  template <typename T>
  T* as() { return std::get_if<T>(&holder_); }

  // Conversions; they never fail (see Value.cpp for the rules per kind).
  bool toBool() const;
  int32_t toInt() const;
  uint32_t toUInt() const;
  double toDouble() const;
  float toFloat() const;
  // A string unchanged; any other kind as its raw compact JSON text
  // (strings inside without quotes or escapes): [1,2], {a:x}, true, null.
  // This and the other JSON text operations (parse, ValuesDiffer) are
  // defined with the JSON reader and writer in Json.cpp.
  std::string toString() const;
  // toString() decoded from UTF-8 by Utf8ToUtf16.
  std::u16string toWideString() const;

  // The first JSON value of `text`; null when the text does not begin with one.
  static Value parse(std::string_view text);

  // For an object, a copy of the member `key`; null when absent or not an object.
  Value get(std::string_view key) const;

 private:
  std::variant<std::monostate, bool, int32_t, uint32_t, int64_t, uint64_t, double, std::string, Object, Array>
      holder_;
};

