/*
 * Checks how configuration keys turn into the filter settings used for hands and pointables. A
 * test writes keys, runs a loader and reads the stored result back, in that order, since the
 * settings change on a load or an explicit set and not when a key is written. The settings outlive
 * a single load, so values a loader can't find keep what was there before.
 */
#include "tracking/hands/TrackSettings.h"

#include <gtest/gtest.h>

#include "tests/runtime/ConfigTestSupport.h"

namespace {

class TrackSettingsTest : public ConfigFixture {
 protected:
  // The settings outlive the test that changed them, so both sets go back to default-constructed
  // values. Without this, a far distance of 321 preset by one test would still be there for the
  // next.
  void TearDown() override {
    SetHandFilterGains(HandFilterGains());
    SetPointableFilterSettings(PointableFilterSettings());
    ConfigFixture::TearDown();
  }
};

TEST_F(TrackSettingsTest, GainsAreTheFixedValuesScaledByTheFrameRate) {
  struct Case {
    double framerate;  // 0: leave the default 57.5
    double scale;
  } cases[] = {{0, 60.0 / 57.5}, {30.0, 2.0}, {120.0, 0.5}};
  for (const Case& c : cases) {
    RegisterConfigDefaults();
    if (c.framerate > 0) {
      ASSERT_TRUE(SetConfigValue("camera_framerate", Value(c.framerate), false));
    }
    ASSERT_TRUE(SetConfigValue("filtering_near_dist", Value(20), false));
    ASSERT_TRUE(SetConfigValue("filtering_enabled", Value(false), false));
    LoadTrackFilterGains();
    LoadTrackFilterGains();  // repeated loads do not compound
    const HandFilterGains& g = GetHandFilterGains();
    const double expected[10] = {0.3, 0.015, 0.1, 0.025, 0.25, 0.025, 0.2, 0.02, 0.1, 0.01};
    const double got[10] = {g.normalFar, g.normalNear, g.directionFar, g.directionNear, g.palmFar,
                            g.palmNear,  g.sphereFar,  g.sphereNear,   g.sizeFar,       g.sizeNear};
    // The scale is 60 divided by the frame rate. At 30 the gain 0.3 becomes 0.6, at 120 it becomes
    // 0.15. The distances checked below are not scaled.
    for (int k = 0; k < 10; ++k) EXPECT_DOUBLE_EQ(got[k], expected[k] * c.scale) << k;
    EXPECT_EQ(g.nearDist, 20.0);
    EXPECT_EQ(g.farDist, 500.0);
    EXPECT_FALSE(g.filteringEnabled);
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(TrackSettingsTest, MissingKeysKeepTheirValuesAndABadRateDoesNotScale) {
  HandFilterGains preset;
  preset.farDist = 321.0;
  preset.filteringEnabled = false;
  SetHandFilterGains(preset);
  // The store now holds the frame rate alone, so each of the three missing keys logs a line and
  // leaves the preset value. The rate of 0 can't be a divisor, and the gains stay unscaled at 0.3.
  GetConfigStore().ResetToDefaults({{"camera_framerate", Value(0.0), ConfigAccess::RunTimeOnly}});
  LoadTrackFilterGains();
  EXPECT_EQ(GetHandFilterGains().farDist, 321.0);
  EXPECT_FALSE(GetHandFilterGains().filteringEnabled);
  EXPECT_EQ(GetHandFilterGains().normalFar, 0.3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Error loading attribute <filtering_near_dist>");
  EXPECT_EQ(lines.back(), "Error loading attribute <filtering_enabled>");
}

TEST_F(TrackSettingsTest, TheTrackerSeesBothLoadedSets) {
  ASSERT_TRUE(SetConfigValue("tracking_classify_threshold", Value(0.75), false));
  // One key feeds both sets, which is why 450 is expected for pointables and hands alike.
  ASSERT_TRUE(SetConfigValue("filtering_far_dist", Value(450), false));
  LoadFilteringSettings();
  LoadTrackFilterGains();
  const TrackerSettings s = CurrentTrackerSettings();
  EXPECT_EQ(s.pointable.classifyThreshold, 0.75);
  EXPECT_EQ(s.pointable.farDist, 450.0);
  EXPECT_EQ(s.hand.farDist, 450.0);
}

}  // namespace
