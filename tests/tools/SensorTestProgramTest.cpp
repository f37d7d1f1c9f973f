// The sensor test program as an operator runs it: its exit code says whether
// the device passed, and a missing device or thresholds file is reported.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/fixtures/Fixtures.h"
#include "tools/scenegen/MirrorTargetWriter.h"

namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs the program with `environment` ("NAME=value ...") added.
Outcome Sensortest(const std::string& arguments, const fixtures::TempDir& dir, const std::string& environment = "") {
  const std::string out = (dir / "out.txt").string();
  const std::string command =
      "env " + environment + " " + SENSORTEST_PROGRAM + " " + arguments + " > " + out + " 2>&1";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, fixtures::ReadFile(out)};
}

TEST(SensorTestProgram, TheExitCodeCarriesTheVerdict) {
  struct Case {
    const char* what;
    std::string thresholds;  // empty: no thresholds.txt
    int status;
    const char* says;
  } cases[] = {
      {"no thresholds", "", 4, "thresholds.txt"},
      {"too few thresholds", "1 2 3", 4, "fewer than eight numbers"},
      {"every threshold 0", "0 0 0 0 0 0 0 0", 3, "******  FAIL  ******"},
      {"the shipped example", fixtures::ReadFile(fixtures::SourceDir() / "tools" / "sensortest" / "thresholds.txt"), 3,
       "FAIL"},  // the simulated device's images are no flat field
      {"generous thresholds", "1e9 1e9 1e9 1e9 1e9 1e9 1e9 1e9", 0, "[ PASS ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::TempDir dir;
    if (!c.thresholds.empty()) fixtures::WriteFile(dir / "thresholds.txt", c.thresholds);
    const Outcome run = Sensortest("--simulated --dir " + dir.path().string() + " analyze", dir);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    // The report is written whatever the verdict.
    EXPECT_TRUE(std::filesystem::exists(dir / "QA-RIG-05-S00001" / "summary.txt")) << run.output;
  }
}

// Any generated recording, through the simulated device: the report is the
// recording's device's, and a recording that cannot be streamed is named.
TEST(SensorTestProgram, RunsOnAGeneratedRecordingThroughTheSimulatedDevice) {
  fixtures::TempDir dir;
  const scenegen::MirrorTargetDevice device = scenegen::MakeMirrorTargetDevice(2);
  const scenegen::MirrorTargetOptions options = scenegen::MirrorTargetOptionsFor(device, 20);
  const std::string recording = (dir / "mirror.bin").string();
  std::string error;
  ASSERT_TRUE(scenegen::WriteMirrorTargetDump(scenegen::MirrorTargetScene(options), device.deviceId, 17391,
                                              recording, "", error))
      << error;
  fixtures::WriteFile(dir / "thresholds.txt", "1e9 1e9 1e9 1e9 1e9 1e9 1e9 1e9");
  const Outcome run = Sensortest("--dir " + dir.path().string() + " analyze", dir, "VORN_SIMULATED_RECORDING=" + recording);
  EXPECT_EQ(run.status, 0) << run.output;
  // The device id as the device's id registers hold it: 13 characters.
  EXPECT_TRUE(std::filesystem::exists(dir / ("QA-" + device.deviceId.substr(0, 13)) / "summary.txt")) << run.output;

  const std::string missing = (dir / "missing.bin").string();
  const Outcome none = Sensortest("--timeout 1 analyze", dir, "VORN_SIMULATED_RECORDING=" + missing);
  EXPECT_EQ(none.status, 1) << none.output;
  EXPECT_NE(none.output.find("simulated device: cannot stream \"" + missing + "\": no such file."),
            std::string::npos)
      << none.output;
}

TEST(SensorTestProgram, WithoutADeviceItGivesUpAfterItsTimeOut) {
  fixtures::TempDir dir;
  // The live device on the system's platform, which this machine does not have.
  fixtures::WriteFile(dir / "config.json", "{\"configuration\":{\"uvcicamera_vid\":1,\"uvcicamera_pid\":1}}");
  const Outcome run = Sensortest("--config " + (dir / "config.json").string() + " --timeout 1 analyze", dir);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("no device found within 1 seconds"), std::string::npos) << run.output;
}

// A settings file named on the command line that gives no settings is a
// wrong argument: one line names it and why, and no device is opened (the
// simulated device would have written its report).
TEST(SensorTestProgram, ASettingsFileThatCannotBeLoadedIsAWrongArgument) {
  struct Case {
    const char* what;
    const char* content;  // null: no file
    const char* reason;
  } cases[] = {
      {"missing", nullptr, "it cannot be opened (No such file or directory)"},
      {"a JSON array", "[{\"configuration\":{}}]", "it does not hold a JSON object"},
      {"no JSON", "camera_mode=VGA", "it does not hold a JSON object"},
      {"no settings object", "{\"camera_mode\":\"VGA\"}", "it holds no object \"configuration\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::TempDir dir;
    fixtures::WriteFile(dir / "thresholds.txt", "1e9 1e9 1e9 1e9 1e9 1e9 1e9 1e9");
    const std::string file = (dir / "settings.json").string();
    if (c.content != nullptr) fixtures::WriteFile(file, c.content);
    const Outcome run = Sensortest("--simulated --dir " + dir.path().string() + " --config " + file + " analyze", dir);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("sensortest: --config " + file + ": " + c.reason), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "QA-RIG-05-S00001")) << "a device was opened\n" << run.output;
  }
}

TEST(SensorTestProgram, BadArgumentsGiveTheUsage) {
  fixtures::TempDir dir;
  for (const char* arguments : {"--bogus", "minmax", "minmax soon", "--timeout 0"}) {
    const Outcome run = Sensortest(arguments, dir);
    EXPECT_EQ(run.status, 2) << arguments << "\n" << run.output;
    EXPECT_NE(run.output.find("usage: sensortest"), std::string::npos) << run.output;
  }
  EXPECT_EQ(Sensortest("--help", dir).status, 0);
}

}  // namespace
