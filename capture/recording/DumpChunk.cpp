/*
 * Converts between message bytes and stored chunk bytes, and writes chunks to a stream. The
 * codec's two buffers swap roles: encoding compresses message_ into compressed_ and XORs back into
 * message_, decoding XORs compressed_ into message_ and inflates back into compressed_. Each step
 * therefore destroys the input of the one before it.
 */
#include "capture/recording/DumpChunk.h"

#include <algorithm>
#include <cstring>

bool DumpChunkLengthsFit(uint32_t n, uint32_t m, uint64_t remaining) {
  if (m > remaining) return false;
  if (n > kDumpMaxMessageBytes) return false;
  // Ten stored bytes allow at most 10320 message bytes, and none allow none. The product is taken
  // in 64 bits, as it can exceed 32.
  return uint64_t(n) <= uint64_t(m) * kDumpMaxInflateRatio;
}

DumpChunkCodec::DumpChunkCodec() { BuildXorTable(table_, kXorTableSize, kXorTableSeed); }

void DumpChunkCodec::Ensure(uint64_t size) {
  if (compressed_.size() < size) compressed_.resize(size);
  if (message_.size() < size) message_.resize(size);
}

uint8_t* DumpChunkCodec::MessageSpace(uint32_t n) {
  // Sized for the compressed result rather than for n, so Encode need not grow the buffer and its
  // XORed output fits.
  Ensure(DataUtil::CompressBound(n));
  return message_.data();
}

bool DumpChunkCodec::Encode(uint32_t n) {
  storedSize_ = 0;
  const uint64_t bound = DataUtil::CompressBound(n);
  Ensure(bound);
  uint64_t m = 0;
  if (!DataUtil::Compress(message_.data(), n, compressed_.data(), bound, m)) return false;
  if (m > UINT32_MAX) return false;
  XorWithTable(message_.data(), compressed_.data(), table_, static_cast<uint32_t>(m));
  storedSize_ = static_cast<uint32_t>(m);
  return true;
}

uint8_t* DumpChunkCodec::StoredSpace(uint32_t n, uint32_t m) {
  // At least one byte, so the data pointers are never null.
  Ensure(std::max<uint64_t>({n, m, 1}));
  return compressed_.data();
}

bool DumpChunkCodec::Decode(uint32_t n, uint32_t m) {
  Ensure(std::max<uint64_t>({n, m, 1}));
  XorWithTable(message_.data(), compressed_.data(), table_, m);
  uint64_t written = 0;
  // With n as capacity a longer stream fails here; the comparison below catches a shorter one.
  if (!DataUtil::Uncompress(message_.data(), m, compressed_.data(), n, written)) return false;
  return written == n;
}

void PutDumpU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetDumpU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool WriteDumpChunk(std::FILE* file, const char (&tag)[4], uint32_t n, const uint8_t* stored, uint32_t m) {
  uint8_t head[kDumpChunkHeaderSize];
  std::memcpy(head, tag, 4);
  PutDumpU32(head + 4, n);
  PutDumpU32(head + 8, m);
  if (std::fwrite(head, 1, sizeof head, file) != sizeof head) return false;
  if (m > 0 && std::fwrite(stored, 1, m, file) != m) return false;
  // Flushing after each chunk hands it to the system, so chunks already written do not wait in the
  // stream's buffer.
  return std::fflush(file) == 0;
}

bool WriteDumpEnd(std::FILE* file) {
  if (std::fwrite(kDumpTagEnd, 1, 4, file) != 4) return false;
  return std::fflush(file) == 0;
}
