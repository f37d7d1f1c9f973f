// Screens from the screen calibration, on a fixed set of monitors.
#include <gtest/gtest.h>

#include <cmath>

#include "ClientTestSupport.h"
#include "client/MonitorList.h"

namespace {

using clienttest::PointableAt;
using Vorn::Vector;

class Screens : public ::testing::Test {
 protected:
  void SetUp() override { Monitors(2); }
  void TearDown() override { Vorn::SetMonitorSource(nullptr); }

  static void Monitors(int count) {
    std::vector<Vorn::MonitorRect> rects;
    for (int i = 0; i < count; ++i) rects.push_back({1920 * i, 0, 1920 * (i + 1), 1080});
    Vorn::SetMonitorSource(std::make_unique<Vorn::FixtureMonitorSource>(rects));
  }

  // A screen 400 wide and 300 high in the plane z = -100, facing +z.
  static Value Flat(float x0) {
    return Value(Value::Array{Value(double{x0}), Value(100.0), Value(-100.0), Value(400.0), Value(0.0), Value(0.0),
                              Value(0.0), Value(300.0), Value(0.0)});
  }

  static Value Numbers(std::initializer_list<double> numbers) {
    Value::Array list;
    list.reserve(numbers.size());
    for (double n : numbers) list.emplace_back(n);
    return Value(list);
  }

  static Vorn::ScreenList Build(const Vorn::Config& config) { return Vorn::ScreensFromConfig(config); }
};

TEST_F(Screens, SettingsGiveScreensOnlyForExistingMonitors) {
  Vorn::Config config;
  config.set("screen_calibration1", Flat(0));
  config.set("screen_calibration3", Flat(0));  // only two monitors
  Vorn::ScreenList list = Build(config);
  ASSERT_EQ(list.count(), 1);
  EXPECT_EQ(list[0].id(), 1);
  EXPECT_EQ(list[0].pixelWidth(), 1920);
  EXPECT_EQ(list[0].pixelHeight(), 1080);

  Monitors(1);
  EXPECT_EQ(Build(config).count(), 0);
  Monitors(4);
  list = Build(config);
  ASSERT_EQ(list.count(), 2);
  EXPECT_EQ(list[-1].id(), 3);
}

TEST_F(Screens, MalformedSettingsAreSkippedAndLaterOnesRead) {
  Vorn::Config config;
  const Value eight = Numbers({0, 100, -100, 400, 0, 0, 0, 300});
  const Value ten = Numbers({0, 100, -100, 400, 0, 0, 0, 300, 0, 1});
  const Value noAxis = Numbers({0, 100, -100, 0, 0, 0, 0, 300, 0});
  config.set("screen_calibration0", eight);
  config.set("screen_calibration1", ten);
  Monitors(4);
  config.set("screen_calibration2", noAxis);
  config.set("screen_calibration3", Flat(0));
  const Vorn::ScreenList list = Build(config);
  ASSERT_EQ(list.count(), 1);
  EXPECT_EQ(list[0].id(), 3);
  EXPECT_FALSE(list[1].isValid());
}

TEST_F(Screens, RayIntersection) {
  Vorn::Config config;
  config.set("screen_calibration0", Flat(0));
  const Vorn::Screen screen = Build(config)[0];
  EXPECT_FLOAT_EQ(screen.normal().z, 1);

  const Vector hit = screen.rayIntersection(PointableAt({100, 200, 50}, {0, 0, -1}));
  EXPECT_NEAR(hit.x, 100, 1e-3);
  EXPECT_NEAR(hit.y, 200, 1e-3);
  EXPECT_NEAR(hit.z, -100, 1e-3);
  // Aimed past the right edge: the point on that edge.
  const Vector edge = screen.rayIntersection(PointableAt({500, 250, 50}, {1, 0, -1}));
  EXPECT_NEAR(edge.x, 400, 1e-3);
  EXPECT_NEAR(edge.y, 250, 1e-3);
  // Parallel, and pointing away.
  for (const Vector& direction : {Vector(1, 0, 0), Vector(0, 0, 1)}) {
    const Vector q = screen.rayIntersection(PointableAt({100, 200, 50}, direction));
    EXPECT_TRUE(std::isnan(q.x) && std::isnan(q.y) && std::isnan(q.z));
  }
}

TEST_F(Screens, ScreenPointedAt) {
  Vorn::Config config;
  config.set("screen_calibration0", Flat(0));
  // A second screen behind the first, also in the ray's path.
  config.set("screen_calibration1", Numbers({0, 100, -500, 400, 0, 0, 0, 300, 0}));
  const Vorn::ScreenList list = Build(config);
  ASSERT_EQ(list.count(), 2);

  EXPECT_EQ(list.screenPointedAt(PointableAt({100, 200, 50}, {0, 0, -1})).id(), 0);
  // Nothing hit: the screen at the smallest angle from the direction (the
  // farther one) while it lies ahead and to the side.
  EXPECT_EQ(list.screenPointedAt(PointableAt({-300, 200, 50}, {0, 0, -1})).id(), 1);
  // Every screen behind the tip.
  EXPECT_FALSE(list.screenPointedAt(PointableAt({100, 200, 50}, {0, 0, 1})).isValid());
  EXPECT_FALSE(Vorn::ScreenList(std::vector<Vorn::Screen>{}).screenPointedAt(PointableAt({0, 0, 0}, {0, 0, -1})).isValid());
}

}  // namespace
