// Cursor images: premultiplied with the >> 8 rule, stored upright, hot spot
// at the centre.
#include <gtest/gtest.h>

#include <vector>

#include "app/output/CursorImage.h"

namespace {

// Channels are listed in memory order, blue first, while the stored word has alpha in its top
// byte.
struct PixelCase {
  uint8_t b, g, r, a;
  uint32_t stored;  // 0xAARRGGBB
};

TEST(CursorImage, PremultipliesEachPixel) {
  // Each channel becomes channel x alpha / 256, the remainder dropped.
  const PixelCase cases[] = {
      {0, 0, 255, 255, 0xFFFE0000},     // 255 x 255 >> 8 = 254
      {255, 255, 255, 0, 0x00000000},   // alpha 0: all zero
      {200, 100, 50, 128, 0x80193264},  // 50*128>>8=25, 100*128>>8=50, 200*128>>8=100
      {1, 2, 3, 1, 0x01000000},        {255, 255, 255, 255, 0xFFFEFEFE},
  };
  // Alpha itself is kept unscaled: 128 stays 0x80 while the colours shrink. Dividing by 256 and
  // not 255 is why opaque white is stored as 0xFFFEFEFE.
  for (const PixelCase& c : cases) {
    const uint8_t pixel[4] = {c.b, c.g, c.r, c.a};
    CursorImage image;
    ASSERT_EQ(image.setFromPixels(pixel, 1, 1, 4, PixelFormat::Argb32), kOutputOk);
    EXPECT_EQ(image.image()->pixels[0], c.stored) << int(c.r) << "," << int(c.a);
  }
}

TEST(CursorImage, KeepsRowsUprightAndHonoursTheStride) {
  // Two rows of two pixels, 12 bytes apart; the top row red, the bottom blue.
  std::vector<uint8_t> pixels(24, 0xEE);
  // The 0xEE bytes left at 8 to 11 and 20 to 23 are row padding that must not reach the image.
  const uint8_t red[4] = {0, 0, 255, 255}, blue[4] = {255, 0, 0, 255};
  for (int x = 0; x < 2; ++x) {
    std::copy(red, red + 4, pixels.begin() + 4 * x);
    std::copy(blue, blue + 4, pixels.begin() + 12 + 4 * x);
  }
  CursorImage image;
  ASSERT_EQ(image.setFromPixels(pixels.data(), 2, 2, 12, PixelFormat::Argb32), kOutputOk);
  const auto& stored = image.image()->pixels;
  EXPECT_EQ(stored[0], 0xFFFE0000u) << "the first row stays on top";
  EXPECT_EQ(stored[1], 0xFFFE0000u);
  // Stored rows are packed without padding, so index 2 starts the second row. Reading the source
  // as packed too would put padding here, 0xEEDDDDDD.
  EXPECT_EQ(stored[2], 0xFF0000FEu);
  EXPECT_EQ(stored[3], 0xFF0000FEu);
}

TEST(CursorImage, HotSpotIsTheCentre) {
  // Halves are rounded down: 63 gives 31, and a height of 3 gives 1.
  const struct {
    int width, height, x, y;
  } cases[] = {{64, 64, 32, 32}, {63, 63, 31, 31}, {1, 1, 0, 0}, {10, 3, 5, 1}};
  for (const auto& c : cases) {
    std::vector<uint8_t> pixels(static_cast<size_t>(c.width * c.height * 4), 0);
    CursorImage image;
    // Height comes before width in this call; the 10 by 3 case would expose a swap.
    ASSERT_EQ(image.setFromPixels(pixels.data(), c.height, c.width, c.width * 4, PixelFormat::Argb32),
              kOutputOk);
    EXPECT_EQ(image.width(), c.width);
    EXPECT_EQ(image.height(), c.height);
    EXPECT_EQ(image.hotSpotX(), c.x);
    EXPECT_EQ(image.hotSpotY(), c.y);
  }
}

TEST(CursorImage, RefusesOtherFormatsAndBadSizes) {
  const uint8_t pixel[4] = {1, 2, 3, 4};
  CursorImage image;
  EXPECT_EQ(image.setFromPixels(pixel, 1, 1, 4, PixelFormat::Rgb24), kOutputWrongPixelFormat);
  // One pixel needs 4 bytes, so a stride of 3 cannot hold the row.
  EXPECT_EQ(image.setFromPixels(pixel, 1, 1, 3, PixelFormat::Argb32), kOutputImageFailed);
  EXPECT_EQ(image.setFromPixels(nullptr, 1, 1, 4, PixelFormat::Argb32), kOutputImageFailed);
  // The same object went through all three refusals and must still be empty.
  EXPECT_EQ(image.width(), 0);
  EXPECT_EQ(image.hotSpotX(), 0);
  EXPECT_FALSE(Succeeded(kOutputImageFailed));
  EXPECT_TRUE(Succeeded(kOutputOk));
}

}  // namespace
