/*
 * Pins the built-in configuration defaults and the image geometry derived from the camera mode.
 * The fixture registers the defaults before each test; a test then changes settings through the
 * process-wide store, applies a mode and reads back values, geometry, console lines or a saved
 * file. Geometry is state kept beside the settings: changing an image setting alone does not move
 * it, and a named mode takes precedence over the image settings.
 */
#include "runtime/ConfigDefaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "runtime/Json.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/runtime/ConfigTestSupport.h"

namespace {

using fixtures::ReadFile;
using fixtures::WriteFile;

class ConfigDefaultsTest : public ConfigFixture {
 protected:
  // A missing key is reported as a failure but does not stop the test, because a function that
  // returns a value cannot use the ASSERT macros. The caller then gets a default-constructed
  // Value.
  Value Get(const std::string& key) {
    Value v;
    EXPECT_TRUE(LoadAttribute(key, v)) << key;
    return v;
  }
  // Folds seven numbers into one string, so a single comparison covers the whole geometry and a
  // failure prints all of it.
  static std::string Geometry() {
    ImageGeometry g = GetImageGeometry();
    return std::to_string(g.imageWidth) + "x" + std::to_string(g.imageHeight) + " source " +
           std::to_string(g.sourceWidth) + "x" + std::to_string(g.sourceHeight) + " calib " +
           std::to_string(g.calibWidth) + "x" + std::to_string(g.calibHeight) + " factor " +
           std::to_string(g.sizeFactor);
  }
};

TEST_F(ConfigDefaultsTest, TableEntries) {
  struct Case {
    const char* key;
    const char* compact;  // compact JSON text of the default
    ConfigAccess access;
  };
  const Case cases[] = {
      {"camera_calib_file", "\"\"", ConfigAccess::RunTimeOnly},
      {"camera_type", "\"UVCI\"", ConfigAccess::User},
      {"camera_framerate", "57.5", ConfigAccess::RunTimeOnly},
      {"uvcicamera_vid", "61826", ConfigAccess::User},
      {"dump_num_frame", "-1", ConfigAccess::RunTimeOnly},
      {"touch_plane_threshold", "0.45", ConfigAccess::User},
      {"table_mode_offset_x", "-40", ConfigAccess::RunTimeOnly},
      {"camera_mode", "\"HVGA\"", ConfigAccess::User},
      {"image_width", "640", ConfigAccess::User},
      {"reconstruction_threshold", "12", ConfigAccess::RunTimeOnly},
      {"debug_output_level", "3", ConfigAccess::RunTimeOnly},
      {"debug_output_mode", "\"console\"", ConfigAccess::RunTimeOnly},
      {"profiling_output_mode", "\"none\"", ConfigAccess::RunTimeOnly},
      {"websockets_port", "6437", ConfigAccess::User},
      {"server_connect_ip", "\"localhost\"", ConfigAccess::User},
      {"web_service_url", "\"https://service.vornex.example/\"", ConfigAccess::User},
      {"web_service_ca_file", "\"\"", ConfigAccess::User},
      {"web_service_timeout_ms", "30000", ConfigAccess::User},
      {"filtering_position_adapt_rate", "1e-07", ConfigAccess::RunTimeOnly},
      {"filtering_direction_smooth_max", "0.0001", ConfigAccess::RunTimeOnly},
      {"vorn_user_directory", "\"\"", ConfigAccess::RunTimeOnly},
      {"screen_calibration0", "[-150,50,-100,300,0,0,0,200,0]", ConfigAccess::User},
      {"screen_calibration9", "[]", ConfigAccess::User},
  };
  const std::vector<ConfigDefault>& table = ConfigDefaultsTable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto it = std::find_if(table.begin(), table.end(), [&](const ConfigDefault& d) { return d.key == c.key; });
    // Has to be an ASSERT: the lines below dereference the iterator, which is undefined for end().
    ASSERT_NE(it, table.end());
    EXPECT_EQ(WriteJsonString(it->value, false, false), c.compact);
    EXPECT_EQ(it->access, c.access);
  }

  // Keys are unique; none is fixed; first and last rows in registration order.
  std::set<std::string> keys;
  for (const ConfigDefault& d : table) {
    // insert() gives false in second when the key is already in the set, so a duplicate row is
    // named here.
    EXPECT_TRUE(keys.insert(d.key).second) << d.key;
    EXPECT_NE(d.access, ConfigAccess::Fixed) << d.key;
  }
  // Fails whenever a row is added or dropped, including rows that the cases above do not list.
  EXPECT_EQ(table.size(), 134u);
  EXPECT_EQ(table.front().key, "camera_calib_file");
  EXPECT_EQ(table.back().key, "screen_calibration9");

  // Single-precision defaults are the float's exact double value; the screen numbers are doubles.
  EXPECT_EQ(Get("reconstruction_max_gap").toDouble(), 0.800000011920929);
  // Widening a float to double is exact, so this equals the float nearest to 0.05 and not the
  // double literal 0.05.
  EXPECT_EQ(Get("reconstruction_min_gap_robust").toDouble(), static_cast<double>(0.05f));
  // The compact text shows this element as 50, which an integer would print as well, so its type
  // needs a check of its own.
  EXPECT_TRUE((*Get("screen_calibration0").as<Value::Array>())[1].isDouble());
  EXPECT_EQ(DefaultScreenCalibration().size(), 9u);
}

// Nothing here calls ApplyCameraMode, so the geometry seen must come from the registration done in
// SetUp.
TEST_F(ConfigDefaultsTest, RegisteringTheDefaultsAppliesHvga) {
  EXPECT_EQ(Get("camera_mode").toString(), "HVGA");
  EXPECT_EQ(Geometry(), "640x240 source 640x240 calib 640x480 factor 2");
  EXPECT_FALSE(Get("uvccamera_use_compression").toBool());  // registered as true, forced off by the mode
  EXPECT_EQ(GetCameraMode(), CameraMode::HVGA);
}

// The cases run in sequence without a reset, so each mode also has to overwrite what the previous
// one left: going from HVGA to QVGA takes the size factor from 2 to 1, and HHVGA takes it back to
// 2.
TEST_F(ConfigDefaultsTest, EachModeNameGivesItsGeometry) {
  struct Case {
    const char* name;
    CameraMode mode;
    const char* geometry;
    bool compression;
  };
  const Case cases[] = {
      {"VGA", CameraMode::VGA, "640x480 source 640x480 calib 640x480 factor 2", true},
      {"HVGA", CameraMode::HVGA, "640x240 source 640x240 calib 640x480 factor 2", false},
      {"QVGA", CameraMode::QVGA, "320x240 source 320x240 calib 640x480 factor 1", false},
      {"HHVGA", CameraMode::HHVGA, "640x120 source 640x120 calib 640x480 factor 2", false},
      {"QHVGA", CameraMode::QHVGA, "320x120 source 320x120 calib 640x480 factor 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set without persisting, so that a recorded change found after the loop could only come from
    // ApplyCameraMode. Storing the text is not relied on to change the geometry; the next call
    // does that.
    ASSERT_TRUE(SetConfigValue("camera_mode", Value(c.name), false));
    EXPECT_TRUE(ApplyCameraMode());
    EXPECT_EQ(GetCameraMode(), c.mode);
    EXPECT_EQ(Geometry(), c.geometry);
    EXPECT_EQ(Get("uvccamera_use_compression").toBool(), c.compression);
    EXPECT_STREQ(CameraModeName(static_cast<int32_t>(c.mode)), c.name);
  }
  EXPECT_TRUE(GetConfigStore().PersistedChanges().empty());  // the compression flag is never recorded
}

// Mode names match exactly: lower case or a trailing space is enough to miss. The reported mode is
// then HVGA, while the geometry comes from the image settings and not from the HVGA row.
TEST_F(ConfigDefaultsTest, AnyOtherModeTextTakesTheImageSettings) {
  SetImageSize(1, 1);  // size factor 1 now; it is kept
  ASSERT_TRUE(SetConfigValue("image_width", Value(320), false));
  ASSERT_TRUE(SetConfigValue("image_source_height", Value(100), false));
  for (const char* text : {"vga", "VGA ", "", "SVGA"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(SetConfigValue("camera_mode", Value(text), false));
    EXPECT_EQ(GetCameraMode(), CameraMode::HVGA);
    EXPECT_TRUE(ApplyCameraMode());
    // Only 320 and 100 were set above; 480, 640 and the calibration size are the registered
    // defaults. Registration left the factor at 2, so the 1 shows that this path does not touch
    // it.
    EXPECT_EQ(Geometry(), "320x480 source 640x100 calib 640x480 factor 1");
    // Registration had forced the flag off for HVGA, so the fallback has to switch it on again.
    EXPECT_TRUE(Get("uvccamera_use_compression").toBool());
  }
  // Reading stops at the first image setting that is missing.
  GetConfigStore().ResetToDefaults({{"image_width", Value(111), ConfigAccess::User},
                                    {"image_height", Value(222), ConfigAccess::User},
                                    {"image_source_width", Value(333), ConfigAccess::User}});
  // Marker sizes that show which pairs get overwritten. The image pair becomes 111x222, then
  // reading stops at the missing calibration width. The source pair stays 7x7 although
  // image_source_width is registered as 333, so the source settings are read after the calibration
  // ones.
  SetImageSize(5, 5);
  SetCalibImageSize(6, 6);
  SetSourceImageSize(7, 7);
  EXPECT_FALSE(ApplyCameraMode());
  EXPECT_EQ(Geometry(), "111x222 source 7x7 calib 6x6 factor 1");
  // A missing camera_mode is reported but does not end the call; it leads on to the image
  // settings, where the next missing key does.
  EXPECT_EQ(lines.front(), "Error loading attribute <camera_mode>");
  EXPECT_EQ(lines.back(), "Error loading attribute <image_calib_width>");
}

TEST_F(ConfigDefaultsTest, StoreCameraMode) {
  // 7 matches no mode; the call still succeeds and stores HVGA.
  EXPECT_TRUE(StoreCameraMode(7, false));
  EXPECT_EQ(Get("camera_mode").toString(), "HVGA");
  EXPECT_TRUE(StoreCameraMode(CameraMode::QHVGA, false));
  EXPECT_EQ(Geometry(), "320x120 source 320x120 calib 640x480 factor 1");
  EXPECT_TRUE(GetConfigStore().PersistedChanges().empty());

  const std::string file = File("config.json");
  RegisterConfigFile(file, "configuration");
  // With persist set, the file is already written when the call returns, with no SaveConfig
  // needed. It holds camera_mode alone, although applying VGA also changes the compression flag.
  EXPECT_TRUE(StoreCameraMode(1, true));
  EXPECT_EQ(Geometry(), "640x480 source 640x480 calib 640x480 factor 2");
  EXPECT_EQ(ReadFile(file), "{\n  \"configuration\": {\n    \"camera_mode\": \"VGA\"\n  }\n}");
}

// The loaded width is stored and readable, yet camera_mode is still HVGA, so the geometry keeps
// that mode's 640.
TEST_F(ConfigDefaultsTest, ImageSettingsInAFileDoNotOverrideAMode) {
  const std::string file = File("config.json");
  WriteFile(file, "{\"configuration\": {\"image_width\": 320}}");
  EXPECT_TRUE(LoadConfigFile(file, "configuration"));
  EXPECT_EQ(Get("image_width").toInt(), 320);
  EXPECT_EQ(Geometry(), "640x240 source 640x240 calib 640x480 factor 2");
}

// Sets up one thing of each kind that registration has to drop: a loaded value with its file, a
// run-time change and a key outside the table. The callback is the one that has to survive.
TEST_F(ConfigDefaultsTest, RegisteringAgainDiscardsEverythingButCallbacks) {
  const std::string file = File("config.json");
  WriteFile(file, "{\"configuration\": {\"websockets_port\": 7000}}");
  ASSERT_TRUE(LoadConfigFile(file, "configuration"));
  ASSERT_TRUE(SetConfigValue("debug_output_level", Value(1), false));
  RegisterConfigDefault("extra", Value(1), ConfigAccess::User);
  AddRecordingCallback("cb");

  RegisterConfigDefaults();
  EXPECT_EQ(Get("websockets_port").toInt(), 6437);
  EXPECT_EQ(Get("debug_output_level").toInt(), 3);
  int extra = 0;
  EXPECT_FALSE(LoadAttribute("extra", extra));
  EXPECT_TRUE(GetConfigStore().PersistedChanges().empty());
  // Recorded as a change on purpose: a save with nothing to write also returns false, and here the
  // forgotten file has to be the only reason.
  ASSERT_TRUE(SetConfigValue("websockets_port", Value(7001), true));
  EXPECT_FALSE(SaveConfig("configuration"));  // the file was forgotten
  EXPECT_EQ(calls.back(), "cb:websockets_port=7001");
}

}  // namespace
