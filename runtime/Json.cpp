/*
 * Parses JSON text into a Value tree and renders a Value tree back into text. The reader is a
 * recursive descent parser that looks one byte ahead in the stream. Errors unwind it as
 * exceptions, and ReadJson replaces its target only after a complete value has been read. The
 * writer walks the tree recursively and appends to one string, and a single indent number carries
 * both the layout and the nesting level through the recursion. The Value members and ValuesDiffer
 * at the end are built on these two halves.
 */
#include "runtime/Json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "runtime/ValueHelpers.h"

namespace {

// ---------------------------------------------------------------------------
// Reader. Errors are thrown as JsonError inside this file and caught by
// ReadJson; nothing escapes it.

struct JsonError {};

// One reader serves one ReadJson call. Each method that reads an item starts at its first byte and
// leaves the stream just past its last one, so the methods can be chained without handing
// positions around.
class JsonReader {
 public:
  explicit JsonReader(std::istream& in) : in_(in) {}

  Value ReadJsonValue() {
    SkipBlanks();
    // The first byte that is not blank decides the kind of value. Anything unexpected falls
    // through to ReadNumber, which throws unless it finds a minus sign or a digit.
    switch (PeekJsonChar(false)) {
      case '"': return Value(ReadString());
      case '[': return ReadArray();
      case '{': return ReadObject();
      case 't': ReadWord("true"); return Value(true);
      case 'f': ReadWord("false"); return Value(false);
      case 'n': ReadWord("null"); return Value();
      default: return ReadNumber();
    }
  }

 private:
  // The next byte without consuming it; at the end of the input a NUL byte
  // when `endAllowed`, else an error.
  char PeekJsonChar(bool endAllowed) {
    int c = in_.peek();
    // The comparison is made on the int, before the cast to char. A real byte FF arrives as 255
    // and is not mistaken for the end of the input, which is -1.
    if (c == std::char_traits<char>::eof()) {
      // A NUL byte in the text looks the same to the caller as the end. That does no harm because
      // callers that allow the end only test for digits and a few punctuation characters, and NUL
      // is none of them.
      if (endAllowed) return '\0';
      throw JsonError{};
    }
    return static_cast<char>(c);
  }

  char Take() {
    int c = in_.get();
    if (c == std::char_traits<char>::eof()) throw JsonError{};
    return static_cast<char>(c);
  }

  void Expect(char wanted) {
    if (Take() != wanted) throw JsonError{};
  }

  static bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Skipping blanks at the end of the input is an error.
  void SkipBlanks() {
    while (IsBlank(PeekJsonChar(false))) in_.get();
  }

  void ReadWord(const char* word) {
    // The byte after the word is not examined, in keeping with commas being optional between
    // elements.
    for (const char* p = word; *p; ++p) Expect(*p);
  }

  // Consumes one hex digit and returns its value, or returns -1 and consumes
  // nothing when the next byte is no hex digit.
  int ReadHexDigit() {
    char c = PeekJsonChar(true);
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return -1;
    }
    in_.get();
    return v;
  }

  // Four hex digits as one UTF-16 unit.
  uint32_t ReadUnicodeEscape() {
    uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      int d = ReadHexDigit();
      if (d < 0) throw JsonError{};
      // Each digit pushes the earlier ones up by four bits: the digits 0, 0, e, 9 give 0, 0, 0xE
      // and finally 0xE9.
      unit = (unit << 4) | static_cast<uint32_t>(d);
    }
    return unit;
  }

  // Spreads the code point over one to four bytes, six bits in each continuation byte. For example
  // 0xE9 is below 0x800: 0xE9 >> 6 is 3, giving C3, and the low six bits are 0x29, giving A9.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string ReadString() {
    Expect('"');
    std::string out;
    for (;;) {
      char c = Take();
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);  // control bytes and bytes of 80 and above unchanged
        continue;
      }
      char e = Take();
      switch (e) {
        case '"':
        case '/':
        case '\\': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t unit = ReadUnicodeEscape();
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            Expect('\\');
            Expect('u');
            uint32_t low = ReadUnicodeEscape();
            if (low < 0xDC00 || low > 0xDFFF) throw JsonError{};
            unit = (unit - 0xD800) * 1024 + (low - 0xDC00) + 0x10000;
          }
          AppendUtf8(out, unit);  // a lone low unit goes out in its own three-byte form
          break;
        }
        default: throw JsonError{};
      }
    }
  }

  void TakeDigits(std::string& text) {
    while (IsDigit(PeekJsonChar(true))) text.push_back(static_cast<char>(in_.get()));
  }

  void TakeAtLeastOneDigit(std::string& text) {
    if (!IsDigit(PeekJsonChar(true))) throw JsonError{};
    TakeDigits(text);
  }

  // Copies the number into text while checking its grammar, and leaves the conversion to
  // NumberFromText. Past the sign it peeks with the end allowed, since a number at the top level
  // may be the last thing in the input.
  Value ReadNumber() {
    std::string text;
    if (PeekJsonChar(false) == '-') text.push_back(static_cast<char>(in_.get()));
    char first = PeekJsonChar(true);
    if (!IsDigit(first)) throw JsonError{};
    text.push_back(static_cast<char>(in_.get()));
    if (first != '0') TakeDigits(text);  // a leading 0 ends the integer part
    // A point or an exponent makes the value a double even when it is integral: 1e2 becomes the
    // double 100, while 100 becomes an Int.
    bool floating = false;
    if (PeekJsonChar(true) == '.') {
      floating = true;
      text.push_back(static_cast<char>(in_.get()));
      TakeAtLeastOneDigit(text);
    }
    char e = PeekJsonChar(true);
    if (e == 'e' || e == 'E') {
      floating = true;
      text.push_back(static_cast<char>(in_.get()));
      char sign = PeekJsonChar(true);
      if (sign == '+' || sign == '-') text.push_back(static_cast<char>(in_.get()));
      TakeAtLeastOneDigit(text);
    }
    return NumberFromText(text, floating);
  }

  // Converts a validated number text, independent of the locale.
  static Value NumberFromText(const std::string& text, bool floating) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (floating) {
      double d = 0;
      if (std::from_chars(begin, end, d).ec == std::errc()) return Value(d);
      // Out of range: the stream gives the largest finite value of the sign on
      // overflow and the nearest value (0 or a subnormal) on underflow.
      std::istringstream in(text);
      in.imbue(std::locale::classic());
      d = 0;
      in >> d;
      return Value(d);
    }
    // The text is known to be well formed, so a failed conversion can only mean that it is out of
    // range, and the value is clamped to the smallest int64_t. The narrowest kind is chosen: -5
    // becomes Int, -3000000000 becomes Int64.
    if (text[0] == '-') {
      int64_t v = 0;
      if (std::from_chars(begin, end, v).ec != std::errc()) v = std::numeric_limits<int64_t>::min();
      if (v < std::numeric_limits<int32_t>::min()) return Value(v);
      return Value(static_cast<int32_t>(v));
    }
    // Numbers without a minus sign go from Int to UInt to UInt64 and never become Int64:
    // 2147483648 becomes UInt, 4294967296 becomes UInt64. Larger than 64 bits clamps to the
    // largest uint64_t.
    uint64_t v = 0;
    if (std::from_chars(begin, end, v).ec != std::errc()) v = std::numeric_limits<uint64_t>::max();
    if (v > 4294967295u) return Value(v);
    if (v > 2147483647u) return Value(static_cast<uint32_t>(v));
    return Value(static_cast<int32_t>(v));
  }

  // Bounds the recursion, so deep nesting ends in an error instead of exhausting the stack. When
  // the constructor throws, its destructor does not run and depth_ stays one too high, which
  // doesn't matter because the error ends the whole parse.
  struct DepthGuard {
    explicit DepthGuard(int& depth) : depth_(depth) {
      if (++depth_ > kJsonMaxDepth) throw JsonError{};
    }
    ~DepthGuard() { --depth_; }
    int& depth_;
  };

  Value ReadArray() {
    Expect('[');
    DepthGuard guard(depth_);
    Value::Array elements;
    for (;;) {
      SkipBlanks();
      char c = PeekJsonChar(false);
      // Commas are merely skipped once there is an element: [1 2] and [1,,2,] both give two
      // elements, while [,1] is an error.
      if (c == ',') {
        if (elements.empty()) throw JsonError{};
        in_.get();
      } else if (c == ']') {
        in_.get();
        return Value(std::move(elements));
      } else {
        elements.push_back(ReadJsonValue());
      }
    }
  }

  Value ReadObject() {
    Expect('{');
    DepthGuard guard(depth_);
    Value::Object members;
    for (;;) {
      SkipBlanks();
      char c = PeekJsonChar(false);
      if (c == ',') {
        if (members.empty()) throw JsonError{};
        in_.get();
      } else if (c == '}') {
        in_.get();
        return Value(std::move(members));
      } else {
        // Keys must be quoted, as ReadString throws on any other first byte.
        std::string key = ReadString();
        SkipBlanks();
        Expect(':');
        // A repeated key keeps the value read last.
        members.insert_or_assign(std::move(key), ReadJsonValue());
      }
    }
  }

  std::istream& in_;
  // Number of arrays and objects currently open; changed only by DepthGuard.
  int depth_ = 0;
};

// ---------------------------------------------------------------------------
// Writer. Text is built in a string and handed to the stream in one piece.

void AppendNumber(std::string& out, auto v) {
  // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Six significant digits, fixed or exponent form as %g chooses; with `exact`
// the fewest digits (six or more) that read back to the same double.
void AppendDouble(std::string& out, double d, bool exact) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[40];
  if (!exact) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 6);
    out.append(buf, r.ptr);
    return;
  }
  if (d == 0 && std::signbit(d)) {
    out += "-0.0";  // "-0" would read back as the integer 0
    return;
  }
  // Tries more digits until the text reads back to the same double. 0.1 stops at six digits, and
  // 17 digits are enough for every double, so the loop ends there at the latest.
  for (int precision = 6;; ++precision) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, precision);
    double back = 0;
    std::from_chars(buf, r.ptr, back);
    if (back != d && precision < 17) continue;
    // Beyond six digits an integral text ("12345678") would read back as an
    // integer that prints unlike the double; the exponent form keeps it a double.
    if (precision > 6 && std::string_view(buf, r.ptr).find_first_of(".e") == std::string_view::npos) {
      // Scientific precision counts the digits after the point, hence one less. 12345678 first
      // reads back at precision 8 and is written as 1.2345678e+07.
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, precision - 1);
    }
    out.append(buf, r.ptr);
    return;
  }
}

void AppendQuoted(std::string& out, const std::string& s, bool escapeSlash) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/':
        if (escapeSlash) out.push_back('\\');
        out.push_back('/');
        break;
      default: {
        // Plain char may be signed, and bytes of 80 and above would then be negative and pass the
        // test below. As unsigned they go out unchanged, which keeps UTF-8 text intact.
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
}

void LineBreak(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent), ' ');
}

// The parity of indent selects the layout: even is pretty, odd is compact, and adding 2 per level
// preserves it. In pretty form the sign says where the value starts: a positive indent puts it on
// a new line, as for array elements, and a negative one keeps it on the line of its key. A member
// of the top object gets -2, so it follows its key and its own contents are indented by 4.
void AppendJson(std::string& out, const Value& v, bool quote, bool escapeSlash, int indent) {
  const bool pretty = quote && indent % 2 == 0;
  if (pretty) {
    if (indent > 0) {
      LineBreak(out, indent);
    } else {
      // Zero also comes here, so the top value starts without a line break.
      indent = -indent;
    }
  }
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += *v.as<bool>() ? "true" : "false"; break;
    case Value::Kind::Int: AppendNumber(out, *v.as<int32_t>()); break;
    case Value::Kind::UInt: AppendNumber(out, *v.as<uint32_t>()); break;
    case Value::Kind::Int64: AppendNumber(out, *v.as<int64_t>()); break;
    case Value::Kind::UInt64: AppendNumber(out, *v.as<uint64_t>()); break;
    case Value::Kind::Double: AppendDouble(out, *v.as<double>(), pretty); break;
    case Value::Kind::String:
      if (quote) {
        AppendQuoted(out, *v.as<std::string>(), escapeSlash);
      } else {
        out += *v.as<std::string>();
      }
      break;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : *v.as<Value::Array>()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJson(out, e, quote, escapeSlash, indent + 2);
      }
      // Also runs for an empty array, whose closing bracket therefore stands on a line of its own.
      if (pretty) LineBreak(out, indent);
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : *v.as<Value::Object>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!quote) {
          out += key;
        } else {
          if (pretty) LineBreak(out, indent + 2);
          AppendQuoted(out, key, escapeSlash);
        }
        out.push_back(':');
        if (pretty) out.push_back(' ');
        // Negated because the line break was already written before the key.
        AppendJson(out, member, quote, escapeSlash, -(indent + 2));
      }
      if (pretty) LineBreak(out, indent);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

// A number at the very end of the input is recognised by peeking past it, so the stream may carry
// its end-of-file state even after success. The stream's state therefore doesn't tell whether the
// read worked.
std::istream& ReadJson(Value& target, std::istream& in) {
  try {
    JsonReader reader(in);
    Value v = reader.ReadJsonValue();
    target = std::move(v);
  } catch (const JsonError&) {
  } catch (const std::exception&) {
    // Exhausted memory or a stream that throws: the target stays as it was.
  }
  return in;
}

bool WriteJson(const Value& v, std::ostream& out, bool quote, bool escapeSlash, int indent) {
  std::string text;
  AppendJson(text, v, quote, escapeSlash, indent);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return true;
}

std::string WriteJsonString(const Value& v, bool escapeSlash, bool pretty) {
  std::string text;
  AppendJson(text, v, /*quote=*/true, escapeSlash, pretty ? 0 : 1);
  return text;
}

void AppendCompactJsonNumber(std::string& out, double d) { AppendDouble(out, d, /*exact=*/false); }

void AppendCompactJsonNumber(std::string& out, int64_t n) { AppendNumber(out, n); }

// ---------------------------------------------------------------------------
// The Value operations that are JSON texts: they live with the reader and
// writer, so Value itself needs nothing above it.

std::string Value::toString() const {
  if (const std::string* s = as<std::string>()) return *s;
  std::ostringstream out;
  if (!WriteJson(*this, out, /*quote=*/false, /*escapeSlash=*/true, /*indent=*/1)) return {};
  return out.str();
}

// Malformed text gives the same null Value as the text "null", and text after the first value is
// ignored: "1 x" gives 1.
Value Value::parse(std::string_view text) {
  std::istringstream in{std::string(text)};
  Value v;
  ReadJson(v, in);
  return v;
}

// Compares compact texts, not kinds or exact numbers. The integer 1 and the double 1.0 both print
// as 1 and count as equal, and so does 1.0000001, which differs only beyond six significant
// digits.
bool ValuesDiffer(const Value& a, const Value& b) {
  return WriteJsonString(a, /*escapeSlash=*/true, /*pretty=*/false) !=
         WriteJsonString(b, /*escapeSlash=*/true, /*pretty=*/false);
}
