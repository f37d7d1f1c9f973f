// The fourth trail style, drawn by a test-only program in a window: the raw
// trail and the filter's predicted path in the id's colour, the filtered
// trail in the inverted colour. The program feeds a fingertip along an arc of
// radius 60 about the origin, 0.05 rad a frame from angle 0 to 2.95, and
// shows x and y from -100 to 100 mm on 200 x 200 pixels.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <fstream>
#include <numbers>

#include "tests/fixtures/XvfbDisplay.h"
#include "tests/viewer/HandviewTestSupport.h"

namespace {

using namespace viewertest;

constexpr double kRadius = 60, kStep = 0.05, kLastAngle = 59 * kStep;

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // top row first
  bool ok() const { return width == 200 && height == 200 && rgb.size() == 200u * 200u * 3u; }
};

Picture ReadPpm(const fs::path& path) {
  Picture p;
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maximum = 0;
  if (!(in >> magic >> p.width >> p.height >> maximum) || magic != "P6" || maximum != 255) return {};
  in.get();
  p.rgb.resize(size_t(p.width) * p.height * 3);
  in.read(reinterpret_cast<char*>(p.rgb.data()), std::streamsize(p.rgb.size()));
  if (!in) return {};
  return p;
}

TEST(FilteredTrailsTest, RawAndInvertedTrailsAndALookAheadAlongTheArc) {
  fixtures::XvfbDisplay display;
  if (!display.available()) GTEST_SKIP() << "no X server";
  fixtures::WaitForDisplay();
  fixtures::TempDir dir;
  Program program(FILTERED_TRAILS_PROGRAM, dir.path(), {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
                  dir.path() / "out.txt");
  ASSERT_TRUE(program.started());
  ASSERT_EQ(program.Wait(30 * kSlow), 0) << program.Output();
  const Picture picture = ReadPpm(dir.path() / "trails.ppm");
  ASSERT_TRUE(picture.ok());

  const Pixel id = ToPixel(IdColoursFromDefinition()[0]), inverted{255 - id[0], 255 - id[1], 255 - id[2]};
  int raw = 0, filtered = 0, ahead = 0, offArc = 0;
  double farthest = 0;
  Eigen::Vector2d farthestPoint = Eigen::Vector2d::Zero(), firstOff = Eigen::Vector2d::Zero();
  for (int row = 0; row < 200; ++row)
    for (int column = 0; column < 200; ++column) {
      const unsigned char* c = &picture.rgb[(size_t(row) * 200 + column) * 3];
      const Pixel p{c[0], c[1], c[2]};
      filtered += Shot::Near(p, inverted);
      if (!Shot::Near(p, id)) continue;
      ++raw;
      // The pixel's centre in millimetres, and its angle on the arc (past a
      // half turn counted on, not from minus a half turn).
      const Eigen::Vector2d at(column - 99.5, 99.5 - row);
      double angle = std::atan2(at.y(), at.x());
      if (angle < -0.5) angle += 2 * std::numbers::pi;
      // Beyond the last tip (and its 8-pixel dot) only the look-ahead is drawn.
      if (angle < kLastAngle + 0.12) continue;
      ++ahead;
      // The 8-pixel dots reach 4.5 mm from their points; the look-ahead may
      // drift from the arc by a few millimetres toward its end.
      if (std::fabs(at.norm() - kRadius) > 9 && offArc++ == 0) firstOff = at;
      if (angle > farthest) {
        farthest = angle;
        farthestPoint = at;
      }
    }
  EXPECT_GT(raw, 30);
  EXPECT_GT(filtered, 30);
  // The look-ahead of 19 frames continues the arc: it bends with it, staying
  // on the circle, and reaches about as far as 19 more frames go.
  EXPECT_GT(ahead, 40);
  EXPECT_EQ(offArc, 0) << "of " << ahead << " pixels past the last tip, the first at " << firstOff.transpose()
                       << ", radius " << firstOff.norm();
  const double end = kLastAngle + 19 * kStep;
  EXPECT_NEAR(farthest, end, 0.15);
  EXPECT_LT((farthestPoint - kRadius * Eigen::Vector2d(std::cos(end), std::sin(end))).norm(), 10)
      << farthestPoint.transpose();
}

}  // namespace
