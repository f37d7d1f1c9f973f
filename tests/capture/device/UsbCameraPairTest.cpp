/*
 * Checks the USB camera path from the bottom up: descriptor searches, packet parsing, frame
 * assembly in a layer without a device, and finally a camera pair running on fake USB cameras. The
 * assembly tests prepare the layer, request a frame, then feed packets or payloads and look at the
 * image and timestamp that come out. They move time by hand through the clock they install. The
 * pair tests add fake cameras first and build the capture afterwards, then pull frames on a second
 * thread that ends when the capture is destroyed. Log lines serve as evidence of failures, so they
 * are cleared between cases.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "capture/device/FastUVCCapture.h"
#include "capture/device/FastUvc.h"
#include "capture/device/LegacyCapture.h"
#include "runtime/ThreadBase.h"
#include "tests/capture/DumpTestSupport.h"
#include "tests/capture/device/FakeUsbCameras.h"

using namespace capture_test;

namespace {

// A grey test image: a gradient with a bright block whose level is `peak`.
Bytes TestImage(int width, int height, int seed, uint8_t peak = 200) {
  // The gradient is taken modulo 120, so it stays below the peaks of 180 to 250 that the tests
  // use. For 64 x 32 the block covers columns 16 to 31 and rows 8 to 15, 128 of 2048 pixels. The
  // seed shifts the gradient, which makes successive frames differ and lets a stale image be
  // noticed.
  Bytes image(size_t(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image[size_t(y) * width + x] = uint8_t((x * 2 + y * 3 + seed) % 120);
  }
  for (int y = height / 4; y < height / 2; ++y) {
    for (int x = width / 4; x < width / 2; ++x) image[size_t(y) * width + x] = peak;
  }
  return image;
}

TEST(UvcDescriptorTest, FindsInterfacesPipeFormatAndUnits) {
  struct Case {
    bool compressed;
    int32_t packetSize;
  };
  for (const Case c : {Case{true, 1024}, Case{false, 3072}}) {
    DescriptorOptions o;
    o.compressed = c.compressed;
    o.packetSize = c.packetSize;
    const Bytes d = MakeUvcDescriptor(o);
    UvcInterfaces interfaces;
    ASSERT_TRUE(UvcFindInterfaces(d.data(), d.size(), interfaces));
    EXPECT_EQ(interfaces.control, 0);
    EXPECT_EQ(interfaces.streaming, 1);
    UvcIsoPipe pipe;
    ASSERT_TRUE(UvcFindIsoPipe(d.data(), d.size(), 1, c.packetSize, pipe));
    EXPECT_EQ(pipe.altSetting, 1);
    EXPECT_EQ(pipe.endpoint, 0x81);
    EXPECT_EQ(pipe.maxPacketSize, c.packetSize);
    // The pipe must have exactly the packet size asked for. The two cases try both directions:
    // 3072 where the descriptor offers 1024, and 1024 where it offers 3072, so neither a "large
    // enough" nor a "small enough" match would pass.
    EXPECT_FALSE(UvcFindIsoPipe(d.data(), d.size(), 1, c.packetSize == 1024 ? 3072 : 1024, pipe));
    UvcStreamChoice choice;
    UvcControlUnits units;
    ASSERT_EQ(UvcFindFormat(d.data(), d.size(), 64, 32, choice, units), UvcFormatResult::kFound);
    EXPECT_EQ(choice.formatIndex, 1);
    EXPECT_EQ(choice.frameIndex, 1);
    EXPECT_EQ(choice.compressed, c.compressed);
    EXPECT_EQ(units.terminalId, 1);
    EXPECT_EQ(units.unitId, 2);
    EXPECT_EQ(UvcFindFormat(d.data(), d.size(), 640, 480, choice, units), UvcFormatResult::kNoFormatOrFrame);
  }
  struct Missing {
    DescriptorOptions options;
    UvcFormatResult result;
  };
  // Each of these descriptors lacks one part and keeps the other options at their defaults, so the
  // result has to name the part that is missing rather than report a general failure.
  DescriptorOptions noStreaming, noControl, noTerminal;
  noStreaming.streamingInterface = false;
  noControl.controlInterface = false;
  noTerminal.terminal = false;
  for (const Missing& m : {Missing{noStreaming, UvcFormatResult::kNoStreamingInterface},
                           Missing{noControl, UvcFormatResult::kNoControlInterface},
                           Missing{noTerminal, UvcFormatResult::kNoTerminal}}) {
    const Bytes d = MakeUvcDescriptor(m.options);
    UvcStreamChoice choice;
    UvcControlUnits units;
    EXPECT_EQ(UvcFindFormat(d.data(), d.size(), 64, 32, choice, units), m.result);
  }
}

TEST(UvcDescriptorTest, MalformedLengthsEndTheWalk) {
  const Bytes good = MakeUvcDescriptor({});
  // Offset of the streaming interface descriptor (the first "9 4 1").
  size_t streaming = 0;
  // Writing the bound as i + 2 < size avoids an unsigned subtraction that would wrap around for a
  // descriptor shorter than two bytes.
  for (size_t i = 0; i + 2 < good.size(); ++i) {
    if (good[i] == 9 && good[i + 1] == 4 && good[i + 2] == 1) {
      streaming = i;
      break;
    }
  }
  // If the pattern were not found, the offset would stay 0 and the last two cases would damage the
  // first descriptor instead of the streaming one.
  ASSERT_GT(streaming, 0u);
  struct Case {
    const char* name;
    size_t at;
    uint8_t length;
  };
  // A walk that advances by the length byte stands still on 0, and a length of 1 has no room for
  // the type byte that follows it. All four damaged bytes lie at or before the start of the
  // streaming interface, so none of the three searches below may get as far as a result.
  const Case cases[] = {{"zero length first", 0, 0},       {"length one", 0, 1},
                        {"zero before streaming", streaming, 0}, {"overlong before streaming", streaming, 255}};
  for (const Case& c : cases) {
    Bytes d = good;
    d[c.at] = c.length;
    UvcInterfaces interfaces;
    UvcStreamChoice choice;
    UvcControlUnits units;
    UvcIsoPipe pipe;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(UvcFindInterfaces(d.data(), d.size(), interfaces)) << c.name;
    EXPECT_NE(UvcFindFormat(d.data(), d.size(), 64, 32, choice, units), UvcFormatResult::kFound) << c.name;
    EXPECT_FALSE(UvcFindIsoPipe(d.data(), d.size(), 1, 1024, pipe)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.name;
  }
  // Cut short anywhere: never read past the end (the sanitizer build checks).
  for (size_t n = 0; n < good.size(); ++n) {
    // Each prefix gets a vector of its own, so a read beyond the cut leaves the allocation instead
    // of landing in the rest of the good descriptor. The results are ignored because only the
    // reads matter here. The lengths run from 0, an empty range, to one byte less than the whole.
    Bytes cut(good.begin(), good.begin() + long(n));
    UvcStreamChoice choice;
    UvcControlUnits units;
    UvcIsoPipe pipe;
    UvcFindFormat(cut.data(), cut.size(), 64, 32, choice, units);
    UvcFindIsoPipe(cut.data(), cut.size(), 1, 1024, pipe);
  }
}

TEST(UvcPacketTest, HeaderFieldsAndShortPackets) {
  // Three payload bytes fit in a single packet, so the first element holds the complete frame and
  // carries the end-of-frame flag.
  Bytes packet = SplitIntoPackets(Bytes{1, 2, 3}, 1024, 0x12345678, true)[0];
  UvcPacket p;
  ASSERT_TRUE(ParseUvcPacket(packet.data(), int32_t(packet.size()), p));
  EXPECT_EQ(p.sourceClock, 0x12345678u);
  EXPECT_TRUE(p.flags & kUvcEndOfFrame);
  EXPECT_EQ(p.payloadLength, 3);
  EXPECT_EQ(p.payload[2], 3);
  // The header takes 12 bytes. With the same bytes in memory, a stated length of 11 is refused,
  // while 12 is a valid packet with an empty payload, so a packet of header alone is not an error.
  for (int32_t n : {0, 1, 11}) EXPECT_FALSE(ParseUvcPacket(packet.data(), n, p)) << n;
  EXPECT_TRUE(ParseUvcPacket(packet.data(), 12, p));
  EXPECT_EQ(p.payloadLength, 0);
}

// The frame assembly of a layer without a device: camera 0 of a synchronised
// two-camera layer, delivering into `image`.
class AssemblyTest : public CaptureFixture {
 protected:
  // Can be called again within a test to change size or format; it also zeroes the image and the
  // delivery count, so an earlier result can't satisfy a later check. The image is sized before
  // Attach because the layer is handed its data pointer, which a later resize could leave
  // dangling. Timestamp 0 marks camera 0 as already synchronised, since -1 means unsynchronised,
  // and -2 in lastTimestamp shows that no callback has come.
  void Prepare(bool compressed, bool raw, int width = 64, int height = 32, int packetSize = 1024) {
    FastUvcSettings& s = layer.Settings();
    s.cameraCount = 2;
    s.width = width;
    s.height = height;
    s.frameRate = 60.0;
    s.useCompression = compressed;
    s.useRawMode = raw;
    s.clockSync = false;
    layer.PrepareAssembly(0, packetSize);
    layer.Device(0).timestamp = 0;
    image.assign(size_t(width) * height, 0);
    delivered = 0;
    lastTimestamp = -2;
    layer.Attach(0, image.data(), [this](int64_t t) {
      ++delivered;
      lastTimestamp = t;
    });
  }
  // Packs the packets into transfer buffers and hands these to camera 0 in order. The packet size
  // must be the one given to Prepare, which is why the 3072-byte tests pass it to both.
  void Feed(const std::vector<Bytes>& packets, int packetSize = 1024) {
    for (const Transfer& t : PackTransfers(packets, packetSize)) layer.HandleTransfer(0, t.buffer.data(), t.results);
  }
  FastUvcLayer layer;
  Bytes image;
  int delivered = 0;
  int64_t lastTimestamp = -2;
};

TEST_F(AssemblyTest, JpegPayloadsSplitIntoPacketsDecodeLikeADirectDecode) {
  struct Case {
    int width, height, quality;
  };
  for (const Case c : {Case{64, 32, 90}, Case{640, 480, 75}, Case{320, 240, 50}}) {
    Prepare(true, false, c.width, c.height);
    for (int frame = 0; frame < 3; ++frame) {
      const Bytes jpeg = EncodeJpeg(TestImage(c.width, c.height, frame), c.width, c.height, c.quality);
      ASSERT_FALSE(jpeg.empty());
      // A request covers one frame, so it is repeated in each round. The clock advances by 7500
      // per frame (1000, 8500, 16000) and the last argument below alternates 0, 1, 0.
      layer.RequestFrame(0);
      Feed(SplitIntoPackets(jpeg, 1024, 1000u + 7500u * uint32_t(frame), frame & 1));
      ASSERT_EQ(delivered, frame + 1) << c.width;
      // JPEG is lossy, so the expected image is a direct decode of the same bytes and not the
      // picture that was encoded.
      EXPECT_EQ(image, DecodeJpeg(jpeg, c.width, c.height)) << c.width << " frame " << frame;
    }
  }
}

TEST_F(AssemblyTest, RawAndSixteenBitFramesAreCopiedAndPacked) {
  Prepare(false, true, 32, 4, 3072);
  const Bytes raw = TestImage(32, 4, 5);
  layer.RequestFrame(0);
  Feed(SplitIntoPackets(raw, 3072, 1, false), 3072);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(image, raw);

  // The same 128 pixels now arrive as 256 bytes, low byte first. Preparing again clears the image,
  // so the second comparison can't pass on the pixels left by the raw frame.
  Prepare(false, false, 32, 4, 3072);
  Bytes wide;
  for (uint8_t v : raw) {
    wide.push_back(v);
    wide.push_back(0xAB);  // the high byte is dropped
  }
  layer.RequestFrame(0);
  Feed(SplitIntoPackets(wide, 3072, 1, false), 3072);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(image, raw);
  // Only a source that asks gets a frame.
  Feed(SplitIntoPackets(wide, 3072, 2, true), 3072);
  EXPECT_EQ(delivered, 1);
}

TEST_F(AssemblyTest, MalformedPacketsAndFramesAreDroppedQuickly) {
  Prepare(true, false);
  const Bytes jpeg = EncodeJpeg(TestImage(64, 32, 1), 64, 32);
  Bytes corrupt = jpeg;
  // Damage starts at byte 20 and stops before the last two bytes, so the start and end markers
  // stay intact and the decoder itself has to reject the data.
  for (size_t i = 20; i + 2 < corrupt.size(); i += 7) corrupt[i] = 0x00;
  Bytes noEnd = jpeg;
  // A JPEG ends with FF D9; zeroing the last byte removes that marker and leaves everything before
  // it valid.
  noEnd.back() = 0;
  const Bytes wrongSize = EncodeJpeg(TestImage(32, 16, 1), 32, 16);
  // This makes 4196 bytes, 100 more than two bytes for each of the 64 x 32 pixels. The JPEG start
  // marker FF D8 in front makes the beginning look like a real frame.
  Bytes overflow(2 * 64 * 32 + 100, 0x55);
  overflow[0] = 0xFF;
  overflow[1] = 0xD8;
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
  };
  // Braces and parentheses differ here: the first packet is the two bytes 12 and 2, while the
  // others are five bytes of 0xFF and eleven bytes of 2. All are shorter than the 12-byte header,
  // and the first even claims a header length it doesn't have.
  std::vector<Bytes> shortPackets = {Bytes{12, 2}, Bytes(5, 0xFF), Bytes(11, 2)};
  std::vector<Bytes> tooLong = SplitIntoPackets(jpeg, 1024, 9, false);
  for (Bytes& p : tooLong) p.resize(1024, 0);
  const Case cases[] = {
      {"corrupt jpeg", SplitIntoPackets(corrupt, 1024, 3, false)},
      {"no end marker", SplitIntoPackets(noEnd, 1024, 4, false)},
      {"wrong size", SplitIntoPackets(wrongSize, 1024, 5, false)},
      {"overflowing frame", SplitIntoPackets(overflow, 1024, 6, false)},
      {"packets shorter than the header", shortPackets},
  };
  for (const Case& c : cases) {
    // With a request open, a missing delivery must come from the bad packets and not from nobody
    // having asked.
    layer.RequestFrame(0);
    const auto start = std::chrono::steady_clock::now();
    Feed(c.packets);
    EXPECT_EQ(delivered, 0) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
  }
  EXPECT_TRUE(HasLine("Error in JPEG decompression"));
  // A packet longer than the packet size is skipped with a warning.
  std::vector<IsoPacketResult> results = {{0, 2000}, {0, -1}, {5, 100}};
  // The buffer has three slots of 1024 bytes, one per result. A length of 2000 taken at face value
  // would run from the first slot into the second; the other two results have a negative length
  // and a nonzero status.
  Bytes buffer(3 * 1024, 0);
  layer.HandleTransfer(0, buffer.data(), results);
  EXPECT_TRUE(HasLine("Warning: Invalid packet length of 2000 (Max allowed is 1024)"));
  // The next good frame still arrives whole.
  Feed(SplitIntoPackets(jpeg, 1024, 20, true));
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(image, DecodeJpeg(jpeg, 64, 32));
}

TEST_F(AssemblyTest, TwoCamerasSynchroniseOnTheirFrameEnds) {
  Prepare(false, true, 16, 2);
  // Prepare sets up only camera 0, and this test needs the state of both.
  layer.PrepareAssembly(1, 1024);
  double now = 100.0;
  layer.SetClock([&] { return now; });
  layer.Settings().startTime = 0.0;
  const Bytes frame(32, 7);
  const double period = 1.0 / 60.0;
  struct Case {
    double periods;    // this camera's end after the other's
    int64_t expected;  // -1: the other camera is unsynchronised again
  };
  // The other camera is already some frames in (timestamp 777): this one
  // counts on from it.
  const Case cases[] = {{2.5, -1}, {2.05, 777 + 33333}, {0.95, 777 + 16666}, {0.0, 777}, {3.0, 777 + 50000}};
  // The distance between the two ends is taken as a whole number of frame periods when it is close
  // to one: 2.05 counts as 2 and gives 33333 us, 0.95 counts as 1 and gives 16666 us. The sum is
  // truncated once, so two periods are 33333 and not twice 16666. At 2.5 no whole count fits, and
  // both cameras go back to -1.
  for (const Case& c : cases) {
    // Every case starts from the same state, because the case before it has changed one or both
    // timestamps.
    layer.Device(0).timestamp = -1;
    layer.Device(1).timestamp = 777;
    layer.Device(1).endTime = 100.0;
    now = 100.0 + c.periods * period;
    // A 16 x 2 raw frame is 32 bytes, so this one payload completes the frame and its end flag
    // triggers the synchronisation.
    layer.AddPayload(32, frame.data(), 0, 0, kUvcEndOfFrame);
    if (c.expected == -1) {
      EXPECT_EQ(layer.Device(1).timestamp.load(), -1) << c.periods;
      EXPECT_EQ(layer.Device(0).timestamp.load(), -1) << c.periods;
    } else {
      EXPECT_EQ(layer.Device(0).timestamp.load(), c.expected) << c.periods;
      EXPECT_EQ(layer.Device(1).timestamp.load(), 777) << c.periods;
    }
  }
  // Before 4 s after the start, or with an incomplete frame, nothing happens;
  // the first camera to synchronise takes timestamp 0.
  layer.Device(0).timestamp = -1;
  layer.Device(1).timestamp = -1;
  // Only 3 s have passed between this start and the clock's 101 s, so the complete frame below
  // must still leave the camera unsynchronised.
  layer.Settings().startTime = 98.0;
  now = 101.0;
  layer.AddPayload(32, frame.data(), 0, 0, kUvcEndOfFrame);
  EXPECT_EQ(layer.Device(0).timestamp.load(), -1);
  layer.Settings().startTime = 0.0;
  // One byte short of a frame. The 31 bytes must not stay behind either: the full payload after it
  // is accepted as a frame of exactly 32 bytes.
  layer.AddPayload(31, frame.data(), 0, 0, kUvcEndOfFrame);
  EXPECT_EQ(layer.Device(0).timestamp.load(), -1);
  layer.AddPayload(32, frame.data(), 0, 0, kUvcEndOfFrame);
  EXPECT_EQ(layer.Device(0).timestamp.load(), 0);
}

TEST_F(AssemblyTest, CamerasWhoseTimestampsDisagreeSynchroniseAgain) {
  Prepare(false, true, 16, 2);
  double now = 100.0;
  layer.SetClock([&] { return now; });
  layer.Settings().startTime = 0.0;
  const double period = 1.0 / 60.0;
  // Camera 1 ended its last frame at 100 s with timestamp 50000; camera 0
  // took 0 (its end time at synchronisation was three frames late, say).
  layer.Device(1).timestamp = 50000;
  layer.Device(1).endTime = 100.0;
  const Bytes frame(32, 1);
  // Ends frame k of camera 0. The time of arrival includes the lateness, given in frame periods,
  // while the packet clock always advances by 7500 per frame, so a test can delay an arrival
  // without disturbing the camera's own clock.
  auto end = [&](int k, double late) {
    now = 100.0 + (k + late) * period;
    layer.RequestFrame(0);
    layer.AddPayload(32, frame.data(), 0, 7500u * uint32_t(k), kUvcEndOfFrame);
  };
  // Frame ends count once two packet clocks are known (from the third on).
  // Seven that disagree are borne; the eighth starts a new synchronisation,
  // which the next frame end completes from camera 1's timestamp.
  for (int k = 1; k <= 9; ++k) {
    end(k, 0.0);
    EXPECT_NE(layer.Device(0).timestamp.load(), -1) << k;
  }
  end(10, 0.0);
  EXPECT_EQ(layer.Device(0).timestamp.load(), -1);
  end(11, 0.0);
  // Frame 11 ends 11 periods after camera 1's last frame, that is 183333 us, which is added to its
  // timestamp of 50000.
  EXPECT_EQ(layer.Device(0).timestamp.load(), 50000 + 183333);
  // Once they agree, a single late frame end changes nothing.
  for (int k = 12; k <= 22; ++k) {
    // Frame 14 arrives two periods late. Its timestamp still grows by one step, because the step
    // comes from the packet clock and the arrival time serves only for the comparison with the
    // other camera.
    end(k, k == 14 ? 2.0 : 0.0);
    EXPECT_NE(layer.Device(0).timestamp.load(), -1) << k;
  }
  // Ends 12 to 22 are 11 steps of 16666 each. These steps are truncated one by one, unlike the
  // single jump at synchronisation.
  EXPECT_EQ(layer.Device(0).timestamp.load(), 233333 + 11 * 16666);
}

TEST_F(AssemblyTest, ClockDifferencesAreRoundedToClockSteps) {
  Prepare(false, true, 16, 2);
  struct Case {
    uint32_t current, previous;
    int64_t ticks;
  };
  // Step 7500, offset 2500, 60 frames per second: 16666 us per step.
  const Case cases[] = {{7500, 0, 16666}, {4999, 0, 0}, {5000, 0, 16666}, {15000, 0, 33333}, {100, 0xFFFFFFFFu - 7399, 16666}};
  // The offset is added before the division by the step: 4999 + 2500 is 7499 and gives 0 steps,
  // 5000 + 2500 is 7500 and gives 1. In the last case the 32-bit clock has wrapped; unsigned
  // subtraction still yields a difference of 7500, hence one step.
  for (const Case& c : cases) EXPECT_EQ(layer.ClockTicks(c.current, c.previous), c.ticks) << c.current;
  // Each end of frame adds the previous frame's clock difference.
  layer.Device(0).timestamp = 1000;
  const Bytes frame(32, 1);
  for (uint32_t clock : {7500u, 15000u, 22500u}) {
    layer.RequestFrame(0);
    layer.AddPayload(32, frame.data(), 0, clock, kUvcEndOfFrame);
  }
  // The first two ends of frame have no difference of two packet clocks yet.
  EXPECT_EQ(lastTimestamp, 1000 + 16666);
  // The fourth end adds the step from 15000 to 22500, the difference one frame back, and not the
  // one to its own clock of 30000.
  layer.RequestFrame(0);
  layer.AddPayload(32, frame.data(), 0, 30000, kUvcEndOfFrame);
  EXPECT_EQ(lastTimestamp, 1000 + 2 * 16666);
}

TEST(FastUvcTest, PackAndDecompand) {
  Bytes in(2 * 40);
  // Byte i holds the value i, so pixel k has the low byte 2k and the high byte 2k + 1. An output
  // of 2k proves that the low bytes are kept; pixel 39, for example, becomes 78.
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i);
  Bytes out(40);
  FastUvcPack16To8(in.data(), out.data(), 40);
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(out[i], uint8_t(2 * i));
}

// The camera pair through the fake USB back end.
class UsbPairTest : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    SetImageSize(64, 32);
    SetSourceImageSize(64, 32);
    SetConfigValue("camera_type", Value(std::string("UVC")), false);
    SetConfigValue("uvccamera_use_compression", Value(true), false);
    // The clock jumps 100 s once the cameras are open, so they may
    // synchronise at once.
    GetFastUvc().SetClock([this] { return elapsedSeconds() + (advanced.load() ? 100.0 : 0.0); });
  }
  void TearDown() override {
    // Removes the clock before the fixture goes away; otherwise the shared layer would keep
    // calling into a destroyed object.
    GetFastUvc().SetClock(nullptr);
    CaptureFixture::TearDown();
  }
  // The back end and the caller share the camera, so a test can still change its descriptor, probe
  // interval or generator after adding it, as long as it does so before Build. An interval of
  // 17391 us is about 57.5 frames per second. The generator captures the peak by value because it
  // runs long after this call has returned.
  std::shared_ptr<FakeUsbCamera> AddCamera(uint16_t product, uint8_t peak) {
    auto camera = std::make_shared<FakeUsbCamera>(0xF182, product, MakeUvcDescriptor({}));
    camera->frameInterval = std::chrono::microseconds(17391);
    camera->sharedSchedule = true;
    camera->generator = [peak](int64_t frame) { return EncodeJpeg(TestImage(64, 32, int(frame % 7), peak), 64, 32); };
    backend.cameras.push_back(camera);
    return camera;
  }
  // The cameras are opened in the constructor, so the time jump has to come after it. The flag
  // then stays set, and a second Build in the same test sees no further jump.
  std::unique_ptr<LegacyCapture> Build() {
    auto camera = std::make_unique<LegacyCapture>(64, 32);
    advanced = true;
    return camera;
  }
  FakeUsbBackend backend;
  // Atomic because the layer's clock may be read on other threads while Build sets it.
  std::atomic<bool> advanced{false};
};

// The frame count is atomic because the test polls it while Run calls OnFrame on the puller
// thread. The left image is copied, so the test doesn't depend on the pair's memory after the
// callback.
class CountingConsumer : public CameraCB {
 public:
  void OnFrame(ImagePair* images, int64_t timestamp, int32_t) override {
    ++frames;
    last = timestamp;
    left.assign(images->left.data, images->left.data + size_t(images->left.width) * images->left.height);
  }
  std::atomic<int> frames{0};
  int64_t last = 0;
  Bytes left;
};

TEST_F(UsbPairTest, OpenFailuresAreReportedAndOpenFails) {
  struct Case {
    const char* name;
    const char* line;
  };
  const Case cases[] = {
      {"no cameras", "Error: Could not find two cameras"},
      {"one camera", "Error: Could not find two cameras"},
      {"left at 120 fps", "Please power cycle device before switching from 120 FPS to a lower frame rate."},
      {"no frame of the size", "Couldn't find desired format/frame descriptor"},
      {"list fails", "paired camera: Error: 5"},
  };
  for (const Case& c : cases) {
    // Two cases expect the same line and every case expects "Could not start camera.", so lines
    // left from an earlier case would satisfy the checks.
    ClearLines();
    backend.cameras.clear();
    backend.listFails = std::string(c.name) == "list fails";
    // The case name also selects the setup, so a renamed case needs its comparison changed too.
    // When listing fails both cameras are present, which leaves the listing as the only cause.
    if (std::string(c.name) != "no cameras") {
      auto left = AddCamera(2, 200);
      // UVC gives frame intervals in units of 100 ns, so 83333 stands for 120 frames per second.
      if (std::string(c.name) == "left at 120 fps") left->probeInterval = 83333;
      if (std::string(c.name) == "no frame of the size") {
        DescriptorOptions o;
        o.width = 640;
        left->descriptor = MakeUvcDescriptor(o);
      }
      if (std::string(c.name) != "one camera") AddCamera(1, 200);
    }
    auto camera = Build();
    // A failed open doesn't throw: the capture is built without sources, and Run then returns
    // false at once.
    EXPECT_FALSE(camera->HasSources()) << c.name;
    CountingConsumer consumer;
    EXPECT_FALSE(camera->Run(&consumer, 1)) << c.name;
    EXPECT_TRUE(HasLine(c.line)) << c.name;
    EXPECT_TRUE(HasLine("Could not start camera.")) << c.name;
  }
}

TEST_F(UsbPairTest, PairsFlowAndExposureControlReachesBothCameras) {
  auto left = AddCamera(2, 250);
  auto right = AddCamera(1, 250);
  auto camera = Build();
  ASSERT_TRUE(camera->HasSources());
  EXPECT_EQ(camera->GetSourceKind(), kSourceUsb);
  EXPECT_TRUE(camera->HasThreadedSources());
  // Gain table from the cameras (10 steps), shutter bounds from the settings.
  EXPECT_EQ(camera->GetGainTable(), std::vector<int32_t>({18, 28, 32, 37, 56, 75, 95, 113, 134, 150}));
  EXPECT_EQ(camera->GetMinShutter(), 1000);
  EXPECT_EQ(camera->GetMaxShutter(), 6000);
  // The expected value is 96 + 3 * 16 / 14, about 99.43.
  EXPECT_NEAR(camera->GetIdealLevel(), 96 + (170 - 167) * 16.0 / 14, 1e-9);
  // Configuration reached both cameras: manual exposure 50, gamma, brightness.
  for (auto* fake : {left.get(), right.get()}) {
    // UVC addresses a control through the unit that owns it. Exposure and its mode belong to the
    // camera terminal, id 1 in the test descriptor; gamma, brightness and gain belong to the
    // processing unit, id 2.
    EXPECT_EQ(fake->LastSet(kUvcExposureAbsolute, 1), 50);
    EXPECT_EQ(fake->LastSet(kUvcAutoExposureMode, 1), 1);
    EXPECT_EQ(fake->LastSet(kUvcGamma, 2), 133);
    EXPECT_EQ(fake->LastSet(kUvcBrightness, 2), 127);
    EXPECT_EQ(fake->LastSet(kUvcGain, 2), -1);  // 30 is not a gain the cameras take
  }
  CountingConsumer consumer;
  std::thread puller([&, c = camera.get()] { c->Run(&consumer, -1); });
  // Ends the puller on every way out of the test.
  struct Stop {
    std::unique_ptr<LegacyCapture>& camera;
    std::thread& puller;
    // The camera goes first because Run was started without a frame limit and ends only with the
    // capture; joining first would wait forever. This object is declared after the thread, so it
    // is destroyed before it, also when an ASSERT leaves the test early. A std::thread destroyed
    // while still joinable would terminate the program.
    ~Stop() {
      camera.reset();
      if (puller.joinable()) puller.join();
    }
  } stop{camera, puller};
  // The deadline turns a stream that never starts into a failed check instead of a hanging test.
  const auto framesDue = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (consumer.frames.load() < 6 && std::chrono::steady_clock::now() < framesDue) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(consumer.frames.load(), 6) << GetFastUvc().Device(0).timestamp.load() << " "
                                       << GetFastUvc().Device(1).timestamp.load() << " pairs "
                                       << camera->GetPairsPublished() << " sent " << left->FramesSent() << " "
                                       << right->FramesSent();
  // An image brighter than the ideal level (its peak 250, which these fake
  // cameras keep whatever the settings): the exposure control first takes the
  // lowest gain with the shutter at its maximum, then shortens the shutter
  // step by step down to its minimum, and sends each setting to both cameras.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both cameras are awaited, since one may receive the final setting slightly before the other.
  // UVC exposure counts in 100 us, so the minimum shutter of 1000 us arrives as 10.
  while ((left->LastSet(kUvcExposureAbsolute, 1) != 10 || right->LastSet(kUvcExposureAbsolute, 1) != 10) &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto* fake : {left.get(), right.get()}) {
    EXPECT_EQ(fake->LastSet(kUvcGain, 2), 0);  // index of gain 18
    std::vector<int64_t> exposures;
    for (const auto& c : fake->Controls()) {
      // Picks the class requests that set the exposure: the control selector is in the high byte
      // of the value and the data is a 4-byte little-endian number. Its two low bytes suffice, as
      // the values here don't exceed 60.
      if (c.type == 0x21 && (c.value >> 8) == kUvcExposureAbsolute && c.data.size() == 4) {
        exposures.push_back(c.data[0] | (c.data[1] << 8));
      }
    }
    // 50 from the settings, 60 (shutter 6000), then 40, 30, 20, 10.
    ASSERT_GE(exposures.size(), 3u);
    EXPECT_EQ(exposures[0], 50);
    EXPECT_EQ(exposures[1], 60);
    // Equal neighbours are allowed, so a setting that is sent twice doesn't fail the test. The
    // comparison starts with the third value because the step from 50 to 60 goes up.
    for (size_t i = 2; i < exposures.size(); ++i) EXPECT_LE(exposures[i], exposures[i - 1]);
    EXPECT_EQ(exposures.back(), 10);
  }
  EXPECT_EQ(camera->GetCurrentGain(), 18);
  EXPECT_EQ(consumer.left.size(), 64u * 32u);
}

TEST_F(UsbPairTest, DestroyedWhileRunningManyTimesAndWithASilentCamera) {
  for (int round = 0; round < 6; ++round) {
    backend.cameras.clear();
    AddCamera(2, 180);
    auto right = AddCamera(1, 180);
    // Every other round the right camera never sends a frame.
    const bool silent = round % 2 == 1;
    // This has to happen before Build, which starts the streams.
    if (silent) right->generator = nullptr;
    // The silence report of an earlier round would otherwise end the wait too soon and satisfy the
    // check below.
    ClearLines();
    auto camera = Build();
    ASSERT_TRUE(camera->HasSources());
    CountingConsumer consumer;
    // The thread gets the camera itself, not the pointer this thread resets.
    std::thread puller([&consumer, c = camera.get()] { c->Run(&consumer, -1); });
    // A silent round runs until the silence is reported, which takes 500 ms
    // from the start of the streams (longer under the sanitizers' slowdown).
    const auto start = std::chrono::steady_clock::now();
    // A normal round lasts 150 ms. A silent one lasts at least 700 ms and then goes on until the
    // report appears, but for no more than 10 s.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(silent ? 700 : 150) ||
           (silent && !HasLine("camera 1 delivered no frame within 500 ms") &&
            std::chrono::steady_clock::now() - start < std::chrono::seconds(10)))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Destroys the capture while the other thread is still inside Run, which is the situation
    // under test; the destructor has to bring Run to its end, and only then can the join return.
    camera.reset();
    puller.join();
    if (silent) {
      // The left camera does send frames, but the consumer receives pairs, so one silent camera
      // means no callback at all.
      EXPECT_EQ(consumer.frames.load(), 0);
      EXPECT_TRUE(HasLine("camera 1 delivered no frame within 500 ms"));
    }
  }
}

TEST(FastUVCCaptureTest, ControlsGainTableAndDecompanding) {
  struct Case {
    double level, linear;
  };
  const Case cases[] = {{127, 64}, {110, 48 + 10 * 8.0 / 14}, {0, 0}, {1e-11, 0}, {255, 255}, {254.99999999999, 255}, {8, 4}};
  // This test has no fixture, so it registers the configuration defaults itself before changing
  // the subtype.
  RegisterConfigDefaults();
  SetSourceImageSize(64, 32);
  SetConfigValue("uvccamera_subtype", Value(std::string("ZED1")), false);
  FastUVCCapture source(0);  // no device: controls off, nothing sent
  EXPECT_FALSE(source.ControlsEnabled());
  // Level 110 should give 48 + 80 / 14, about 53.71. The inputs a hair away from 0 and 255 must
  // come out as the end values within the tolerance.
  for (const Case& c : cases) EXPECT_NEAR(source.Decompand(c.level), c.linear, 1e-9) << c.level;
  // 30 isn't one of the gain steps, so the request is ignored and the gain remains 0; 32 is a step
  // and is taken.
  source.SetGain(30);
  EXPECT_EQ(source.GetGain(), 0);
  source.SetGain(32);
  EXPECT_EQ(source.GetGain(), 32);
  source.SetExposure(12.7);
  // The exposure is kept as an integer in hundredths, so 12.7 becomes 1270.
  EXPECT_EQ(source.GetExposurePercent(), 1270);
  int32_t count = 0;
  int32_t values[10] = {};
  source.GetGainSteps(count, values);
  EXPECT_EQ(count, 10);
  EXPECT_EQ(values[9], 150);
  RegisterConfigDefaults();
}

}  // namespace
