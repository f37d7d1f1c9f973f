#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/cameras/ImageDumpReader.h"
#include "capture/cameras/ImageSequenceReader.h"
#include "capture/device/LegacyCapture.h"
#include "tests/capture/DumpTestSupport.h"
#include "tests/capture/FrameRecorder.h"

using namespace capture_test;

namespace {

// Pulls frames from a camera with Run(-1) on its own thread until the camera
// is destroyed, recording each. Destroys the camera, if still there, before
// it joins.
class PairPuller : public FrameRecorder {
 public:
  explicit PairPuller(std::unique_ptr<LegacyCapture>& camera) : camera_(camera) {
    CameraBase<2>* c = camera.get();
    thread_ = std::thread([this, c] { c->Run(this, -1); });
  }
  ~PairPuller() { Join(); }
  void Join() {
    camera_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<LegacyCapture>& camera_;
  std::thread thread_;
};

class PairedCameraTest : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    SetImageSize(32, 4);
    SetSourceImageSize(32, 4);
  }
  // cam0/img_NNNNN.bmp and cam1/img_NNNNN.bmp for numbers first .. first +
  // count - 1, with patterns 7 n + camera; both series become the
  // "camera_specification_0/1" settings and the camera type "BMP".
  void MakeSeries(int first, int count) {
    for (int camera = 0; camera < 2; ++camera) {
      std::filesystem::create_directories(dir / ("cam" + std::to_string(camera)));
      for (int n = first; n < first + count; ++n) {
        OwnedImage image(32, 4);
        FillPattern(image, 7 * n + camera);
        char name[64];
        std::snprintf(name, sizeof name, "cam%d/img_%05d.bmp", camera, n);
        ASSERT_TRUE(image.SaveBmp(File(name)));
      }
      char spec[64];
      std::snprintf(spec, sizeof spec, "cam%d/img_%05d.bmp", camera, first);
      SetConfigValue(camera == 0 ? "camera_specification_0" : "camera_specification_1", Value(File(spec)), false);
    }
    SetConfigValue("camera_type", Value(std::string("BMP")), false);
  }
  void UseDump(const std::string& bytes) {
    fixtures::WriteFile(dir / "rec.bin", bytes);
    SetConfigValue("camera_specification_0", Value(File("rec.bin")), false);
    SetConfigValue("camera_specification_1", Value(File("unused.bin")), false);
    SetConfigValue("camera_type", Value(std::string("DUMP")), false);
  }
};

TEST_F(PairedCameraTest, PairsTwoBitmapSeriesInOrderAndStopsAtTheirEnd) {
  MakeSeries(7, 40);
  auto camera = std::make_unique<LegacyCapture>(32, 4);
  ASSERT_TRUE(camera->HasSources());
  EXPECT_EQ(camera->GetSourceKind(), kSourceSequence);
  EXPECT_FALSE(camera->HasThreadedSources());
  EXPECT_EQ(camera->GetDeviceId(), "RIG-00");
  EXPECT_EQ(camera->GetRevision(), 1);
  PairPuller puller(camera);
  // Every file pair is published once; the end of the series is reported and
  // the process goes on.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!HasLine("paired camera: camera 0 has no new frame.") && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(HasLine("paired camera: camera 0 has no new frame."));
  EXPECT_EQ(camera->GetPairsPublished(), 40);
  // The last pair stays for a consumer that was not yet waiting (a loaded
  // machine may start the puller's thread after the series ended).
  EXPECT_TRUE(WaitUntil([&] {
    const auto seen = puller.Seen_();
    return !seen.empty() && seen.back().timestamp == 40;
  }));
  puller.Join();
  // The consumer sees the newest pair when it asks, so it may miss some.
  const auto seen = puller.Seen_();
  ASSERT_FALSE(seen.empty());
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each series stamps its frames 1, 2, 3, ...; file n pairs with file n.
    const int n = int(seen[i].timestamp) - 1 + 7;
    ASSERT_TRUE(n >= 7 && n < 47) << seen[i].timestamp;
    if (i > 0) {
      EXPECT_GT(seen[i].timestamp, seen[i - 1].timestamp);
    }
    EXPECT_EQ(seen[i].left, PatternBytes(32, 4, 7 * n)) << n;
    EXPECT_EQ(seen[i].right, PatternBytes(32, 4, 7 * n + 1)) << n;
  }
}

TEST_F(PairedCameraTest, PairsOneDumpsTwoCamerasWithTheDumpsTimestamps) {
  UseDump(MakeDump(3, 32, 4));
  auto camera = std::make_unique<LegacyCapture>(32, 4);
  ASSERT_TRUE(camera->HasSources());
  EXPECT_EQ(camera->GetSourceKind(), kSourceDump);
  PairPuller puller(camera);
  ASSERT_TRUE(puller.WaitFor(7));
  puller.Join();
  const auto seen = puller.Seen_();
  for (size_t i = 0; i < seen.size(); ++i) {
    // The playback loops over the three frames (1000, 2000, 3000); both
    // images of a pair come from the frame its timestamp names.
    const int k = int(seen[i].timestamp / 1000) - 1;
    ASSERT_TRUE(k >= 0 && k < 3 && seen[i].timestamp % 1000 == 0) << seen[i].timestamp;
    EXPECT_EQ(seen[i].left, PatternBytes(32, 4, 10 * k)) << i;
    EXPECT_EQ(seen[i].right, PatternBytes(32, 4, 10 * k + 1)) << i;
  }
}

TEST_F(PairedCameraTest, DumpFramesThatRepeatATimestampArePassedOver) {
  std::string file = EncodeMessageChunk(kDumpTagHead, MakeHeader("DUMP"));
  const int64_t stamps[] = {1000, 1000, 1000, 2000};
  for (int i = 0; i < 4; ++i) file += EncodeMessageChunk(kDumpTagFrame, MakeFrame(stamps[i], 32, 4, 10 * i));
  file += EndChunk();
  fixtures::WriteFile(dir / "rep.bin", file);
  DumpReader reader(File("rep.bin"));
  ImageDumpReader source(1, &reader);
  int64_t timestamp = 0;
  int32_t counter = 0;
  ASSERT_TRUE(source.UpdateOneFrame(timestamp, counter));
  EXPECT_EQ(timestamp, 1000);
  ASSERT_TRUE(source.UpdateOneFrame(timestamp, counter));
  EXPECT_EQ(timestamp, 2000);
  EXPECT_EQ(counter, 2);
  const FastImage& image = source.CurrentImage();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data), 128), PatternBytes(32, 4, 31));

  // Every frame at one timestamp: after the first, a step gives up quickly.
  std::string same = EncodeMessageChunk(kDumpTagHead, MakeHeader("DUMP"));
  for (int i = 0; i < 3; ++i) same += EncodeMessageChunk(kDumpTagFrame, MakeFrame(5000, 32, 4, i));
  fixtures::WriteFile(dir / "same.bin", same + EndChunk());
  DumpReader sameReader(File("same.bin"));
  ImageDumpReader sameSource(0, &sameReader);
  ASSERT_TRUE(sameSource.UpdateOneFrame(timestamp, counter));
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(sameSource.UpdateOneFrame(timestamp, counter));
}

TEST_F(PairedCameraTest, DumpFramesWithoutAnImageOfTheSourceSizeAreNotRead) {
  UseDump(MakeDump(2, 48, 4));
  DumpReader reader(File("rec.bin"));
  ImageDumpReader wrongSize(0, &reader);
  int64_t timestamp = 0;
  int32_t counter = 0;
  EXPECT_FALSE(wrongSize.UpdateOneFrame(timestamp, counter));
  EXPECT_TRUE(HasLine("has no image 0 of the source's size"));
  ImageDumpReader noReader(0, nullptr);
  EXPECT_FALSE(noReader.UpdateOneFrame(timestamp, counter));
  SetSourceImageSize(48, 4);
  ImageDumpReader third(2, &reader);  // the frames hold two images
  EXPECT_FALSE(third.UpdateOneFrame(timestamp, counter));
}

TEST_F(PairedCameraTest, SequenceFileNamesCountFromTheFirstFile) {
  struct Case {
    const char* spec;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"a/b_00007.bmp", "a/b_00007.bmp", "a/b_00008.bmp"},
      {"x99999.bmp", "x99999.bmp", "x100000.bmp"},  // five digits is a minimum width
      {"00000.bmp", "00000.bmp", "00001.bmp"},
  };
  for (const Case& c : cases) {
    OwnedImage image(32, 4);
    FillPattern(image, 1);
    std::filesystem::create_directories(std::filesystem::path(File(c.first)).parent_path());
    ASSERT_TRUE(image.SaveBmp(File(c.first)));
    ImageSequenceReader reader(File(c.spec), 0);
    EXPECT_EQ(reader.NextFileName(), File(c.first));
    int64_t timestamp = 0;
    int32_t counter = 0;
    ASSERT_TRUE(reader.UpdateOneFrame(timestamp, counter)) << c.spec;
    EXPECT_EQ(timestamp, 1);
    EXPECT_EQ(reader.NextFileName(), File(c.second));
    // The next file is missing: the series ends without a new frame.
    EXPECT_FALSE(reader.UpdateOneFrame(timestamp, counter));
  }
  for (const char* bad : {"noframe.bmp", "abc.png", "img_0x001.bmp"}) {
    ClearLines();
    ImageSequenceReader reader(File(bad), 0);
    int64_t timestamp = 0;
    int32_t counter = 0;
    EXPECT_FALSE(reader.UpdateOneFrame(timestamp, counter)) << bad;
    EXPECT_TRUE(HasLine("must end in five digits")) << bad;
  }
}

TEST_F(PairedCameraTest, TimingFollowsTheSourcesFrameRate) {
  MakeSeries(0, 1);
  struct Case {
    double rate;
    int32_t half, threshold, period;
  };
  const Case cases[] = {
      {60, 8, 4, 2},   {57.5, 8, 4, 2},  {30, 16, 8, 2},  {214, 2, 1, 8},
      {4, 125, 62, 2}, {0.5, 500, 250, 2}, {1000, 0, 0, 1}, {0, 500, 250, 2},
  };
  for (const Case& c : cases) {
    SetConfigValue("camera_framerate", Value(c.rate), false);
    LegacyCapture camera(32, 4);
    ASSERT_TRUE(camera.HasSources());
    EXPECT_EQ(camera.GetSource(0)->GetHalfFramePeriodMs(), c.half) << c.rate;
    camera.SetupTiming();
    EXPECT_EQ(camera.GetSyncThreshold(), c.threshold) << c.rate;
    EXPECT_EQ(camera.GetExposurePeriod(), c.period) << c.rate;
  }
}

TEST_F(PairedCameraTest, DestroyedWhileRunningManyTimes) {
  MakeSeries(0, 3);
  for (int round = 0; round < 24; ++round) {
    auto camera = std::make_unique<LegacyCapture>(32, 4);
    // Half the rounds run threaded sources, whose threads pace and publish
    // while the pairing thread waits on their slots.
    camera->SetThreadedSources(round % 2 == 1);
    PairPuller puller(camera);
    // A Run that starts once destruction has begun is not allowed; wait for it.
    ASSERT_TRUE(WaitUntil([&] { return camera->IsOpen(); }));
    if (round % 3 == 0) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (camera->GetPairsPublished() == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    puller.Join();  // destroys the camera while it runs
  }
}

TEST_F(PairedCameraTest, ThreadedSourcesArePairedThroughTheirSlots) {
  MakeSeries(0, 60);
  auto camera = std::make_unique<LegacyCapture>(32, 4);
  camera->SetThreadedSources(true);
  PairPuller puller(camera);
  ASSERT_TRUE(WaitUntil([&] { return camera->GetPairsPublished() >= 3; }));
  puller.Join();
  const auto seen = puller.Seen_();
  for (size_t i = 0; i < seen.size(); ++i) {
    // Pairs follow each other in time; the left image is the one its
    // timestamp names, the right one a frame of the other series.
    const int n = int(seen[i].timestamp) - 1;
    ASSERT_TRUE(n >= 0 && n < 60) << seen[i].timestamp;
    if (i > 0) {
      EXPECT_GT(seen[i].timestamp, seen[i - 1].timestamp);
    }
    EXPECT_EQ(seen[i].left, PatternBytes(32, 4, 7 * n));
    bool rightFound = false;
    for (int m = 0; m < 60; ++m) rightFound = rightFound || seen[i].right == PatternBytes(32, 4, 7 * m + 1);
    EXPECT_TRUE(rightFound) << i;
  }
}

}  // namespace
