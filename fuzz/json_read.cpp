// Fuzzes the JSON reader and checks the writer on whatever it reads: both
// quoted forms read back, and the pretty form (the file form) reads back to a
// value that prints exactly alike in both forms. (The compact form's six
// digits are not meant to read back exactly.)
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "runtime/Json.h"
#include "runtime/Value.h"
#include "runtime/ValueHelpers.h"

namespace {

bool ReadAll(const std::string& text, Value& out) {
  std::istringstream in(text);
  Value target("\x01untouched");
  ReadJson(target, in);
  if (target.isString() && *target.as<std::string>() == "\x01untouched") return false;
  out = target;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Utf8ToUtf16(text);
  Value v;
  if (!ReadAll(text, v)) return 0;

  // The lenient conversions never fail.
  (void)v.toBool();
  (void)v.toInt();
  (void)v.toUInt();
  (void)v.toFloat();
  (void)v.toWideString();

  const std::string pretty = WriteJsonString(v, false, true);
  const std::string compact = WriteJsonString(v, true, false);
  Value fromPretty, fromCompact;
  if (!ReadAll(pretty, fromPretty) || !ReadAll(compact, fromCompact)) std::abort();
  if (WriteJsonString(fromPretty, false, true) != pretty) std::abort();
  if (WriteJsonString(fromPretty, true, false) != compact) std::abort();
  return 0;
}
