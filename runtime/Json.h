// The system's JSON reader and writer, between byte streams and Value.
//
// The reader is lenient about separators (commas between elements are
// optional, repeated and trailing commas are accepted, except one before the
// first element) and strict about numbers and escapes. It reports failure only
// by leaving its target unchanged.
//
// The writer has three forms:
//   pretty  (quote true, even indent): for files; one member or element per
//           line, two blanks per level; doubles with as many digits as needed
//           (six or more) to read back exactly, in exponent form where more
//           than six digits would otherwise look like an integer.
//   compact (quote true, odd indent): one line without blanks; doubles with
//           six significant digits. The configuration store compares these
//           texts to detect changes.
//   raw     (quote false): as compact, but strings and keys without quotes or
//           escapes; this is Value::toString.
// In the quoted forms every string is valid JSON: control bytes without a
// short escape, NUL included, are written as \u00XX. A double that is
// infinite or NaN is written as null in every form.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "runtime/Value.h"

// The reader gives up on documents nested deeper than this many arrays and objects.
inline constexpr int kJsonMaxDepth = 512;

// Reads one JSON value from `in`. On success `target` is replaced by it; on any
// error (malformed text, end of input inside the value, nesting deeper than
// kJsonMaxDepth, exhausted memory) `target` is left exactly as it was. The
// stream is left after the last byte read; nothing after the value is examined.
std::istream& ReadJson(Value& target, std::istream& in);

// Writes `v` to `out` in the form selected by `quote` and the parity of
// `indent`; `escapeSlash` writes '/' as "\/" in strings. Returns false only
// when the top value could not be written (never for the kinds Value holds).
// Output errors are left in the stream's state.
bool WriteJson(const Value& v, std::ostream& out, bool quote, bool escapeSlash, int indent);

// The text WriteJson writes with quote true and indent 0 (pretty) or 1 (compact).
std::string WriteJsonString(const Value& v, bool escapeSlash, bool pretty);

// Appends a number as the compact writer writes it (a double with six
// significant digits, null when infinite or NaN), for writers that build a
// fixed shape of text without a Value.
void AppendCompactJsonNumber(std::string& out, double d);
void AppendCompactJsonNumber(std::string& out, int64_t n);
