/*
 * Draws bright discs at known sub-pixel positions on a dark image and checks what the three-point
 * detector reports for them. The fixture keeps one detector state and one point list, so
 * successive detections within a test act as successive frames: the first adopts a target, later
 * ones track it. Tests with independent cases reset the state between them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "recalibrate/ThreePointDetector.h"

namespace {

struct Spot {
  double x, y;
  int brightness = 220;
  double radius = 2.5;
};

// A dark 640 x 480 image with bright discs, their edges anti-aliased by
// area coverage, so each disc is centred on its sub-pixel position.
class Picture {
 public:
  explicit Picture(const std::vector<Spot>& spots) : image_(640, 480) {
    std::memset(image_.data, 4, 640 * 480);
    for (const Spot& s : spots) Draw(s);
  }
  // The picture owns its pixels, so a reference from image() must not outlive it.
  ~Picture() { image_.Release(); }
  const FastImage& image() const { return image_; }

 private:
  void Draw(const Spot& s) {
    constexpr int kSub = 8;
    for (int y = int(s.y - s.radius - 2); y <= int(s.y + s.radius + 2); ++y)
      for (int x = int(s.x - s.radius - 2); x <= int(s.x + s.radius + 2); ++x) {
        // Spots may overlap the image edge; the part outside is skipped.
        if (x < 0 || y < 0 || x >= 640 || y >= 480) continue;
        int inside = 0;
        for (int a = 0; a < kSub; ++a)
          for (int b = 0; b < kSub; ++b) {
            // Pixel x covers x - 0.5 to x + 0.5, so whole coordinates are pixel centres and a disc
            // at 300.5 lies evenly over pixels 300 and 301.
            const double dx = x - 0.5 + (a + 0.5) / kSub - s.x, dy = y - 0.5 + (b + 0.5) / kSub - s.y;
            inside += dx * dx + dy * dy < s.radius * s.radius;
          }
        uint8_t& p = image_.data[y * 640 + x];
        // Brightness is blended with the background of 4 by coverage: at 220, 32 of 64 samples
        // inside give 112. Taking the maximum keeps a later disc from darkening an earlier one.
        p = uint8_t(std::max<long>(p, std::lround(4 + (s.brightness - 4) * inside / double(kSub * kSub))));
      }
  }
  FastImage image_;
};

// The outer spots lie 2 * spacing apart in x, and middle is the fraction of that span where the
// second one sits: Row(200, 200, 40, 0, 0.25) puts them at x = 200, 220 and 280.
std::vector<Spot> Row(double x, double y, double spacing, double slope = 0.0, double middle = 0.5) {
  return {{x, y},
          {x + 2 * spacing * middle, y + 2 * spacing * middle * slope},
          {x + 2 * spacing, y + 2 * spacing * slope}};
}

class ThreePointDetectorTest : public testing::Test {
 protected:
  ThreePointDetectorTest() { ResetDetector(state); }
  int Detect(const std::vector<Spot>& spots) {
    Picture picture(spots);
    return detectThreePoints(points, state, picture.image());
  }
  ThreePointDetectorState state;
  std::vector<DetectorPoint> points;
};

TEST_F(ThreePointDetectorTest, FollowsSpotsToATenthOfAPixel) {
  // Adopted in the first frame, then refined as it is tracked; the spots
  // move by sub-pixel amounts and a few pixels each frame.
  const double moves[][2] = {{0, 0}, {0.3, 0.2}, {2.7, -1.4}, {5.55, 1.15}, {3.25, 4.8}, {-4.1, 2.35}};
  for (int frame = 0; frame < 6; ++frame) {
    SCOPED_TRACE(frame);
    // The longest step, into the last frame, is about 7.7 px, which tracking must still follow.
    const auto spots = Row(250.37 + moves[frame][0], 200.81 + moves[frame][1], 40.0, 0.05);
    ASSERT_EQ(Detect(spots), 3);
    ASSERT_EQ(points.size(), 3u);
    const double tolerance = frame == 0 ? 0.5 : 0.1;  // adopted as found, refined from the next frame on
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(points[i].x, spots[i].x, tolerance) << i;
      EXPECT_NEAR(points[i].y, spots[i].y, tolerance) << i;
    }
  }
}

TEST_F(ThreePointDetectorTest, AdoptsOnlyTargetShapedCandidates) {
  struct Case {
    const char* what;
    std::vector<Spot> spots;
    bool adopted;
  };
  // Neighbouring cases bracket the limits: slope 0.5 passes and 0.6 fails, a middle spot at x =
  // 232 passes and one at 220 fails.
  const Case cases[] = {
      {"level row 40 px apart", Row(200, 200, 40), true},
      {"slope 0.5", Row(200, 150, 40, 0.5), true},
      {"slope 0.6", Row(200, 150, 40, 0.6), false},
      {"middle at a quarter of the span", Row(200, 200, 40, 0.0, 0.25), false},
      {"middle at 0.4 of the span", Row(200, 200, 40, 0.0, 0.4), true},
      {"bent: middle 20 px off the line", {{200, 200}, {240, 220}, {280, 200}}, false},
      {"outer spot within the border", Row(8, 200, 40), false},
      {"two spots", {{200, 200}, {240, 200}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the reset, a target adopted in one case would be tracked into the next.
    ResetDetector(state);
    const int count = Detect(c.spots);
    EXPECT_EQ(count, c.adopted ? 3 : 0);
    for (const DetectorPoint& p : points) EXPECT_EQ(p.x > 0, c.adopted);
  }
}

TEST_F(ThreePointDetectorTest, SuppressesWeakerSpotsCloserThan15Pixels) {
  // A strong spot and a weaker one 14 or 15 px to its right (centres on
  // half pixels, where the candidates fall exactly).
  for (double distance : {14.0, 15.0}) {
    SCOPED_TRACE(distance);
    ResetDetector(state);
    Detect({{300.5, 200.5, 230}, {300.5 + distance, 200.5, 150}});
    // The limit is exclusive: at exactly 15 px both spots survive.
    EXPECT_EQ(state.candidates.size(), distance < 15.0 ? 1u : 2u);
    ASSERT_FALSE(state.candidates.empty());
    EXPECT_NEAR(state.candidates[0].x, 300.5, 1e-3);
  }
}

TEST_F(ThreePointDetectorTest, MoreThan500CandidatesYieldNoPoints) {
  for (int count : {500, 501}) {
    SCOPED_TRACE(count);
    ResetDetector(state);
    std::vector<Spot> spots;
    // A grid of 36 columns, 17 px apart so that no spot suppresses its neighbour; 501 spots reach
    // x = 615.5 and y = 241.5, well inside the image.
    for (int i = 0; i < count; ++i) spots.push_back({20.5 + 17 * (i % 36), 20.5 + 17 * (i / 36), 200, 1.5});
    testing::internal::CaptureStdout();
    Picture picture(spots);
    const int tracked = detectThreePoints(points, state, picture.image());
    const std::string out = testing::internal::GetCapturedStdout();
    // Going over the limit prints a single dot.
    EXPECT_EQ(out, count > 500 ? "." : "");
    if (count > 500) {
      EXPECT_EQ(tracked, 0);
      EXPECT_TRUE(state.candidates.empty());
    } else {
      EXPECT_EQ(state.candidates.size(), 3u);  // the three strongest kept
    }
  }
}

TEST_F(ThreePointDetectorTest, LosesAPointThatJumpsAndReadoptsAWholeTarget) {
  ASSERT_EQ(Detect(Row(200, 200, 40)), 3);
  ASSERT_EQ(Detect(Row(204, 201, 40)), 3);
  // The right spot jumps 20 px away: lost, the other two followed.
  auto spots = Row(206, 202, 40);
  // The right spot goes from 284 to 306 while the others move 2 px. Its middle now sits at 0.4 of
  // the span, a ratio adoption accepts, so a count of 2 shows that adoption waits for the next
  // frame.
  spots[2].x += 20;
  EXPECT_EQ(Detect(spots), 2);
  EXPECT_GT(points[0].x, 0);
  EXPECT_GT(points[1].x, 0);
  EXPECT_EQ(points[2].x, -1.0);
  EXPECT_EQ(points[2].y, -1.0);
  // The next frame with a valid target takes all three afresh.
  EXPECT_EQ(Detect(Row(260, 240, 35)), 3);
  EXPECT_NEAR(points[0].x, 260, 0.5);
  EXPECT_NEAR(points[2].x, 330, 0.5);
  // An empty frame loses everything.
  EXPECT_EQ(Detect({}), 0);
  for (const DetectorPoint& p : points) EXPECT_EQ(p.x, -1.0);
  // With no point followed, the mean shift returns to zero.
  EXPECT_EQ(state.meanShiftX, 0.0);
}

TEST_F(ThreePointDetectorTest, RefinementKeepsAPointWithNothingBrightAround) {
  // Refinement takes no image argument, so a dark frame goes through the detector first.
  Detect({});
  const DetectorPoint p = refinePointSubpixel(state, 100.25, 50.5);
  EXPECT_EQ(p.x, 100.25);
  EXPECT_EQ(p.y, 50.5);
}

TEST_F(ThreePointDetectorTest, ImagesTooSmallOrEmptyGiveNoPoints) {
  FastImage empty;
  EXPECT_EQ(detectThreePoints(points, state, empty), 0);
  // The list is filled to three entries even when nothing could be searched.
  EXPECT_EQ(points.size(), 3u);
  FastImage tiny(16, 4);
  EXPECT_EQ(detectThreePoints(points, state, tiny), 0);
  tiny.Release();
}

}  // namespace
