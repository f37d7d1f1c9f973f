// The three scene tests of the processing thread: ambient-light analysis,
// robust-mode preprocessing and the start-up motion test.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "capture/image/FastImage.h"
#include "tracking/stereo/BackgroundAnalyzer.h"
#include "tracking/stereo/InitMotionSensor.h"
#include "tracking/stereo/RobustModePreprocess.h"

namespace {

struct Image : FastImage {
  Image(uint32_t w, uint32_t h, uint8_t value = 0) : FastImage(w, h) { Fill(value); }
  ~Image() { Release(); }
  Image(const Image&) = delete;
  void Fill(uint8_t v) {
    for (size_t i = 0; i < size_t(width) * height; ++i) data[i] = v;
  }
  // Sets n pixels (spread over the image) to v.
  void Sprinkle(int n, uint8_t v) {
    const size_t total = size_t(width) * height;
    for (int i = 0; i < n; ++i) data[(size_t(i) * 7919) % total] = v;
  }
  // Rows [r0, r1) set to v.
  void Rows(uint32_t r0, uint32_t r1, uint8_t v) {
    for (uint32_t r = r0; r < r1; ++r)
      for (uint32_t c = 0; c < width; ++c) data[r * width + c] = v;
  }
  uint8_t at(uint32_t x, uint32_t y) const { return data[y * width + x]; }
};

}  // namespace

TEST(BackgroundAnalyzerTest, BrightThreshold) {
  struct Case {
    int32_t b, c, t;
  };
  for (const Case k : {Case{0, 0, 8}, Case{511, 0, 8}, Case{511, 31, 54}, Case{50, 16, 18}, Case{0, 32, 22}}) {
    EXPECT_EQ(BackgroundAnalyzer::BrightThreshold(k.b, k.c), k.t) << k.b << " " << k.c;
  }
}

TEST(BackgroundAnalyzerTest, ImageClearLimits) {
  struct Case {
    const char* name;
    int bright_pixels;
    uint8_t bright_value;
    uint8_t base;
    int32_t threshold;
    bool clear;
  };
  const Case cases[] = {
      {"60 pixels above threshold", 60, 100, 0, 30, true},
      {"61 pixels above threshold", 61, 100, 0, 30, false},
      {"15 saturated pixels", 15, 250, 0, 30, true},
      {"16 saturated pixels", 16, 250, 0, 30, false},
      {"mean 15", 0, 0, 15, 15, false},
      {"mean 14", 0, 0, 14, 15, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image im(640, 240, c.base);
    im.Sprinkle(c.bright_pixels, c.bright_value);
    BackgroundAnalyzer a;
    a.SetBrightThreshold(c.threshold);
    EXPECT_EQ(a.IsImageClear(im), c.clear);
  }
}

TEST(BackgroundAnalyzerTest, VotingWindow) {
  Image dark(64, 16, 0), bright(64, 16, 200);
  BackgroundAnalyzer a;
  a.SetPeriod(1);
  // Two unclear votes keep the initial clear verdict, the third flips it.
  a.Analyze(bright, dark, 0, 0);
  a.Analyze(dark, bright, 0, 0);
  EXPECT_TRUE(a.IsBackgroundClear());
  a.Analyze(dark, dark, 0, 0);
  EXPECT_TRUE(a.IsBackgroundClear());
  a.Analyze(bright, bright, 0, 0);
  EXPECT_FALSE(a.IsBackgroundClear());
  // Clear votes only bring it back once the whole window is clear.
  for (int i = 0; i < 9; ++i) {
    a.Analyze(dark, dark, 0, 0);
    EXPECT_FALSE(a.IsBackgroundClear()) << i;
  }
  a.Analyze(dark, dark, 0, 0);
  EXPECT_TRUE(a.IsBackgroundClear());

  // Nine clear votes and one empty entry leave a not-clear verdict as it is.
  BackgroundAnalyzer b;
  b.SetPeriod(1);
  for (int i = 0; i < 3; ++i) b.Analyze(bright, bright, 0, 0);
  ASSERT_FALSE(b.IsBackgroundClear());
  b.SetPeriod(1);  // back to entry 0, votes stay
  for (int i = 0; i < 9; ++i) b.Analyze(dark, dark, 0, 0);
  EXPECT_EQ(b.Votes()[9], 0);
  EXPECT_FALSE(b.IsBackgroundClear());

  // With period 10 only every tenth call votes and recomputes the threshold.
  BackgroundAnalyzer c;
  for (int i = 0; i < 9; ++i) c.Analyze(bright, bright, 511, 31);
  EXPECT_EQ(c.Votes()[0], 0);
  EXPECT_EQ(c.CurrentBrightThreshold(), 30);
  c.Analyze(bright, bright, 511, 31);
  EXPECT_EQ(c.Votes()[0], -1);
  EXPECT_EQ(c.CurrentBrightThreshold(), 54);
  EXPECT_EQ(c.CallCounter(), 0);
}

TEST(RobustModePreprocessTest, RingAndDifferences) {
  RobustModePreprocess p;
  Image l(32, 8), r(32, 8);
  // Ambient light 50 everywhere; the device's light adds 30 in the lit
  // frames at column 5 of the left image.
  auto frame = [&](int32_t a) {
    l.Fill(50);
    r.Fill(60);
    if (a == 1) {
      for (uint32_t y = 0; y < 8; ++y) l.data[y * 32 + 5] = 80;
    }
  };
  // Placeholders fail the first two frames.
  frame(0);
  EXPECT_FALSE(p.Process(l, r, 1, 0, 100, 10));
  frame(1);
  EXPECT_FALSE(p.Process(l, r, 2, 1, 100, 10));
  // Lights off after lights on: the ambient light cancels.
  frame(0);
  ASSERT_TRUE(p.Process(l, r, 3, 0, 100, 10));
  // The on-difference of this first pass is still empty, so the minimum is 0.
  EXPECT_EQ(l.at(5, 3), 0);
  frame(1);
  ASSERT_TRUE(p.Process(l, r, 4, 1, 110, 12));
  EXPECT_EQ(l.at(5, 3), 80);  // a lit frame is left as it is
  frame(0);
  ASSERT_TRUE(p.Process(l, r, 5, 0, 100, 10));
  EXPECT_EQ(l.at(5, 3), 30);
  EXPECT_EQ(l.at(6, 3), 0);
  EXPECT_EQ(r.at(5, 3), 0);

  // Mismatched light values or two frames of the same kind fail.
  struct Case {
    const char* name;
    int32_t a, b, c;
  };
  const Case bad[] = {{"same kind twice", 0, 100, 10},
                      {"c differs by 7", 1, 100, 17},
                      {"b differs by more than a fifth", 1, 121, 10}};
  for (const Case& k : bad) {
    SCOPED_TRACE(k.name);
    RobustModePreprocess q;
    frame(0);
    q.Process(l, r, 1, 0, 100, 10);
    frame(1);
    q.Process(l, r, 2, 1, 100, 10);
    frame(0);
    ASSERT_TRUE(q.Process(l, r, 3, 0, 100, 10));
    frame(k.a);
    EXPECT_FALSE(q.Process(l, r, 4, k.a, k.b, k.c));
  }
  // Zero light values on every frame give 0/0 quotients, which pass.
  RobustModePreprocess z;
  for (int i = 0; i < 3; ++i) {
    frame(i % 2);
    z.Process(l, r, i, i % 2, 0, 0);
  }
  frame(1);
  EXPECT_TRUE(z.Process(l, r, 3, 1, 0, 0));
}

TEST(InitMotionSensorTest, CallSequenceAndVerdicts) {
  const uint32_t w = 64, h = 240;
  Image ref_l(w, h, 10), ref_r(w, h, 10);
  // Motion in rows 200..239 of one camera only; which camera a call tests
  // shows through the verdict.
  Image moved(w, h, 10);
  moved.Rows(200, 240, 200);
  Image still(w, h, 10);

  InitMotionSensor s;
  EXPECT_EQ(s.Test(ref_l, ref_r), 0);  // size change: stores, counter -3
  // Calls 2..4 test right, left, right against the first pair.
  EXPECT_EQ(s.Test(still, moved), 1);
  EXPECT_EQ(s.Test(still, moved), 0);
  EXPECT_EQ(s.Test(moved, still), 0);
  // The fifth call stores a new reference pair.
  EXPECT_EQ(s.Test(moved, moved), 0);
  // From then on right and left alternate against it.
  EXPECT_EQ(s.Test(ref_l, moved), 0);   // right: unchanged
  EXPECT_EQ(s.Test(ref_l, ref_r), 1);   // left: rows 200.. changed
  EXPECT_EQ(s.Test(moved, ref_r), 1);   // right changed
  EXPECT_EQ(s.Test(moved, ref_r), 0);   // left unchanged

  // Motion high up in the rows gives -1; a change below the per-pixel
  // threshold 30 + value / 8 is no change.
  struct Case {
    const char* name;
    uint32_t r0, r1, c0, c1;
    uint8_t value;
    int32_t verdict;
  };
  // floor(0.0015 x 64 x 240) = 23 changed pixels are not enough.
  const Case cases[] = {{"rows 0..100", 0, 101, 0, w, 200, -1},
                        {"rows 200..239", 200, 240, 0, w, 200, 1},
                        {"too faint", 0, 240, 0, w, 41, 0},
                        {"just bright enough", 0, 240, 0, w, 42, -1},
                        {"23 pixels", 150, 151, 10, 33, 200, 0},
                        {"24 pixels", 150, 151, 10, 34, 200, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitMotionSensor m;
    m.Test(ref_l, ref_r);
    m.Test(ref_l, ref_r);
    m.Test(ref_l, ref_r);
    m.Test(ref_l, ref_r);
    m.Test(ref_l, ref_r);  // reference taken
    Image changed(w, h, 10);
    for (uint32_t r = c.r0; r < c.r1; ++r)
      for (uint32_t col = c.c0; col < c.c1; ++col) changed.data[r * w + col] = c.value;
    EXPECT_EQ(m.Test(ref_l, changed), c.verdict);
  }
}
