// The simulated device as programs choose it: a recording streamed with the
// calibration block its header carries, the default scene, a device without
// calibration, and how frames of another size are scaled to the format in
// use.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "capture/CalibrationLoading.h"
#include "capture/CameraFactory.h"
#include "capture/SimulatedDeviceSetup.h"
#include "capture/platform/sim/SimulatedDevice.h"
#include "capture/platform/sim/SimulatedRecording.h"
#include "tests/capture/DumpTestSupport.h"
#include "tests/fixtures/CalibrationBlocks.h"

using namespace capture_test;

namespace {

// Two images interleaved as the device sends them (even bytes left).
std::vector<uint8_t> Interleave(const std::string& left, const std::string& right) {
  // Both images must have the same length: left alone sets the frame size, and right is read at
  // the same indexes.
  std::vector<uint8_t> frame(2 * left.size());
  for (size_t i = 0; i < left.size(); ++i) {
    frame[2 * i] = uint8_t(left[i]);
    frame[2 * i + 1] = uint8_t(right[i]);
  }
  return frame;
}

TEST(ScaleInterleavedFrameTest, HalvingAveragesDoublingRepeatsAndTheTrailerStays) {
  // A 4 x 2 frame: left pixels 0, 10, ..., 70 row by row; right = left + 1.
  std::string left, right;
  // Averaging keeps the offset of 1 between the two images, so one table of left values also
  // serves the right image.
  for (int i = 0; i < 8; ++i) {
    left += char(10 * i);
    right += char(10 * i + 1);
  }
  const std::vector<uint8_t> from = Interleave(left, right);
  struct Case {
    int width, height;
    std::vector<int> left;  // the scaled left image, row by row
  };
  const Case cases[] = {
      // Rows halved: each pixel the mean of the two rows (0 and 40, ...).
      {4, 1, {20, 30, 40, 50}},
      // Columns halved: the mean of each pair.
      {2, 2, {5, 25, 45, 65}},
      // Both: the mean of each 2 x 2 block.
      {2, 1, {25, 45}},
      // Rows doubled: each row twice.
      {4, 4, {0, 10, 20, 30, 0, 10, 20, 30, 40, 50, 60, 70, 40, 50, 60, 70}},
      // The same size: unchanged.
      {4, 2, {0, 10, 20, 30, 40, 50, 60, 70}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    std::vector<uint8_t> to;
    ScaleInterleavedFrame(from, 4, 2, to, c.width, c.height);
    ASSERT_EQ(to.size(), size_t(2 * c.width * c.height));
    const size_t pixels = size_t(c.width) * c.height;
    for (size_t i = 0; i < pixels; ++i) {
      // The last five left bytes are the device's frame data: copied from
      // the end of the source's left image, not scaled.
      const size_t fromEnd = pixels - 1 - i;
      // The source ends in 30, 40, 50, 60, 70, so fromEnd 0 expects 70 and fromEnd 4 expects 30.
      // The three shrinking cases have at most four pixels: their left bytes are all trailer, and
      // their averages are checked only through the right image.
      const int expectedLeft = fromEnd < 5 ? 10 * int(7 - fromEnd) : c.left[i];
      EXPECT_EQ(int(to[2 * i]), expectedLeft) << "left " << i;
      EXPECT_EQ(int(to[2 * i + 1]), c.left[i] + 1) << "right " << i;
    }
  }
  // A source shorter than its size gives a dark frame of the asked size.
  std::vector<uint8_t> to;
  // Five bytes are fewer than the 2 * 4 * 2 = 16 that a 4 x 2 frame needs. The result has 2 * 2 *
  // 2 = 8 bytes, and dark means the value 4, not 0.
  ScaleInterleavedFrame(std::vector<uint8_t>(5), 4, 2, to, 2, 2);
  EXPECT_EQ(to, std::vector<uint8_t>(8, 4));
}

// Builds recordings on disk and reads back the registers of the simulated device. The device, the
// default scene and the calibration cache outlive a single test, so TearDown puts them back and
// the next test does not inherit them.
class SimulatedDeviceSetupTest : public CaptureFixture {
 protected:
  void TearDown() override {
    // The camera goes first, while the device it was made for is still set up; the base call comes
    // last and restores the configuration defaults.
    DestroyCamera();
    ResetDeviceCalibrationCache();
    SetSimulatedDefaultScene(SimulatedSceneMaker());
    GetSimulatedDevice().SetFrameSource(nullptr);
    GetSimulatedDevice().Reset();
    CaptureFixture::TearDown();
  }

  // A frame dump of `frames` 640 x 240 frames 20 ms apart whose header
  // carries `block` (none when empty).
  std::string WriteRecording(const std::string& name, int frames, const std::string& block) {
    Vorn::Message::DumpHeader header = MakeHeader("DUMP", 640, 480);
    if (!block.empty()) header.set_device_calibration(block);
    std::string file = EncodeMessageChunk(kDumpTagHead, header);
    // Timestamps count microseconds, so steps of 20000 are the 20 ms pace that the recording test
    // expects as framePeriodMs.
    for (int i = 0; i < frames; ++i)
      file += EncodeMessageChunk(kDumpTagFrame, MakeFrame(20000 * (i + 1), 640, 240, 10 * i));
    file += EndChunk();
    fixtures::WriteFile(dir / name, file);
    return File(name);
  }
  static std::string KnownBlockBytes() {
    const DeviceCalibration::Block block = fixtures::KnownBlock();
    return std::string(block.begin(), block.end());
  }
  // The block the simulated device holds in registers 100 to 255.
  static DeviceCalibration::Block DeviceBlock() {
    DeviceCalibration::Block block{};
    // The block has 156 bytes, so the last index, 155, reads register 255.
    for (size_t i = 0; i < block.size(); ++i) block[i] = GetSimulatedDevice().Register(100 + int(i));
    return block;
  }
};

TEST_F(SimulatedDeviceSetupTest, ARecordingGivesItsFramesDeviceIdPaceAndCalibrationBlock) {
  const std::string path = WriteRecording("hand.bin", 3, KnownBlockBytes());
  SimulatedRecording recording(path);
  ASSERT_TRUE(recording.Ok()) << recording.Error();
  EXPECT_TRUE(recording.HasCalibration());
  const DeviceCalibration::Block expected = fixtures::KnownBlock();
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), recording.Settings().calibration.begin()));
  EXPECT_EQ(recording.Settings().deviceId, "RIG-04-TEST");
  EXPECT_EQ(recording.Settings().framePeriodMs, 20);
  int32_t width = 0, height = 0;
  ASSERT_TRUE(recording.NativeSize(width, height));
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 240);
  // Frames in order, then from the start again.
  for (int index : {0, 1, 2, 3, 5}) {
    std::vector<uint8_t> frame;
    ASSERT_TRUE(recording.Render(index, 640, 240, frame)) << index;
    // The three frames repeat, so index 3 shows frame 0 again and index 5 shows frame 2, whose
    // left seed is 20. The right image has the next seed, as MakeFrame wrote it.
    const int seed = 10 * (index % 3);
    EXPECT_EQ(frame, Interleave(PatternBytes(640, 240, seed), PatternBytes(640, 240, seed + 1))) << index;
  }
  std::vector<uint8_t> frame;
  EXPECT_FALSE(recording.Render(0, 320, 120, frame)) << "only its own size";
}

TEST_F(SimulatedDeviceSetupTest, RecordingsThatCannotBeStreamedAreRefusedWithTheReason) {
  std::filesystem::create_directory(dir / "folder");
  // The chunks are intact and only the header's type differs, so this refusal has to come from the
  // type and not from damage.
  fixtures::WriteFile(dir / "calib.bin", EncodeMessageChunk(kDumpTagHead, MakeHeader("CALIB", 640, 480)) + EndChunk());
  fixtures::WriteFile(dir / "noise.bin", std::string(4000, 'x'));
  fixtures::WriteFile(dir / "empty.bin", EncodeMessageChunk(kDumpTagHead, MakeHeader("DUMP", 640, 480)) + EndChunk());
  Vorn::Message::Frame uneven = MakeFrame(1000, 640, 240, 0);
  *uneven.mutable_images(1) = MakeImage(320, 120, PatternBytes(320, 120, 1));
  fixtures::WriteFile(dir / "uneven.bin", EncodeMessageChunk(kDumpTagHead, MakeHeader("DUMP", 640, 480)) +
                                              EncodeMessageChunk(kDumpTagFrame, uneven) + EndChunk());
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"missing.bin", "no such file"},
      {"folder", "not a file"},
      {"calib.bin", "a calibration file, which holds no frames"},
      {"noise.bin", "not a recording, or its header is damaged"},
      {"empty.bin", "a recording without a readable frame"},
      {"uneven.bin", "its first frame does not hold two images of one size"},
  };
  // Each file is tried twice: opened directly, where Error() gives the bare reason, and through
  // SetUpSimulatedDevice, which puts the path in front of that same reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedRecording recording(File(c.name));
    EXPECT_FALSE(recording.Ok());
    EXPECT_EQ(recording.Error(), c.reason);
    std::vector<uint8_t> frame;
    EXPECT_FALSE(recording.Render(0, 640, 240, frame));

    // Chosen for the device: it is unplugged and the reason is named.
    SimulatedDeviceChoice choice;
    choice.selected = true;
    choice.recording = File(c.name);
    std::string error;
    EXPECT_FALSE(SetUpSimulatedDevice(choice, error));
    EXPECT_EQ(error, "cannot stream \"" + File(c.name) + "\": " + c.reason);
    EXPECT_FALSE(GetSimulatedDevice().Present());
  }
}

TEST_F(SimulatedDeviceSetupTest, ABlockThatIsMissingOrDamagedGivesADeviceWithoutCalibration) {
  // Flipping one bit keeps the length at 156, so this case differs from the short one: only the
  // checksum can reveal the damage.
  std::string damaged = KnownBlockBytes();
  damaged[20] ^= 1;  // the checksum no longer matches
  const struct {
    const char* name;
    std::string block;
  } cases[] = {{"none.bin", ""}, {"short.bin", KnownBlockBytes().substr(0, 155)}, {"damaged.bin", damaged}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDeviceChoice choice;
    choice.selected = true;
    choice.recording = WriteRecording(c.name, 1, c.block);
    std::string error;
    // Success and a message come together here: the recording can still be streamed, and error
    // carries a notice. In the refusal test the call returns false instead, so callers must look
    // at the result and not only at the text.
    ASSERT_TRUE(SetUpSimulatedDevice(choice, error));
    EXPECT_EQ(error, "\"" + choice.recording + "\" carries no calibration block: the device holds none");
    EXPECT_TRUE(GetSimulatedDevice().Present());
    EXPECT_EQ(DeviceBlock(), DeviceCalibration::Block{});
  }
}

// Takes one frame from the camera.
class OneFrame : public CameraCB {
 public:
  void OnFrame(ImagePair* images, int64_t, int32_t) override {
    // The pixels are copied because the test compares them after Run has returned; a later frame
    // would replace them.
    left.assign(reinterpret_cast<const char*>(images->left.data), size_t(images->left.width) * images->left.height);
  }
  std::string left;
};

TEST_F(SimulatedDeviceSetupTest, TheCameraReadsTheRecordingsBlockAndItsImagesInEveryFormat) {
  SimulatedDeviceChoice choice;
  choice.selected = true;
  choice.recording = WriteRecording("hand.bin", 1, KnownBlockBytes());
  std::string error;
  ASSERT_TRUE(SetUpSimulatedDevice(choice, error));
  EXPECT_EQ(error, "");
  SetConfigValue("camera_type", Value(std::string("UVCI")), false);
  SetConfigValue("uvcicamera_simulated", Value(true), false);
  const std::string left = PatternBytes(640, 240, 0);
  for (const auto& [width, height] : {std::pair{640, 240}, std::pair{320, 120}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    // The new size is set before GetCamera is called, and the camera of the previous pass is
    // destroyed so that GetCamera makes one for this format.
    SetImageSize(width, height);
    DestroyCamera();
    CameraBase<2>* camera = GetCamera();
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->GetDeviceId(), "RIG-04-TEST");
    DeviceCalibration read;
    camera->ReadCalibration(read);
    EXPECT_TRUE(read.valid);
    // Serializing what the camera read must give back the very bytes stored in the header, which
    // proves the whole way from the file through the device to the camera.
    EXPECT_EQ(read.Serialize(), fixtures::KnownBlock());
    OneFrame consumer;
    ASSERT_TRUE(camera->Run(&consumer, 1));
    ASSERT_EQ(consumer.left.size(), size_t(width) * height);
    // Each pixel the mean of the recording's pixels it covers; the last five
    // bytes are the recording's own last five.
    const int fx = 640 / width, fy = 240 / height;
    // At 320 x 120 both factors are 2, so a pixel covers a 2 x 2 block. Pixel (0, 0) covers 0, 1,
    // 3 and 4, and (8 + 2) / 4 gives 2. At 640 x 240 both factors are 1 and the pixel is compared
    // as it is.
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const size_t at = size_t(y) * width + x;
        // At 320 x 120 there are 38400 pixels, so indexes 38395 to 38399 are left out here and
        // compared after the loops.
        if (at + 5 >= size_t(width) * height) continue;
        int sum = 0;
        for (int dy = 0; dy < fy; ++dy)
          for (int dx = 0; dx < fx; ++dx) sum += uint8_t(left[size_t(y * fy + dy) * 640 + x * fx + dx]);
        const int count = fx * fy;
        // Adding half the count rounds to the nearest value. The pattern wraps at 256, so a block
        // may mix 252, 253, 255 and 0: (760 + 2) / 4 gives 190. The casts to uint8_t keep pixels
        // above 127 from turning negative where char is signed.
        ASSERT_EQ(int(uint8_t(consumer.left[at])), (sum + count / 2) / count) << x << "," << y;
      }
    }
    EXPECT_EQ(consumer.left.substr(consumer.left.size() - 5), left.substr(left.size() - 5));
  }
}

TEST_F(SimulatedDeviceSetupTest, TheDefaultSceneAndAnUncalibratedDevice) {
  int made = 0;
  // This maker supplies a calibration block and a device id but leaves the frame source unset. It
  // refers to the local counter, so it must not be called once the test has ended; the maker set
  // further down, or TearDown, replaces it.
  SetSimulatedDefaultScene([&made](SimulatedDeviceSettings& settings, std::unique_ptr<SimulatedFrameSource>&) {
    ++made;
    const DeviceCalibration::Block block = fixtures::KnownBlock();
    std::copy(block.begin(), block.end(), settings.calibration.begin());
    settings.deviceId = "RIG-05-SCENE";
    return true;
  });
  // No recording is chosen, so the set-up turns to the scene maker. It supplies the same block on
  // both passes, and calibrated = false must still leave registers 100 to 255 at zero.
  for (bool calibrated : {true, false}) {
    SCOPED_TRACE(calibrated);
    SimulatedDeviceChoice choice;
    choice.selected = true;
    choice.calibrated = calibrated;
    std::string error;
    ASSERT_TRUE(SetUpSimulatedDevice(choice, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(DeviceBlock(), calibrated ? fixtures::KnownBlock() : DeviceCalibration::Block{});
    // The device id starts at register 0, so register 7 holds its eighth character, the S of
    // RIG-05-SCENE. The id stays when the calibration is dropped.
    EXPECT_EQ(GetSimulatedDevice().Register(0), 'R');
    EXPECT_EQ(GetSimulatedDevice().Register(7), 'S');
  }
  EXPECT_EQ(made, 2);
  // A scene that cannot be made leaves the device unplugged.
  SetSimulatedDefaultScene([](SimulatedDeviceSettings&, std::unique_ptr<SimulatedFrameSource>&) { return false; });
  SimulatedDeviceChoice choice;
  choice.selected = true;
  std::string error;
  EXPECT_FALSE(SetUpSimulatedDevice(choice, error));
  EXPECT_EQ(error, "the default scene cannot be made");
  EXPECT_FALSE(GetSimulatedDevice().Present());
}

TEST_F(SimulatedDeviceSetupTest, TheChoiceComesFromTheEnvironmentThenTheSettings) {
  struct Case {
    const char* device;     // VORN_SIMULATED_DEVICE, null: unset
    const char* recording;  // VORN_SIMULATED_RECORDING, null: unset
    bool simulatedSetting;
    const char* recordingSetting;
    bool selected, calibrated;
    const char* chosen;  // the recording chosen
  };
  // The values 1, yes and uncalibrated select the device, and only the last clears calibrated. A 0
  // does not select it, yet naming a recording does, even against that 0. The environment wins
  // over the setting: a.bin against b.bin gives a.bin.
  const Case cases[] = {
      {nullptr, nullptr, false, "", false, true, ""},
      {"", nullptr, false, "", false, true, ""},
      {"0", nullptr, false, "", false, true, ""},
      {"1", nullptr, false, "", true, true, ""},
      {"yes", nullptr, false, "", true, true, ""},
      {"uncalibrated", nullptr, false, "", true, false, ""},
      {nullptr, "a.bin", false, "", true, true, "a.bin"},
      {"uncalibrated", "a.bin", false, "", true, false, "a.bin"},
      {"0", "a.bin", false, "", true, true, "a.bin"},
      {nullptr, nullptr, true, "", true, true, ""},
      {nullptr, nullptr, false, "b.bin", true, true, "b.bin"},
      {nullptr, "a.bin", false, "b.bin", true, true, "a.bin"},
      {nullptr, "", false, "b.bin", true, true, "b.bin"},
  };
  for (const Case& c : cases) {
    // A null pointer must not reach std::string, so an unset variable is spelled out in the trace.
    SCOPED_TRACE(std::string(c.device ? c.device : "unset") + " / " + (c.recording ? c.recording : "unset") +
                 " / " + std::to_string(c.simulatedSetting) + " / " + c.recordingSetting);
    // Both variables and both settings are set on each pass, so that a value from an earlier row
    // cannot decide the result.
    fixtures::ScopedEnv device("VORN_SIMULATED_DEVICE", c.device);
    fixtures::ScopedEnv recording("VORN_SIMULATED_RECORDING", c.recording);
    SetConfigValue("uvcicamera_simulated", Value(c.simulatedSetting), false);
    SetConfigValue("uvcicamera_simulated_recording", Value(std::string(c.recordingSetting)), false);
    const SimulatedDeviceChoice choice = ReadSimulatedDeviceChoice();
    EXPECT_EQ(choice.selected, c.selected);
    EXPECT_EQ(SimulatedDeviceSelected(), c.selected);
    EXPECT_EQ(choice.calibrated, c.calibrated);
    EXPECT_EQ(choice.recording, c.chosen);
  }
}

TEST_F(SimulatedDeviceSetupTest, ADeviceSetUpByTheProgramIsLeftAsItIs) {
  SimulatedDeviceSettings own;
  own.deviceId = "RIG-05-OWN";
  GetSimulatedDevice().Reset(own);
  // The device counts as configured once the program has reset it with settings of its own, and
  // PrepareSimulatedDevice must then leave it alone.
  EXPECT_TRUE(GetSimulatedDevice().Configured());
  // The environment names a good recording, so a replaced device would show: register 7 would hold
  // the T of RIG-04-TEST, and the block would no longer be zero.
  const std::string path = WriteRecording("hand.bin", 1, KnownBlockBytes());
  fixtures::ScopedEnv recording("VORN_SIMULATED_RECORDING", path.c_str());
  PrepareSimulatedDevice();
  EXPECT_EQ(GetSimulatedDevice().Register(7), 'O') << "still the program's own device";
  EXPECT_EQ(DeviceBlock(), DeviceCalibration::Block{});
}

}  // namespace
