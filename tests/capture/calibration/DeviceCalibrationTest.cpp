/*
 * Parses the 156-byte calibration block of a device, derives the rotation and projection matrices
 * and serialises the result again. Parse checks the size and the magic, then the checksum, then
 * the values, and the tests tell these stages apart by the text printed on stdout. To reach the
 * value checks a test has to change a float with PutFloat and then call Reseal. BuildRotations can
 * also be called on values set in memory, and a calibration that ends up invalid serialises to an
 * all-zero block.
 */
#include "capture/calibration/DeviceCalibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/fixtures/CalibrationBlocks.h"

namespace {

using fixtures::KnownBlock;
using fixtures::kKnownCamera0;
using fixtures::kKnownCamera1;

// Rewrites the checksum so that only the value checks can refuse the block.
void Reseal(DeviceCalibration::Block& block) {
  const std::uint32_t sum = DeviceCalibration::Checksum(block);
  // The checksum sits in the last four bytes, low byte first: a sum of 0x11223344 is stored as 44
  // 33 22 11.
  for (int i = 0; i < 4; ++i) block[152 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

void PutFloat(DeviceCalibration::Block& block, std::size_t offset, float v) {
  // Offsets used by the tests: 8 is the baseline, 12 the disparity offset, 16 + 4 * i parameter i
  // of camera 0 and 84 + 4 * i that of camera 1. With 17 parameters each, camera 0 ends at 84 and
  // camera 1 at 152, where the checksum starts.
  std::memcpy(&block[offset], &v, 4);  // the test host is little-endian
}

DeviceCalibration ParseQuietly(const DeviceCalibration::Block& block, std::string* out = nullptr) {
  testing::internal::CaptureStdout();
  DeviceCalibration c = DeviceCalibration::Parse(block);
  const std::string text = testing::internal::GetCapturedStdout();
  if (out) *out = text;
  return c;
}

TEST(DeviceCalibrationTest, KnownBlockParsesToItsFieldsAndSerialisesToTheSameBytes) {
  const auto block = KnownBlock();
  std::string text;
  const DeviceCalibration c = ParseQuietly(block, &text);
  ASSERT_TRUE(c.valid);
  EXPECT_EQ(text, "");
  EXPECT_EQ(c.byte2, 3);
  EXPECT_EQ(c.byte3, 0x81);
  EXPECT_EQ(c.time_stamp, 1700000000);
  EXPECT_EQ(c.baseline, -40.0f);
  EXPECT_EQ(c.disparity_offset, 0.125f);
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(c.camera[0][i], kKnownCamera0[i]) << i;
    EXPECT_EQ(c.camera[1][i], kKnownCamera1[i]) << i;
  }
  EXPECT_EQ(c.Serialize(), block);
}

TEST(DeviceCalibrationTest, DerivedMatricesMatchIndependentValues) {
  // Computed in double precision from the float parameters, then rounded to float.
  const float rotation[2][9] = {
      {0.9997499585151672f, 0.009999999776482582f, -0.019999999552965164f, -0.009999999776482582f,
       0.9999374747276306f, 0.004999999888241291f, 0.019999999552965164f, -0.004999999888241291f,
       0.999787449836731f},
      {0.9998374581336975f, -0.014999999664723873f, 0.009999999776482582f, 0.014999999664723873f,
       0.9998593926429749f, -0.007499999832361937f, -0.009999999776482582f, 0.007499999832361937f,
       0.9999218583106995f}};
  // Each projection is the camera matrix times the rotation. For camera 0, with focal length 400
  // and centre x 1.5, the first entry is 400 * 0.99975 + 1.5 * 0.02 = 399.93. The last row is that
  // of the rotation, unchanged.
  const float projection[2][9] = {
      {399.92999267578125f, 3.992499828338623f, -6.50031852722168f, -4.019999980926514f, 399.9800109863281f,
       1.0002124309539795f, 0.019999999552965164f, -0.004999999888241291f, 0.999787449836731f},
      {399.9700012207031f, -6.026249885559082f, 0.5002733469009399f, 6.009999752044678f, 399.9362487792969f,
       -3.9999217987060547f, -0.009999999776482582f, 0.007499999832361937f, 0.9999218583106995f}};
  const DeviceCalibration c = ParseQuietly(KnownBlock());
  ASSERT_TRUE(c.valid);
  for (int cam = 0; cam < 2; ++cam)
    for (int i = 0; i < 9; ++i) {
      EXPECT_FLOAT_EQ(c.rotation[cam][i], rotation[cam][i]) << cam << "," << i;
      EXPECT_FLOAT_EQ(c.projection[cam][i], projection[cam][i]) << cam << "," << i;
    }
  // 1 / (2 * 400) = 0.00125, and -40 * 400 = -16000 below.
  EXPECT_FLOAT_EQ(c.half_inverse_focal, 0.00125f);
  EXPECT_FLOAT_EQ(c.baseline_focal_product, -16000.0f);
}

TEST(DeviceCalibrationTest, ZeroRotationGivesIdentityAndDiagonalProjection) {
  DeviceCalibration c;
  c.baseline = 40.0f;
  for (auto& p : c.camera) {
    p.fill(0.0f);
    p[DeviceCalibration::kFocal] = 500.0f;
    p[DeviceCalibration::kRectFocal] = 500.0f;
  }
  ASSERT_TRUE(c.BuildRotations());
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float diagonal[9] = {500, 0, 0, 0, 500, 0, 0, 0, 1};
  for (int cam = 0; cam < 2; ++cam)
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(c.rotation[cam][i], identity[i]);
      EXPECT_EQ(c.projection[cam][i], diagonal[i]);
    }
  EXPECT_TRUE(c.valid);
}

TEST(DeviceCalibrationTest, EveryOneByteChangeIsCaught) {
  const auto block = KnownBlock();
  for (std::size_t i = 0; i < block.size(); ++i)
    for (int change : {0x01, 0x80, 0xff, 0x5a}) {
      auto bad = block;
      // XOR with a nonzero value alters the byte whatever it held, and for the last four bytes it
      // is the stored sum that changes.
      bad[i] ^= static_cast<std::uint8_t>(change);
      std::string text;
      const DeviceCalibration c = ParseQuietly(bad, &text);
      EXPECT_FALSE(c.valid) << "byte " << i << " ^ " << change;
      // Without the magic the block is refused silently, otherwise with the checksum line.
      EXPECT_EQ(text, i < 2 ? "" : "Fatal error: Corrupt calibration data (Incorrect checksum)\n")
          << "byte " << i;
      EXPECT_EQ(c.Serialize(), DeviceCalibration::Block{});
    }
}

TEST(DeviceCalibrationTest, BlocksWithoutMagicOrOfTheWrongSizeAreInvalid) {
  std::string text;
  EXPECT_FALSE(ParseQuietly(DeviceCalibration::Block{}, &text).valid);
  EXPECT_EQ(text, "");
  const auto block = KnownBlock();
  // One byte less and one byte more than a block, besides no bytes; unlike a missing magic, a
  // wrong size is reported.
  for (std::size_t size : {0u, 155u, 157u}) {
    std::vector<std::uint8_t> bytes(block.begin(), block.end());
    bytes.resize(size, 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(DeviceCalibration::Parse(bytes).valid) << size;
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Fatal error: Invalid calibration data"),
              std::string::npos);
  }
}

TEST(DeviceCalibrationTest, UnusableValuesBehindAGoodChecksumAreInvalidWithAReason) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Some values are refused for what is derived from them. The inverse of 1e-45 or 1e-40 exceeds
  // the float maximum of about 3.4e38, so these count as zero or not positive, and 3e38 is finite
  // but not after multiplication by the focal length 400. A beta of -1 leaves 1 - alpha^2 - 1,
  // just below zero because alpha is not 0.
  struct Case {
    std::size_t offset;
    float value;
    const char* reason;
  } cases[] = {
      {8, 0.0f, "baseline is zero"},
      {8, -0.0f, "baseline is zero"},
      {8, 1e-45f, "baseline is zero"},  // its inverse overflows
      {8, nan, "baseline is not finite"},
      {12, inf, "disparity offset is not finite"},
      {16 + 4 * 5, nan, "camera 0 parameter 5 is not finite"},
      {84 + 4 * 16, -inf, "camera 1 parameter 16 is not finite"},
      {16, 0.0f, "camera 0 focal length is not positive"},
      {84, -410.0f, "camera 1 focal length is not positive"},
      {16 + 4 * 11, 0.0f, "camera 0 rectified focal length is not positive"},
      {84 + 4 * 11, 1e-40f, "camera 1 rectified focal length is not positive"},
      {16 + 4 * 14, 1.5f, "camera 0 rotation has 1 - alpha^2 - beta^2 below zero"},
      {84 + 4 * 16, 1.0f, "camera 1 rotation has 1 - alpha^2 - gamma^2 below zero"},
      {16 + 4 * 15, -1.0f, "camera 0 rotation has 1 - alpha^2 - beta^2 below zero"},
      {8, 3e38f, "baseline focal product is not finite"},
  };
  for (const Case& k : cases) {
    auto block = KnownBlock();
    PutFloat(block, k.offset, k.value);
    // Without this the block would fail at the checksum and never reach the value check.
    Reseal(block);
    std::string text;
    const DeviceCalibration c = ParseQuietly(block, &text);
    EXPECT_FALSE(c.valid) << k.reason;
    EXPECT_EQ(text, std::string("Fatal error: Invalid calibration data (") + k.reason + ")\n");
  }
}

TEST(DeviceCalibrationTest, BuildRotationsRefusesValuesSetInMemory) {
  DeviceCalibration c = ParseQuietly(KnownBlock());
  ASSERT_TRUE(c.valid);
  // The calibration was valid until now, so this shows that BuildRotations checks the values
  // afresh and withdraws `valid`: 1 - alpha^2 - 4 is negative.
  c.camera[1][DeviceCalibration::kGamma] = 2.0f;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(c.BuildRotations());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("camera 1 rotation"), std::string::npos);
  EXPECT_FALSE(c.valid);
  EXPECT_EQ(c.Serialize(), DeviceCalibration::Block{});
}

}  // namespace
