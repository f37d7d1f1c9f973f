// The mirror target as the scene generator writes it: a recording the
// system's own reader plays, its ground truth line by line, the kinds of
// device it stands for, and the scenegen program's arguments for it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture/cameras/CameraBase.h"
#include "capture/recording/DumpReader.h"
#include "runtime/Value.h"
#include "tests/fixtures/Fixtures.h"
#include "tools/scenegen/MirrorTargetWriter.h"
#include "tools/scenegen/SceneWriter.h"

namespace {

using scenegen::Vec3;

std::vector<Value> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<Value> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(Value::parse(line));
  return lines;
}

double At(const Value& v, std::initializer_list<int> path) {
  Value at = v;
  for (int i : path) {
    const Value next = (*at.as<Value::Array>())[std::size_t(i)];
    at = next;
  }
  return at.toDouble();
}

TEST(MirrorTargetWriterTest, KindsOfDeviceReportTheirRevisionAndGroupConstants) {
  struct Case {
    int revision, reported;
    float rectifiedFocal, baseline, k1;
  } cases[] = {
      {2, 2, 200, 50, 0.9624f}, {3, 3, 200, 50, 0.9624f}, {4, 4, 200, 40, 0.9624f}, {1, 1, 120, 40, 1.272f}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.revision);
    const scenegen::MirrorTargetDevice d = scenegen::MakeMirrorTargetDevice(k.revision);
    EXPECT_EQ(CameraBase<2>::RevisionOf(d.deviceId), k.reported);
    ASSERT_TRUE(d.calibration.valid);
    EXPECT_EQ(d.calibration.baseline, k.baseline);
    for (int c = 0; c < 2; ++c) {
      EXPECT_EQ(d.calibration.camera[c][DeviceCalibration::kRectFocal], k.rectifiedFocal);
      EXPECT_EQ(d.calibration.camera[c][DeviceCalibration::kK1], k.k1);
    }
    // The reference points in a row across the device, left to right.
    EXPECT_LT(d.referencePoints[0].x(), d.referencePoints[1].x());
    EXPECT_LT(d.referencePoints[1].x(), d.referencePoints[2].x());
  }
}

TEST(MirrorTargetWriterTest, DumpPlaysBackTheScenesFramesWithTheirTruth) {
  fixtures::TempDir dir;
  const scenegen::MirrorTargetDevice device = scenegen::MakeMirrorTargetDevice(4);
  scenegen::MirrorTargetOptions options;
  options.calibration = device.calibration;
  options.referencePoints = device.referencePoints;
  options.frames = 5;
  const scenegen::MirrorTargetScene scene(options);
  const std::string path = (dir / "mirror.bin").string();
  std::string error;
  ASSERT_TRUE(scenegen::WriteMirrorTargetDump(scene, device.deviceId, 17391, path,
                                              scenegen::DefaultTruthPath(path), error))
      << error;

  DumpReader reader(path);
  ASSERT_EQ(reader.GetIndexedFrameCount(), 5);
  EXPECT_EQ(reader.GetWidth(), 640);
  EXPECT_EQ(reader.GetHeight(), 480);
  EXPECT_EQ(reader.GetHeader().camera_info().device_id(), device.deviceId);
  const DeviceCalibration::Block block = device.calibration.Serialize();
  EXPECT_EQ(reader.GetHeader().device_calibration(), std::string(block.begin(), block.end()));
  const std::vector<Value> lines = Lines(scenegen::DefaultTruthPath(path));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].get("format").toString(), "vorn-mirror-truth");
  EXPECT_EQ(lines[0].get("device_id").toString(), device.deviceId);
  EXPECT_EQ(lines[0].get("calibration").toString().size(), 312u);
  EXPECT_NEAR(At(lines[0].get("reference_points"), {2, 0}), device.referencePoints[2].x(), 1e-4);
  FastImage left, right;
  for (int f = 0; f < 5; ++f) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(reader.ReadFrame(f));
    scenegen::MirrorFrameTruth truth;
    ASSERT_TRUE(scene.Render(f, left, right, &truth));
    EXPECT_EQ(std::memcmp(reader.GetImageData(0), left.data, 640 * 480), 0);
    EXPECT_EQ(std::memcmp(reader.GetImageData(1), right.data, 640 * 480), 0);
    const Value& line = lines[std::size_t(f) + 1];
    EXPECT_EQ(line.get("frame").toDouble(), f);
    EXPECT_EQ(line.get("visible").toBool(), truth.visible);
    // The mirrored points lie where the plane reflects the reference points,
    // and their raw positions are where the balls were drawn.
    const Vec3 normal(At(line.get("normal"), {0}), At(line.get("normal"), {1}), At(line.get("normal"), {2}));
    const double distance = line.get("distance").toDouble();
    for (int i = 0; i < 3; ++i) {
      const Vec3 point(At(line.get("points"), {i, 0}), At(line.get("points"), {i, 1}),
                       At(line.get("points"), {i, 2}));
      const Vec3 mirrored = scenegen::MirrorTargetScene::Reflect(device.referencePoints[i], normal, distance);
      EXPECT_NEAR((point - mirrored).norm(), 0.0, 1e-3 * mirrored.norm());
      for (int c = 0; c < 2; ++c) {
        EXPECT_NEAR(At(line.get("raw"), {c, i, 0}), truth.raw[c][i][0], 1e-3);
        EXPECT_NEAR(At(line.get("raw"), {c, i, 1}), truth.raw[c][i][1], 1e-3);
        const int x = int(std::lround(truth.raw[c][i][0])), y = int(std::lround(truth.raw[c][i][1]));
        if (truth.visible) {
          EXPECT_GT((c == 0 ? left : right).data[y * 640 + x], 100);
        }
      }
    }
  }
  left.Release();
  right.Release();
}

int RunProgram(const std::string& arguments, const fixtures::TempDir& dir) {
  const std::string command =
      std::string(SCENEGEN_PROGRAM) + " " + arguments + " > " + (dir / "out.txt").string() + " 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MirrorTargetWriterTest, ProgramListsAndWritesTheMirrorTarget) {
  fixtures::TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(RunProgram("--list", dir), 0);
  EXPECT_NE(fixtures::ReadFile(dir / "out.txt").find("mirror-target"), std::string::npos);

  // A block file of one's own: the revision 2 device's block.
  const DeviceCalibration::Block block = scenegen::MakeMirrorTargetDevice(2).calibration.Serialize();
  fixtures::WriteFile(dir / "block.bin", std::string(block.begin(), block.end()));
  fixtures::WriteFile(dir / "short.bin", std::string(100, '\1'));
  fixtures::WriteFile(dir / "zero.bin", std::string(156, '\0'));
  struct Case {
    std::string arguments;
    int status;
    std::string written;
  } cases[] = {
      {"--scene mirror-target --frames 3 --revision 1 --dump " + d + "/m1.bin", 0, d + "/m1.truth.jsonl"},
      {"--scene mirror-target --frames 2 --block " + d + "/block.bin --bitmaps " + d + "/mb", 0,
       d + "/mb-calib.bin"},
      {"--scene mirror-target --mode HVGA --dump " + d + "/x.bin", 2, ""},
      {"--scene mirror-target --distorted --dump " + d + "/x.bin", 2, ""},
      {"--scene mirror-target --block " + d + "/short.bin --dump " + d + "/x.bin", 2, ""},
      {"--scene mirror-target --block " + d + "/zero.bin --dump " + d + "/x.bin", 2, ""},
      {"--scene mirror-target --block " + d + "/missing.bin --dump " + d + "/x.bin", 2, ""},
      {"--scene tool --block " + d + "/block.bin --dump " + d + "/x.bin", 2, ""},
      {"--scene mirror-target --revision many --dump " + d + "/x.bin", 2, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunProgram(c.arguments, dir), c.status) << c.arguments << "\n"
                                                      << fixtures::ReadFile(dir / "out.txt");
    if (!c.written.empty()) {
      EXPECT_TRUE(std::filesystem::exists(c.written)) << c.arguments;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(d + "/x.bin"));
  DumpReader m1(d + "/m1.bin");
  EXPECT_EQ(m1.GetIndexedFrameCount(), 3);
  EXPECT_EQ(m1.GetHeader().camera_info().device_id(), "RIG-00");
  const std::vector<Value> truth = Lines(d + "/mb.truth.jsonl");
  ASSERT_EQ(truth.size(), 3u);
  std::string hex;
  for (uint8_t b : block) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  EXPECT_EQ(truth[0].get("calibration").toString(), hex);
  EXPECT_TRUE(std::filesystem::exists(d + "/mb/1_000001.bmp"));
}

}  // namespace
