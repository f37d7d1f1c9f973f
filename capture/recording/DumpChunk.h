// The chunks of dump files: a 4-byte tag, the message length n, the stored
// length m (both uint32 little-endian), then m stored bytes: the zlib stream
// of the n message bytes, each byte XORed with the XOR table (docs/formats.md,
// "Dump files"). The "ENDD" chunk is the tag alone.
//
// DumpChunkCodec turns message bytes into stored bytes and back in two work
// buffers that only grow, so a writer or reader of many chunks allocates only
// while chunks get larger. One codec belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "capture/recording/DataUtil.h"

inline constexpr char kDumpTagHead[4] = {'H', 'E', 'A', 'D'};
inline constexpr char kDumpTagFrame[4] = {'F', 'R', 'M', 'E'};
inline constexpr char kDumpTagEnd[4] = {'E', 'N', 'D', 'D'};

// Tag and the two lengths.
inline constexpr uint32_t kDumpChunkHeaderSize = 12;
// Largest message a chunk may carry: the most one message parse reads.
inline constexpr uint32_t kDumpMaxMessageBytes = 64u << 20;
// zlib never inflates one stored byte into more than 1032 bytes.
inline constexpr uint64_t kDumpMaxInflateRatio = 1032;

// True when a chunk declaring n message bytes and m stored bytes can be read
// from a file that has `remaining` bytes left after the two lengths: the
// stored bytes lie within the file, n is within the message limit, and m
// stored bytes can inflate to n bytes.
bool DumpChunkLengthsFit(uint32_t n, uint32_t m, uint64_t remaining);

class DumpChunkCodec {
 public:
  DumpChunkCodec();
  DumpChunkCodec(const DumpChunkCodec&) = delete;
  DumpChunkCodec& operator=(const DumpChunkCodec&) = delete;

  // Room for a message of n bytes; the caller serialises into it, then
  // calls Encode(n). Valid until the next call on the codec.
  uint8_t* MessageSpace(uint32_t n);
  // Compresses and XORs the n bytes given through MessageSpace. False when
  // zlib fails or the result would not fit a chunk; on true Stored() and
  // StoredSize() hold the chunk's stored bytes.
  bool Encode(uint32_t n);
  const uint8_t* Stored() const { return message_.data(); }
  uint32_t StoredSize() const { return storedSize_; }

  // Room for m stored bytes of a chunk of n message bytes; the caller reads
  // them into it, then calls Decode(n, m). Valid until the next call.
  uint8_t* StoredSpace(uint32_t n, uint32_t m);
  // XORs and inflates the m stored bytes. True only when they inflate to
  // exactly n bytes, which Message() then holds.
  bool Decode(uint32_t n, uint32_t m);
  const uint8_t* Message() const { return compressed_.data(); }

  const uint8_t* Table() const { return table_; }

 private:
  void Ensure(uint64_t size);

  uint8_t table_[kXorTableSize];
  std::vector<uint8_t> compressed_;  // zlib output, or stored bytes then the inflated message
  std::vector<uint8_t> message_;     // serialised message, then the XORed stored bytes
  uint32_t storedSize_ = 0;
};

// Little-endian 32-bit helpers of the chunk header.
void PutDumpU32(uint8_t* p, uint32_t v);
uint32_t GetDumpU32(const uint8_t* p);

// Writes one chunk (tag, n, m, stored bytes) and flushes the stream. False
// when any write or the flush fails.
bool WriteDumpChunk(std::FILE* file, const char (&tag)[4], uint32_t n, const uint8_t* stored, uint32_t m);
// Writes the 4-byte "ENDD" chunk and flushes. False on failure.
bool WriteDumpEnd(std::FILE* file);
