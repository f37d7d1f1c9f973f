// The idle step's measurements without a window: keeping a point in view,
// the auto zoom on a known view volume, the centroid and the statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "viewer/AutoCamera.h"

namespace {

using Eigen::Vector3d;

// A front view 200 wide and 100 high (window 1000 x 500) around the origin.
ViewGeometry FrontView(Camera& camera) {
  camera.mode = kFrontView;
  camera.halfWidth = 100;
  camera.reshape(1000, 500);
  camera.updateCamera(0);
  return camera.viewGeometry();
}

TEST(KeepInViewTest, OrthographicOffsetsReachBackToTheEdges) {
  Camera camera;
  const ViewGeometry view = FrontView(camera);
  // Pixel (w - 1) lies 0.2 units inside the right edge; (0, 0) is the top-left.
  const struct {
    Vector3d p, offset;
  } cases[] = {
      {{0, 0, 0}, {0, 0, 0}},   {{150, 0, 30}, {50.2, 0, 0}}, {{-130, 0, 0}, {-30, 0, 0}},
      {{0, 80, 0}, {0, 30, 0}}, {{0, -70, 0}, {0, -20.2, 0}}, {{120, 60, 0}, {20.2, 10, 0}},
  };
  for (const auto& c : cases) {
    const Vector3d o = keepInViewOffset(c.p, kFrontView, view);
    EXPECT_LT((o - c.offset).norm(), 1e-6) << c.p.transpose() << " -> " << o.transpose();
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(keepInViewOffset(Vector3d(nan, 0, 0), kFrontView, view), Vector3d::Zero());
}

TEST(KeepInViewTest, PerspectivePlanesPushOutsidePointsBackInward) {
  Camera camera;
  camera.reshape(1280, 800);
  camera.updateCamera(0);
  const ViewGeometry view = camera.viewGeometry();
  EXPECT_EQ(keepInViewOffset(camera.lookAt, kPerspective, view), Vector3d::Zero());
  // Far to the right of the picture (the camera looks along -z at azimuth 0).
  const Vector3d right = keepInViewOffset(Vector3d(2000, 0, 0), kPerspective, view);
  EXPECT_GT(right.x(), 0);
  const Vector3d left = keepInViewOffset(Vector3d(-2000, 0, 0), kPerspective, view);
  EXPECT_LT(left.x(), 0);
}

// Apex at the origin, far corners at y = 1 and x = +-a, z = +-b.
Frustum Pyramid(double a, double b) {
  Frustum f;
  const double corners[4][3] = {{a, 1, b}, {-a, 1, b}, {a, 1, -b}, {-a, 1, -b}};
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 3; ++i) f.values[3 + 3 * k + i] = corners[k][i];
  f.values[16] = 1;
  return f;
}

TEST(AutoZoomTest, WidthOfTheEdgeProjectionsAtTheWindowsMiddleHeight) {
  Camera camera;
  const ViewGeometry view = FrontView(camera);
  // h = 200 + mean(0, -50 + 0.2); each edge k projects (0, h, 0) to
  // d_k h d_k.y, x = +-a h / (a^2 + 1 + b^2).
  const double h = 200 + (0 + (-50 + 0.2)) / 2, a = 1, b = 0.5;
  EXPECT_NEAR(computeAutoZoom(200, Pyramid(a, b), view), 4 * a * h / (a * a + 1 + b * b), 1e-6);
  // No view volume: zeros (an unanswered request) or non-finite values.
  EXPECT_TRUE(std::isnan(computeAutoZoom(200, Frustum(), view)));
  Frustum broken = Pyramid(1, 1);
  broken.values[4] = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(computeAutoZoom(200, broken, view)));
  EXPECT_FALSE(Frustum().usable());
}

TEST(AutoZoomTest, FrustumAnglesOfAPyramid) {
  // Corners at x = +-1, y = 1: 90 degrees across; z = +-tan(30): 60 degrees.
  const FrustumAngles angles = frustumAngles(Pyramid(1, std::tan(M_PI / 6)));
  EXPECT_NEAR(angles.horizontal, 90, 1e-9);
  EXPECT_NEAR(angles.vertical, 60, 1e-9);
}

TEST(CentroidTest, NonFiniteTipsAreLeftOut) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  Vector3d c(7, 7, 7);
  EXPECT_FALSE(pointablesCentroid({}, c));
  EXPECT_EQ(c, Vector3d(7, 7, 7));
  EXPECT_FALSE(pointablesCentroid({{nan, 0, 0}, {0, inf, 0}}, c));
  EXPECT_TRUE(pointablesCentroid({{nan, 0, 0}, {2, 4, 6}, {4, 0, 2}}, c));
  EXPECT_TRUE(c.isApprox(Vector3d(3, 2, 4)));
  // Finite tips whose sum overflows give no centroid.
  EXPECT_FALSE(pointablesCentroid({{1e308, 0, 0}, {1e308, 0, 0}}, c));
}

TEST(StatisticsTest, OnlyFullyChangedSamplesEnterTheRing) {
  StatisticsTracker s;
  s.update(5, 1, 100);
  EXPECT_EQ(s.ring().size(), 1);
  EXPECT_EQ(s.dataRateText(), "Data fps: 100.00");
  s.update(5, 2, 101);  // the mean stays: not a new sample
  EXPECT_EQ(s.ring().size(), 1);
  EXPECT_EQ(s.unchangedCount(), 1);
  EXPECT_EQ(s.dataRateText(), "Data fps: 100.00");
}

TEST(StatisticsTest, ThirtyFirstUnchangedStepShowsZero) {
  StatisticsTracker s;
  s.update(5, 1, 60);
  for (int i = 0; i < 30; ++i) s.update(5, 1, 60);
  EXPECT_EQ(s.dataRateText(), "Data fps: 60.00");
  s.update(5, 1, 60);
  EXPECT_EQ(s.dataRateText(), "Data fps: 0.00");
}

TEST(StatisticsTest, RingKeepsTheNewest600InOrder) {
  StatisticsTracker s;
  for (int i = 1; i <= 601; ++i) s.update(i, i, i);
  ASSERT_EQ(s.ring().size(), 600);
  EXPECT_EQ(s.ring()[0].mean, 2);
  EXPECT_EQ(s.ring().newest().mean, 601);
  LatencyRing ring;
  for (int i = 0; i < 600; ++i) EXPECT_TRUE(ring.pushLatencySample(i, 0));
  EXPECT_FALSE(ring.pushLatencySample(600, 0));
}

TEST(StatisticsTest, BoundedFormatting) {
  EXPECT_EQ(boundedFormat(100, "Data fps: %4.2f", 1e300).size(), 100u);
  EXPECT_EQ(boundedFormat(100, "%4.3f", std::numeric_limits<double>::quiet_NaN()), " nan");
}

}  // namespace
