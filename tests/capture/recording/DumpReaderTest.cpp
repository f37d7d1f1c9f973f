/*
 * Tests of reading dump files back, from files put together chunk by chunk and written to the
 * fixture's folder. A DumpReader takes its mode from the first chunk and indexes the frame chunks;
 * ReadFrame then decodes one frame, whose timestamp and images the getters return. Playback
 * numbers are mapped to indexed frames through the configured start and count. Damage seen while
 * indexing ends the index early, while damage seen on decoding costs only that frame.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "capture/recording/DumpReader.h"
#include "tests/capture/DumpTestSupport.h"

using namespace capture_test;

namespace {

class DumpReaderTest : public CaptureFixture {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    fixtures::WriteFile(dir / name, bytes);
    return File(name);
  }
  // Timestamps of playback frames 0 .. count-1 (-1 where ReadFrame fails).
  static std::vector<int64_t> Play(DumpReader& reader, int count) {
    std::vector<int64_t> out;
    // The timestamp belongs to the frame read last, so it is asked for only after ReadFrame has
    // succeeded.
    for (int i = 0; i < count; ++i) out.push_back(reader.ReadFrame(i) ? reader.GetTimestamp() : -1);
    return out;
  }
};

TEST_F(DumpReaderTest, ModesFromTheFirstChunk) {
  const std::string frame = EncodeMessageChunk(kDumpTagFrame, MakeFrame(5, 32, 4, 0));
  struct Case {
    const char* name;
    std::string bytes;
    int32_t mode;
  };
  // The type text is matched with its case, so "dump" is not "DUMP". A file that starts with a
  // frame chunk gets a mode of its own, while an unknown tag, a bare tag without lengths and a
  // header whose three bytes are an unfinished varint give none.
  const Case cases[] = {
      {"dump", MakeDump(2, 32, 4), kDumpReaderFrames},
      {"image", EncodeMessageChunk(kDumpTagHead, MakeHeader("IMAGE")) + frame + EndChunk(), kDumpReaderImages},
      {"calib", EncodeMessageChunk(kDumpTagHead, MakeHeader("CALIB", 640, 480)) + EndChunk(), kDumpReaderCalib},
      {"none", EncodeMessageChunk(kDumpTagHead, MakeHeader("NONE")) + frame + EndChunk(), kDumpReaderNone},
      {"lower", EncodeMessageChunk(kDumpTagHead, MakeHeader("dump")) + frame + EndChunk(), kDumpReaderNone},
      {"headerless", frame + EndChunk(), kDumpReaderNoHeader},
      {"other tag", "ABCD" + frame.substr(4), kDumpReaderNone},
      {"empty", "", kDumpReaderNone},
      {"tag only", "HEAD", kDumpReaderNone},
      {"header not a message", EncodeChunk(kDumpTagHead, "\xFF\xFF\xFF") + EndChunk(), kDumpReaderNone},
  };
  for (const Case& c : cases) {
    DumpReader reader(Write("f.bin", c.bytes));
    EXPECT_EQ(reader.GetMode(), c.mode) << c.name;
    // Being open and having a mode are separate: even the empty file counts as open.
    EXPECT_TRUE(reader.IsOpen());
  }
  DumpReader missing(File("missing.bin"));
  EXPECT_EQ(missing.GetMode(), kDumpReaderNone);
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_TRUE(HasLine("cannot open dump file"));
  EXPECT_FALSE(missing.ReadFrame(0));
  // A null path is allowed and gives a reader without a mode.
  DumpReader none(nullptr);
  EXPECT_EQ(none.GetMode(), kDumpReaderNone);
}

TEST_F(DumpReaderTest, SizesComeFromTheFirstFrameOrTheCalibration) {
  DumpReader dump(Write("d.bin", MakeDump(1, 48, 6)));
  // Image sizes are those of the first frame and calibration sizes those of the header, so the two
  // can differ within one dump.
  EXPECT_EQ(dump.GetWidth(), 48);
  EXPECT_EQ(dump.GetHeight(), 6);
  EXPECT_EQ(dump.GetCalibWidth(), 640);
  EXPECT_EQ(dump.GetCalibHeight(), 480);

  // A calibration file takes the configured image size, or the calibration
  // size when that is 0.
  const std::string calib = Write("c.bin", EncodeMessageChunk(kDumpTagHead, MakeHeader("CALIB", 640, 480)) + EndChunk());
  SetImageSize(320, 120);
  DumpReader configured(calib);
  EXPECT_EQ(configured.GetWidth(), 320);
  EXPECT_EQ(configured.GetHeight(), 120);
  // Zero means no configured size, so the same file now reports the 640 x 480 of its header.
  SetImageSize(0, 0);
  DumpReader fallback(calib);
  EXPECT_EQ(fallback.GetWidth(), 640);
  EXPECT_EQ(fallback.GetHeight(), 480);

  // A dump without calibrations and with frames of no images.
  Vorn::Message::Frame bare;
  // Only a timestamp is set. Such a frame still loads, with sizes of 0 and a null image pointer.
  bare.set_timestamp(3);
  DumpReader empty(Write("e.bin", EncodeMessageChunk(kDumpTagHead, MakeHeader("DUMP")) +
                                      EncodeMessageChunk(kDumpTagFrame, bare) + EndChunk()));
  EXPECT_EQ(empty.GetMode(), kDumpReaderFrames);
  EXPECT_EQ(empty.GetWidth(), 0);
  EXPECT_EQ(empty.GetCalibWidth(), 0);
  ASSERT_TRUE(empty.ReadFrame(0));
  EXPECT_EQ(empty.GetImageData(0), nullptr);
}

TEST_F(DumpReaderTest, StartFrameAndFrameCountShapeThePlayback) {
  const std::string path = Write("three.bin", MakeDump(3, 32, 4));
  struct Case {
    int start, count;
    std::vector<int64_t> played;  // timestamps of playback frames 0..6
  };
  // Playback frame i shows indexed frame (start + i) mod 3. It fails when start + i is negative,
  // or when i has reached a count other than -1. With start 1 and count 2, frames 0 and 1 give
  // 2000 and 3000 and frame 2 fails, so the count runs from the first frame played.
  const Case cases[] = {
      {0, -1, {1000, 2000, 3000, 1000, 2000, 3000, 1000}},
      {5, -1, {3000, 1000, 2000, 3000, 1000, 2000, 3000}},  // 5 mod 3 = 2 first
      {0, 4, {1000, 2000, 3000, 1000, -1, -1, -1}},
      {1, 2, {2000, 3000, -1, -1, -1, -1, -1}},
      {-2, -1, {-1, -1, 1000, 2000, 3000, 1000, 2000}},
      {0, 0, {-1, -1, -1, -1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    SetConfigValue("dump_start_frame", Value(c.start), false);
    SetConfigValue("dump_num_frame", Value(c.count), false);
    DumpReader reader(path);
    EXPECT_EQ(Play(reader, 7), c.played) << c.start << " " << c.count;
  }
  SetConfigValue("dump_start_frame", Value(0), false);
  SetConfigValue("dump_num_frame", Value(10), false);
  DumpReader ten(path);
  // The limit applies to the playback number, not to the 3 frames in the file: 9 wraps to frame 0,
  // while 10 is past the end.
  EXPECT_TRUE(ten.ReadFrame(9));
  EXPECT_FALSE(ten.ReadFrame(10));
  EXPECT_FALSE(ten.ReadFrame(-1));
}

// Corrupt recordings: each loads what it can and fails cleanly on the rest.
TEST_F(DumpReaderTest, CorruptRecordingsFailCleanly) {
  const std::string head = EncodeMessageChunk(kDumpTagHead, MakeHeader("DUMP", 640, 480));
  const std::string good0 = EncodeMessageChunk(kDumpTagFrame, MakeFrame(1000, 32, 4, 0));
  const std::string good1 = EncodeMessageChunk(kDumpTagFrame, MakeFrame(2000, 32, 4, 1));
  const std::string payload = Serialized(MakeFrame(3000, 32, 4, 2));
  Vorn::Message::Frame shortImage = MakeFrame(3000, 32, 4, 2);
  // One byte less than the 32 * 4 = 128 that the image size asks for.
  shortImage.mutable_images(1)->mutable_data()->resize(127);
  Vorn::Message::Frame negative = MakeFrame(3000, 32, 4, 2);
  negative.mutable_images(0)->set_width(-32);
  std::string flipped = EncodeChunk(kDumpTagFrame, payload);
  // The middle of the chunk lies in the stored bytes, so the tag and lengths stay valid and the
  // frame is still indexed.
  flipped[flipped.size() / 2] ^= 0x40;

  struct Case {
    const char* name;
    std::string third;                 // what follows two good frames
    int32_t indexed;                   // frames the index holds
    std::vector<int64_t> played;       // playback frames 0..3 with dump_num_frame 4
    const char* line;                  // expected console line, or null
  };
  // Lengths that cannot fit are found while indexing: the index stops at 2 frames and playback
  // loops over them. A message length off by one passes that check, as do damaged contents, so 3
  // frames are indexed, the third gives -1, and playback frame 3 is back at 1000. A missing end
  // chunk or unknown bytes after the frames end the index without a message.
  const Case cases[] = {
      {"no end", "", 2, {1000, 2000, 1000, 2000}, nullptr},
      {"cut in lengths", std::string(kDumpTagFrame, 4) + U32(10), 2, {1000, 2000, 1000, 2000}, "cut off or damaged"},
      {"cut in data", EncodeChunk(kDumpTagFrame, payload).substr(0, 40), 2, {1000, 2000, 1000, 2000},
       "cut off or damaged"},
      {"huge stored length", EncodeChunk(kDumpTagFrame, payload, {}, 0xFFFFFFF0u) + EndChunk(), 2,
       {1000, 2000, 1000, 2000}, "cut off or damaged"},
      {"huge message length", EncodeChunk(kDumpTagFrame, payload, 0x7FFFFFFFu) + EndChunk(), 2,
       {1000, 2000, 1000, 2000}, "cut off or damaged"},
      {"declared length too small", EncodeChunk(kDumpTagFrame, payload, uint32_t(payload.size() - 1)) + EndChunk(), 3,
       {1000, 2000, -1, 1000}, "error decompress chunk."},
      {"declared length too large", EncodeChunk(kDumpTagFrame, payload, uint32_t(payload.size() + 1)) + EndChunk(), 3,
       {1000, 2000, -1, 1000}, "error decompress chunk."},
      {"damaged stream", flipped + EndChunk(), 3, {1000, 2000, -1, 1000}, "error decompress chunk."},
      {"not a frame", EncodeChunk(kDumpTagFrame, "\x0A\xFF") + EndChunk(), 3, {1000, 2000, -1, 1000},
       "dump frame cannot be parsed."},
      {"short image", EncodeMessageChunk(kDumpTagFrame, shortImage) + EndChunk(), 3, {1000, 2000, -1, 1000},
       "shorter than its size"},
      {"negative width", EncodeMessageChunk(kDumpTagFrame, negative) + EndChunk(), 3, {1000, 2000, -1, 1000},
       "shorter than its size"},
      {"garbage after frames", "\x01\x02\x03\x04\x05\x06\x07\x08\x09", 2, {1000, 2000, 1000, 2000}, nullptr},
  };
  SetConfigValue("dump_num_frame", Value(4), false);
  for (const Case& c : cases) {
    // The reader of the previous case is already destroyed when its file is written over.
    DumpReader reader(Write("c.bin", head + good0 + good1 + c.third));
    EXPECT_EQ(reader.GetMode(), kDumpReaderFrames) << c.name;
    EXPECT_EQ(reader.GetIndexedFrameCount(), c.indexed) << c.name;
    EXPECT_EQ(Play(reader, 4), c.played) << c.name;
    if (c.line) {
      EXPECT_TRUE(HasLine(c.line)) << c.name;
    }
  }
}

TEST_F(DumpReaderTest, CorruptHeadersGiveNoDump) {
  const std::string header = Serialized(MakeHeader("DUMP", 640, 480));
  const std::string frames = EncodeMessageChunk(kDumpTagFrame, MakeFrame(1000, 32, 4, 0)) + EndChunk();
  struct Case {
    const char* name;
    std::string head;
  };
  // A good frame follows each damaged header, yet the reader must not go on to it. In the cut case
  // 8 stored bytes are left, and that frame's bytes stand where the rest of the header should be.
  const Case cases[] = {
      {"huge stored length", EncodeChunk(kDumpTagHead, header, {}, 0x7FFFFFFFu)},
      {"huge message length", EncodeChunk(kDumpTagHead, header, 0xFFFFFFFFu)},
      {"declared length too large", EncodeChunk(kDumpTagHead, header, uint32_t(header.size() + 100))},
      {"cut", EncodeChunk(kDumpTagHead, header).substr(0, 20)},
  };
  for (const Case& c : cases) {
    DumpReader reader(Write("h.bin", c.head + frames));
    EXPECT_EQ(reader.GetMode(), kDumpReaderNone) << c.name;
    EXPECT_FALSE(reader.ReadFrame(0)) << c.name;
  }
}

TEST_F(DumpReaderTest, ApplyImageSizesPushesTheDumpsSizes) {
  DumpReader reader(Write("d.bin", MakeDump(1, 48, 6)));
  // This writes to the shared geometry, where image and source size both take the frame's 48 x 6.
  reader.ApplyImageSizes();
  const ImageGeometry g = GetImageGeometry();
  EXPECT_EQ(g.imageWidth, 48);
  EXPECT_EQ(g.imageHeight, 6);
  EXPECT_EQ(g.sourceWidth, 48);
  EXPECT_EQ(g.sourceHeight, 6);
  EXPECT_EQ(g.calibWidth, 640);
  EXPECT_EQ(g.calibHeight, 480);
  EXPECT_EQ(g.sizeFactor, 1);

  // A marker value: a reader without a dump must leave the geometry alone, so the 1 has to
  // survive.
  SetCalibImageSize(1, 1);
  DumpReader missing(File("none.bin"));
  missing.ApplyImageSizes();
  EXPECT_EQ(GetImageGeometry().calibWidth, 1);
}

// The chunks of a written dump decode with an independent reader.
TEST_F(DumpReaderTest, IndependentReaderDecodesTheChunks) {
  const std::string python = "'" + fixtures::Python() + "'";
  // The import is tried first, so a machine without Python or zlib skips the test instead of
  // failing it.
  if (std::system((python + " -c 'import zlib' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "python3 with zlib not present";
  const std::string path = Write("d.bin", MakeDump(2, 32, 4));
  const std::string out = File("chunks");
  const std::string script = (fixtures::SourceDir() / "tools" / "dump_chunks.py").string();
  const std::string list =
      python + " '" + script + "' '" + path + "' '" + out + "' > '" + File("listing.txt") + "'";
  // The script lists each chunk's tag, followed by the message length except for ENDD, and writes
  // the payloads to files numbered by their place in the dump.
  ASSERT_EQ(std::system(list.c_str()), 0);
  EXPECT_EQ(fixtures::ReadFile(File("listing.txt")),
            "HEAD " + std::to_string(Serialized(MakeHeader("DUMP", 640, 480)).size()) + "\n" +
                "FRME " + std::to_string(Serialized(MakeFrame(1000, 32, 4, 0)).size()) + "\n" +
                "FRME " + std::to_string(Serialized(MakeFrame(2000, 32, 4, 10)).size()) + "\nENDD\n");
  EXPECT_EQ(fixtures::ReadFile(dir / "chunks" / "000-HEAD.bin"), Serialized(MakeHeader("DUMP", 640, 480)));
  EXPECT_EQ(fixtures::ReadFile(dir / "chunks" / "002-FRME.bin"), Serialized(MakeFrame(2000, 32, 4, 10)));

  // protoc accepts each payload as a message, when it is installed.
  if (std::system("protoc --version >/dev/null 2>&1") == 0) {
    // Raw decoding uses no schema, so it checks only that the bytes are a well-formed message.
    for (const char* name : {"000-HEAD.bin", "001-FRME.bin", "002-FRME.bin"}) {
      const std::string decode = "protoc --decode_raw < '" + (dir / "chunks" / name).string() + "' > /dev/null";
      EXPECT_EQ(std::system(decode.c_str()), 0) << name;
    }
  }
  // The independent reader refuses a damaged file.
  std::string bytes = fixtures::ReadFile(path);
  // Byte 20 is past the 12 bytes of tag and lengths, so the damage hits the stored header message
  // and not its lengths.
  bytes[20] ^= 0x10;
  Write("bad.bin", bytes);
  EXPECT_NE(std::system((python + " '" + script + "' '" + File("bad.bin") + "' > /dev/null 2>&1").c_str()), 0);
}

}  // namespace
