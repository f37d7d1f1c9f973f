/*
 * Checks that loading the filter settings copies config values into one shared settings object and
 * multiplies the three direction values by 60 over the camera frame rate. That object outlives a
 * test, so the fixture puts default settings back after each one. The first test overrides a few
 * registered defaults and compares the loaded fields; the second leaves the store without filter
 * keys to see what a load then keeps.
 */
#include "runtime/FilteringSettings.h"

#include <gtest/gtest.h>

#include "tests/runtime/ConfigTestSupport.h"

namespace {

class FilteringSettingsTest : public ConfigFixture {
 protected:
  void TearDown() override {
    SetPointableFilterSettings(PointableFilterSettings());
    ConfigFixture::TearDown();
  }
};

TEST_F(FilteringSettingsTest, LoadsTheSettingsAndScalesTheDirectionValues) {
  struct Case {
    const char* name;
    double framerate;  // 0: leave the default 57.5
    double scale;
  };
  // The factor is 60 / framerate: at 120 Hz it is 0.5, so a directionSmoothNear of 0.025 loads as
  // 0.0125.
  const Case cases[] = {
      {"default rate", 0, 60.0 / 57.5},
      {"60 Hz", 60.0, 1.0},
      {"120 Hz", 120.0, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegisterConfigDefaults();
    if (c.framerate > 0) {
      ASSERT_TRUE(SetConfigValue("camera_framerate", Value(c.framerate), false));
    }
    // Given as an integer, yet the loaded field must come out as the double 400.0.
    ASSERT_TRUE(SetConfigValue("filtering_far_dist", Value(400), false));
    ASSERT_TRUE(SetConfigValue("filtering_position_smooth_min", Value(0.5), false));
    ASSERT_TRUE(SetConfigValue("filtering_enabled", Value(false), false));
    LoadFilteringSettings();
    LoadFilteringSettings();  // repeated loads do not compound the scaling
    const PointableFilterSettings& s = GetPointableFilterSettings();
    EXPECT_FALSE(s.filteringEnabled);
    EXPECT_EQ(s.nearDist, 1.0);
    EXPECT_EQ(s.farDist, 400.0);
    EXPECT_EQ(s.positionSmoothNear, 0.5);
    EXPECT_EQ(s.positionSmoothFar, 0.015);
    EXPECT_EQ(s.positionAdaptRate, 1e-7);
    EXPECT_DOUBLE_EQ(s.directionSmoothNear, 0.025 * c.scale);
    EXPECT_DOUBLE_EQ(s.directionSmoothFar, 0.0001 * c.scale);
    EXPECT_DOUBLE_EQ(s.directionAdaptRate, 0.025 * c.scale);
    EXPECT_EQ(s.classifyThreshold, 0.9);
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(FilteringSettingsTest, MissingKeysKeepTheirValuesAndABadRateDoesNotScale) {
  PointableFilterSettings preset;
  preset.farDist = 321.0;
  preset.directionSmoothNear = 0.5;
  SetPointableFilterSettings(preset);
  // The store now holds nothing but a zero frame rate, so each filter key is missing and 60 / 0
  // must not reach the direction values.
  GetConfigStore().ResetToDefaults({{"camera_framerate", Value(0.0), ConfigAccess::RunTimeOnly}});
  LoadFilteringSettings();
  LoadFilteringSettings();
  EXPECT_EQ(GetPointableFilterSettings().farDist, 321.0);
  EXPECT_EQ(GetPointableFilterSettings().directionSmoothNear, 0.5);
  // Ten missing keys, one line each, over two loads. The first and last lines also pin the load
  // order.
  EXPECT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "Error loading attribute <filtering_near_dist>");
  EXPECT_EQ(lines.back(), "Error loading attribute <filtering_enabled>");
}

}  // namespace
