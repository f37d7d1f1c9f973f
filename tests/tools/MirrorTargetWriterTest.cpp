// The mirror target as the scene generator writes it: a recording the
// system's own reader plays, its ground truth line by line, the kinds of
// device it stands for, and the scenegen program's arguments for it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture/cameras/CameraBase.h"
#include "capture/recording/DumpReader.h"
#include "runtime/Value.h"
#include "tests/fixtures/Fixtures.h"
#include "tools/scenegen/CalibrationQuality.h"
#include "tools/scenegen/MirrorTargetWriter.h"
#include "tools/scenegen/SceneWriter.h"

namespace {

using scenegen::Vec3;

// Gives one parsed value for each line. In a truth file the header is at index 0 and frame f at f
// + 1. A file that cannot be opened gives an empty vector, which the size checks of the callers
// catch.
std::vector<Value> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<Value> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(Value::parse(line));
  return lines;
}

// Follows the indices one array level at a time: {2, 0} takes element 2 and then that element's
// first number. The caller must know that each level is an array that holds the index.
double At(const Value& v, std::initializer_list<int> path) {
  Value at = v;
  for (int i : path) {
    // The element belongs to the array inside `at`, so it is copied out first; assigning it
    // straight to `at` could release the array while it is being read.
    const Value next = (*at.as<Value::Array>())[std::size_t(i)];
    at = next;
  }
  return at.toDouble();
}

TEST(MirrorTargetWriterTest, KindsOfDeviceReportTheirRevisionAndGroupConstants) {
  // `revision` is what the device is made for, `reported` what the camera code reads back from its
  // device id. The floats are compared exactly, as the block must hold these very constants.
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
  const scenegen::MirrorTargetOptions options = scenegen::MirrorTargetOptionsFor(device, 5);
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
  // The recording's header must carry the block byte for byte, as this is what a reader of the
  // recording loads its calibration from.
  const DeviceCalibration::Block block = device.calibration.Serialize();
  EXPECT_EQ(reader.GetHeader().device_calibration(), std::string(block.begin(), block.end()));
  const std::vector<Value> lines = Lines(scenegen::DefaultTruthPath(path));
  // One header line and five frames.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].get("format").toString(), "vorn-mirror-truth");
  EXPECT_EQ(lines[0].get("device_id").toString(), device.deviceId);
  // The block is 156 bytes and is written as two hex digits a byte, which makes 312 characters.
  EXPECT_EQ(lines[0].get("calibration").toString().size(), 312u);
  EXPECT_NEAR(At(lines[0].get("reference_points"), {2, 0}), device.referencePoints[2].x(), 1e-4);
  FastImage left, right;
  for (int f = 0; f < 5; ++f) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(reader.ReadFrame(f));
    scenegen::MirrorFrameTruth truth;
    // The scene is rendered a second time and compared with the recording by memcmp, without
    // tolerance, so rendering a frame must give the same bytes each time. An image holds one byte
    // a pixel, 640 * 480 in all.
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
      // The tolerance grows with the distance from the origin: a point 600 away may be off by 0.6.
      EXPECT_NEAR((point - mirrored).norm(), 0.0, 1e-3 * mirrored.norm());
      for (int c = 0; c < 2; ++c) {
        // The path is camera, then point, then axis: {1, 2, 0} is the third point's column in the
        // right image.
        EXPECT_NEAR(At(line.get("raw"), {c, i, 0}), truth.raw[c][i][0], 1e-3);
        EXPECT_NEAR(At(line.get("raw"), {c, i, 1}), truth.raw[c][i][1], 1e-3);
        // The nearest pixel to the centre of the ball: a raw position of (100.4, 50.6) becomes
        // column 100 of row 51, which is byte 51 * 640 + 100 = 32740.
        const int x = int(std::lround(truth.raw[c][i][0])), y = int(std::lround(truth.raw[c][i][1]));
        // When the target is not visible a raw position may lie outside the image, so the pixel is
        // read only in a visible frame.
        if (truth.visible) {
          EXPECT_GT((c == 0 ? left : right).data[y * 640 + x], 100);
        }
      }
    }
  }
  // Both images are reused for all five frames and released once, after the last comparison.
  left.Release();
  right.Release();
}

// The quality figures on points whose place is known: the block the view is
// rendered through measures it exactly; one whose baseline is 10 % long
// places every point 10 % too far (its rows still agree); a drifted one
// mismatches the rows.
TEST(MirrorTargetWriterTest, QualityOfABlockOnHeldOutPoints) {
  const DeviceCalibration truth = scenegen::MakeMirrorTargetDevice(4).calibration;
  const auto points = scenegen::HeldOutPoints(truth, 200, 300.0, 900.0);
  ASSERT_EQ(points.size(), 200u);
  double squares = 0.0;
  for (const auto& h : points) {
    EXPECT_GE(h.position.z(), 300.0);
    EXPECT_LE(h.position.z(), 900.0);
    for (int c = 0; c < 2; ++c) {
      // The points keep more than 12 pixels away from the image border: the last column is 639 and
      // the last row 479, which gives the upper limits 627 and 467.
      EXPECT_GT(h.raw[c][0], 12.0);
      EXPECT_LT(h.raw[c][0], 627.0);
      EXPECT_GT(h.raw[c][1], 12.0);
      EXPECT_LT(h.raw[c][1], 467.0);
    }
    // The squared distances from the origin are summed here for the error expected of the longer
    // baseline below.
    squares += h.position.squaredNorm();
  }
  const scenegen::CalibrationQuality exact = scenegen::MeasureCalibration(truth, points);
  EXPECT_LT(exact.rowMismatch, 0.01);
  EXPECT_LT(exact.depthError, 0.05);

  DeviceCalibration longer = truth;
  longer.baseline *= 1.1f;
  const scenegen::CalibrationQuality far = scenegen::MeasureCalibration(longer, points);
  EXPECT_LT(far.rowMismatch, 0.01);
  // Depth scales with the baseline, so each point moves outwards by a tenth of its distance and
  // the figure is the root mean square of these errors. Two points at 300 and 400 would give 0.1 *
  // sqrt((90000 + 160000) / 2), about 35.4.
  EXPECT_NEAR(far.depthError, 0.1 * std::sqrt(squares / points.size()), 0.05);

  const scenegen::CalibrationQuality drifted =
      scenegen::MeasureCalibration(scenegen::DriftedBlock(truth, 4), points);
  // Only lower limits are set, well above the limits for the exact block, since the exact size of
  // the drift does not matter here.
  EXPECT_GT(drifted.rowMismatch, 1.0);
  EXPECT_GT(drifted.depthError, 5.0);
}

// Runs the scene generator through the shell, with its output and errors together in out.txt. Each
// run overwrites that file, so a caller must read it before the next run.
int RunProgram(const std::string& arguments, const fixtures::TempDir& dir) {
  const std::string command =
      std::string(SCENEGEN_PROGRAM) + " " + arguments + " > " + (dir / "out.txt").string() + " 2>&1";
  const int status = std::system(command.c_str());
  // A program ended by a signal has no exit status; -1 keeps that case apart from the 0 and 2 the
  // tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A block as the ground truth writes it: two lower-case hex digits a byte.
std::string Hex(const DeviceCalibration::Block& block) {
  std::string hex;
  for (uint8_t b : block) {
    // Room for two digits and the terminating zero; the leading zero is kept, so byte 10 becomes
    // "0a".
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

TEST(MirrorTargetWriterTest, ProgramListsAndWritesTheMirrorTarget) {
  fixtures::TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(RunProgram("--list", dir), 0);
  EXPECT_NE(fixtures::ReadFile(dir / "out.txt").find("mirror-target"), std::string::npos);

  // A block file of one's own: the revision 2 device's block.
  const DeviceCalibration::Block block = scenegen::MakeMirrorTargetDevice(2).calibration.Serialize();
  fixtures::WriteFile(dir / "block.bin", std::string(block.begin(), block.end()));
  // Two blocks that must be refused for different reasons: this one has the wrong length, the next
  // has the right 156 bytes but only zeros.
  fixtures::WriteFile(dir / "short.bin", std::string(100, '\1'));
  fixtures::WriteFile(dir / "zero.bin", std::string(156, '\0'));
  // Status 0 goes with a file that must exist afterwards, status 2 with refused arguments and an
  // empty name. The refused runs share the output x.bin, so a single check after the loop covers
  // them all.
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
  // With --bitmaps the truth is written beside the folder, under the folder's name. Two frames and
  // the header make three lines.
  const std::vector<Value> truth = Lines(d + "/mb.truth.jsonl");
  ASSERT_EQ(truth.size(), 3u);
  // The header must show the block given by --block, which is the revision 2 device's own.
  EXPECT_EQ(truth[0].get("calibration").toString(), Hex(block));
  EXPECT_TRUE(std::filesystem::exists(d + "/mb/1_000001.bmp"));
}

// The figure after "depth error " in the program's output, -1 when none.
double DepthErrorIn(const std::string& output) {
  const std::size_t at = output.find("depth error ");
  // The searched text is 12 characters long, so the number starts at `at + 12`; atof stops at the
  // first character that is not part of it.
  return at == std::string::npos ? -1.0 : std::atof(output.c_str() + at + 12);
}

// A recording whose device holds a drifted block (for the recalibration
// tool to correct), and the program measuring a block file against the
// view it renders.
TEST(MirrorTargetWriterTest, ProgramWritesADriftedDeviceAndMeasuresBlocks) {
  fixtures::TempDir dir;
  const std::string d = dir.path().string();
  const DeviceCalibration truth = scenegen::MakeMirrorTargetDevice(4).calibration;
  const DeviceCalibration::Block trueBlock = truth.Serialize();
  const DeviceCalibration::Block driftedBlock = scenegen::DriftedBlock(truth, 4).Serialize();
  // If drifting changed nothing, the comparisons below could not tell the two blocks apart.
  ASSERT_NE(trueBlock, driftedBlock);

  ASSERT_EQ(
      RunProgram("--scene mirror-target --frames 2 --revision 4 --drift --dump " + d + "/drift.bin", dir), 0)
      << fixtures::ReadFile(dir / "out.txt");
  // Kept for later: measuring the drifted block from a file has to print this same figure.
  const double writtenDrift = DepthErrorIn(fixtures::ReadFile(dir / "out.txt"));
  EXPECT_GT(writtenDrift, 5.0) << fixtures::ReadFile(dir / "out.txt");
  DumpReader drift(d + "/drift.bin");
  EXPECT_EQ(drift.GetIndexedFrameCount(), 2);
  EXPECT_EQ(drift.GetHeader().device_calibration(), std::string(driftedBlock.begin(), driftedBlock.end()));
  const std::vector<Value> lines = Lines(d + "/drift.truth.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  // The truth names both blocks: `calibration` is the one the images are rendered through,
  // `stored_calibration` the drifted one the device holds. A recording without drift has no second
  // entry.
  EXPECT_EQ(lines[0].get("calibration").toString(), Hex(trueBlock));
  EXPECT_EQ(lines[0].get("stored_calibration").toString(), Hex(driftedBlock));
  // The images are the undrifted ones: the same as without --drift.
  ASSERT_EQ(RunProgram("--scene mirror-target --frames 2 --revision 4 --dump " + d + "/plain.bin", dir), 0);
  DumpReader plain(d + "/plain.bin");
  EXPECT_EQ(plain.GetHeader().device_calibration(), std::string(trueBlock.begin(), trueBlock.end()));
  EXPECT_TRUE(Lines(d + "/plain.truth.jsonl")[0].get("stored_calibration").isNull());
  // Both recordings are stepped together, and the left images must agree in every byte.
  for (int f = 0; f < 2; ++f) {
    ASSERT_TRUE(drift.ReadFrame(f));
    ASSERT_TRUE(plain.ReadFrame(f));
    EXPECT_EQ(std::memcmp(drift.GetImageData(0), plain.GetImageData(0), 640 * 480), 0) << f;
  }

  fixtures::WriteFile(dir / "true.bin", std::string(trueBlock.begin(), trueBlock.end()));
  fixtures::WriteFile(dir / "drifted.bin", std::string(driftedBlock.begin(), driftedBlock.end()));
  fixtures::WriteFile(dir / "zero.bin", std::string(156, '\0'));
  fixtures::WriteFile(dir / "short.bin", std::string(100, '\1'));
  const std::string measure = "--scene mirror-target --revision 4 --measure ";
  ASSERT_EQ(RunProgram(measure + d + "/true.bin", dir), 0);
  std::string out = fixtures::ReadFile(dir / "out.txt");
  EXPECT_NE(out.find("rectified rows 0.00 px apart"), std::string::npos) << out;
  // The figure is read back from printed text, so it is compared with zero exactly.
  EXPECT_EQ(DepthErrorIn(out), 0.0) << out;
  ASSERT_EQ(RunProgram(measure + d + "/drifted.bin", dir), 0);
  EXPECT_EQ(DepthErrorIn(fixtures::ReadFile(dir / "out.txt")), writtenDrift);
  // Measuring a block of zeros is a valid request that succeeds with a message, while --block
  // refuses the same content with status 2.
  ASSERT_EQ(RunProgram(measure + d + "/zero.bin", dir), 0);
  EXPECT_NE(fixtures::ReadFile(dir / "out.txt").find("holds no calibration"), std::string::npos);

  // Status 2 is expected for a block of the wrong length, a missing file, --measure together with
  // --dump, and --drift or --measure with a scene other than the mirror target.
  for (const std::string& refused :
       {measure + d + "/short.bin", measure + d + "/missing.bin",
        measure + d + "/true.bin --dump " + d + "/x.bin", "--scene tool --drift --dump " + d + "/x.bin",
        "--scene tool --measure " + d + "/true.bin"}) {
    EXPECT_EQ(RunProgram(refused, dir), 2) << refused << "\n" << fixtures::ReadFile(dir / "out.txt");
  }
  EXPECT_FALSE(std::filesystem::exists(d + "/x.bin"));
}

}  // namespace
