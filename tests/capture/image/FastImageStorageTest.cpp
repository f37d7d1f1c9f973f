/*
 * Checks who owns the pixels of FastImage and FastFloatImage and when a buffer is kept, replaced
 * or freed. Allocate keeps the buffer if the shape already fits and otherwise installs an owned
 * one; Wrap borrows the caller's memory, which Release must leave alone. A refused width prints a
 * message and leaves an existing image as it was, or a new one empty. Tests that use plain
 * FastImage objects with owned buffers call Release themselves.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "tests/capture/ImageTestSupport.h"

using namespace image_test;

namespace {

const char kWidth16[] = "FAST_IMAGE_ERROR: Width must be multiple of 16.\n";
const char kWidth4[] = "FAST_IMAGE_ERROR: Width must be multiple of 4.\n";

TEST(FastImageStorage, AllocateKeepsTheBufferOnlyForTheSameSize) {
  ScopedImage image;
  ASSERT_TRUE(image.Allocate(480, 640));
  uint8_t* first = image.data;
  ASSERT_TRUE(image.Allocate(480, 640));
  EXPECT_EQ(image.data, first);
  // Same byte count, other shape: a new buffer.
  ASSERT_TRUE(image.Allocate(640, 480));
  // Allocate takes rows before columns, the reverse of the constructors, so Allocate(640, 480)
  // makes an image 480 wide and 640 high.
  EXPECT_EQ(image.width, 480u);
  EXPECT_EQ(image.height, 640u);
  ASSERT_TRUE(image.Allocate(240, 320));
  EXPECT_EQ(image.width, 320u);
  EXPECT_EQ(image.height, 240u);
  EXPECT_FALSE(image.borrowed);
}

// Owned buffers start on a cache line and come zero-filled, whatever their
// size (the vector loops rely on aligned rows).
TEST(FastImageStorage, OwnedBuffersAreZeroFilledOnACacheLine) {
  for (const auto& [rows, columns] :
       std::vector<std::pair<uint32_t, uint32_t>>{{1, 16}, {3, 48}, {240, 640}}) {
    ScopedImage image;
    ASSERT_TRUE(image.Allocate(rows, columns));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image.data) % 64, 0u) << rows << " x " << columns;
    for (size_t i = 0; i < size_t(rows) * columns; ++i) ASSERT_EQ(image.data[i], 0) << i;
    // The constructor takes the width first, hence the swapped arguments.
    const ScopedFloatImage values(columns, rows);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(values.data) % 64, 0u);
    for (size_t i = 0; i < size_t(rows) * columns; ++i) ASSERT_EQ(values.data[i], 0.0f) << i;
  }
}

TEST(FastImageStorage, BorrowedBufferIsKeptAtItsSizeAndLeftAloneOtherwise) {
  std::vector<uint8_t> pixels(32 * 4, 7);
  FastImage view = FastImage::Wrap(pixels.data(), 32, 4);
  EXPECT_TRUE(view.borrowed);
  // Four rows of 32 are the wrapped shape, so the view goes on using the caller's memory and stays
  // borrowed.
  ASSERT_TRUE(view.Allocate(4, 32));
  EXPECT_EQ(view.data, pixels.data());
  EXPECT_TRUE(view.borrowed);
  view.Release();  // never frees the caller's pixels
  EXPECT_EQ(view.data, pixels.data());

  // A new size gives an owned buffer; the caller's pixels stay untouched.
  ASSERT_TRUE(view.Allocate(2, 16));
  EXPECT_NE(view.data, pixels.data());
  EXPECT_FALSE(view.borrowed);
  // The buffer is owned since the second Allocate, and a plain FastImage is used here, so it is
  // freed by hand.
  view.Release();
  EXPECT_EQ(pixels, std::vector<uint8_t>(32 * 4, 7));
}

TEST(FastImageStorage, ReleaseEmptiesAnOwnedImageAndMayBeRepeated) {
  FastImage image(32, 2);
  image.Release();
  EXPECT_EQ(image.data, nullptr);
  EXPECT_EQ(image.width, 0u);
  // The first Release left a null pointer and zero width, so a repeated call has nothing to free.
  image.Release();
  // A wrap of no pixels, then an allocation: the new buffer is owned.
  FastImage view = FastImage::Wrap(nullptr, 16, 0);
  ASSERT_TRUE(view.Allocate(1, 16));
  EXPECT_FALSE(view.borrowed);
  view.Release();  // the sanitizer build reports a leak if this did not free
}

TEST(FastImageStorage, WidthErrorsLeaveTheImageUnchanged) {
  struct Case {
    const char* name;
    std::function<bool()> call;
    const char* message;
  };
  ScopedImage image(32, 2);
  // The pointers are compared after all cases have run, which shows that a refused Allocate did
  // not swap the buffer.
  uint8_t* before = image.data;
  ScopedFloatImage map(8, 2);
  float* map_before = map.data;
  // The lambdas capture by reference and act on the images above. Each width breaks its rule: 20
  // is no multiple of 16, 6 none of 4, and 16 halves to 8.
  const Case cases[] = {
      {"Allocate 20", [&] { return image.Allocate(2, 20); }, kWidth16},
      {"float Allocate 6", [&] { return map.Allocate(2, 6); }, kWidth4},
      {"HalfWidth of 16",
       [&] {
         ScopedImage narrow(16, 2), half;
         return FastImage::HalfWidth(narrow, half);
       },
       kWidth16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool result = true;
    EXPECT_EQ(StderrOf([&] { result = c.call(); }), c.message);
    EXPECT_FALSE(result);
  }
  EXPECT_EQ(image.data, before);
  EXPECT_EQ(image.width, 32u);
  EXPECT_EQ(map.data, map_before);
  EXPECT_EQ(map.width, 8u);
}

TEST(FastImageStorage, BadWidthConstructorsGiveEmptyImages) {
  // The arrays hold exactly 20 x 2 and 6 x 2 elements, so the width is the only thing wrong with
  // the calls.
  uint8_t pixels[40] = {};
  float values[12] = {};
  FastImage made, wrapped;
  FastFloatImage made_float, wrapped_float;
  EXPECT_EQ(StderrOf([&] { made = FastImage(20, 2); }), kWidth16);
  EXPECT_EQ(StderrOf([&] { wrapped = FastImage::Wrap(pixels, 20, 2); }), kWidth16);
  EXPECT_EQ(StderrOf([&] { made_float = FastFloatImage(6, 2); }), kWidth4);
  EXPECT_EQ(StderrOf([&] { wrapped_float = FastFloatImage::Wrap(values, 6, 2); }), kWidth4);
  // A refused Wrap must not leave the borrowed flag set, or the image would claim memory it does
  // not point to.
  for (const FastImage& image : {made, wrapped}) {
    EXPECT_EQ(image.data, nullptr);
    EXPECT_EQ(image.width, 0u);
    EXPECT_EQ(image.height, 0u);
    EXPECT_FALSE(image.borrowed);
  }
  for (const FastFloatImage& image : {made_float, wrapped_float}) {
    EXPECT_EQ(image.data, nullptr);
    EXPECT_EQ(image.width, 0u);
    EXPECT_FALSE(image.borrowed);
  }
}

TEST(FastImageStorage, CopyReusesTheDestination) {
  ScopedImage src(32, 3), dst(32, 3);
  FillRandom(src, 1);
  uint8_t* kept = dst.data;
  ASSERT_TRUE(FastImage::Copy(src, dst));
  // The sizes match, so Copy must write into the existing buffer and pointers held to it stay
  // valid.
  EXPECT_EQ(dst.data, kept);
  EXPECT_EQ(dst.pixels(), src.pixels());

  ScopedFloatImage map(4, 2), copy;
  // Thirds give fractions that a detour through integers would lose, so the exact comparison below
  // demands an unchanged copy.
  for (uint32_t i = 0; i < 8; ++i) map.data[i] = float(i) / 3;
  ASSERT_TRUE(FastFloatImage::Copy(map, copy));
  EXPECT_EQ(std::vector<float>(copy.data, copy.data + 8), std::vector<float>(map.data, map.data + 8));
}

}  // namespace
