/*
 * Checks the sensor quality report by running the analysis on the simulated device and comparing
 * the files and console text it leaves with exact expectations. Settings direct the camera to the
 * simulated device before Run captures standard output around AnalyzeQuality. A thresholds file in
 * the temporary directory decides which metrics pass, and the report lands in a folder named after
 * the device id. Repeated runs within a test share one SensorQA object and one folder, so the
 * later report is found behind the earlier one.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "capture/CameraFactory.h"
#include "capture/SensorQA.h"
#include "capture/platform/sim/SimulatedDevice.h"
#include "tests/capture/DumpTestSupport.h"

using namespace capture_test;

namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Overlapping matches count, because the search resumes one character after each hit: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SensorQAHelpersTest, ColourRampAndResultText) {
  struct Case {
    uint8_t value;
    std::array<uint8_t, 3> rgb;
  };
  // The expected colours climb or fall by 4 per step within ranges of 64 values: 63 gives green 4
  // * 63 = 252, and 65 gives red 255 - 4 * (65 - 64) = 251.
  const Case cases[] = {{0, {255, 0, 0}},     {63, {255, 252, 0}}, {65, {251, 255, 0}},
                        {128, {0, 255, 0}},   {191, {0, 255, 252}}, {255, {0, 3, 255}}};
  for (const Case& c : cases) EXPECT_EQ(ValueToColour(c.value), c.rgb) << int(c.value);

  bool passed = true;
  const std::string blanks(48, ' ');
  // The threshold comes first and the value second; a value equal to its threshold passes.
  EXPECT_EQ(FormatQaResult(2.5f, 2.5f, passed), blanks + "(PASS; threshold = 2.50)");
  EXPECT_EQ(FormatQaResult(1.0f, 1.5f, passed), blanks + "(FAIL; threshold = 1.00)");
  // Once failed, later metrics read FAIL too.
  EXPECT_EQ(FormatQaResult(9.0f, 0.0f, passed), blanks + "(FAIL; threshold = 9.00)");
  EXPECT_FALSE(passed);
  EXPECT_EQ(QaTimestamp().size(), std::string("26-12-13-001530").size());
}

class SensorQATest : public CaptureFixture {
 protected:
  void SetUp() override {
    // The base call comes first because it registers the configuration defaults, which must not
    // replace the settings made here.
    CaptureFixture::SetUp();
    SetConfigValue("camera_type", Value(std::string("UVCI")), false);
    SetConfigValue("uvcicamera_simulated", Value(true), false);
    GetSimulatedDevice().Reset();
    test.SetBaseDirectory(dir.path().string());
  }
  void TearDown() override {
    DestroyCamera();
    GetSimulatedDevice().Reset();
    CaptureFixture::TearDown();
  }
  std::string Run() {
    testing::internal::CaptureStdout();
    // True does not mean that the sensor passed: the run with zero thresholds expects true here as
    // well, while Passed() turns false.
    EXPECT_TRUE(test.AnalyzeQuality());
    return testing::internal::GetCapturedStdout();
  }
  SensorQA test;
};

TEST_F(SensorQATest, WritesTheReportFolderOfTheSimulatedDevice) {
  fixtures::WriteFile(dir / "thresholds.txt", "1000 1000 1000 1000 1000 1000 1000 100000\n");
  const std::string out = Run();
  const std::filesystem::path folder = dir / "QA-RIG-05-S00001";
  EXPECT_EQ(test.TestDirectory(), folder.string());
  for (const char* name : {"summary.txt", "0_Static.bmp", "0_Range.bmp", "0_HotPixels.bmp", "0_Condensed.txt",
                           "1_Static.bmp", "1_Range.bmp", "1_HotPixels.bmp", "1_Condensed.txt"}) {
    EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  }
  OwnedImage image;
  EXPECT_TRUE(image.LoadBmp((folder / "0_Static.bmp").string()));
  const std::string summary = ReadText(folder / "summary.txt");
  EXPECT_EQ(summary.rfind("Quality Analysis of device RIG-05-S00001 -- taken at ", 0), 0u);
  for (const char* line : {"\n\n[ CAMERA 0 ]\n\n  == Aggregates ==\n\n  Row median min:       ",
                           "\n[ CAMERA 1 ]\n", "\n  Column median median: ", "\n  == Quality Metrics ==\n\n",
                           "\n  Dead-column metric #2 (max-median): ", "\n  Dead pixel count:                   "}) {
    EXPECT_NE(summary.find(line), std::string::npos) << line;
  }
  // Seven of the eight metrics have the threshold 1000 and both cameras report them, so 7 * 2 = 14
  // lines; the eighth, at 100000, gives 2.
  EXPECT_EQ(Count(summary, "(PASS; threshold = 1000.00)"), 14u);
  EXPECT_EQ(Count(summary, "(PASS; threshold = 100000.00)"), 2u);
  EXPECT_NE(out.find(summary), std::string::npos);  // the same text went to standard output
  EXPECT_NE(out.find("\n\n\n" + std::string(36, ' ') + "[ PASS ]\n\n\n"), std::string::npos);
  // Eight tab-terminated values per condensed line.
  const std::string condensed = ReadText(folder / "0_Condensed.txt");
  EXPECT_EQ(Count(condensed, "\t"), 8u);
  EXPECT_EQ(Count(condensed, "\n"), 1u);

  // A second analysis with zero thresholds appends, and fails from the first
  // metric with a value above zero on.
  fixtures::WriteFile(dir / "thresholds.txt", "0 0 0 0 0 0 0 0\n");
  const std::string second = Run();
  const std::string both = ReadText(folder / "summary.txt");
  EXPECT_EQ(Count(both, "Quality Analysis of device"), 2u);
  EXPECT_EQ(Count(ReadText(folder / "1_Condensed.txt"), "\n"), 2u);
  EXPECT_FALSE(test.Passed());
  EXPECT_NE(second.find("\n\n\n" + std::string(30, ' ') + "******  FAIL  ******\n\n\n"), std::string::npos);
  // The second report was appended, so skipping the length of the first leaves only the new text.
  const std::string added = both.substr(summary.size());
  // A metric of exactly zero passes a zero threshold, so PASS may stand before the first FAIL but
  // not after it.
  const size_t firstFail = added.find("FAIL; threshold");
  ASSERT_NE(firstFail, std::string::npos);
  EXPECT_EQ(added.find("PASS", firstFail), std::string::npos);
}

TEST_F(SensorQATest, MissingThresholdsAreReportedAndTheAnalysisGoesOn) {
  const std::string out = Run();
  EXPECT_NE(out.find("ERROR: Thesholds definition file (thresholds.txt) not found!\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "QA-RIG-05-S00001" / "summary.txt"));
  for (float t : test.Thresholds()) EXPECT_EQ(t, 0.0f);
}

}  // namespace
