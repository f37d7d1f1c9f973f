/*
 * Tests of recording image pairs to dump files, read back with a chunk splitter or DumpReader. The
 * caller sets a mode, hands over images and a timestamp, and calls Update, which does the file
 * work. Frame mode adds one frame per Update until the mode is set to none and Update runs once
 * more; the automatic, calibration and image modes finish within one Update and fall back. Mode,
 * images and path are state of the writer, so the order of these calls decides what is written.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "capture/recording/DumpReader.h"
#include "capture/recording/DumpWriter.h"
#include "runtime/UserInterfaceLink.h"
#include "tests/capture/DumpTestSupport.h"

using namespace capture_test;

namespace {

class DumpWriterTest : public CaptureFixture {
 protected:
  // Sets both images from patterns (seeds s, s + 1) and the timestamp.
  void Feed(DumpWriter& writer, int64_t timestamp, int seed) {
    FillPattern(left, seed);
    FillPattern(right, seed + 1);
    writer.SetImages(left, right);
    writer.SetFrameTimestamp(timestamp);
  }
  std::vector<Chunk> ChunksOf(const std::string& path, bool* wellFormed = nullptr) {
    std::vector<Chunk> chunks;
    const bool ok = SplitDump(fixtures::ReadFile(path), chunks);
    if (wellFormed) *wellFormed = ok;
    return chunks;
  }
  static std::string Tags(const std::vector<Chunk>& chunks) {
    std::string s;
    for (const Chunk& c : chunks) s += c.tag + " ";
    return s;
  }

  OwnedImage left{32, 4};
  OwnedImage right{32, 4};
};

TEST_F(DumpWriterTest, FrameDumpHasHeaderFramesAndEnd) {
  const std::string path = File("rec.bin");
  DumpWriter writer;
  Vorn::Message::Calibration calibration;
  calibration.set_width(640);
  calibration.set_height(480);
  // Only index 1 is set, and the header still holds two entries, the first of them empty.
  // Calibration and camera info are given before the first Update because the header is the first
  // chunk written.
  writer.SetCalibrationMessage(1, calibration);
  Vorn::Message::CameraInfo info;
  info.set_device_id("RIG-05-ABC");
  info.set_camera_count(2);
  writer.SetCameraInfoMessage(info);
  writer.SetModeWithName(kDumpModeFrames, path);
  for (int i = 0; i < 3; ++i) {
    Feed(writer, 5000 + i, i);
    writer.Update();
  }
  EXPECT_EQ(writer.GetFramesWritten(), 3);
  // The mode before recording was none, so this returns to it. The end chunk is written only when
  // the next Update sees that mode.
  writer.RestorePreviousMode();
  EXPECT_EQ(writer.GetMode(), kDumpModeNone);
  // These images come too late to be recorded: the tags below show three frames.
  Feed(writer, 6000, 9);
  writer.Update();  // mode 0 closes the file
  EXPECT_FALSE(writer.IsFileOpen());
  EXPECT_EQ(writer.GetFramesWritten(), 0);

  bool ok = false;
  const auto chunks = ChunksOf(path, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Tags(chunks), "HEAD FRME FRME FRME ENDD ");
  Vorn::Message::DumpHeader header;
  ASSERT_TRUE(ParseMessageFromArray(header, chunks[0].payload.data(), chunks[0].payload.size()));
  EXPECT_EQ(header.type(), "DUMP");
  EXPECT_EQ(header.camera_info().device_id(), "RIG-05-ABC");
  ASSERT_EQ(header.calibrations_size(), 2);
  EXPECT_FALSE(header.calibrations(0).has_width());
  EXPECT_EQ(header.calibrations(1).width(), 640);
  for (int i = 0; i < 3; ++i) {
    const Chunk& c = chunks[1 + i];
    Vorn::Message::Frame frame;
    ASSERT_TRUE(ParseMessageFromArray(frame, c.payload.data(), c.payload.size()));
    EXPECT_EQ(c.n, c.payload.size());
    EXPECT_EQ(frame.timestamp(), 5000 + i);
    ASSERT_EQ(frame.images_size(), 2);
    EXPECT_EQ(frame.images(0).data(), PatternBytes(32, 4, i));
    EXPECT_EQ(frame.images(1).data(), PatternBytes(32, 4, i + 1));
  }
}

TEST_F(DumpWriterTest, RecordingReadsBackFrameByFrame) {
  const std::string path = File("round.bin");
  {
    DumpWriter writer;
    writer.SetModeWithName(kDumpModeFrames, path);
    for (int i = 0; i < 5; ++i) {
      // Steps of 20 keep the seeds apart: frame 0 uses 0 and 1, frame 1 uses 20 and 21, so a
      // mixed-up frame or camera shows.
      Feed(writer, 1000000 + 16667 * i, 20 * i);
      writer.Update();
    }
    // Closing takes both the mode change and an Update; without them the file would have no end
    // chunk.
    writer.SetMode(kDumpModeNone);
    Feed(writer, 0, 0);
    writer.Update();
  }
  DumpReader reader(path);
  ASSERT_EQ(reader.GetMode(), kDumpReaderFrames);
  EXPECT_EQ(reader.GetIndexedFrameCount(), 5);
  EXPECT_EQ(reader.GetWidth(), 32);
  EXPECT_EQ(reader.GetHeight(), 4);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(reader.ReadFrame(i));
    EXPECT_EQ(reader.GetTimestamp(), 1000000 + 16667 * i);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.GetImageData(0)), 128), PatternBytes(32, 4, 20 * i));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.GetImageData(1)), 128),
              PatternBytes(32, 4, 20 * i + 1));
    EXPECT_EQ(reader.GetImageData(2), nullptr);
  }
}

TEST_F(DumpWriterTest, CalibrationFileAndAutomaticDumpShapes) {
  DumpWriter calib(File("calib.bin"));
  Vorn::Message::Calibration c;
  c.set_width(640);
  c.set_height(480);
  calib.SetCalibrationMessage(0, c);
  calib.SetMode(kDumpModeCalib);
  // No images are needed in this mode: one Update writes the header and the end chunk.
  calib.Update();
  EXPECT_EQ(calib.GetMode(), kDumpModeNone);  // back to the previous mode
  EXPECT_EQ(Tags(ChunksOf(File("calib.bin"))), "HEAD ENDD ");

  DumpWriter automatic;
  automatic.SetModeWithName(kDumpModeAuto, File("robust"));
  Feed(automatic, 77, 1);
  automatic.Update();
  EXPECT_FALSE(automatic.IsReady());
  EXPECT_EQ(automatic.GetMode(), kDumpModeNone);
  const std::string path = automatic.GetCurrentPath();
  ASSERT_EQ(path.size(), File("robust").size() + 11);  // "-", six digits, ".bin"
  EXPECT_EQ(path.substr(0, File("robust-").size()), File("robust-"));
  EXPECT_EQ(path.substr(path.size() - 4), ".bin");
  EXPECT_EQ(Tags(ChunksOf(path)), "FRME ENDD ");
  DumpReader reader(path);
  // An automatic dump holds a single frame and no header chunk, so the reader recognises it but
  // does not play it.
  EXPECT_EQ(reader.GetMode(), kDumpReaderNoHeader);
  EXPECT_FALSE(reader.ReadFrame(0));
}

TEST_F(DumpWriterTest, NamesMadeInTheSameSecondDoNotReplaceEachOther) {
  const std::string prefix = File("auto");
  std::vector<std::string> paths;
  DumpWriter writer;
  for (int i = 0; i < 3; ++i) {
    // Set again in each round because an automatic dump puts the mode back to none.
    writer.SetModeWithName(kDumpModeAuto, prefix);
    Feed(writer, 100 + i, i);
    writer.Update();
    paths.push_back(writer.GetCurrentPath());
  }
  // Within one second the names run "auto-HHMMSS.bin", "auto-HHMMSS-1.bin", ...
  // (a change of second in between gives a fresh name instead).
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), 3u);
  // Reading each timestamp back shows that no earlier file was overwritten by a later one.
  for (int i = 0; i < 3; ++i) {
    DumpReader reader(paths[i]);
    EXPECT_EQ(reader.GetMode(), kDumpReaderNoHeader) << paths[i];
    std::vector<Chunk> chunks = ChunksOf(paths[i]);
    ASSERT_EQ(chunks.size(), 2u);
    Vorn::Message::Frame frame;
    ASSERT_TRUE(ParseMessageFromArray(frame, chunks[0].payload.data(), chunks[0].payload.size()));
    EXPECT_EQ(frame.timestamp(), 100 + i);
  }
}

TEST_F(DumpWriterTest, EmptyPrefixNamesSixDigitsInTheWorkingDirectory) {
  fixtures::WorkingDirectory inDir(dir.path());
  {
    DumpWriter writer;
    writer.SetMode(kDumpModeFrames);
    Feed(writer, 1, 1);
    writer.Update();
    const std::string path = writer.GetCurrentPath();
    // Six digits and ".bin" make 10 characters: with no prefix there is no dash either. The path
    // is relative, so the check below puts the fixture's folder in front of it.
    EXPECT_EQ(path.size(), 10u) << path;
    EXPECT_TRUE(std::filesystem::exists(dir / path)) << path;
  }
}

TEST_F(DumpWriterTest, NothingHappensBeforeImagesOrCalibrations) {
  // Even the modes that finish in one Update keep waiting: the mode stays as set while there is
  // nothing to write.
  for (int32_t mode : {kDumpModeNone, kDumpModeCalib, kDumpModeFrames, kDumpModeImages, kDumpModeAuto}) {
    DumpWriter writer(File("never.bin"));
    writer.SetMode(mode);
    writer.SetFrameTimestamp(5);
    writer.Update();
    EXPECT_EQ(writer.GetMode(), mode);
    EXPECT_FALSE(std::filesystem::exists(File("never.bin"))) << mode;
  }
  // Catches output under another name too, such as the folder of the image mode.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(DumpWriterTest, DestroyedWhileOpenLeavesCompleteChunksWithoutEnd) {
  const std::string path = File("cut.bin");
  {
    DumpWriter writer;
    writer.SetModeWithName(kDumpModeFrames, path);
    for (int i = 0; i < 4; ++i) {
      Feed(writer, 10 + i, i);
      writer.Update();
    }
  }
  bool ok = true;
  const auto chunks = ChunksOf(path, &ok);
  EXPECT_TRUE(ok);  // every chunk complete, the file just stops
  EXPECT_EQ(Tags(chunks), "HEAD FRME FRME FRME FRME ");
  DumpReader reader(path);
  ASSERT_EQ(reader.GetIndexedFrameCount(), 4);
  for (int i = 3; i >= 0; --i) {  // seeking back after the scan hit the end of the file
    ASSERT_TRUE(reader.ReadFrame(i)) << i;
    EXPECT_EQ(reader.GetTimestamp(), 10 + i);
  }
}

// A user-interface link that records the announced paths.
class RecordingLink : public UserInterfaceLink {
 public:
  void OnCheckForUpdates() override {}
  void OnUpdatingFirmware() override {}
  void OnFinishedFirmware() override {}
  void OnResumeApp() override {}
  void OnEnterRobustMode() override {}
  void OnExitRobustMode() override {}
  void OnDeviceUnplugged() override {}
  void OnDevicePluggedIn() override {}
  void OnAutoDumpSaved(const std::string& path) override { paths.push_back(path); }
  std::vector<std::string> paths;
};

TEST_F(DumpWriterTest, FailedOpenOrWriteIsReportedAndNeverAnnounced) {
  RecordingLink link;
  ASSERT_TRUE(RegisterUserInterfaceLink(&link));
  struct Case {
    std::string name;  // prefix of the automatic dump
    const char* line;
  };
  const Case cases[] = {
      {File("missing-folder/auto"), "cannot open file for dumping."},
  };
  for (const Case& c : cases) {
    DumpWriter writer;
    writer.SetModeWithName(kDumpModeAuto, c.name);
    Feed(writer, 1, 1);
    writer.Update();
    EXPECT_TRUE(HasLine(c.line)) << c.name;
    // A failed dump leaves no path behind, and the mode still falls back to none, so later Updates
    // do not try again.
    EXPECT_EQ(writer.GetCurrentPath(), "");
    EXPECT_EQ(writer.GetMode(), kDumpModeNone);
  }
  // A device that takes no data: the open succeeds, the flush fails.
  if (access("/dev/full", W_OK) == 0) {
    DumpWriter writer("/dev/full");
    writer.SetMode(kDumpModeFrames);
    for (int i = 0; i < 3; ++i) {
      Feed(writer, 1 + i, 1);
      writer.Update();
    }
    EXPECT_TRUE(HasLine("error writing dump file"));
    EXPECT_EQ(writer.GetCurrentPath(), "");
    EXPECT_FALSE(writer.IsFileOpen());
    writer.SetMode(kDumpModeAuto);
    Feed(writer, 9, 1);
    writer.Update();
    EXPECT_EQ(writer.GetCurrentPath(), "");
  }
  EXPECT_TRUE(link.paths.empty());

  // A dump that was written and closed is announced with its path.
  DumpWriter writer;
  writer.SetModeWithName(kDumpModeAuto, File("good"));
  Feed(writer, 1, 1);
  writer.Update();
  ASSERT_EQ(link.paths.size(), 1u);
  EXPECT_EQ(link.paths[0], writer.GetCurrentPath());
  // The registered pointer is to a local object, so it has to be taken back before the test
  // returns.
  ClearUserInterfaceLink();
}

TEST_F(DumpWriterTest, ImagePairsGoToATimeStampedFolder) {
  SetImageSize(32, 4);
  {
    fixtures::WorkingDirectory inDir(dir.path());
    DumpWriter writer;
    for (int i = 0; i < 2; ++i) {
      // Image mode writes one pair and falls back, so it is set for each pair. Both pairs have to
      // land in the same folder, numbered 0 and 1.
      writer.SetMode(kDumpModeImages);
      Feed(writer, i, 40 * i);
      writer.Update();
      EXPECT_EQ(writer.GetMode(), kDumpModeNone);
    }
  }
  std::vector<std::filesystem::path> folders;
  // The folder's name depends on the time, so it is found by listing.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  for (int i = 0; i < 2; ++i) {
    for (int cam = 0; cam < 2; ++cam) {
      char name[32];
      // The camera comes first, then the pair: image1_00001.bmp is the right image of the second
      // pair, made from seed 40 + 1.
      std::snprintf(name, sizeof name, "image%d_%05d.bmp", cam, i);
      OwnedImage loaded;
      ASSERT_TRUE(loaded.LoadBmp(folders[0] / name)) << name;
      EXPECT_EQ(loaded.bytes(), PatternBytes(32, 4, 40 * i + cam));
    }
  }
}

TEST_F(DumpWriterTest, ThreadsFeedingAndUpdatingNeverTearAFrame) {
  const std::string path = File("threads.bin");
  DumpWriter writer;
  writer.SetModeWithName(kDumpModeFrames, path);
  std::atomic<bool> done{false};
  std::atomic<bool> started{false};
  std::thread feeder([&] {
    OwnedImage a(32, 4), b(32, 4);
    for (int i = 0; !done.load(); ++i) {
      // A pair is filled with a single byte value, so a mix of two pairs shows as unequal bytes.
      // The buffers are filled again soon after SetImages returns, so frames stay whole only if
      // the writer no longer reads them by then.
      std::memset(a.data, i & 0xFF, 128);
      std::memset(b.data, i & 0xFF, 128);
      writer.SetImages(a, b);
      started = true;
    }
  });
  while (!started.load()) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) {
    writer.SetFrameTimestamp(i + 1);
    // Each Update has to write a frame whether or not the feeder has brought a new pair, so the
    // count is 200 at any speed of the two threads.
    writer.Update();
  }
  done = true;
  feeder.join();
  writer.SetMode(kDumpModeNone);
  writer.Update();

  DumpReader reader(path);
  ASSERT_EQ(reader.GetIndexedFrameCount(), 200);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(reader.ReadFrame(i));
    const uint8_t* l = reader.GetImageData(0);
    const uint8_t* r = reader.GetImageData(1);
    // Comparing the right image with l[0] as well catches a pair put together from two different
    // SetImages calls.
    for (int k = 0; k < 128; ++k) ASSERT_TRUE(l[k] == l[0] && r[k] == l[0]) << "frame " << i;
  }
}

}  // namespace
