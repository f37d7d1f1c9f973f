/*
 * Plays recordings from dump files and bitmap folders through DumpCapture and BitmapCapture and
 * checks which frames reach a consumer, in what order and at what size. The fixture writes small
 * inputs whose pixel patterns encode the frame number; a camera then plays them on its own thread
 * while a recorder pulls frames on another. Run opens the camera and starts the playback, and
 * endless pulls finish when the camera is destroyed or cannot open. Most tests therefore destroy
 * the camera first, join the puller next, and look at the recorded frames last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/cameras/BitmapCapture.h"
#include "capture/cameras/DumpCapture.h"
#include "tests/capture/DumpTestSupport.h"
#include "tests/capture/FrameRecorder.h"

using namespace capture_test;

namespace {

// Pulls frames from a camera on its own thread with Run(-1) until the camera
// is destroyed, recording each.
class Puller : public FrameRecorder {
 public:
  explicit Puller(CameraBase<2>& camera) {
    // Started in the body, when the recorder base and the result are already constructed, because
    // the new thread may use both at once.
    thread_ = std::thread([this, &camera] { result_ = camera.Run(this, -1) ? 1 : 0; });
  }
  // Joining blocks until Run returns. The camera therefore has to be destroyed, or its Run have
  // failed, before a Puller goes out of scope.
  ~Puller() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // -1 while Run has not returned yet, then 1 or 0 for its result.
  int Result() const { return result_.load(); }

 private:
  std::atomic<int> result_{-1};
  std::thread thread_;
};

class PlaybackTest : public CaptureFixture {
 protected:
  std::string WriteDump(const std::string& name, const std::string& bytes) {
    fixtures::WriteFile(dir / name, bytes);
    return File(name);
  }
  // A bitmap folder of `frames` frames: "0_NNNNNN.bmp" (pattern 5 k) and
  // "1_NNNNNN.bmp" (pattern 5 k + 1), 32 x 4.
  std::string MakeFolder(const std::string& name, int frames) {
    std::filesystem::create_directory(dir / name);
    for (int k = 0; k < frames; ++k) {
      for (int camera = 0; camera < 2; ++camera) {
        OwnedImage image(32, 4);
        // Seeds five apart let a test recover the frame number from a left image's first byte: 35
        // / 5 = 7. With 20 frames the largest seed is 5 * 19 + 1 = 96, which still fits a byte.
        FillPattern(image, 5 * k + camera);
        char file[32];
        std::snprintf(file, sizeof file, "%d_%06d.bmp", camera, k);
        EXPECT_TRUE(image.SaveBmp((dir / name / file).string()));
      }
    }
    return File(name);
  }
};

TEST_F(PlaybackTest, DumpCameraPlaysTheRecordingWithItsTimestampsAndLoops) {
  const std::string path = WriteDump("three.bin", MakeDump(3, 32, 4));
  auto camera = std::make_unique<DumpCapture>(path, 32, 4);
  camera->SetControl(kControlPlaybackRate, 100, false);
  Puller puller(*camera);
  ASSERT_TRUE(puller.WaitFor(8));
  camera.reset();
  puller.Join();
  EXPECT_EQ(puller.Result(), 0);  // ended by the destruction
  const auto seen = puller.Seen_();
  int checked = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The dump's timestamps are 1000, 2000 and 3000 for frames 0, 1 and 2, so 3000 gives 3000 /
    // 1000 - 1 = 2.
    const int k = int(seen[i].timestamp / 1000) - 1;
    ASSERT_TRUE(k >= 0 && k < 3) << seen[i].timestamp;
    EXPECT_EQ(seen[i].timestamp % 1000, 0);
    EXPECT_EQ(seen[i].left, PatternBytes(32, 4, 10 * k));
    EXPECT_EQ(seen[i].right, PatternBytes(32, 4, 10 * k + 1));
    // Frames delivered back to back follow the recording's order.
    if (i > 0 && seen[i].frame == seen[i - 1].frame + 1) {
      // The successor wraps at the end of the recording: 1000 % 3000 + 1000 = 2000, but 3000 %
      // 3000 + 1000 = 1000. Pairs with a gap in the counter are left out, since the puller may
      // miss frames at this rate.
      EXPECT_EQ(seen[i].timestamp, seen[i - 1].timestamp % 3000 + 1000);
      ++checked;
    }
  }
  // Without this the order check could pass by never finding two neighbouring frames.
  EXPECT_GT(checked, 3);
}

TEST_F(PlaybackTest, DumpCameraStopsAfterTheFrameCount) {
  // A recording cut off before "ENDD" plays as well.
  SetConfigValue("dump_num_frame", Value(5), false);
  auto camera = std::make_unique<DumpCapture>(WriteDump("cut.bin", MakeDump(3, 32, 4, /*end=*/false)), 32, 4);
  camera->SetControl(kControlPlaybackRate, 100, false);
  Puller puller(*camera);
  // The counter is part of the condition because the camera is also not playing before the
  // puller's thread has opened it.
  ASSERT_TRUE(WaitUntil([&] { return !camera->IsPlaying() && camera->GetFrameCounter() >= 1; }));
  EXPECT_EQ(camera->GetFrameCounter(), 5);
  EXPECT_EQ(camera->GetTimestamp(), 2000);  // frames 0, 1, 2, 0, 1
  camera.reset();  // ends the puller's Run
}

TEST_F(PlaybackTest, DumpCameraRefusesRecordingsWithoutFrames) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A dump has to bring a header of a playable type and at least one frame. The headerless and
  // NONE recordings do hold a complete frame, so there it is the header that decides.
  const Case cases[] = {
      {"calibration file", EncodeMessageChunk(kDumpTagHead, MakeHeader("CALIB", 640, 480)) + EndChunk()},
      {"headerless", EncodeMessageChunk(kDumpTagFrame, MakeFrame(1, 32, 4, 0)) + EndChunk()},
      {"type NONE", EncodeMessageChunk(kDumpTagHead, MakeHeader("NONE")) +
                        EncodeMessageChunk(kDumpTagFrame, MakeFrame(1, 32, 4, 0)) + EndChunk()},
      {"header only", EncodeMessageChunk(kDumpTagHead, MakeHeader("DUMP")) + EndChunk()},
      {"garbage", "not a dump at all"},
  };
  for (const Case& c : cases) {
    DumpCapture camera(WriteDump("x.bin", c.bytes), 32, 4);
    Puller consumer(camera);
    // Returns without the camera being destroyed, because Run gives up as soon as opening fails.
    consumer.Join();
    EXPECT_EQ(consumer.Result(), 0) << c.name;
    EXPECT_FALSE(camera.IsPlaying()) << c.name;
  }
  DumpCapture missing(File("missing.bin"), 32, 4);
  Puller consumer(missing);
  consumer.Join();
  EXPECT_EQ(consumer.Result(), 0);
  EXPECT_TRUE(HasLine("holds no frames to play."));
  EXPECT_TRUE(HasLine("Could not start camera."));
}

TEST_F(PlaybackTest, DumpCameraEndsOnFramesThatDoNotFitTheCamera) {
  Vorn::Message::Frame oneImage = MakeFrame(1000, 32, 4, 0);
  // Drops the second image, which leaves a frame with the left one only.
  oneImage.mutable_images()->RemoveLast();
  const std::string head = EncodeMessageChunk(kDumpTagHead, MakeHeader("DUMP"));
  // The camera takes the size of the dump's first frame; what differs from
  // it later, or lacks an image, ends the playback.
  struct Case {
    const char* name;
    std::string bytes;
    int32_t played;
  };
  // The transposed frame has 16 * 8 = 128 pixels, as many as 32 * 4, so comparing byte counts
  // alone would let it through; width and height have to be compared themselves.
  const Case cases[] = {
      {"one image", head + EncodeMessageChunk(kDumpTagFrame, oneImage) + EndChunk(), 0},
      {"good then wide", head + EncodeMessageChunk(kDumpTagFrame, MakeFrame(1000, 32, 4, 0)) +
                             EncodeMessageChunk(kDumpTagFrame, MakeFrame(2000, 64, 4, 0)) + EndChunk(), 1},
      {"good then transposed", head + EncodeMessageChunk(kDumpTagFrame, MakeFrame(1000, 32, 4, 0)) +
                                   EncodeMessageChunk(kDumpTagFrame, MakeFrame(2000, 16, 8, 0)) + EndChunk(), 1},
  };
  for (const Case& c : cases) {
    // The wait below looks for a message that each case produces, so a line left from the case
    // before would end it too early.
    ClearLines();
    const std::string path = WriteDump("x.bin", c.bytes);
    auto camera = std::make_unique<DumpCapture>(path, 32, 4);
    camera->SetControl(kControlPlaybackRate, 100, false);
    Puller puller(*camera);
    ASSERT_TRUE(WaitUntil([&] { return HasLine("images; playback ends.") && !camera->IsPlaying(); })) << c.name;
    EXPECT_TRUE(HasLine("dump file " + path + ": frame " + std::to_string(c.played) + " does not hold two 32x4"))
        << c.name;
    // One number serves twice: frames count from 0 in the message, so the index of the refused
    // frame equals the number of good frames played before it.
    EXPECT_EQ(camera->GetFrameCounter(), c.played) << c.name;
    camera.reset();
  }
}

TEST_F(PlaybackTest, DumpCameraTakesTheSizeItsRecordingWasMadeIn) {
  // Recorded at 48 x 4 (another camera mode than the 32 x 4 asked for).
  const std::string head = EncodeMessageChunk(kDumpTagHead, MakeHeader("DUMP"));
  const std::string path =
      WriteDump("wide.bin", head + EncodeMessageChunk(kDumpTagFrame, MakeFrame(1000, 48, 4, 0)) +
                                EncodeMessageChunk(kDumpTagFrame, MakeFrame(2000, 48, 4, 0)) + EndChunk());
  auto camera = std::make_unique<DumpCapture>(path, 32, 4);
  // Already true before Run, so a caller can size its buffers from the camera once it is
  // constructed.
  EXPECT_EQ(camera->GetWidth(), 48);
  EXPECT_EQ(camera->GetHeight(), 4);
  camera->SetControl(kControlPlaybackRate, 100, false);
  {
    Puller puller(*camera);
    EXPECT_TRUE(WaitUntil([&] { return camera->GetFrameCounter() >= 2; }));
    EXPECT_FALSE(HasLine("playback ends."));
    camera.reset();  // ends the puller's run
  }
  // Without frames the size asked for holds.
  const DumpCapture empty(WriteDump("empty.bin", head + EndChunk()), 32, 4);
  EXPECT_EQ(empty.GetWidth(), 32);
}

TEST_F(PlaybackTest, BitmapCameraTakesTheSizeItsFolderWasMadeIn) {
  // Made at 32 x 4 (another camera mode than the 48 x 4 asked for).
  auto camera = std::make_unique<BitmapCapture<2>>(MakeFolder("bmp", 2), 48, 4);
  EXPECT_EQ(camera->GetWidth(), 32);
  EXPECT_EQ(camera->GetHeight(), 4);
  camera->SetControl(kControlPlaybackRate, 100, false);
  Puller puller(*camera);
  ASSERT_TRUE(puller.WaitFor(2));
  camera.reset();
  puller.Join();
  for (const auto& s : puller.Seen_()) {
    // Seeds 0 and 5 are the left images of frames 0 and 1. The comparison also covers the length,
    // 32 * 4 bytes and not the 48 * 4 asked for.
    EXPECT_TRUE(s.left == PatternBytes(32, 4, 0) || s.left == PatternBytes(32, 4, 5));
  }
  // Without a bitmap to read the size asked for holds.
  const BitmapCapture<2> missing(File("missing"), 48, 4);
  EXPECT_EQ(missing.GetWidth(), 48);
}

TEST_F(PlaybackTest, PlaybackRateIsClampedAndDestructionStopsTheThread) {
  const std::string path = WriteDump("d.bin", MakeDump(2, 32, 4));
  const std::string folder = MakeFolder("bmp", 2);
  struct Case {
    int32_t value;
    bool force;
    int32_t rate;
  };
  // The rate stays within 1 to 100. Forcing a value does not lift the limits: 500 becomes 100 and
  // -5 becomes 1.
  const Case cases[] = {{100, false, 100}, {7, false, 7}, {0, false, 1}, {0, true, 1}, {-5, true, 1}, {500, true, 100}};
  for (const Case& c : cases) {
    DumpCapture dump(path, 32, 4);
    BitmapCapture<2> bitmaps(folder, 32, 4);
    EXPECT_EQ(dump.GetRate(), 30);
    EXPECT_EQ(bitmaps.GetRate(), 10);
    dump.SetControl(kControlPlaybackRate, c.value, c.force);
    bitmaps.SetControl(kControlPlaybackRate, c.value, c.force);
    EXPECT_EQ(dump.GetRate(), c.rate) << c.value;
    EXPECT_EQ(bitmaps.GetRate(), c.rate) << c.value;
  }
  // At one frame per second the threads sleep when the cameras go; their
  // destructors wake and join them.
  auto dump = std::make_unique<DumpCapture>(path, 32, 4);
  auto bitmaps = std::make_unique<BitmapCapture<2>>(folder, 32, 4);
  dump->SetControl(kControlPlaybackRate, 1, false);
  bitmaps->SetControl(kControlPlaybackRate, 1, false);
  CameraCB* none = nullptr;
  // A count of 0 opens the camera and starts its playback without delivering anything, so the null
  // consumer is not called.
  ASSERT_TRUE(dump->Run(none, 0));
  ASSERT_TRUE(bitmaps->Run(none, 0));
  // Once the first frame is out, a thread at this rate has about a second to wait, so the resets
  // below most likely meet it asleep.
  ASSERT_TRUE(WaitUntil([&] { return dump->GetFrameCounter() >= 1 && bitmaps->GetFrameCounter() >= 1; }));
  dump.reset();
  bitmaps.reset();
}

// A frame recorder that takes 20 ms over each frame, twice a frame's time
// at 100 frames per second.
class SlowRecorder : public FrameRecorder {
 public:
  // Records before it sleeps, so the count that WaitFor watches rises at the start of the pause.
  void OnFrame(ImagePair* images, int64_t timestamp, int32_t frame) override {
    FrameRecorder::OnFrame(images, timestamp, frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

TEST_F(PlaybackTest, EveryFramePlaybackWaitsForTheConsumer) {
  const std::string path = WriteDump("five.bin", MakeDump(5, 32, 4));
  const std::string folder = MakeFolder("bmp", 5);
  for (const bool dump : {true, false}) {
    std::unique_ptr<CameraBase<2>> camera;
    if (dump) {
      camera = std::make_unique<DumpCapture>(path, 32, 4);
    } else {
      camera = std::make_unique<BitmapCapture<2>>(folder, 32, 4);
    }
    camera->SetControl(kControlPlaybackRate, 100, false);
    // Makes playback hold the next frame back until the last one was taken. Without it a consumer
    // this slow would see gaps in the counter.
    camera->SetEveryFrame(true);
    SlowRecorder recorder;
    std::thread puller([&] { camera->Run(&recorder, -1); });
    // EXPECT and not ASSERT, because an early return would destroy a std::thread that is still
    // joinable, and that terminates the program. Twelve frames take the five-frame recording
    // through its end twice.
    EXPECT_TRUE(recorder.WaitFor(12));
    camera.reset();  // ends the puller's Run
    puller.join();
    // No frame was replaced unseen: the counters follow one another, and
    // the dump's frames come in the recording's order.
    const auto seen = recorder.Seen_();
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].frame, seen[i - 1].frame + 1) << (dump ? "dump " : "bitmaps ") << i;
      if (dump) {
        // Wraps after five frames: 4000 is followed by 5000, and 5000 by 5000 % 5000 + 1000 =
        // 1000.
        EXPECT_EQ(seen[i].timestamp, seen[i - 1].timestamp % 5000 + 1000) << i;
      }
    }
  }
}

TEST_F(PlaybackTest, BitmapCameraStepsThroughTheSortedFrames) {
  auto camera = std::make_unique<BitmapCapture<2>>(MakeFolder("twenty", 20), 32, 4);
  ASSERT_EQ(camera->GetFrameSuffixes().size(), 20u);
  // A suffix is the file name from the underscore on, so "0_000000.bmp" and "1_000000.bmp" share
  // one entry and 40 files make 20 frames.
  EXPECT_EQ(*camera->GetFrameSuffixes().begin(), "_000000.bmp");
  EXPECT_TRUE(camera->GetGoodSuffixes().empty());
  camera->SetControl(kControlPlaybackRate, 100, false);
  Puller puller(*camera);
  ASSERT_TRUE(puller.WaitFor(8));
  camera.reset();
  puller.Join();
  const auto seen = puller.Seen_();
  int checked = 0;
  std::vector<int> shown;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The left image of frame k has seed 5 * k, which its first byte shows; 85 gives frame 17.
    const int k = uint8_t(seen[i].left[0]) / 5;
    ASSERT_LT(k, 20);
    EXPECT_EQ(seen[i].left, PatternBytes(32, 4, 5 * k));
    EXPECT_EQ(seen[i].right, PatternBytes(32, 4, 5 * k + 1));
    shown.push_back(k);
    if (i > 0 && seen[i].frame == seen[i - 1].frame + 1) {
      // Adding 20 before the modulo keeps the step positive when playback wraps: from 17 to 4 it
      // is (4 - 17 + 20) % 20 = 7. Playback moves on by 6 to 8 frames at a time, not by one.
      const int step = (k - shown[i - 1] + 20) % 20;
      EXPECT_TRUE(step >= 6 && step <= 8) << shown[i - 1] << " -> " << k;
      EXPECT_GT(seen[i].timestamp, seen[i - 1].timestamp);
      ++checked;
    }
  }
  EXPECT_GT(checked, 3);
}

TEST_F(PlaybackTest, BitmapCameraShowsGoodFramesAboutHalfTheTime) {
  const std::string folder = MakeFolder("good", 20);
  // The file has to hold nine numbers; how they are spread over lines does not matter. Each number
  // marks its own frame and the next one as good, and repeats collapse in the set, so nine times 7
  // leaves frames 7 and 8.
  fixtures::WriteFile(dir / "good" / "goodframes.txt", "7 7 7\n7 7 7 7 7 7\n");
  auto camera = std::make_unique<BitmapCapture<2>>(folder, 32, 4);
  EXPECT_EQ(camera->GetGoodSuffixes(), (std::set<std::string>{"_000007.bmp", "_000008.bmp"}));
  EXPECT_EQ(camera->GetFrameSuffixes().count("s.txt"), 0u);  // "goodframes.txt" has no underscore
  camera->SetControl(kControlPlaybackRate, 100, false);
  Puller puller(*camera);
  ASSERT_TRUE(puller.WaitFor(40));
  camera.reset();
  puller.Join();
  int good = 0;
  for (const auto& s : puller.Seen_()) {
    const int k = uint8_t(s.left[0]) / 5;
    if (k == 7 || k == 8) ++good;
  }
  // Half of the frames come from the good set (and a few more from the
  // others); below a fifth would be far outside chance.
  EXPECT_GE(good, 8);

  // Suffixes of numbers past six digits, and numbers around the limits.
  std::filesystem::create_directory(dir / "wide");
  // Again nine numbers. The folder has no bitmaps, which is no obstacle here: the good suffixes
  // are there after construction, without a Run.
  fixtures::WriteFile(dir / "wide" / "goodframes.txt", "1234567 0 1 2 3 4 5 6 2147483647");
  BitmapCapture<2> wide(File("wide"), 32, 4);
  EXPECT_EQ(wide.GetGoodSuffixes().count("_1234567.bmp"), 1u);
  EXPECT_EQ(wide.GetGoodSuffixes().count("_1234568.bmp"), 1u);
  // The successor of 2147483647 does not fit an int32_t, so it has to be computed in a type that
  // can hold 2147483648.
  EXPECT_EQ(wide.GetGoodSuffixes().count("_2147483648.bmp"), 1u);
}

TEST_F(PlaybackTest, BitmapFoldersThatCannotPlayAreClearErrors) {
  MakeFolder("short", 3);
  fixtures::WriteFile(dir / "short" / "goodframes.txt", "1 2 3");
  MakeFolder("words", 3);
  // Reading stops at the first word that is not a number, so the six numbers after "three" are not
  // counted and the message speaks of 2.
  fixtures::WriteFile(dir / "words" / "goodframes.txt", "1 2 three 4 5 6 7 8 9");
  std::filesystem::create_directory(dir / "empty");
  std::filesystem::create_directory(dir / "plain");
  // A bitmap by its ending, but without an underscore the name yields no suffix and so no frame.
  fixtures::WriteFile(dir / "plain" / "image.bmp", "x");
  struct Case {
    const char* folder;
    const char* line;
  };
  const Case cases[] = {
      {"missing", "holds no frames"}, {"empty", "holds no frames"},        {"plain", "holds no frames"},
      {"short", "holds 3 frame numbers, not 9."}, {"words", "holds 2 frame numbers, not 9."},
  };
  for (const Case& c : cases) {
    BitmapCapture<2> camera(File(c.folder), 32, 4);
    CameraCB* none = nullptr;
    // Constructing a camera on such a folder succeeds; the failure appears when Run tries to open
    // it, even with a count of 0.
    EXPECT_FALSE(camera.Run(none, 0)) << c.folder;
    EXPECT_TRUE(HasLine(c.line)) << c.folder;
  }
  EXPECT_TRUE(HasLine("Could not start camera."));
}

TEST_F(PlaybackTest, BitmapFilesThatFailKeepThePreviousPlane) {
  // Frame 0 has both files; frame 1's right file is missing and its left one
  // has another size: both planes keep frame 0's pixels (or the zeros before).
  const std::string folder = MakeFolder("gaps", 1);
  OwnedImage wide(48, 4);
  // This single file adds the suffix "_000001.bmp", so the folder counts two frames although the
  // second has no right image. Frame 0 still sets the camera's size to 32 x 4, which the 48 x 4
  // file does not fit.
  ASSERT_TRUE(wide.SaveBmp((dir / "gaps" / "0_000001.bmp").string()));
  auto camera = std::make_unique<BitmapCapture<2>>(folder, 32, 4);
  camera->SetControl(kControlPlaybackRate, 100, false);
  Puller puller(*camera);
  ASSERT_TRUE(puller.WaitFor(4));
  camera.reset();
  puller.Join();
  for (const auto& s : puller.Seen_()) {
    // The zeros, 32 * 4 = 128 of them, appear when playback reaches frame 1 before frame 0 has
    // ever been loaded. Pixels of the 48 x 4 file would match neither choice.
    EXPECT_TRUE(s.left == PatternBytes(32, 4, 0) || s.left == std::string(128, '\0'));
    EXPECT_TRUE(s.right == PatternBytes(32, 4, 1) || s.right == std::string(128, '\0'));
  }
}

}  // namespace
