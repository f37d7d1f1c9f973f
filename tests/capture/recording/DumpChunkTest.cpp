/*
 * Tests of the parts a dump file is built from: the XOR table, the chunk codec, the check of chunk
 * lengths, the time stamp and the image message. The codec deflates a message with zlib and XORs
 * the stream with a repeating table; reading undoes the two in reverse order. Expected bytes are
 * written out or recomputed with zlib, so a change of the stored format fails here.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "capture/recording/DataUtil.h"
#include "capture/recording/DumpChunk.h"
#include "capture/image/ImageMessages.h"
#include "tests/capture/DumpTestSupport.h"

using namespace capture_test;

TEST(XorTable, FollowsTheHalvingRule) {
  struct Case {
    int32_t seed;
    std::vector<uint8_t> start;
  };
  // Each entry is the low byte of the current value, which is then halved; after 1 the seed comes
  // back. Seed 5 gives 5, 2, 1, 5, and 0x1234 runs through 0x1234, 0x91A, 0x48D, of which 0x34,
  // 0x1A, 0x8D are kept.
  const std::vector<Case> cases = {
      {5, {5, 2, 1, 5, 2, 1, 5}},
      {1, {1, 1, 1, 1}},
      {0x1234, {0x34, 0x1A, 0x8D, 0x46, 0x23, 0x91, 0x48, 0x24}},
      {kXorTableSeed, {0x71, 0x38, 0x9C, 0xCE, 0xE7, 0xF3, 0x79, 0x3C}},
  };
  for (const Case& c : cases) {
    uint8_t table[kXorTableSize];
    BuildXorTable(table, kXorTableSize, c.seed);
    for (size_t i = 0; i < c.start.size(); ++i) EXPECT_EQ(table[i], c.start[i]) << c.seed << " at " << i;
  }
  // The shared seed has 30 significant bits: the table repeats after 30 entries.
  uint8_t table[kXorTableSize];
  BuildXorTable(table, kXorTableSize, kXorTableSeed);
  for (uint32_t i = 30; i < kXorTableSize; ++i) EXPECT_EQ(table[i], table[i - 30]) << i;
  // After 29 halvings only the top bit of a 30-bit seed is left, hence 1.
  EXPECT_EQ(table[29], 1);
}

TEST(XorTable, XorIsItsOwnInverseAndWrapsEvery128Bytes) {
  uint8_t table[kXorTableSize];
  BuildXorTable(table, kXorTableSize, kXorTableSeed);
  // 300 bytes pass the end of the 128-byte table twice and stop 44 bytes into the third round.
  std::vector<uint8_t> plain(300), mixed(300), back(300);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7);
  XorWithTable(mixed.data(), plain.data(), table, 300);
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(mixed[i], plain[i] ^ table[i % 128]) << i;
  XorWithTable(back.data(), mixed.data(), table, 300);
  EXPECT_EQ(back, plain);
}

TEST(DumpChunkCodec, StoredBytesAreTheXoredZlibStreamOfTheMessage) {
  const std::string payload = PatternBytes(640, 8, 3) + "tail";
  DumpChunkCodec codec;
  uint8_t* space = codec.MessageSpace(uint32_t(payload.size()));
  std::memcpy(space, payload.data(), payload.size());
  ASSERT_TRUE(codec.Encode(uint32_t(payload.size())));
  const uint32_t m = codec.StoredSize();
  ASSERT_GT(m, 0u);
  EXPECT_LE(m, DataUtil::CompressBound(payload.size()));

  // Undo the XOR by hand and inflate with zlib directly.
  std::vector<uint8_t> zstream(m);
  XorWithTable(zstream.data(), codec.Stored(), codec.Table(), m);
  EXPECT_EQ(zstream[0], 0x78);  // zlib header: deflate, 32 KiB window
  std::string inflated(payload.size(), '\0');
  // uncompress reads size as the room available and overwrites it with the number of bytes
  // produced.
  uLongf size = inflated.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size, zstream.data(), m), Z_OK);
  EXPECT_EQ(size, payload.size());
  EXPECT_EQ(inflated, payload);

  // And back through the codec.
  const std::string stored(reinterpret_cast<const char*>(codec.Stored()), m);
  // A second codec, so that decoding depends only on the stored bytes and the two lengths, not on
  // what the first one still holds.
  DumpChunkCodec reader;
  std::memcpy(reader.StoredSpace(uint32_t(payload.size()), m), stored.data(), m);
  ASSERT_TRUE(reader.Decode(uint32_t(payload.size()), m));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.Message()), payload.size()), payload);
}

TEST(DumpChunkCodec, DecodeRefusesAnyOtherLengthThanTheDeclaredOne) {
  const std::string payload(1000, 'x');
  const std::string chunk = EncodeChunk(kDumpTagFrame, payload);
  // Skips the 4-byte tag and the two 4-byte lengths in front of the stored bytes.
  const std::string stored = chunk.substr(12);
  const uint32_t m = uint32_t(stored.size());
  struct Case {
    uint32_t n;
    bool ok;
  };
  for (const Case& c : {Case{1000, true}, Case{999, false}, Case{1001, false}, Case{0, false}}) {
    DumpChunkCodec codec;
    std::memcpy(codec.StoredSpace(c.n, m), stored.data(), m);
    EXPECT_EQ(codec.Decode(c.n, m), c.ok) << c.n;
  }
  // A damaged stream (one flipped byte) fails too.
  DumpChunkCodec codec;
  std::string damaged = stored;
  // The XOR passes the change on to the same byte of the zlib stream, where inflating or the
  // stream's checksum must catch it.
  damaged[m / 2] ^= 0x55;
  std::memcpy(codec.StoredSpace(1000, m), damaged.data(), m);
  EXPECT_FALSE(codec.Decode(1000, m));
}

TEST(DumpChunkLengths, AreCheckedAgainstTheFileAndTheInflateLimit) {
  struct Case {
    uint32_t n, m;
    uint64_t remaining;
    bool fits;
  };
  // Deflate cannot expand beyond about 1032 to 1, so 20 stored bytes allow at most 20 * 1032 =
  // 20640. The row with 1u << 20 has ample stored bytes, so only the message limit refuses it.
  const Case cases[] = {
      {100, 20, 20, true},
      {100, 20, 19, false},                       // stored bytes past the end of the file
      {kDumpMaxMessageBytes, 70000, 70000, true},  // the largest message
      {kDumpMaxMessageBytes + 1, 1u << 20, 1u << 20, false},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFull, false},
      {20640, 20, 20, true},  // 1032 : 1
      {20641, 20, 20, false},
      {1, 0, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(DumpChunkLengthsFit(c.n, c.m, c.remaining), c.fits) << c.n << " " << c.m;
}

TEST(DumpTimeStamp, IsSixDigits) {
  const std::string stamp = MakeDumpTimeStamp();
  ASSERT_EQ(stamp.size(), 6u);
  for (char ch : stamp) EXPECT_TRUE(ch >= '0' && ch <= '9') << stamp;
  EXPECT_LT(std::stoi(stamp.substr(0, 2)), 24);
  EXPECT_LT(std::stoi(stamp.substr(2, 2)), 60);
}

TEST(ImageMessage, FillCopiesThePixelsAndReusesTheBuffer) {
  OwnedImage image(640, 240);
  FillPattern(image, 1);
  Vorn::Message::Image message;
  message.set_unused_1(7);
  FillImageMessage(image, message);
  EXPECT_EQ(message.width(), 640);
  EXPECT_EQ(message.height(), 240);
  EXPECT_EQ(message.data().size(), 153600u);
  EXPECT_EQ(message.data(), image.bytes());
  EXPECT_EQ(message.unused_1(), 7);
  message.clear_unused_1();
  // Three tags with their varints, then the data's tag and a 3-byte length.
  const std::string wire = Serialized(message);
  EXPECT_EQ(wire.size(), 3u + 3u + 4u + 153600u);
  // 640 encodes as 80 05 and 240 as F0 01. The data length 153600 is 9 * 128 * 128 + 48 * 128 + 0,
  // which gives 80 B0 09, lowest seven bits first.
  EXPECT_EQ(wire.substr(0, 10), std::string("\x10\x80\x05\x18\xF0\x01\x22\x80\xB0\x09", 10));

  const char* before = message.data().data();
  FillPattern(image, 2);
  FillImageMessage(image, message);
  // An equal pointer shows that a second image of the same size goes into the existing buffer.
  EXPECT_EQ(message.data().data(), before);
  EXPECT_EQ(message.data(), image.bytes());
}

TEST(ImageMessage, CompletenessNeedsWidthTimesHeightBytes) {
  struct Case {
    int32_t w, h;
    size_t bytes;
    bool complete;
  };
  // 65536 * 65536 is 2^32 and would be 0 in 32 bits, letting 16 bytes pass. More data than needed
  // is accepted, as 64 bytes for 16 x 2.
  const Case cases[] = {
      {16, 2, 32, true},   {16, 2, 64, true},    {16, 2, 31, false}, {0, 0, 0, true},
      {-16, 2, 64, false}, {16, -2, 64, false},
      {65536, 65536, 16, false},  // the product does not wrap
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImageMessageIsComplete(MakeImage(c.w, c.h, std::string(c.bytes, '\1'))), c.complete)
        << c.w << "x" << c.h << " " << c.bytes;
  }
  // An image of zero size is complete with empty data, but not when the data field was never set.
  Vorn::Message::Image missing;
  missing.set_width(0);
  missing.set_height(0);
  EXPECT_FALSE(ImageMessageIsComplete(missing));
}
