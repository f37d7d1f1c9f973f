#include <gtest/gtest.h>

#include <thread>

#include "capture/cameras/BitmapCapture.h"
#include "capture/CameraFactory.h"
#include "capture/cameras/DumpCapture.h"
#include "capture/device/LegacyCapture.h"
#include "capture/device/UVCIntCapture.h"
#include "capture/platform/sim/SimulatedDevice.h"
#include "tests/capture/DumpTestSupport.h"

using namespace capture_test;

namespace {

class CameraFactoryTest : public CaptureFixture {
 protected:
  void TearDown() override {
    DestroyCamera();
    SetRobustModeFlag(false);
    CaptureFixture::TearDown();
  }
};

// Takes one frame from the camera.
class OneFrame : public CameraCB {
 public:
  void OnFrame(ImagePair* images, int64_t timestamp, int32_t) override {
    this->timestamp = timestamp;
    left.assign(reinterpret_cast<const char*>(images->left.data), size_t(images->left.width) * images->left.height);
  }
  int64_t timestamp = -1;
  std::string left;
};

TEST_F(CameraFactoryTest, BuildsTheCameraOfTheConfiguredType) {
  fixtures::WriteFile(dir / "rec.bin", MakeDump(2, 32, 4));
  std::filesystem::create_directory(dir / "bmp");
  OwnedImage image(32, 4);
  FillPattern(image, 3);
  ASSERT_TRUE(image.SaveBmp(File("bmp/0_000001.bmp")));
  ASSERT_TRUE(image.SaveBmp(File("bmp/1_000001.bmp")));
  SetConfigValue("camera_specification_0", Value(File("rec.bin")), false);
  SetConfigValue("bmpcamera_path", Value(File("bmp")), false);
  SetImageSize(32, 4);
  // "UVCI" opens the simulated device, which offers this image size.
  SetConfigValue("uvcicamera_simulated", Value(true), false);
  SimulatedDeviceSettings device;
  device.formats = {{32, 4}};
  GetSimulatedDevice().Reset(device);
  struct Case {
    const char* type;
    const char* kind;
  };
  // Every type but the live device and the two playback cameras builds the
  // paired camera, which cannot open without sources for its type.
  const Case cases[] = {{"DUMP", "dump"},   {"BMP", "bitmap"}, {"UVCI", "device"}, {"uvci", "paired"},
                        {"UVCI ", "paired"}, {"", "paired"},    {"dump", "paired"},  {"BMP2", "paired"}};
  for (const Case& c : cases) {
    ClearLines();
    SetConfigValue("camera_type", Value(std::string(c.type)), false);
    DestroyCamera();
    CameraBase<2>* camera = GetCamera();
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(GetCamera(), camera);  // built once
    EXPECT_EQ(camera->GetWidth(), 32);
    EXPECT_EQ(camera->GetHeight(), 4);
    const std::string kind = dynamic_cast<DumpCapture*>(camera)        ? "dump"
                             : dynamic_cast<BitmapCapture<2>*>(camera) ? "bitmap"
                             : dynamic_cast<UnavailableCapture*>(camera) ? "none"
                             : dynamic_cast<UVCIntCapture*>(camera)      ? "device"
                             : dynamic_cast<LegacyCapture*>(camera)      ? "paired"
                                                                         : "?";
    EXPECT_EQ(kind, c.kind) << c.type;
    OneFrame consumer;
    const bool ran = camera->Run(&consumer, 1);
    EXPECT_EQ(ran, kind != "none" && kind != "paired") << c.type;
    if (kind == "paired") {
      EXPECT_EQ(camera->GetDeviceId(), "RIG-00");
      EXPECT_TRUE(HasLine(std::string("paired camera: no sources for camera type \"") + c.type + "\"")) << c.type;
      EXPECT_TRUE(HasLine("Could not start camera."));
    } else if (kind == "none") {
      EXPECT_TRUE(HasLine(std::string("camera type \"") + c.type + "\" cannot stream")) << c.type;
      EXPECT_TRUE(HasLine("Could not start camera."));
    } else if (kind == "device") {
      EXPECT_EQ(camera->GetDeviceId(), "RIG-05-S00001");
      EXPECT_EQ(consumer.left.size(), 32u * 4u);
    } else if (kind == "dump") {
      EXPECT_TRUE(consumer.timestamp == 1000 || consumer.timestamp == 2000) << consumer.timestamp;
    } else {
      EXPECT_EQ(consumer.left, PatternBytes(32, 4, 3));
    }
  }
}

TEST_F(CameraFactoryTest, LiveCameraTypes) {
  struct Case {
    const char* type;
    bool live;
  };
  const Case cases[] = {{"DUMP", false}, {"BMP", false}, {"", true},      {"dump", true},
                        {"bmp", true},   {"DUMP ", true}, {"DUMPX", true}, {"UVCI", true}};
  for (const Case& c : cases) {
    SetConfigValue("camera_type", Value(std::string(c.type)), false);
    ReloadCameraType();
    EXPECT_EQ(IsLiveCameraType(), c.live) << '"' << c.type << '"';
  }
}

TEST_F(CameraFactoryTest, FramerateFollowsHeightRobustAndLowResourceModes) {
  struct Case {
    int32_t height;
    bool robust, lowResource;
    double rate;
  };
  const Case cases[] = {
      {120, false, false, 214},  {120, true, false, 107},   {120, false, true, 81.748}, {120, true, true, 40.874},
      {240, false, false, 115},  {240, true, false, 57.5},  {240, false, true, 43.93},  {240, true, true, 21.965},
      {480, false, false, 57.5}, {480, true, false, 28.75}, {480, false, true, 21.965}, {480, true, true, 10.9825},
      {100, false, false, 57.5},
  };
  for (const Case& c : cases) {
    SetImageSize(640, c.height);
    ReloadCameraType();
    SetRobustModeFlag(c.robust);
    SetConfigValue("low_resource_mode", Value(c.lowResource), false);
    UpdateCameraFramerate();
    double rate = 0;
    ASSERT_TRUE(LoadAttribute("camera_framerate", rate));
    EXPECT_NEAR(rate, c.rate, 1e-9) << c.height << " " << c.robust << " " << c.lowResource;
  }
}

TEST_F(CameraFactoryTest, DestroyedCameraIsBuiltAgainOnNextUse) {
  SetConfigValue("camera_type", Value(std::string("UVCI")), false);
  SetConfigValue("uvcicamera_simulated", Value(true), false);
  GetSimulatedDevice().Reset();
  EXPECT_EQ(PeekCamera(), nullptr);
  EXPECT_EQ(GetDeviceRevision(), 4);  // builds a camera, connected to the device
  CameraBase<2>* first = PeekCamera();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetDeviceId(), "RIG-05-S00001");
  DestroyCamera();
  EXPECT_EQ(PeekCamera(), nullptr);
  ReapplyCameraConfig();  // nothing without a camera
  EXPECT_EQ(PeekCamera(), nullptr);
  SetImageSize(320, 120);
  EXPECT_EQ(GetDeviceRevision(), 4);
  ASSERT_NE(PeekCamera(), nullptr);
  EXPECT_EQ(PeekCamera()->GetHeight(), 120);
  double rate = 0;
  LoadAttribute("camera_framerate", rate);
  EXPECT_EQ(rate, 214.0);  // refreshed when the camera was built
}

}  // namespace
