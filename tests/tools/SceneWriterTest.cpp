// Recordings, bitmap folders and calibration files that the generator
// writes, read back by the system's own readers, cameras and calibration
// loading; the bundled sample; the scenegen program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture/cameras/BitmapCapture.h"
#include "capture/CalibrationLoading.h"
#include "capture/CameraFactory.h"
#include "capture/calibration/CameraInfo.h"
#include "capture/cameras/DumpCapture.h"
#include "capture/recording/DumpReader.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/Json.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/tools/SceneTestSupport.h"
#include "tools/scenegen/SceneWriter.h"

namespace {

using namespace scenetest;
using scenegen::SceneRenderer;

// Writes scenes as recordings, bitmap folders and calibration files, then reads them back with the
// system's own readers and compares them with a fresh rendering. The renderer gives the same frame
// again for the same scene and frame number, so it serves as the reference throughout. SameBytes
// compares pixels and ExpectSameModel compares camera models, while Collector keeps what a playing
// camera delivers. The later tests start programs through the shell and judge them by exit code,
// output and the files they leave. Settings, the open camera and cached calibrations are shared by
// the whole process, so the fixture resets them around its tests.
bool SameBytes(const uint8_t* data, const FastImage& image) {
  // A reader that returns no data counts as a mismatch instead of being dereferenced. One byte per
  // pixel and no padding between rows are assumed, so 640 by 240 pixels compare 153,600 bytes.
  return data && std::memcmp(data, image.data, std::size_t(image.width) * image.height) == 0;
}

// The camera models as the processing uses them, loaded from a header's
// calibrations the way the calibration loading does.
void ExpectSameModel(const CameraModel& loaded, const CameraModel& rendered, const std::string& what) {
  // Width and scales must match exactly, while the values computed from the calibration get a
  // small margin for rounding.
  EXPECT_EQ(loaded.Width(), rendered.Width()) << what;
  EXPECT_EQ(loaded.RowScale(), rendered.RowScale()) << what;
  EXPECT_EQ(loaded.ColumnScale(), rendered.ColumnScale()) << what;
  EXPECT_NEAR(loaded.XOffset(), rendered.XOffset(), 1e-6) << what;
  EXPECT_NEAR(loaded.CenterX(), rendered.CenterX(), 1e-6) << what;
  EXPECT_NEAR(loaded.CenterY(), rendered.CenterY(), 1e-6) << what;
  EXPECT_NEAR(loaded.FocalLength(), rendered.FocalLength(), 1e-6) << what;
  EXPECT_NEAR(loaded.InverseBaseline(), rendered.InverseBaseline(), 1e-9) << what;
  EXPECT_NEAR(loaded.DisparityOffset(), rendered.DisparityOffset(), 1e-9) << what;
}

// Works on process-wide state: the settings, the current camera, its cached calibration and its
// info. Defaults are registered both before and after a test, because a test may change the camera
// type and paths that a later one would otherwise inherit.
class SceneWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterConfigDefaults(); }
  void TearDown() override {
    // The camera goes first, while the temporary folder still exists: dir is a member and is
    // removed only after TearDown has finished.
    DestroyCamera();
    ResetDeviceCalibrationCache();
    GetCameraInfo() = CameraInfo();
    RegisterConfigDefaults();
  }
  fixtures::TempDir dir;
};

// Receives a few frames from a camera.
struct Collector : CameraCB {
  // Holds copies of the pixels, so the frames can still be compared after the camera has stopped.
  struct Seen {
    int64_t timestamp;
    std::string left, right;
  };
  std::vector<Seen> seen;
  void OnFrame(ImagePair* images, int64_t timestamp, int32_t) override {
    auto bytes = [](const FastImage& i) {
      // The length is given explicitly because pixels may be zero; a string made from the pointer
      // alone would end at the first black pixel.
      return std::string(reinterpret_cast<const char*>(i.data), std::size_t(i.width) * i.height);
    };
    seen.push_back({timestamp, bytes(images->left), bytes(images->right)});
  }
};

TEST_F(SceneWriterTest, RecordingsPlayBackFrameForFrameWithTheirCalibration) {
  struct Case {
    CameraMode mode;
    bool distorted;
  } cases[] = {{CameraMode::HVGA, false}, {CameraMode::VGA, true}};
  // Both cases write to the same path, so the second also shows that an existing recording is
  // replaced.
  for (const Case& k : cases) {
    scenegen::SceneOptions options;
    options.mode = k.mode;
    options.distorted = k.distorted;
    options.frames = 6;
    SceneRenderer renderer(Named("hand-and-tool", options));
    ASSERT_TRUE(renderer.Ok());
    const std::string path = (dir / "recording.bin").string();
    std::string error;
    // The truth goes beside the recording under the default name, as taken.bin goes with
    // taken.truth.jsonl in a test below.
    ASSERT_TRUE(scenegen::WriteDump(renderer, path, scenegen::DefaultTruthPath(path), error)) << error;

    DumpReader reader(path);
    // The mode separates a recording with frames from a file that holds only a calibration.
    // Reading on makes sense only for the first.
    ASSERT_EQ(reader.GetMode(), kDumpReaderFrames);
    ASSERT_EQ(reader.GetIndexedFrameCount(), 6);
    EXPECT_EQ(reader.GetWidth(), renderer.Width());
    EXPECT_EQ(reader.GetHeight(), renderer.Height());
    // The calibration maps measure 640 by 480 in both camera modes, whatever the height of the
    // images.
    EXPECT_EQ(reader.GetCalibWidth(), 640);
    EXPECT_EQ(reader.GetCalibHeight(), 480);
    EXPECT_EQ(reader.GetHeader().camera_info().device_id(), scenegen::kSyntheticDeviceId);
    // The block the scene was rendered through, for a simulated device that
    // streams the recording.
    const DeviceCalibration::Block block = renderer.Rig().Device().Serialize();
    // The block is binary, so the string is built from a range, which keeps zero bytes.
    EXPECT_EQ(reader.GetHeader().device_calibration(), std::string(block.begin(), block.end()));
    Pair pair;
    for (int f = 0; f < 6; ++f) {
      ASSERT_TRUE(reader.ReadFrame(f));
      // Frames are rendered again here and not kept from the writing, so the check also needs
      // rendering to be repeatable.
      ASSERT_TRUE(renderer.Render(f, pair.left, pair.right));
      EXPECT_EQ(reader.GetTimestamp(), renderer.Timestamp(f));
      EXPECT_TRUE(SameBytes(reader.GetImageData(0), pair.left)) << f;
      EXPECT_TRUE(SameBytes(reader.GetImageData(1), pair.right)) << f;
    }
    CameraCalibration loaded[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(reader.GetCalibration(i, loaded[i]));
      const CameraCalibration& built = renderer.Rig().Calibration(i);
      // The memcmp calls below use a fixed size of 640 * 480 * 4 = 1,228,800 bytes for a map. A
      // different width must stop the test first.
      ASSERT_EQ(loaded[i].MapX().width, built.MapX().width);
      EXPECT_EQ(std::memcmp(loaded[i].MapX().data, built.MapX().data, 640 * 480 * 4), 0);
      EXPECT_EQ(std::memcmp(loaded[i].MapY().data, built.MapY().data, 640 * 480 * 4), 0);
    }
    // The two cameras are read one by one, but the rig's models describe them as a pair.
    // SplitBaseline has to relate them before the comparison, or the offsets between the cameras
    // would not agree.
    loaded[0].Model().SplitBaseline(loaded[1].Model());
    for (int i = 0; i < 2; ++i) ExpectSameModel(loaded[i].Model(), renderer.Rig().Model(i), "camera " + std::to_string(i));

    Value header;
    std::vector<scenegen::FrameTruth> truth;
    ASSERT_TRUE(scenegen::ReadTruthFile(scenegen::DefaultTruthPath(path), header, truth, error)) << error;
    ASSERT_EQ(truth.size(), 6u);
    EXPECT_EQ(truth[5].timestamp, renderer.Timestamp(5));
    EXPECT_EQ(header.get("distorted").toBool(), k.distorted);
  }
}

TEST_F(SceneWriterTest, TheDumpCameraPlaysTheRecording) {
  scenegen::SceneOptions options;
  options.frames = 8;
  SceneRenderer renderer(Named("hand", options));
  const std::string path = (dir / "played.bin").string();
  std::string error;
  // An empty truth path asks for no ground truth, which the next check confirms for the default
  // name.
  ASSERT_TRUE(scenegen::WriteDump(renderer, path, "", error)) << error;
  EXPECT_FALSE(std::filesystem::exists(scenegen::DefaultTruthPath(path)));
  DumpCapture camera(path, renderer.Width(), renderer.Height());
  camera.SetControl(kControlPlaybackRate, 100, true);
  Collector collector;
  ASSERT_TRUE(camera.Run(&collector, 3));
  ASSERT_EQ(collector.seen.size(), 3u);
  Pair pair;
  // Which frames the camera hands over is left open. The timestamp tells which frame it was, and
  // that one is rendered for the comparison.
  for (const Collector::Seen& s : collector.seen) {
    const int64_t step = s.timestamp - renderer.Timestamp(0);
    // Frames are 17391 apart, so a step of 34782 means frame 2. A remainder means that the time
    // did not come from the recording, and the frame number would be wrong.
    ASSERT_EQ(step % 17391, 0);
    const int f = int(step / 17391);
    ASSERT_TRUE(renderer.Render(f, pair.left, pair.right));
    EXPECT_TRUE(SameBytes(reinterpret_cast<const uint8_t*>(s.left.data()), pair.left)) << f;
    EXPECT_TRUE(SameBytes(reinterpret_cast<const uint8_t*>(s.right.data()), pair.right)) << f;
  }
}

TEST_F(SceneWriterTest, BitmapFoldersHoldEveryFrameAndACalibrationFileBeside) {
  scenegen::SceneOptions options;
  options.frames = 20;
  SceneRenderer renderer(Named("tool", options));
  const std::string folder = (dir / "tool").string();
  std::string error;
  ASSERT_TRUE(scenegen::WriteBitmapFolder(renderer, folder, scenegen::DefaultTruthPath(folder), error)) << error;
  Pair pair, loaded;
  for (int f = 0; f < 20; ++f) {
    ASSERT_TRUE(renderer.Render(f, pair.left, pair.right));
    char name[32];
    for (int camera = 0; camera < 2; ++camera) {
      // The name is the camera, then the frame padded to six digits: camera 1 and frame 7 give
      // 1_000007.bmp.
      std::snprintf(name, sizeof name, "%d_%06d.bmp", camera, f);
      ASSERT_TRUE(loaded[camera].LoadBmp((std::filesystem::path(folder) / name).string())) << name;
      EXPECT_TRUE(SameBytes(loaded[camera].data, pair[camera])) << name;
    }
  }
  std::ifstream good(std::filesystem::path(folder) / "goodframes.txt");
  int count = 0, n = 0;
  // A good frame n needs a successor in the folder. With frames 0 to 19 the largest possible n is
  // 18.
  while (good >> n) {
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 18) << "n and n + 1 are frames of the folder";
    ++count;
  }
  // The range check alone would accept an empty or missing list, so the number of entries is fixed
  // too.
  EXPECT_EQ(count, 9);
  BitmapCapture<2> camera(folder, renderer.Width(), renderer.Height());
  EXPECT_EQ(camera.GetFrameSuffixes().size(), 20u);
  EXPECT_FALSE(camera.GetGoodSuffixes().empty());
  // A good suffix without its bitmaps would name a frame that the camera cannot load.
  for (const std::string& suffix : camera.GetGoodSuffixes()) EXPECT_TRUE(camera.GetFrameSuffixes().count(suffix)) << suffix;

  // The calibration lies next to the folder, not in it, and has the form of a recording without
  // frames. The reader must therefore report the calibration mode.
  DumpReader calibration(scenegen::CalibrationPathForFolder(folder));
  EXPECT_EQ(calibration.GetMode(), kDumpReaderCalib);
  CameraCalibration c;
  EXPECT_TRUE(calibration.GetCalibration(1, c));
  Value header;
  std::vector<scenegen::FrameTruth> truth;
  ASSERT_TRUE(scenegen::ReadTruthFile(scenegen::DefaultTruthPath(folder), header, truth, error)) << error;
  EXPECT_EQ(truth.size(), 20u);
}

TEST_F(SceneWriterTest, CalibrationLoadingGivesTheCamerasTheScenesWereRenderedWith) {
  for (CameraMode mode : {CameraMode::HVGA, CameraMode::VGA}) {
    scenegen::SceneOptions options;
    options.mode = mode;
    options.frames = 2;
    SceneRenderer renderer(Named("cylinders", options));
    const std::string name = mode == CameraMode::VGA ? "vga" : "hvga";
    // The names differ by mode, because the generator refuses a folder that already holds frames
    // and the second round would fail.
    const std::string recording = (dir / (name + ".bin")).string(), folder = (dir / name).string();
    std::string error;
    ASSERT_TRUE(scenegen::WriteDump(renderer, recording, "", error)) << error;
    ASSERT_TRUE(scenegen::WriteBitmapFolder(renderer, folder, "", error)) << error;
    // The same calibration is offered in both forms, once inside a recording and once as the file
    // beside a bitmap folder. Both must lead to the same camera models.
    struct Source {
      const char* type;
      std::string source;
    } sources[] = {{"DUMP", recording}, {"BMP", scenegen::CalibrationPathForFolder(folder)}};
    for (const Source& s : sources) {
      // The mode and the settings are stored before the camera type is reloaded below, so that the
      // reload sees the new source.
      StoreCameraMode(mode, false);
      SetConfigValue("camera_type", Value(std::string(s.type)), false);
      SetConfigValue("camera_specification_0", Value(s.source), false);
      SetConfigValue("bmpcamera_path", Value(folder), false);
      // The old camera and its cached calibration are dropped before the reload. Otherwise the
      // second source could pass with what the first one had loaded.
      DestroyCamera();
      ResetDeviceCalibrationCache();
      ReloadCameraType();
      ASSERT_TRUE(LoadCameraCalibration()) << s.type;
      EXPECT_EQ(GetCameraInfo().device_id, scenegen::kSyntheticDeviceId);
      for (int i = 0; i < 2; ++i)
        ExpectSameModel(GetCameraModel(i), renderer.Rig().Model(i), std::string(s.type) + " camera " + std::to_string(i));
    }
  }
}

// Line ends are removed, and a final line end adds no empty entry. A file that cannot be opened
// gives an empty list, which the caller's size check catches.
std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(SceneWriterTest, TheBundledSampleIsWhatTheGeneratorMakes) {
  // data/sample.bin and its ground truth, as "scenegen --scene sample --seed 1
  // --dump data/sample.bin" (the sample_data target) writes them.
  const std::filesystem::path data = fixtures::SourceDir() / "data";
  SceneRenderer renderer(Named("sample"));
  ASSERT_TRUE(renderer.Ok());
  DumpReader reader((data / "sample.bin").string());
  ASSERT_EQ(reader.GetMode(), kDumpReaderFrames);
  ASSERT_EQ(reader.GetIndexedFrameCount(), renderer.FrameCount());
  // 4u << 20 is 4,194,304 bytes.
  EXPECT_LE(std::filesystem::file_size(data / "sample.bin"), 4u << 20) << "keep the bundled sample small";
  const DeviceCalibration::Block block = renderer.Rig().Device().Serialize();
  // Checked before the frames: if the calibration has changed, the message says what to do before
  // a long list of differing images could.
  EXPECT_EQ(reader.GetHeader().device_calibration(), std::string(block.begin(), block.end()))
      << "regenerate the sample";
  const std::vector<std::string> lines = Lines(data / "sample.truth.jsonl");
  // One header line comes first, so the truth of frame f stands in lines[f + 1].
  ASSERT_EQ(lines.size(), std::size_t(renderer.FrameCount()) + 1);
  // Compared as text, without a margin, so a change in number format or key order also calls for a
  // new sample.
  EXPECT_EQ(lines[0], WriteJsonString(scenegen::TruthHeaderToJson(renderer.GetScene(), renderer.Rig()), false, false));
  Pair pair;
  for (int f = 0; f < renderer.FrameCount(); ++f) {
    scenegen::FrameTruth truth;
    ASSERT_TRUE(reader.ReadFrame(f));
    ASSERT_TRUE(renderer.Render(f, pair.left, pair.right, &truth));
    ASSERT_EQ(reader.GetTimestamp(), renderer.Timestamp(f));
    // ASSERT stops at the first differing frame; a changed generator would otherwise report nearly
    // the same failure for the whole sample.
    ASSERT_TRUE(SameBytes(reader.GetImageData(0), pair.left)) << "frame " << f << ": regenerate the sample";
    ASSERT_TRUE(SameBytes(reader.GetImageData(1), pair.right)) << "frame " << f << ": regenerate the sample";
    ASSERT_EQ(lines[f + 1], WriteJsonString(scenegen::FrameTruthToJson(truth), false, false)) << f;
  }
}

// Standard output and error both go to out.txt, which the next run overwrites, so it has to be
// read before then. A program that ends by a signal has no exit code and gives -1, which matches
// none of the expected values.
int RunProgram(const std::string& arguments, const fixtures::TempDir& dir) {
  const std::string command = std::string(SCENEGEN_PROGRAM) + " " + arguments + " > " +
                              (dir / "out.txt").string() + " 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SceneWriterTest, ProgramWritesNamedScenesAndRefusesBadArguments) {
  const std::string d = dir.path().string();
  // The exit code tells the kinds of failure apart: 2 for arguments that are refused, 1 for a
  // valid request whose output cannot be written, 0 for success.
  struct Case {
    std::string arguments;
    int status;
    std::string written;  // a file the program must have made
  } cases[] = {
      {"--list", 0, ""},
      {"--scene tool --frames 3 --dump " + d + "/tool.bin", 0, d + "/tool.truth.jsonl"},
      {"--scene hand --frames 2 --mode VGA --distorted --seed 9 --bitmaps " + d + "/hand --truth " + d + "/t.jsonl", 0,
       d + "/hand-calib.bin"},
      {"--scene no-such-scene --dump " + d + "/x.bin", 2, ""},
      {"--scene tool", 2, ""},
      {"--scene tool --dump a.bin --bitmaps b", 2, ""},
      {"--scene tool --frames 0 --dump " + d + "/x.bin", 2, ""},
      {"--scene tool --mode QVGA --dump " + d + "/x.bin", 2, ""},
      {"--scene tool --seed", 2, ""},
      {"--bogus", 2, ""},
      {"--scene tool --frames 2 --dump " + d + "/missing-folder/x.bin", 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunProgram(c.arguments, dir), c.status) << c.arguments << "\n" << fixtures::ReadFile(dir / "out.txt");
    // An empty name means that the case promises no file.
    if (!c.written.empty()) {
      EXPECT_TRUE(std::filesystem::exists(c.written)) << c.arguments;
    }
  }
  DumpReader tool(d + "/tool.bin");
  // Three frames were asked for with --frames 3, so the option must reach the recording and not
  // just the exit code.
  EXPECT_EQ(tool.GetIndexedFrameCount(), 3);
  // The second frame of camera 1, the last file of a run with two frames.
  EXPECT_TRUE(std::filesystem::exists(d + "/hand/1_000001.bmp"));
  // With --truth the ground truth goes to the given path instead of the default name beside the
  // output.
  EXPECT_TRUE(std::filesystem::exists(d + "/t.jsonl"));
}

TEST_F(SceneWriterTest, ProgramRefusesAFolderWithFramesAndLeavesNoTruthOfAFailedDump) {
  const std::string d = dir.path().string();
  // A folder that already holds another scene's frames is refused untouched.
  ASSERT_EQ(RunProgram("--scene tool --frames 3 --bitmaps " + d + "/frames", dir), 0);
  // The last of the three tool frames. The refused hand run has only frames 0 and 1, so this file
  // would change or vanish only if the folder were cleared.
  const std::string before = fixtures::ReadFile(dir / "frames" / "0_000002.bmp");
  EXPECT_EQ(RunProgram("--scene hand --frames 2 --bitmaps " + d + "/frames", dir), 1);
  EXPECT_NE(fixtures::ReadFile(dir / "out.txt").find("not empty"), std::string::npos);
  EXPECT_EQ(fixtures::ReadFile(dir / "frames" / "0_000002.bmp"), before);
  // A recording that cannot be written leaves no ground truth behind.
  std::filesystem::create_directory(dir / "taken.bin");  // a folder where the file should go
  // The folder named taken.bin keeps a file of that name from being opened, so the dump fails
  // although its parent folder exists.
  EXPECT_EQ(RunProgram("--scene tool --frames 2 --dump " + d + "/taken.bin", dir), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "taken.truth.jsonl"));
  // The same rule with an explicit truth path: its folder exists and could take the file, yet
  // nothing may remain once the recording has failed.
  EXPECT_EQ(RunProgram("--scene tool --frames 2 --dump " + d + "/missing-folder/x.bin --truth " + d + "/x.jsonl", dir), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "x.jsonl"));
}

// The Python tools answer --help and a missing file with their usage, not a
// traceback.
TEST(PythonTools, HelpAndMissingFilesGiveTheUsage) {
  fixtures::TempDir dir;
  const std::string tools = (fixtures::SourceDir() / "tools").string();
  // Status 2 is what Python's argparse gives for wrong arguments, whereas an uncaught exception
  // ends with 1. The code therefore already separates a usage message from a crash.
  struct Case {
    std::string command;
    int status;
    const char* says;
  } cases[] = {
      {"python3 " + tools + "/dump_chunks.py --help", 0, "usage: dump_chunks.py"},
      {"python3 " + tools + "/dump_chunks.py " + dir.path().string() + "/missing.bin", 2, "usage: dump_chunks.py"},
      {"python3 " + tools + "/dump_chunks.py", 2, "usage: dump_chunks.py"},
      {"python3 " + tools + "/link_cipher_vector.py --help", 0, "usage: link_cipher_vector.py"},
      {"python3 " + tools + "/link_cipher_vector.py 12 not-hex", 2, "usage: link_cipher_vector.py"},
  };
  for (const Case& c : cases) {
    const std::string out = (dir / "out.txt").string();
    // Error output is captured too, since usage messages for wrong arguments and tracebacks are
    // normally printed there.
    const int status = std::system((c.command + " > " + out + " 2>&1").c_str());
    const std::string text = fixtures::ReadFile(out);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status) << c.command << "\n" << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << c.command << "\n" << text;
    EXPECT_EQ(text.find("Traceback"), std::string::npos) << c.command << "\n" << text;
  }
}

}  // namespace
