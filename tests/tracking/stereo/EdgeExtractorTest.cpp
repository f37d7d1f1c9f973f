// The image stage of edge extraction: threshold offset, radial mask,
// threshold images, refusal of unusable images and repeatability.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tracking/stereo/EdgePointSet.h"
#include "capture/image/FastFloatImage.h"
#include "capture/image/FastImage.h"
#include "tracking/stereo/EdgeExtractor.h"

namespace {

// Owns its buffer for one test: the destructor releases it, so the copy constructor is deleted to
// keep two objects from releasing the same data. pixels() copies width * height bytes as one
// block, which lets tests compare whole images with ==.
struct Image : FastImage {
  Image(uint32_t w, uint32_t h) : FastImage(w, h) {}
  ~Image() { Release(); }
  Image(const Image&) = delete;
  std::vector<uint8_t> pixels() const { return {data, data + size_t(width) * height}; }
};
// Float counterpart of Image for the rectification maps, with the same release and no-copy rule.
struct Map : FastFloatImage {
  Map(uint32_t w, uint32_t h) : FastFloatImage(w, h) {}
  ~Map() { Release(); }
  Map(const Map&) = delete;
};

// A bright finger (vertical bar with a round tip) on a dark background.
void DrawFinger(FastImage& im, double cx, double top, double half_width, uint8_t level) {
  for (uint32_t r = 0; r < im.height; ++r) {
    for (uint32_t c = 0; c < im.width; ++c) {
      int hits = 0;
      for (int s = 0; s < 16; ++s) {
        // The 16 samples form a 4 x 4 grid at offsets -0.375, -0.125, 0.125 and 0.375 around the
        // pixel centre, so whole coordinates are pixel centres.
        const double x = c + ((s % 4) + 0.5) / 4 - 0.5, y = r + ((s / 4) + 0.5) / 4 - 0.5;
        // Within the tip, dy is measured from the cap's centre at top + half_width. Below it dy is
        // 0, which reduces the circle test to |x - cx| <= half_width, the straight bar.
        const double dy = y < top + half_width ? y - top - half_width : 0.0;
        hits += y >= top && (x - cx) * (x - cx) + dy * dy <= half_width * half_width;
      }
      // Coverage blends from background 8 up to level: with level 180, 8 of 16 hits give 8 + 172 *
      // 8 / 16 = 94.
      im.data[r * im.width + c] = uint8_t(8 + (level - 8) * hits / 16);
    }
  }
}

// Each cell holds its own column and row, so rectifying moves no point apart from the scaling
// between image and map. The loops use x's size for both maps, so y must be equally large.
void Identity(Map& x, Map& y) {
  for (uint32_t r = 0; r < x.height; ++r)
    for (uint32_t c = 0; c < x.width; ++c) x.data[r * x.width + c] = float(c), y.data[r * x.width + c] = float(r);
}

// Returns only the captured text; f has to pass its own result out through a captured reference.
std::string Stderr(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(EdgeExtractorTest, ThresholdOffset) {
  struct Case {
    uint8_t left, right;
    int revision;
    int offset;
  };
  // The rows for revisions 4 and 5 agree with 10 plus half the brighter value, capped at 60: 50
  // gives 35 and 120 gives 40.
  const Case cases[] = {
      {0, 0, 4, 10}, {0, 0, 0, 10}, {0, 0, 2, 8},   {0, 0, 3, 8},    // dark frame
      {120, 90, 4, 40}, {120, 90, 2, 30}, {30, 50, 5, 35}, {30, 60, 3, 20},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EdgeExtractor::ThresholdOffset(c.left, c.right, c.revision), c.offset)
        << int(c.left) << " " << int(c.right) << " revision " << c.revision;
  }
}

TEST(EdgeExtractorTest, RadialMaskFollowsTheImageSize) {
  // One extractor serves all three calls, so a mask kept from an earlier size or revision would
  // show up as a mismatch.
  EdgeExtractor e;
  Image vga_l(640, 480), vga_r(640, 480);
  ASSERT_TRUE(e.Preprocess(vga_l, vga_r, 4, 640, 480));
  Image full(640, 480);
  FastImage::FillRadialMaskSmall(full);
  EXPECT_EQ(std::vector<uint8_t>(e.radial_mask().data, e.radial_mask().data + 640 * 480), full.pixels());
  // Switching to 640 x 240 images rebuilds it at the map size, halved in height.
  Image hvga_l(640, 240), hvga_r(640, 240), expect(640, 240);
  ASSERT_TRUE(e.Preprocess(hvga_l, hvga_r, 4, 640, 480));
  Image full2(640, 480);
  FastImage::FillRadialMaskSmall(full2);
  FastImage::HalfHeight(full2, expect);
  ASSERT_EQ(e.radial_mask().width, 640u);
  ASSERT_EQ(e.radial_mask().height, 240u);
  EXPECT_EQ(std::vector<uint8_t>(e.radial_mask().data, e.radial_mask().data + 640 * 240), expect.pixels());
  // Revisions 2 and 3 use the larger mask.
  ASSERT_TRUE(e.Preprocess(hvga_l, hvga_r, 2, 640, 480));
  // Image and map sizes match the previous call, so the revision alone has to cause this rebuild.
  FastImage::FillRadialMask(full2);
  FastImage::HalfHeight(full2, expect);
  EXPECT_EQ(std::vector<uint8_t>(e.radial_mask().data, e.radial_mask().data + 640 * 240), expect.pixels());
}

TEST(EdgeExtractorTest, ThresholdImageAndEdgesOfAFinger) {
  Image l(640, 240), r(640, 240);
  DrawFinger(l, 300, 60, 12, 180);
  DrawFinger(r, 340, 60, 12, 180);
  Map ix(640, 480), iy(640, 480);
  Identity(ix, iy);
  EdgeExtractor e;
  auto ls = std::make_unique<EdgePointSet>(), rs = std::make_unique<EdgePointSet>();
  ASSERT_TRUE(e.Run(l, r, 4, {&ix, &iy}, {&ix, &iy}, 640, 480, *ls, *rs));
  // Means above 20 are about 180, capped at 60: offset 40.
  EXPECT_EQ(e.threshold(), 40);
  // The threshold never drops below 15 and stays far below the finger.
  for (int cam = 0; cam < 2; ++cam) {
    const FastImage& t = e.threshold_image(cam);
    ASSERT_EQ(t.width, 640u);
    // The loop below reads rows up to 235, so this must hold first.
    ASSERT_GE(t.height, 236u);
    for (uint32_t y = 4; y < 236; ++y)
      for (uint32_t x = 4; x < 636; ++x) {
        ASSERT_GE(t.data[y * 640 + x], 15);
        ASSERT_LE(t.data[y * 640 + x], 80);
      }
  }
  // Each image gives one contour down both sides of the finger, in
  // rectified rows (maps twice the image height: rows halved back).
  // The blurred border crosses the threshold a little outside the drawn
  // border, by the same amount on both sides.
  for (const EdgePointSet* s : {ls.get(), rs.get()}) {
    const double cx = s == ls.get() ? 300 : 340;
    double left = 0, right = 0;
    int nl = 0, nr = 0;
    for (int32_t i = 0; i < s->count; ++i) {
      // The round tip ends at row 60 + 12 = 72; starting at 90 leaves only the straight sides,
      // where the column averages are meaningful.
      if (s->y[i] < 90 || s->y[i] > 230) continue;
      if (s->kind[i] == 1) left += s->x[i], ++nl;
      if (s->kind[i] == 2) right += s->x[i], ++nr;
    }
    // Rows 90 to 230 offer about 141 points a side. These checks also stop the test before a
    // division by zero.
    ASSERT_GT(nl, 100);
    ASSERT_GT(nr, 100);
    left /= nl;
    right /= nr;
    EXPECT_NEAR((left + right) / 2, cx, 0.1);
    // The drawn bar is 24 wide, so 27 puts each border about 1.5 pixels outside it.
    EXPECT_NEAR(right - left, 27, 1.5);
  }
}

TEST(EdgeExtractorTest, SameFrameTwiceGivesTheSameResult) {
  Image l(320, 240), r(320, 240);
  DrawFinger(l, 100, 40, 10, 150);
  DrawFinger(r, 140, 50, 9, 200);
  Map ix(640, 480), iy(640, 480);
  Identity(ix, iy);
  // Both runs share this extractor, so anything carried over from the first frame would change the
  // second result.
  EdgeExtractor e;
  auto a = std::make_unique<EdgePointSet>(), b = std::make_unique<EdgePointSet>();
  auto c = std::make_unique<EdgePointSet>(), d = std::make_unique<EdgePointSet>();
  ASSERT_TRUE(e.Run(l, r, 4, {&ix, &iy}, {&ix, &iy}, 640, 480, *a, *b));
  // Copied before the second run, which produces its own threshold image in the same extractor.
  const auto t0 = std::vector<uint8_t>(e.threshold_image(0).data, e.threshold_image(0).data + 320 * 240);
  ASSERT_TRUE(e.Run(l, r, 4, {&ix, &iy}, {&ix, &iy}, 640, 480, *c, *d));
  EXPECT_EQ(std::vector<uint8_t>(e.threshold_image(0).data, e.threshold_image(0).data + 320 * 240), t0);
  // Without points the comparison loop would pass without checking anything.
  ASSERT_GT(a->count, 0);
  ASSERT_EQ(a->count, c->count);
  ASSERT_EQ(b->count, d->count);
  for (int32_t i = 0; i < a->count; ++i) {
    ASSERT_EQ(a->x[i], c->x[i]);
    ASSERT_EQ(a->y[i], c->y[i]);
    ASSERT_EQ(a->link1[i], c->link1[i]);
  }
  // A 320-pixel image against 640-pixel maps: columns stay in image units.
  double sum = 0;
  int n = 0;
  // Kinds 1 and 2 are the left and right sides. Averaged together below the tip, which ends at row
  // 50, their offsets cancel and leave the finger's centre. Columns in map units would average
  // about 200 instead of 100.
  for (int32_t i = 0; i < a->count; ++i)
    if (a->kind[i] > 0 && a->y[i] > 80) sum += a->x[i], ++n;
  ASSERT_GT(n, 0);
  EXPECT_NEAR(sum / n, 100, 0.2);
}

TEST(EdgeExtractorTest, RefusesUnusableImages) {
  struct Case {
    const char* name;
    uint32_t lw, lh, rw, rh;
    bool ok;
  };
  const Case cases[] = {
      {"sizes differ", 640, 240, 640, 480, false},
      {"too small", 16, 8, 16, 8, false},
      {"large image, work area sized from it", 1024, 768, 1024, 768, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image l(c.lw, c.lh), r(c.rw, c.rh);
    DrawFinger(l, c.lw / 2.0, c.lh / 4.0, 10, 150);
    DrawFinger(r, c.rw / 2.0, c.rh / 4.0, 10, 150);
    // Maps take the left image's size, so in the accepted case image and map scales are equal.
    Map ix(c.lw, c.lh), iy(c.lw, c.lh);
    Identity(ix, iy);
    EdgeExtractor e;
    auto ls = std::make_unique<EdgePointSet>(), rs = std::make_unique<EdgePointSet>();
    // A stale count, so the zero expected after a refusal shows that Run cleared the set.
    ls->count = 5;
    bool ok = true;
    const std::string err =
        Stderr([&] { ok = e.Run(l, r, 4, {&ix, &iy}, {&ix, &iy}, c.lw, c.lh, *ls, *rs); });
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_GT(ls->count, 50);
    } else {
      EXPECT_NE(err.find("CONTOUR_ERROR"), std::string::npos);
      EXPECT_EQ(ls->count, 0);
    }
  }
}
