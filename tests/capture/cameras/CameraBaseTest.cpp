/*
 * Drives CameraBase through a source without hardware. The tests hand raw frames to OnFrameArrived
 * on their own thread, while Run, often on a second thread, delivers the newest one to a recording
 * consumer as a left and a right image. Most pictures are seeded by their timestamp, which ties
 * what the consumer received to the push it came from. The control, exposure and revision tests
 * need no second thread: they call the camera directly and read back its values and what it would
 * have sent to the device. A reader thread has to be joined before the recorder it writes to goes
 * out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "capture/cameras/CameraBase.h"
#include "runtime/Logging.h"
#include "tests/capture/DumpTestSupport.h"
#include "tests/capture/FrameRecorder.h"

using namespace capture_test;

namespace {

// A source that records what the base sends to it.
class TestCamera : public CameraBase<2> {
 public:
  // The defaults describe a raw frame of 2 * 32 * 4 = 256 bytes, which is what Push builds. A
  // camera made with another size or pixel code needs its own raw data.
  TestCamera(int32_t w = 32, int32_t h = 4, int32_t code = kPixelHalves) : CameraBase<2>(w, h, code) {}
  bool Open() override {
    ++opens;
    return openResult;
  }
  void SetDeviceControl(int32_t id, int32_t value) override { sent.push_back({id, value}); }
  double Decompand(int32_t level) override {
    // Notes the level and passes it on, so exposure is still computed by the base. One entry
    // appears for each measuring step, which lets tests count the steps as well as check their
    // levels.
    levels.push_back(level);
    return CameraBase<2>::Decompand(level);
  }
  using CameraBase<2>::SetDeviceId;

  // Atomic because Run, which calls Open, may be on another thread than the test that reads the
  // count.
  std::atomic<int> opens{0};
  bool openResult = true;
  std::vector<std::pair<int32_t, int32_t>> sent;
  std::vector<int32_t> levels;
};

// Records every frame it is given: timestamp, counter and both images.
using RecordingConsumer = capture_test::FrameRecorder;

// A raw frame of layout 2: left pattern (seed s) above right pattern (s + 1).
std::string RawHalves(uint32_t w, uint32_t h, int seed) {
  return PatternBytes(w, h, seed) + PatternBytes(w, h, seed + 1);
}

void Push(TestCamera& camera, int64_t timestamp) {
  // The timestamp doubles as the pattern seed: timestamp 7 gives a left image of seed 7 and a
  // right one of seed 8.
  const std::string raw = RawHalves(32, 4, int(timestamp));
  camera.OnFrameArrived(reinterpret_cast<const uint8_t*>(raw.data()), timestamp);
}

// Pushes frames with timestamps from `first` on until `done` holds.
template <class Done>
int64_t PushUntil(TestCamera& camera, int64_t first, Done done) {
  int64_t t = first;
  // The limit keeps a broken hand-over from hanging the test run. Reaching it is not reported
  // here, so callers check afterwards what has arrived. The returned timestamp is the first one
  // not yet used.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < limit) {
    Push(camera, t++);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return t;
}

using CameraBaseTest = CaptureFixture;

TEST_F(CameraBaseTest, RawFrameSizeFollowsThePixelCode) {
  struct Case {
    int32_t code, raw, bytes;
  };
  // The raw size covers both images, and the sample size does not follow from it: code 3 needs 10
  // * 640 * 240 / 4 = 384000 bytes for 307200 samples, 1.25 bytes each, yet reports 2 bytes per
  // sample. Code 32 is not a known layout and gives 0 for both.
  const Case cases[] = {{0, 2 * 640 * 240, 1},  {2, 2 * 640 * 240, 1},  {3, 10 * 640 * 240 / 4, 2},
                        {13, 384000, 2},        {14, 3 * 640 * 240, 2}, {24, 460800, 2},
                        {25, 4 * 640 * 240, 2}, {31, 614400, 2},        {32, 0, 0}};
  for (const Case& c : cases) {
    TestCamera camera(640, 240, c.code);
    EXPECT_EQ(camera.GetRawFrameSize(), c.raw) << c.code;
    EXPECT_EQ(camera.GetBytesPerSample(), c.bytes) << c.code;
  }
}

TEST_F(CameraBaseTest, FramesAreSplitByPixelCode) {
  const uint32_t w = 16, h = 2;
  // The 2 * 16 * 2 = 64 bytes count from 0 to 63, so no two are equal and a single misplaced byte
  // shows up.
  std::string raw(2 * w * h, '\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = char(i);
  std::string evens, odds, leftRows, rightRows;
  for (size_t i = 0; i < raw.size(); i += 2) {
    evens += raw[i];
    odds += raw[i + 1];
  }
  for (uint32_t y = 0; y < h; ++y) {
    // A raw row holds both images and is 2 * 16 = 32 bytes long: in row 1 the left part is bytes
    // 32 to 47, the right part 48 to 63.
    leftRows += raw.substr(y * 2 * w, w);
    rightRows += raw.substr(y * 2 * w + w, w);
  }
  struct Case {
    int32_t code;
    std::string left, right;
  };
  const Case cases[] = {{kPixelInterleaved, evens, odds},
                        {kPixelSideBySide, leftRows, rightRows},
                        {kPixelHalves, raw.substr(0, w * h), raw.substr(w * h)}};
  for (const Case& c : cases) {
    TestCamera camera(w, h, c.code);
    RecordingConsumer consumer;
    std::thread reader([&] { camera.Run(&consumer, 1); });
    // The same picture is pushed again and again, but with a rising timestamp, since a repeated
    // one would be dropped. The loop ends once the reader has received a frame.
    for (int64_t t = 1; consumer.Count() == 0; ++t) {
      camera.OnFrameArrived(reinterpret_cast<const uint8_t*>(raw.data()), t);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    EXPECT_EQ(consumer.Seen_()[0].left, c.left) << c.code;
    EXPECT_EQ(consumer.Seen_()[0].right, c.right) << c.code;
  }
}

TEST_F(CameraBaseTest, RunOpensOnceAndReportsOpenFailures) {
  TestCamera camera;
  RecordingConsumer consumer;
  camera.openResult = false;
  EXPECT_FALSE(camera.Run(&consumer, 0));
  EXPECT_FALSE(camera.Run(&consumer, 0));
  EXPECT_EQ(camera.opens.load(), 2);
  EXPECT_TRUE(HasLine("Could not start camera."));
  camera.openResult = true;
  EXPECT_TRUE(camera.Run(&consumer, 0));  // count 0: opens, delivers nothing
  EXPECT_TRUE(camera.Run(&consumer, 0));
  // Two failed attempts and one success make three. A failure leaves the camera closed, so the
  // next Run tries again; after the success the last Run finds it open already.
  EXPECT_EQ(camera.opens.load(), 3);
  EXPECT_EQ(consumer.Count(), 0u);
}

TEST_F(CameraBaseTest, OpenFailureIsACriticalLogRecordWhileLoggingRuns) {
  std::ostringstream log;
  SetConfigValue("debug_output_mode", Value(std::string("custom")), false);
  SetConfigValue("print_timestamps_in_log", Value(false), false);
  SetCustomLogStream(&log);
  StartLogging();
  // Logging may come up some time after StartLogging returns, and a failure before that would not
  // reach the stream. The wait is bounded at 5000 pauses of 1 ms.
  for (int i = 0; i < 5000 && !LoggingRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(LoggingRunning());
  {
    TestCamera camera;
    camera.openResult = false;
    RecordingConsumer consumer;
    EXPECT_FALSE(camera.Run(&consumer, 1));
  }
  StopLogging();
  // The stream is a local variable, so the logger has to let go of it before the test returns.
  SetCustomLogStream(nullptr);
  ReadLogSettings();
  EXPECT_NE(log.str().find("[Critical] [EC_CANNOT_STREAM] Could not start camera.\n"), std::string::npos)
      << log.str();
  // The message takes one way or the other: with logging running it goes to the log stream and not
  // to the lines that HasLine searches, where the test above finds it.
  EXPECT_FALSE(HasLine("Could not start camera."));
}

TEST_F(CameraBaseTest, EachFrameIsHandedOverOnceAndTheNewestFirst) {
  TestCamera camera;
  RecordingConsumer consumer;
  ASSERT_TRUE(camera.Run(&consumer, 0));
  // Two frames while no consumer waits: the newer replaces the older, and
  // the next Run hands it over without waiting.
  Push(camera, 1);
  Push(camera, 2);
  EXPECT_EQ(camera.GetFrameCounter(), 2);
  // No second thread is needed here, because a frame is already waiting and Run returns as soon as
  // it has delivered it.
  ASSERT_TRUE(camera.Run(&consumer, 1));
  ASSERT_EQ(consumer.Count(), 1u);
  EXPECT_EQ(consumer.Seen_()[0].timestamp, 2);
  EXPECT_EQ(consumer.Seen_()[0].frame, 2);
  // Frame 2 is not handed over again: the next calls wait for newer ones.
  std::atomic<bool> result{false};
  std::thread reader([&] { result = camera.Run(&consumer, 3); });
  PushUntil(camera, 3, [&] { return consumer.Count() >= 4; });
  reader.join();
  EXPECT_TRUE(result.load());
  ASSERT_EQ(consumer.Count(), 4u);
  for (size_t i = 1; i < 4; ++i) {
    const auto s = consumer.Seen_()[i];
    // Counters rise but may skip values: a push that comes before the consumer took the previous
    // frame replaces it.
    EXPECT_GT(s.frame, consumer.Seen_()[i - 1].frame);
    EXPECT_EQ(s.frame, int32_t(s.timestamp));  // one accepted frame per timestamp
    EXPECT_EQ(s.left, PatternBytes(32, 4, int(s.timestamp)));
    EXPECT_EQ(s.right, PatternBytes(32, 4, int(s.timestamp) + 1));
  }
}

TEST_F(CameraBaseTest, AFrameHandedOverWhileTheConsumerIsBusyIsNotLost) {
  // The consumer works a while after each frame before it calls Run again;
  // the source hands over the next frame as soon as the last one was taken,
  // so every frame but the first arrives while the consumer is outside Run.
  constexpr int kFrames = 20;
  TestCamera camera;
  RecordingConsumer consumer;
  std::atomic<bool> finished{false};
  std::thread reader([&] {
    for (int i = 0; i < kFrames && camera.Run(&consumer, 1); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    finished = true;
  });
  int delivered = 0;
  for (int k = 1; k <= kFrames; ++k) {
    Push(camera, k);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (consumer.Count() < size_t(k) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Two seconds without delivery mean that the frame was lost. Leaving the loop keeps delivered
    // at the last good frame, so the comparison below fails with the number that was reached.
    if (consumer.Count() < size_t(k)) break;
    delivered = k;
  }
  // After a lost frame, later ones let the consumer finish.
  PushUntil(camera, kFrames + 1, [&] { return finished.load(); });
  reader.join();
  EXPECT_EQ(delivered, kFrames);
  // Timestamps 1, 2, 3 and so on without a gap show that no frame was skipped or replaced.
  for (size_t i = 0; i < consumer.Count(); ++i) EXPECT_EQ(consumer.Seen_()[i].timestamp, int64_t(i) + 1);
}

TEST_F(CameraBaseTest, RepeatedTimestampIsIgnored) {
  TestCamera camera;
  Push(camera, 7);
  const std::string other = RawHalves(32, 4, 99);
  // Another picture under the same timestamp. The unchanged counter shows that the timestamp alone
  // decides, not the content.
  camera.OnFrameArrived(reinterpret_cast<const uint8_t*>(other.data()), 7);
  EXPECT_EQ(camera.GetFrameCounter(), 1);
  EXPECT_EQ(camera.GetTimestamp(), 7);
  RecordingConsumer consumer;
  std::thread reader([&] { camera.Run(&consumer, 1); });
  PushUntil(camera, 8, [&] { return consumer.Count() >= 1; });
  reader.join();
  // Holds for whichever frame the reader received, as each push seeds its picture with its
  // timestamp. The picture of seed 99 under timestamp 7 would fail it.
  EXPECT_EQ(consumer.Seen_()[0].left, PatternBytes(32, 4, int(consumer.Seen_()[0].timestamp)));
}

TEST_F(CameraBaseTest, EndlessRunEndsWhenTheCameraIsDestroyed) {
  auto camera = std::make_unique<TestCamera>();
  RecordingConsumer consumer;
  std::atomic<int> result{-1};
  std::thread reader([&] { result = camera->Run(&consumer, -1) ? 1 : 0; });
  // Three delivered frames prove that the reader is inside Run and has finished reading the camera
  // pointer, which the reset below changes.
  PushUntil(*camera, 1, [&] { return consumer.Count() >= 3; });
  // Has to come before the join: a count of -1 has no end of its own, so Run returns only because
  // the camera goes away, and it returns false then.
  camera.reset();
  reader.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(CameraBaseTest, ControlsQuantiseToAllowedValues) {
  TestCamera camera;
  camera.RegisterControl(kControlGain, {10, 20, 40}, 20);
  struct Case {
    int32_t request, used;
  };
  // The nearest allowed value wins, and a tie goes to the lower one: 15 is 5 away from both 10 and
  // 20 and becomes 10, while 16 becomes 20. The two int32_t limits check that measuring the
  // distance does not overflow.
  const Case cases[] = {{15, 10},
                        {16, 20},
                        {30, 20},
                        {31, 40},
                        {1000, 40},
                        {-5, 10},
                        {std::numeric_limits<int32_t>::max(), 40},
                        {std::numeric_limits<int32_t>::min(), 10}};
  for (const Case& c : cases) {
    // Forcing 20 gives each case the same starting point. Forcing also sends, so the record is
    // cleared before the request under test.
    camera.SetControl(kControlGain, 20, true);
    camera.sent.clear();
    camera.SetControl(kControlGain, c.request, false);
    EXPECT_EQ(camera.GetControl(kControlGain), c.used) << c.request;
    // Nothing is sent when the quantised value is the current one.
    EXPECT_EQ(camera.sent.size(), c.used == 20 ? 0u : 1u) << c.request;
  }
  // Forced values are used as given, and sent even when unchanged.
  camera.sent.clear();
  camera.SetControl(kControlGain, 33, true);
  camera.SetControl(kControlGain, 33, true);
  EXPECT_EQ(camera.GetControl(kControlGain), 33);
  EXPECT_EQ(camera.sent, (std::vector<std::pair<int32_t, int32_t>>{{4, 33}, {4, 33}}));
  // Re-registering keeps the first list but resets the current value.
  camera.RegisterControl(kControlGain, {1, 2}, 7);
  // The 7 is in neither list, so a starting value is taken as given. The request for 2 below then
  // becomes 10, the lowest of the first list, and not the 2 of the second.
  EXPECT_EQ(camera.GetControl(kControlGain), 7);
  camera.SetControl(kControlGain, 2, false);
  EXPECT_EQ(camera.GetControl(kControlGain), 10);
  // Unregistered ids are ignored and read as 0.
  camera.SetControl(kControlContrast, 5, true);
  EXPECT_EQ(camera.GetControl(kControlContrast), 0);
  // An empty list leaves nothing to quantise to, so the registration has no effect and the
  // starting value 3 is not kept.
  camera.RegisterControl(kControlGamma, {}, 3);
  EXPECT_EQ(camera.GetControl(kControlGamma), 0);
}

TEST_F(CameraBaseTest, AutoExposureControlSetsTheModeUnquantised) {
  TestCamera camera;
  struct Step {
    int32_t value;
    bool force;
    int32_t mode, current;
  };
  // The mode is the requested value limited to 0..2, while the control stores the quantised value,
  // or the given one when forced. Step 1 thus gives mode 2 but value 1. In step 2 the request 1
  // equals the stored value, counts as no change and leaves mode 2 in place. Forced, 5 is stored
  // as it is and gives mode 2.
  const Step steps[] = {
      {2, false, 2, 1}, {1, false, 2, 1}, {0, false, 0, 0}, {5, true, 2, 5}, {-3, true, 0, -3}};
  for (const Step& s : steps) {
    camera.SetControl(kControlAutoExposure, s.value, s.force);
    EXPECT_EQ(camera.GetAutoExposureMode(), s.mode) << s.value;
    EXPECT_EQ(camera.GetControl(kControlAutoExposure), s.current) << s.value;
  }
  EXPECT_TRUE(camera.sent.empty());  // never sent to the source
}

// Exposure 100..800, gain 1..8, brightness 10..80, in steps.
void RegisterExposureControls(TestCamera& camera, int32_t exposure, int32_t gain, int32_t brightness) {
  std::vector<int32_t> e, g, b;
  for (int i = 1; i <= 8; ++i) {
    e.push_back(100 * i);
    g.push_back(i);
    b.push_back(10 * i);
  }
  camera.RegisterControl(kControlExposure, e, exposure);
  camera.RegisterControl(kControlGain, g, gain);
  camera.RegisterControl(kControlBrightness, b, brightness);
}

TEST_F(CameraBaseTest, ExposureStepsWalkTheControlsInOrder) {
  struct Case {
    const char* name;
    double ratio;
    int32_t exposure, gain, brightness;  // before
    int32_t e, g, b;                     // after
  };
  // A step changes at most one control. Dark images raise exposure, then gain; bright ones lower
  // brightness, then gain, then exposure. The divisor lies nearer to 1 than the ratio, which damps
  // the step: 0.5 divides by 0.59 and 2.0 by 1.9. So gain 2 becomes 2 / 0.59 = 3.4 -> 3, gain 4
  // becomes 4 / 1.9 = 2.1 -> 2, and exposure 400 becomes 400 / 1.9 = 210 -> 200.
  const Case cases[] = {
      {"dead band low", 0.95, 400, 2, 40, 400, 2, 40},
      {"dead band high", 1.05, 400, 2, 40, 400, 2, 40},
      {"dark: exposure only", 0.5, 200, 2, 40, 300, 2, 40},  // 200 / 0.59 = 338 -> 300
      {"dark at full exposure: gain next", 0.5, 800, 2, 40, 800, 3, 40},
      {"bright: brightness first", 2.0, 400, 2, 40, 400, 2, 20},  // 40 / 1.9 = 21 -> 20
      {"bright at lowest brightness: gain", 2.0, 400, 4, 10, 400, 2, 10},
      {"bright, all at lowest but exposure", 2.0, 400, 1, 10, 200, 1, 10},
  };
  for (const Case& c : cases) {
    TestCamera camera;
    RegisterExposureControls(camera, c.exposure, c.gain, c.brightness);
    camera.StepExposure(c.ratio);
    EXPECT_EQ(camera.GetControl(kControlExposure), c.e) << c.name;
    EXPECT_EQ(camera.GetControl(kControlGain), c.g) << c.name;
    EXPECT_EQ(camera.GetControl(kControlBrightness), c.b) << c.name;
  }
}

TEST_F(CameraBaseTest, ExposureStepsNeverDivideByZero) {
  // Controls whose current value is 0 and whose allowed values include 0,
  // and ratios that are not positive numbers.
  for (double ratio : {0.5, 3.0, 0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e-300}) {
    TestCamera camera;
    camera.RegisterControl(kControlExposure, {0, 100}, 0);
    camera.RegisterControl(kControlGain, {0, 1}, 0);
    camera.RegisterControl(kControlBrightness, {0, 10}, 0);
    camera.StepExposure(ratio);
    for (int32_t id : {kControlExposure, kControlGain, kControlBrightness}) {
      const int32_t v = camera.GetControl(id);
      EXPECT_TRUE(v == 0 || v == 100 || v == 1 || v == 10) << ratio;
    }
  }
}

TEST_F(CameraBaseTest, AutoExposureMeasuresTheBrightestLevels) {
  // 640 x 240: threshold 7 sampled pixels. Left: every sampled pixel 60, plus
  // 8 sampled pixels at 200; right: all 90.
  OwnedImage left(640, 240), right(640, 240);
  std::memset(left.data, 60, 640 * 240);
  // The offsets are the first pixels of rows 0, 16, 32 up to 112. Eight bright samples are one
  // more than the threshold of 7, just enough to count as the image's level.
  for (int i = 0; i < 8; ++i) left.data[4 * 640 * 4 * i] = 200;
  std::memset(right.data, 90, 640 * 240);
  TestCamera camera;
  // Called directly, AutoExposure measures without a mode being set; frames that arrive through
  // OnFrameArrived are measured only when the mode is not 0.
  camera.AutoExposure(&left, &right);
  EXPECT_EQ(camera.levels, (std::vector<int32_t>{200, 200}));
  camera.levels.clear();
  for (int i = 0; i < 8; ++i) left.data[4 * 640 * 4 * i] = 60;
  camera.AutoExposure(&left, &right);
  EXPECT_EQ(camera.levels, (std::vector<int32_t>{60, 90}));  // the second from the brighter of both
  // Mode 2 aims at 140: a level of 90 then asks for more exposure than mode 1.
  RegisterExposureControls(camera, 400, 1, 10);
  camera.SetControl(kControlAutoExposure, 1, false);
  camera.AutoExposure(&right, &right);  // 90 / 180 = 0.5: 400 / 0.59 = 677 -> 700, twice
  // The second step starts from 700: 700 / 0.59 = 1186, beyond the list, so it ends at the highest
  // value, 800.
  EXPECT_EQ(camera.GetControl(kControlExposure), 800);
  // Level 210 is within reach of mode 1's target (210 / 180 = 1.17: 400 /
  // 1.07 stays 400) but well above mode 2's (1.5: 400 / 1.4 = 285 -> 300,
  // then 300 / 1.4 = 214 -> 200).
  OwnedImage bright(640, 240);
  std::memset(bright.data, 210, 640 * 240);
  for (int32_t mode : {1, 2}) {
    camera.SetControl(kControlExposure, 400, true);
    // Going through 0 is required. Modes 1 and 2 are both stored as the value 1, so a direct
    // change from one to the other would count as no change and keep the old mode.
    camera.SetControl(kControlAutoExposure, 0, false);
    camera.SetControl(kControlAutoExposure, mode, false);
    EXPECT_EQ(camera.GetAutoExposureMode(), mode);
    camera.AutoExposure(&bright, &bright);
    EXPECT_EQ(camera.GetControl(kControlExposure), mode == 1 ? 400 : 200) << mode;
    EXPECT_EQ(camera.GetControl(kControlBrightness), 10);
  }
}

TEST_F(CameraBaseTest, ArrivingFramesRunAutoExposureEveryFourthFrame) {
  TestCamera camera;
  // The levels are read right after the pushes without any wait, which relies on the measurement
  // being done inside OnFrameArrived. These eight frames still count, so the next ones start at
  // counter 9.
  for (int t = 1; t <= 8; ++t) Push(camera, t);
  EXPECT_TRUE(camera.levels.empty());  // mode 0
  camera.SetControl(kControlAutoExposure, 1, false);
  for (int t = 9; t <= 16; ++t) Push(camera, t);
  EXPECT_EQ(camera.levels.size(), 4u);  // frames 12 and 16, two steps each
}

TEST_F(CameraBaseTest, RevisionFromTheDeviceId) {
  struct Case {
    const char* id;
    int32_t revision;
  };
  // The two digits after "RIG-" choose the revision, and 03, 04 and 05 may be followed by more
  // text. 00 counts only as the whole id: "RIG-00X" gives 0. The prefix "ZQ" is enough for 6.
  // Lower case, ids that are too short and unlisted digits give 0.
  const Case cases[] = {{"RIG-00", 1},    {"RIG-00X", 0}, {"RIG-03", 2}, {"RIG-0312345", 2}, {"RIG-04A", 3},
                        {"RIG-05-77", 4}, {"RIG-06", 5},  {"ZQ", 6},     {"ZQ123", 6},       {"Z", 0},
                        {"", 0},          {"rig-05", 0},  {"RIG-0", 0},  {"RIG-07", 0}};
  for (const Case& c : cases) {
    TestCamera camera;
    camera.SetDeviceId(c.id);
    camera.DetectRevision();
    EXPECT_EQ(camera.GetRevision(), c.revision) << c.id;
  }
}

}  // namespace
