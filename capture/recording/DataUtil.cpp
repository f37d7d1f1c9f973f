/*
 * Supplies the byte transforms of stored chunks, zlib packing and a repeating XOR, and the time
 * text for dump names. The XOR undoes itself, so writer and reader share one function and need the
 * same seed. The zlib wrappers report 0 bytes written on failure.
 */
#include "capture/recording/DataUtil.h"

#include <zlib.h>

#include <ctime>
#include <limits>

void BuildXorTable(uint8_t* table, uint32_t length, int32_t seed) {
  int32_t value = seed;
  for (uint32_t i = 0; i < length; ++i) {
    table[i] = static_cast<uint8_t>(value & 0xFF);
    // Seed 5 gives 5, 2, 1, 5, 2, 1. Division also brings a negative value to 0, where a right
    // shift would stay at -1.
    value /= 2;
    if (value == 0) value = seed;
  }
}

void XorWithTable(uint8_t* destination, const uint8_t* source, const uint8_t* table, uint32_t length) {
  // The mask works as a remainder because the table size is a power of two; the table must hold
  // all 128 entries.
  for (uint32_t i = 0; i < length; ++i) destination[i] = table[i & (kXorTableSize - 1)] ^ source[i];
}

namespace DataUtil {

uint64_t CompressBound(uint64_t length) {
  return length + (length >> 12) + (length >> 14) + (length >> 25) + 13;
}

bool CheckResult(int result) { return result == Z_OK; }

bool Compress(const uint8_t* source, uint64_t length, uint8_t* destination, uint64_t capacity, uint64_t& written) {
  written = 0;
  // uLong has 32 bits on some platforms, where the casts below would cut off larger lengths.
  if (length > std::numeric_limits<uLong>::max() || capacity > std::numeric_limits<uLongf>::max()) return false;
  uLongf out = static_cast<uLongf>(capacity);
  const int result = compress(destination, &out, source, static_cast<uLong>(length));
  if (!CheckResult(result)) return false;
  written = out;
  return true;
}

bool Uncompress(const uint8_t* source, uint64_t length, uint8_t* destination, uint64_t capacity, uint64_t& written) {
  written = 0;
  if (length > std::numeric_limits<uLong>::max() || capacity > std::numeric_limits<uLongf>::max()) return false;
  uLongf out = static_cast<uLongf>(capacity);
  // zlib writes nothing through a null destination even for an empty output.
  uint8_t none = 0;
  const int result = uncompress(destination ? destination : &none, &out, source, static_cast<uLong>(length));
  if (!CheckResult(result)) return false;
  written = out;
  return true;
}

}  // namespace DataUtil

std::string MakeDumpTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H%M%S", &local);
  return text;
}
