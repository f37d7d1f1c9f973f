#include <gtest/gtest.h>

#include <cmath>

#include "capture/CalibrationLoading.h"
#include "capture/calibration/CalibrationMessages.h"
#include "capture/CameraFactory.h"
#include "capture/recording/DumpReader.h"
#include "capture/recording/DumpWriter.h"
#include "capture/platform/sim/SimulatedDevice.h"
#include "tests/capture/DumpTestSupport.h"
#include "tests/fixtures/CalibrationBlocks.h"

using namespace capture_test;

namespace {

// A device source whose calibration block the test chooses.
class BlockCamera : public CameraBase<2> {
 public:
  explicit BlockCamera(const DeviceCalibration& block, int32_t width = 640, int32_t height = 240)
      : CameraBase<2>(width, height, kPixelInterleaved), block_(block) {}
  DeviceCalibration& ReadCalibration(DeviceCalibration& out) override {
    ++reads;
    out = block_;
    return out;
  }
  int reads = 0;

 private:
  DeviceCalibration block_;
};

class CalibrationLoadingTest : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    ResetDeviceCalibrationCache();
  }
  void TearDown() override {
    DestroyCamera();
    ResetDeviceCalibrationCache();
    GetCameraInfo() = CameraInfo();
    CaptureFixture::TearDown();
  }
  BlockCamera* Install(const DeviceCalibration& block, int32_t width = 640, int32_t height = 240) {
    auto* camera = new BlockCamera(block, width, height);
    InstallCamera(camera);
    return camera;
  }
  // A calibration file of the known block at 64 x 48, written by the dump
  // writer, for a device "RIG-05-CAL".
  std::string WriteCalibrationFile(const std::string& name) {
    DumpWriter writer(File(name));
    for (int camera = 0; camera < 2; ++camera) {
      CameraCalibration calibration;
      EXPECT_TRUE(BuildCameraCalibration(fixtures::KnownCalibration(), camera, 64, 48, calibration));
      writer.SetCalibration(camera, calibration);
    }
    CameraInfo info;
    info.device_id = "RIG-05-CAL";
    writer.SetCameraInfo(info);
    writer.SetMode(kDumpModeCalib);
    writer.Update();
    return File(name);
  }
};

TEST_F(CalibrationLoadingTest, PlaybackCamerasHaveNoBlockAndCannotWriteOne) {
  BlockCamera device(fixtures::KnownCalibration());
  CameraBase<2>& base = device;
  DeviceCalibration out = fixtures::KnownCalibration();
  EXPECT_TRUE(base.ReadCalibration(out).valid);
  UnavailableCapture plain("UVCI", 32, 4);
  EXPECT_FALSE(plain.ReadCalibration(out).valid);
  EXPECT_FALSE(out.valid);
  EXPECT_FALSE(plain.WriteCalibration(fixtures::KnownCalibration()));
}

TEST_F(CalibrationLoadingTest, DeviceBlockGivesBothCalibrations) {
  ReloadCameraType();  // HVGA: images 640 x 240, calibration 640 x 480
  BlockCamera* camera = Install(fixtures::KnownCalibration());
  ASSERT_TRUE(LoadCameraCalibration());
  EXPECT_EQ(camera->reads, 1);
  for (int i = 0; i < 2; ++i) {
    const CameraCalibration& c = GetCameraCalibration(i);
    EXPECT_EQ(c.GetWidth(), 640);
    EXPECT_EQ(c.GetHeight(), 480);
    EXPECT_EQ(c.Model().RowScale(), 2);
    EXPECT_EQ(c.Model().ColumnScale(), 1);
  }
  // The baseline (40) is split: the cameras sit at plus and minus half of it.
  EXPECT_NEAR(GetCameraModel(0).XOffset(), -GetCameraModel(1).XOffset(), 1e-9);
  EXPECT_NEAR(std::abs(GetCameraModel(0).XOffset() - GetCameraModel(1).XOffset()), 40.0, 1e-4);
  // The block stays cached: no second read.
  ASSERT_TRUE(LoadCameraCalibration());
  DeviceCalibration copy;
  GetDeviceCalibration(copy);
  EXPECT_TRUE(copy.valid);
  EXPECT_EQ(camera->reads, 1);
}

TEST_F(CalibrationLoadingTest, InvalidBlockIsReadAgainOnEveryCall) {
  BlockCamera* camera = Install(DeviceCalibration());
  DeviceCalibration out;
  for (int i = 1; i <= 3; ++i) {
    GetDeviceCalibration(out);
    EXPECT_FALSE(out.valid);
    EXPECT_EQ(camera->reads, i);
  }
}

TEST_F(CalibrationLoadingTest, WithoutABlockTheCalibrationFileIsUsed) {
  const std::string file = WriteCalibrationFile("calib.bin");
  SetImageSize(32, 24);
  struct Case {
    const char* type;
    const char* key;  // the setting that names the file
    int32_t width, height;  // the image size of the settings
  };
  // A bitmap folder's camera plays the folder's own size (32 x 24 here),
  // which the calibration is loaded for whatever size the settings name.
  const Case cases[] = {{"DUMP", "camera_specification_0", 32, 24},
                        {"BMP", "camera_specification_0", 64, 48},
                        {"UVCI", "camera_calib_file", 32, 24}};
  for (const Case& c : cases) {
    SetConfigValue("camera_type", Value(std::string(c.type)), false);
    SetConfigValue("camera_specification_0", Value(std::string()), false);
    SetConfigValue("camera_calib_file", Value(std::string()), false);
    SetConfigValue(c.key, Value(file), false);
    SetImageSize(c.width, c.height);
    ReloadCameraType();
    GetCameraInfo() = CameraInfo();
    Install(DeviceCalibration(), 32, 24);
    ASSERT_TRUE(LoadCameraCalibration()) << c.type;
    EXPECT_EQ(GetCameraInfo().device_id, "RIG-05-CAL") << c.type;
    CameraCalibration expected;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(BuildCameraCalibration(fixtures::KnownCalibration(), i, 64, 48, expected));
      const CameraCalibration& loaded = GetCameraCalibration(i);
      EXPECT_EQ(loaded.GetWidth(), 64);
      EXPECT_EQ(loaded.Model().RowScale(), 2);
      EXPECT_EQ(loaded.Model().ColumnScale(), 2);
      EXPECT_EQ(loaded.Model().FocalLength(), expected.Model().FocalLength());
      ASSERT_EQ(loaded.MapX().width, 64u);
      EXPECT_EQ(std::memcmp(loaded.MapX().data, expected.MapX().data, 64 * 48 * 4), 0);
      EXPECT_EQ(std::memcmp(loaded.MapY().data, expected.MapY().data, 64 * 48 * 4), 0);
    }
    EXPECT_NEAR(GetCameraModel(0).XOffset(), -GetCameraModel(1).XOffset(), 1e-9);
    const ImageGeometry g = GetImageGeometry();
    EXPECT_EQ(g.imageWidth, 32);
    EXPECT_EQ(g.calibWidth, 64);
    EXPECT_EQ(g.calibHeight, 48);
  }
}

TEST_F(CalibrationLoadingTest, MissingOrBrokenCalibrationIsReported) {
  const std::string good = WriteCalibrationFile("calib.bin");
  DumpReader reader(good);
  Vorn::Message::DumpHeader header = reader.GetHeader();
  Vorn::Message::DumpHeader shortMap = header;
  shortMap.mutable_calibrations(1)->mutable_map_x()->mutable_data()->resize(100);
  Vorn::Message::DumpHeader oneCamera = header;
  oneCamera.mutable_calibrations()->RemoveLast();
  Vorn::Message::DumpHeader noModel = header;
  noModel.mutable_calibrations(0)->clear_extrinsic();
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file
    int32_t imageWidth, imageHeight;
  };
  const Case cases[] = {
      {"no file", "", 32, 24},
      {"short map", EncodeMessageChunk(kDumpTagHead, shortMap) + EndChunk(), 32, 24},
      {"one camera", EncodeMessageChunk(kDumpTagHead, oneCamera) + EndChunk(), 32, 24},
      {"no model", EncodeMessageChunk(kDumpTagHead, noModel) + EndChunk(), 32, 24},
      {"images larger than the calibration", fixtures::ReadFile(good), 128, 48},
      {"frame dump without calibrations", MakeDump(1, 32, 4), 32, 4},
  };
  SetConfigValue("camera_type", Value(std::string("DUMP")), false);
  for (const Case& c : cases) {
    ClearLines();
    const std::string path = File(std::string(c.name) + ".bin");
    if (!c.bytes.empty()) fixtures::WriteFile(path, c.bytes);
    SetConfigValue("camera_specification_0", Value(path), false);
    SetImageSize(c.imageWidth, c.imageHeight);
    ReloadCameraType();
    Install(DeviceCalibration());
    EXPECT_FALSE(LoadCameraCalibration()) << c.name;
    EXPECT_TRUE(HasLine("no camera calibration in")) << c.name;
    EXPECT_EQ(GetImageGeometry().imageWidth, c.imageWidth) << c.name;  // sizes not taken from a failed file
  }
  // A device block at an image size of 0 is refused, not divided by.
  SetImageSize(0, 0);
  ReloadCameraType();
  Install(fixtures::KnownCalibration());
  EXPECT_FALSE(LoadCameraCalibration());
  EXPECT_TRUE(HasLine("does not fit the image size"));
}

TEST_F(CalibrationLoadingTest, FactoryRefreshesTheCameraDescription) {
  GetCameraInfo().device_id = "stale";
  SetConfigValue("camera_type", Value(std::string("UVCI")), false);
  SetConfigValue("uvcicamera_simulated", Value(true), false);
  GetSimulatedDevice().Reset();
  CreateCamera();
  EXPECT_EQ(GetCameraInfo().device_id, "RIG-05-S00001");
  EXPECT_EQ(GetCameraInfo().camera_count, 2);
}

}  // namespace
