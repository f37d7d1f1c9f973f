// The byte-level helpers of dump files and firmware files: the 128-byte XOR
// table that every stored chunk is combined with, zlib compression of whole
// buffers, and the time stamp that generated dump names carry.
//
// Threading: every function works only on its arguments (MakeDumpTimeStamp
// reads the clock and the local time zone) and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Length of the XOR table.
inline constexpr uint32_t kXorTableSize = 128;
// The seed every writer and reader of dump and firmware files builds its
// XOR table from.
inline constexpr int32_t kXorTableSeed = 0x3A5C9E71;

// Fills `length` bytes: a working value starts at `seed`; each entry is its
// low byte, then the value is halved and, when it reaches 0, reset to `seed`.
void BuildXorTable(uint8_t* table, uint32_t length, int32_t seed);

// destination[i] = table[i & 127] ^ source[i] for i < length. The two
// buffers may be the same.
void XorWithTable(uint8_t* destination, const uint8_t* source, const uint8_t* table, uint32_t length);

namespace DataUtil {

// Largest zlib stream (default level) that `length` bytes compress into.
uint64_t CompressBound(uint64_t length);

// True when a zlib result code is Z_OK.
bool CheckResult(int result);

// Compresses `length` bytes into `destination` (room for `capacity` bytes) as
// one zlib stream at the default level; `written` receives its length. False
// when zlib fails (the destination then holds nothing usable).
bool Compress(const uint8_t* source, uint64_t length, uint8_t* destination, uint64_t capacity, uint64_t& written);

// Inflates the zlib stream of `length` bytes into `destination` (room for
// `capacity` bytes); `written` receives the inflated length. False when the
// stream is damaged, incomplete, or inflates to more than `capacity` bytes.
bool Uncompress(const uint8_t* source, uint64_t length, uint8_t* destination, uint64_t capacity, uint64_t& written);

}  // namespace DataUtil

// The local time of day as six digits, hours, minutes and seconds: "142305".
std::string MakeDumpTimeStamp();
