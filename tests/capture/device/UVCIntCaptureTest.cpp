#include <gtest/gtest.h>

#include <cstring>

#include "capture/CameraFactory.h"
#include "capture/device/DeviceRegisters.h"
#include "tests/capture/DeviceTestSupport.h"
#include "tests/fixtures/CalibrationBlocks.h"

using namespace capture_test;

namespace {

class UVCIntCaptureTest : public DeviceFixture {};

TEST_F(UVCIntCaptureTest, AuthenticatedDeviceStreamsFrames) {
  UVCIntCapture& cam = Start();
  ASSERT_TRUE(cam.WaitForFirstConnection(5000));
  EXPECT_EQ(cam.GetDeviceId(), "RIG-05-S00001");
  EXPECT_EQ(cam.GetRevision(), 4);
  EXPECT_TRUE(HasLine("Vorn device detected: RIG-05-S00001"));
  EXPECT_TRUE(Sim().HostProofAccepted());  // the device checked our side of the exchange too
  EXPECT_GE(ui.resumed.load(), 1);

  CountingConsumer consumer;
  ASSERT_TRUE(cam.Run(&consumer, 3));
  EXPECT_EQ(consumer.frames, 3);
  EXPECT_EQ(consumer.left.size(), 64u * 16u);
  EXPECT_GT(consumer.lastTimestamp, 0);
  // The built-in frames show a bright bar in both images.
  EXPECT_NE(std::count(consumer.left.begin(), consumer.left.end(), uint8_t(200)), 0);

  // The configuration reached the device: frame rate and LED pulse interval.
  EXPECT_EQ(Sim().PropertyValue(VideoProperty::Focus), 1000);
  EXPECT_EQ(cam.GetControl(kControlFrameRate), 1000);
  SetConfigValue("low_resource_mode", Value(true), false);
  cam.ApplyConfig();
  EXPECT_EQ(Sim().PropertyValue(VideoProperty::Focus), 382);
}

TEST_F(UVCIntCaptureTest, WrongAnswerFailsAndNothingStreams) {
  Sim().SetWrongAnswer(true);
  UVCIntCapture& cam = Start();
  EXPECT_FALSE(cam.WaitForFirstConnection(300));
  // The attempt ends with this line, however long it took.
  EXPECT_TRUE(Eventually([&] { return HasLine("Device authentication failed."); }, 60000));
  EXPECT_EQ(cam.GetDeviceId(), "");
  EXPECT_FALSE(cam.Open());
  CountingConsumer consumer;
  EXPECT_FALSE(cam.Run(&consumer, 1));
  EXPECT_TRUE(HasLine("Could not start camera."));
  EXPECT_EQ(Sim().FramesSent(), 0);
  EXPECT_EQ(ui.resumed.load(), 0);
}

TEST_F(UVCIntCaptureTest, SecretsComeFromTheSettings) {
  // The program and the device must use the same values: the device does
  // not accept the proof of a program with another constant and sends it
  // nothing.
  SetConfigValue(kDeviceAuthConstantSetting, Value(12345), false);
  UVCIntCapture& cam = Start();
  EXPECT_FALSE(cam.WaitForFirstConnection(300));
  EXPECT_FALSE(Sim().HostProofAccepted());
  EXPECT_EQ(Sim().FramesSent(), 0);
  camera.reset();
  ClearLines();
  // Other message bytes change the digest, so the answer no longer matches.
  SetConfigValue(kDeviceAuthConstantSetting, Value(kDefaultDeviceAuthConstant), false);
  SetConfigValue(kDeviceAuthMessageBytesSetting, Value(0x1111), false);
  Sim().Reset(settings);
  UVCIntCapture& again = Start();
  EXPECT_FALSE(again.WaitForFirstConnection(300));
  EXPECT_TRUE(HasLine("Device authentication failed."));
  // Neither secret shows up in the output.
  for (const std::string& line : Lines()) {
    EXPECT_EQ(line.find(std::to_string(kDefaultDeviceAuthConstant)), std::string::npos) << line;
  }
}

TEST_F(UVCIntCaptureTest, DeviceIdIsMadeSafeForPaths) {
  struct Case {
    const char* registers;
    const char* id;
    int revision;
  };
  const Case cases[] = {
      {"RIG-04-12345", "RIG-04-12345", 3},
      {"RIG-03/../x", "RIG-03----x", 2},
      {"ZQ 1", "ZQ-1", 6},
      {"ABCDEFGHIJKLMN", "ABCDEFGHIJKLM", 0},  // register 13 is not part of the id
  };
  for (const Case& c : cases) {
    SimulatedDeviceSettings s = settings;
    s.deviceId = c.registers;
    Sim().Reset(s);
    UVCIntCapture& cam = Start();
    ASSERT_TRUE(cam.WaitForFirstConnection(5000)) << c.registers;
    EXPECT_EQ(cam.GetDeviceId(), c.id);
    EXPECT_EQ(cam.GetRevision(), c.revision) << c.registers;
    camera.reset();
  }
  EXPECT_TRUE(IsPathSafeDeviceId("RIG-05-1"));
  EXPECT_FALSE(IsPathSafeDeviceId(""));
  EXPECT_FALSE(IsPathSafeDeviceId("a/b"));
  EXPECT_FALSE(IsPathSafeDeviceId("a.b"));
}

TEST_F(UVCIntCaptureTest, RegisterReadsRetryABoundedNumberOfTimes) {
  UVCIntCapture& cam = Start();
  ASSERT_TRUE(cam.WaitForFirstConnection(5000));
  uint8_t value = 0;
  Sim().FailDataPortReads(5);  // a few failures are absorbed
  ASSERT_TRUE(cam.ReadRegister(device_register::kVersionLow, value));
  EXPECT_EQ(value, 12);
  Sim().FailAddressPortSets(5);
  ASSERT_TRUE(cam.ReadRegister(0, value));
  EXPECT_EQ(value, 'R');
  Sim().FailDataPortReads(100000);  // a port that keeps failing ends the read
  EXPECT_FALSE(cam.ReadRegister(0, value));
  Sim().FailDataPortReads(0);
  Sim().FailAddressPortSets(100000);
  EXPECT_FALSE(cam.WriteRegister(device_register::kCommand, 1));
  EXPECT_EQ(Sim().Register(device_register::kCommand), 0);
}

TEST_F(UVCIntCaptureTest, CalibrationIsWrittenCheckedAndReadBack) {
  UVCIntCapture& cam = Start();
  ASSERT_TRUE(cam.WaitForFirstConnection(5000));
  DeviceCalibration none;
  EXPECT_FALSE(cam.ReadCalibration(none).valid);  // all-zero registers: no block

  const DeviceCalibration known = fixtures::KnownCalibration();
  ASSERT_TRUE(known.valid);
  ASSERT_TRUE(cam.WriteCalibration(known));
  EXPECT_EQ(Sim().Register(device_register::kCommand), 1);
  DeviceCalibration read;
  ASSERT_TRUE(cam.ReadCalibration(read).valid);
  EXPECT_EQ(read.Serialize(), known.Serialize());
  for (std::size_t i = 0; i < DeviceCalibration::kBlockSize; ++i) {
    EXPECT_EQ(Sim().Register(int(100 + i)), fixtures::KnownBlock()[i]) << i;
  }

  // Writes that do not reach the device are found by the read-back; the
  // command register is then left alone.
  Sim().SetRegister(device_register::kCommand, 0);
  Sim().SetIgnoreDataWrites(true);
  DeviceCalibration other = known;
  other.baseline += 1.0f;
  EXPECT_FALSE(cam.WriteCalibration(other));
  EXPECT_TRUE(HasLine("differs from the one written"));
  EXPECT_EQ(Sim().Register(device_register::kCommand), 0);

  // A register that cannot be read gives no calibration.
  Sim().SetIgnoreDataWrites(false);
  Sim().FailDataPortReads(100000);
  EXPECT_FALSE(cam.ReadCalibration(read).valid);
}

TEST_F(UVCIntCaptureTest, ShortFramesAreDropped) {
  UVCIntCapture& cam = Start();
  ASSERT_TRUE(cam.WaitForFirstConnection(5000));
  const int32_t before = cam.GetFrameCounter();
  Sim().SetShortFrames(true);
  const int64_t dropped = cam.DroppedFrames();
  ASSERT_TRUE(Eventually([&] { return cam.DroppedFrames() > dropped + 5; }));
  const int32_t counter = cam.GetFrameCounter();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(cam.GetFrameCounter(), counter);  // nothing accepted meanwhile
  EXPECT_GE(counter, before);

  // The timestamp is the sample time in microseconds, truncated. Checked
  // while the device's own frames are short, so none of them replaces it.
  cam.BufferCB(0.0123456789, std::vector<uint8_t>(2 * 64 * 16, 7).data(), 2 * 64 * 16);
  EXPECT_EQ(cam.GetTimestamp(), 12345);

  Sim().SetShortFrames(false);
  CountingConsumer consumer;
  ASSERT_TRUE(cam.Run(&consumer, 1));
}

TEST_F(UVCIntCaptureTest, UnpluggingAndPluggingInAreFollowed) {
  UVCIntCapture& cam = Start();
  ASSERT_TRUE(cam.WaitForFirstConnection(5000));
  const int32_t attempts = Sim().OpenAttempts();
  Sim().Unplug();
  ASSERT_TRUE(Eventually([&] { return ui.unplugged.load() == 1; }));
  // The camera tries to connect once, fails, and waits for the device's
  // events; a device back before that attempt would simply be connected.
  ASSERT_TRUE(Eventually([&] { return Sim().OpenAttempts() > attempts; }));
  EXPECT_TRUE(HasLine("Device unplugged"));
  EXPECT_FALSE(Sim().Streaming());
  const int resumed = ui.resumed.load();

  Sim().Plug();
  ASSERT_TRUE(Eventually([&] { return ui.pluggedIn.load() == 1; }));
  EXPECT_TRUE(HasLine("Device plugged in"));
  ASSERT_TRUE(Eventually([&] { return Sim().Streaming(); }));
  EXPECT_GT(ui.resumed.load(), resumed);
  CountingConsumer consumer;
  ASSERT_TRUE(cam.Run(&consumer, 2));
  EXPECT_EQ(cam.GetDeviceId(), "RIG-05-S00001");
}

TEST_F(UVCIntCaptureTest, ControlsFollowTheDeviceRanges) {
  UVCIntCapture& cam = Start();
  ASSERT_TRUE(cam.WaitForFirstConnection(5000));
  // Revision 4: gain only at its minimum, exposure up to half the maximum.
  EXPECT_EQ(cam.GetControl(kControlGain), 16);
  cam.SetControl(kControlGain, 40, false);
  EXPECT_EQ(cam.GetControl(kControlGain), 16);
  cam.SetControl(kControlExposure, 300, false);
  EXPECT_EQ(Sim().PropertyValue(VideoProperty::Exposure), 3);
  cam.SetControl(kControlExposure, 886, false);  // above the allowed range: the largest allowed value
  EXPECT_LE(cam.GetControl(kControlExposure), 443);
  EXPECT_EQ(Sim().PropertyValue(VideoProperty::Contrast), 0);
  cam.SetControl(kControlLedPulse, 3, false);
  EXPECT_EQ(Sim().PropertyValue(VideoProperty::WhiteBalance), 3);
}

TEST(UVCIntCaptureConversions, ExposureCompandingAndMatchText) {
  const int32_t values[] = {186, 220, 258, 300, 344, 392, 443, 494, 547, 600,
                            651, 699, 745, 785, 820, 848, 869, 881, 886};
  for (int32_t step = 0; step <= 18; ++step) {
    EXPECT_EQ(UVCIntCapture::ExposureValue(step), values[step]) << step;
    EXPECT_EQ(UVCIntCapture::ExposureStep(values[step]), step) << step;
  }
  EXPECT_EQ(UVCIntCapture::ExposureStep(600), 9);
  EXPECT_EQ(UVCIntCapture::ExposureStep(300), 3);
  EXPECT_EQ(UVCIntCapture::ExposureStep(5000), 18);  // beyond the curve's top
  EXPECT_EQ(UVCIntCapture::ExposureStep(0), 0);

  EXPECT_DOUBLE_EQ(UVCIntCapture::DecompandLevel(63), 15.75);
  EXPECT_DOUBLE_EQ(UVCIntCapture::DecompandLevel(64), 16);
  EXPECT_DOUBLE_EQ(UVCIntCapture::DecompandLevel(191), 127);
  EXPECT_DOUBLE_EQ(UVCIntCapture::DecompandLevel(255), 254);
  EXPECT_EQ(UVCIntCapture::CompandValue(254), 255);
  EXPECT_EQ(UVCIntCapture::CompandValue(15.9), 64);
  EXPECT_EQ(UVCIntCapture::CompandValue(-1), 0);
  for (int level = 0; level < 256; ++level) {
    EXPECT_EQ(UVCIntCapture::CompandValue(UVCIntCapture::DecompandLevel(level)), level) << level;
  }

  EXPECT_EQ(UVCIntCapture::MakeMatchText(0xF182, 3), "vid_f182&pid_0003");
}

TEST(DeviceRegisters, DigestAndAnswer) {
  const Digest20 zero = Sha1Digest20(AuthMessage{});
  const uint8_t expected[20] = {0x67, 0x68, 0x03, 0x3e, 0x21, 0x64, 0x68, 0x24, 0x7b, 0xd0,
                                0x31, 0xa0, 0xa2, 0xd9, 0x87, 0x6d, 0x79, 0x81, 0x8f, 0x8f};
  EXPECT_EQ(std::memcmp(zero.data(), expected, 20), 0);
  std::array<uint8_t, 12> answer{};
  std::copy(zero.begin(), zero.begin() + 12, answer.begin());
  EXPECT_TRUE(AnswerMatches(zero, answer));
  for (std::size_t i = 0; i < answer.size(); ++i) {
    std::array<uint8_t, 12> wrong = answer;
    wrong[i] ^= 1;
    EXPECT_FALSE(AnswerMatches(zero, wrong)) << i;
  }
  // The message: id registers, the two message bytes, the challenge little-endian.
  std::array<uint8_t, 14> id{};
  id[0] = 'R';
  DeviceAuthSecrets secrets;
  secrets.messageBytes = {0xAB, 0xCD};
  const AuthMessage m = MakeAuthMessage(id, secrets, 0x01020304);
  EXPECT_EQ(m[0], 'R');
  EXPECT_EQ(m[14], 0xAB);
  EXPECT_EQ(m[15], 0xCD);
  EXPECT_EQ(m[16], 0x04);
  EXPECT_EQ(m[19], 0x01);
  uint32_t a = 0, b = 0;
  ASSERT_TRUE(SecureChallenge(a));
  ASSERT_TRUE(SecureChallenge(b));
  EXPECT_NE(a, b);
}

}  // namespace
