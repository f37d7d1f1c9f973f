/*
 * Tests saving and loading of bitmap files, mostly by comparing exact bytes, pixels and error
 * text. MakeBitmap builds files in memory from a BitmapLayout, so a test can vary one header field
 * at a time, including values a normal writer would not produce. Those bytes go through a
 * temporary folder to LoadBmp, while saved files are read back raw, reloaded, or decoded by an
 * outside tool. Failure tests also check that the destination image keeps its buffer, size and
 * pixels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <limits>
#include <string>

#include "tests/capture/ImageTestSupport.h"
#include "tests/fixtures/Fixtures.h"

using namespace image_test;

namespace {

// Stores the low byte first, as bitmap headers are little-endian: 1078 (0x0436) becomes 36 04. The
// string must already reach past at + 1, since nothing here grows it.
void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = char(v & 0xFF);
  s[at + 1] = char(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}

// A bitmap file: the 54-byte header, zeros up to the pixel-data offset, then
// the given pixel bytes.
struct BitmapLayout {
  // The defaults describe a valid 8-bit file of 32 x 2 = 64 pixel bytes. Negative heights mean the
  // top row is stored first.
  int32_t width = 32;
  int32_t height = 2;
  uint16_t bits = 8;
  uint32_t compression = 0;
  // 14 bytes of file header, 40 of info header and 256 palette entries of 4 bytes: 14 + 40 + 1024
  // = 1078.
  uint32_t offset = 1078;
  uint32_t info_size = 40;
};

std::string MakeBitmap(const BitmapLayout& layout, const std::string& pixels) {
  // At least 54 bytes are made even when the offset is smaller, as in the case with offset 20, so
  // the header writes below stay inside the string.
  std::string file(std::max<size_t>(54, layout.offset), '\0');
  file[0] = 'B';
  file[1] = 'M';
  Put32(file, 2, uint32_t(layout.offset + pixels.size()));
  Put32(file, 10, layout.offset);
  Put32(file, 14, layout.info_size);
  // The cast keeps the two's complement bits, so a height of -3 is stored as FD FF FF FF and reads
  // back as negative.
  Put32(file, 18, uint32_t(layout.width));
  Put32(file, 22, uint32_t(layout.height));
  Put16(file, 26, 1);
  Put16(file, 28, layout.bits);
  Put32(file, 30, layout.compression);
  Put32(file, 34, uint32_t(pixels.size()));
  return file + pixels;
}

// Pixel bytes 0, 1, 2, ... for a file of that many bytes.
std::string Counting(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char(i % 251);
  return s;
}

TEST(BitmapFile, EightBitRoundTripIsByteIdentical) {
  fixtures::TempDir dir;
  ScopedImage image(48, 5), loaded;
  FillRandom(image, 4);
  ASSERT_TRUE(image.SaveBmp(dir / "a.bmp"));
  const std::string first = fixtures::ReadFile(dir / "a.bmp");
  // Header and palette take 1078 bytes and the pixels 240. Rows of 48 bytes are already a multiple
  // of 4, so they carry no padding.
  ASSERT_EQ(first.size(), 1078u + 48 * 5);
  ASSERT_TRUE(loaded.LoadBmp(dir / "a.bmp"));
  EXPECT_EQ(loaded.width, 48u);
  EXPECT_EQ(loaded.height, 5u);
  EXPECT_EQ(loaded.pixels(), image.pixels());
  // Saving the loaded copy must reproduce the first file, which covers header and palette as well
  // as pixels.
  ASSERT_TRUE(loaded.SaveBmp(dir / "b.bmp"));
  EXPECT_EQ(fixtures::ReadFile(dir / "b.bmp"), first);
  // Grey palette, and the bottom row first.
  EXPECT_EQ(first.substr(54 + 4 * 200, 4), std::string("\xC8\xC8\xC8\0", 4));
  // Row 4 is the last of the five, so its first pixel directly follows the palette.
  EXPECT_EQ(uint8_t(first[1078]), image.at(0, 4));
}

// Decodes a bitmap with netpbm's bmptopnm and returns the binary PNM it
// prints (P5 grey or P6 colour), or "" when the tool is missing or fails.
std::string DecodeWithNetpbm(const std::filesystem::path& file) {
  // The quotes keep a path with spaces in one piece, and the tool's own messages are dropped.
  const std::string command = "bmptopnm '" + file.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
  // The exit status is known only after pclose. A shell that cannot find the command exits with a
  // nonzero status, so a missing tool also ends as an empty string.
  return pclose(pipe) == 0 ? out : std::string();
}

TEST(BitmapFile, SavedFilesDecodeWithAnOrdinaryImageTool) {
  fixtures::TempDir dir;
  ScopedImage image(48, 5);
  FillRandom(image, 9);
  ScopedFloatImage values(16, 3);
  // The ramp runs past both ends of the byte range: -20 at (0, 0) must become 0, and 275.5 at (15,
  // 0) must become 255.
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 16; ++x) values.at(x, y) = float(x) * 19.7f - 20.0f + float(y);
  values.at(3, 1) = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(image.SaveBmp(dir / "grey.bmp"));
  ASSERT_TRUE(values.SaveBmp(dir / "float.bmp"));

  const std::string grey = DecodeWithNetpbm(dir / "grey.bmp");
  // The skip comes after both saves, so those are still checked on a machine without the tool.
  if (grey.empty()) GTEST_SKIP() << "netpbm's bmptopnm is not installed";
  const std::string greyHeader = "P5\n48 5\n255\n";
  ASSERT_EQ(grey.substr(0, greyHeader.size()), greyHeader);
  ASSERT_EQ(grey.size(), greyHeader.size() + 48 * 5);
  // PNM stores the top row first, so the indices match the image directly, without the flip a
  // bitmap needs.
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 48; ++x)
      ASSERT_EQ(uint8_t(grey[greyHeader.size() + y * 48 + x]), image.at(x, y)) << x << "," << y;

  // The float image is written as grey 24-bit pixels: clamped, truncated, NaN as 0.
  const std::string colour = DecodeWithNetpbm(dir / "float.bmp");
  // The tool has already decoded one file by now, so an empty result here fails the header check
  // instead of skipping.
  const std::string colourHeader = "P6\n16 3\n255\n";
  ASSERT_EQ(colour.substr(0, colourHeader.size()), colourHeader);
  ASSERT_EQ(colour.size(), colourHeader.size() + 16 * 3 * 3);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 16; ++x) {
      const float v = values.at(x, y);
      // NaN is tested first because clamp would pass it through, and converting NaN to an integer
      // is undefined.
      const uint8_t expected = std::isnan(v) ? 0 : uint8_t(std::clamp(v, 0.0f, 255.0f));
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(uint8_t(colour[colourHeader.size() + (y * 16 + x) * 3 + c]), expected) << x << "," << y;
    }
}

TEST(BitmapFile, LoadsBothRowOrdersAndBothDepths) {
  struct Case {
    const char* name;
    BitmapLayout layout;
    std::function<uint8_t(uint32_t x, uint32_t y)> expected;
  };
  // Pixel bytes are Counting(): file byte k holds k % 251.
  const Case cases[] = {
      {"8-bit bottom-up", {32, 3, 8, 0, 1078, 40}, [](uint32_t x, uint32_t y) { return uint8_t((2 - y) * 32 + x); }},
      {"8-bit top-down", {32, -3, 8, 0, 1078, 40}, [](uint32_t x, uint32_t y) { return uint8_t(y * 32 + x); }},
      {"8-bit, 16-colour palette", {32, 3, 8, 0, 54 + 64, 40},
       [](uint32_t x, uint32_t y) { return uint8_t((2 - y) * 32 + x); }},
      {"8-bit, larger header", {32, 3, 8, 0, 14 + 124 + 1024, 124},
       [](uint32_t x, uint32_t y) { return uint8_t((2 - y) * 32 + x); }},
      {"24-bit bottom-up", {16, 2, 24, 0, 54, 40},
       [](uint32_t x, uint32_t y) {
         // At (0, 0) the top row is stored second, so k = 48 and the grey value is (48 + 49 + 50)
         // / 3 = 49. The three channels weigh the same.
         const int k = ((1 - y) * 16 + x) * 3;
         return uint8_t((k % 251 + (k + 1) % 251 + (k + 2) % 251) / 3);
       }},
      {"24-bit top-down", {16, -2, 24, 0, 54, 40},
       [](uint32_t x, uint32_t y) {
         const int k = (y * 16 + x) * 3;
         return uint8_t((k % 251 + (k + 1) % 251 + (k + 2) % 251) / 3);
       }},
  };
  fixtures::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t w = uint32_t(c.layout.width), h = uint32_t(std::abs(c.layout.height));
    // Both depths come to 96 bytes here: 32 x 3 x 8 / 8 and 16 x 2 x 24 / 8.
    fixtures::WriteFile(dir / "in.bmp", MakeBitmap(c.layout, Counting(w * h * c.layout.bits / 8)));
    ScopedImage image;
    ASSERT_TRUE(image.LoadBmp(dir / "in.bmp"));
    ASSERT_EQ(image.width, w);
    ASSERT_EQ(image.height, h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(image.at(x, y), c.expected(x, y)) << x << "," << y;
  }
}

TEST(BitmapFile, FloatImagesAreSavedClampedAndTruncated) {
  fixtures::TempDir dir;
  ScopedFloatImage values(4, 2);
  const float row0[4] = {-5.0f, 0.9f, 12.7f, 255.5f};
  const float row1[4] = {300.0f, std::numeric_limits<float>::quiet_NaN(), 128.0f, 1e30f};
  for (int x = 0; x < 4; ++x) values.at(x, 0) = row0[x], values.at(x, 1) = row1[x];
  ASSERT_TRUE(values.SaveBmp(dir / "f.bmp"));
  EXPECT_EQ(fixtures::ReadFile(dir / "f.bmp").size(), 54u + 4 * 2 * 3);
  // The loader wants widths of 16; check the pixel bytes directly.
  const std::string file = fixtures::ReadFile(dir / "f.bmp");
  // The second row comes first: 300 and 1e30 clamp to 255 and NaN gives 0. Then the first row: -5
  // and 0.9 give 0, 12.7 gives 12, and 255.5 gives 255.
  const uint8_t bottom_up[8] = {255, 0, 128, 255, 0, 0, 12, 255};
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(uint8_t(file[54 + 3 * i + c]), bottom_up[i]) << i;

  ScopedFloatImage wide(16, 1);
  for (int x = 0; x < 16; ++x) wide.at(x, 0) = float(x) * 20.5f;
  ASSERT_TRUE(wide.SaveBmp(dir / "wide.bmp"));
  ScopedImage loaded;
  ASSERT_TRUE(loaded.LoadBmp(dir / "wide.bmp"));
  // Equal channels average back to the saved value. Odd x give halves, so 20.5 must load as 20,
  // and from x = 13 (266.5) on the result is 255.
  for (int x = 0; x < 16; ++x) EXPECT_EQ(loaded.at(x, 0), std::min(255, int(x * 20.5f)));
}

TEST(BitmapFile, MalformedFilesFailCleanlyAndLeaveTheImageAlone) {
  const std::string good = MakeBitmap({}, Counting(64));
  auto with = [](BitmapLayout layout, size_t pixel_bytes = 64) { return MakeBitmap(layout, Counting(pixel_bytes)); };
  // Overwrites bytes in a copy of the good file without changing its length, so only the patched
  // field differs.
  auto patched = [&](size_t at, const std::string& bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  const char* kHeader = "FAST_IMAGE_ERROR: Invalid bitmap header.\n";
  const char* kFormat = "FAST_IMAGE_ERROR: Invalid bitmap format.\n";
  const char* kCompressed = "FAST_IMAGE_ERROR: Compressed bitmaps are not supported.\n";
  const char* kSize = "FAST_IMAGE_ERROR: Invalid bitmap size.\n";
  const char* kTruncated = "FAST_IMAGE_ERROR: Bitmap file is truncated.\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Pixel sizes mostly suit the layout, so that the named defect is what gets reported: 32 x 2 at
  // 32 bits has its 256 bytes, and width 20 has its 40. The patched offset reads as 4096, beyond
  // the 1142-byte file. The most negative height has no positive counterpart in 32 bits.
  const Case cases[] = {
      {"empty file", "", kHeader},
      {"header cut short", good.substr(0, 40), kHeader},
      {"not a bitmap", patched(0, "PK"), kHeader},
      {"12-byte core header", with({32, 2, 8, 0, 1078, 12}), kHeader},
      {"32 bits per pixel", with({32, 2, 32, 0, 54, 40}, 256), kFormat},
      {"1 bit per pixel", with({32, 2, 1, 0, 62, 40}, 8), kFormat},
      {"run-length compressed", with({32, 2, 8, 1, 1078, 40}), kCompressed},
      {"bit fields", with({32, 2, 24, 3, 54, 40}, 192), kCompressed},
      {"negative width", with({-32, 2, 8, 0, 1078, 40}), kSize},
      {"zero width", with({0, 2, 8, 0, 1078, 40}), kSize},
      {"zero height", with({32, 0, 8, 0, 1078, 40}), kSize},
      {"huge width", with({1 << 20, 2, 8, 0, 1078, 40}), kSize},
      {"huge height", with({32, 40000, 8, 0, 1078, 40}), kSize},
      {"most negative height", with({32, std::numeric_limits<int32_t>::min(), 8, 0, 1078, 40}), kSize},
      {"offset inside the header", with({32, 2, 8, 0, 20, 40}), kHeader},
      {"offset past the end", patched(10, std::string("\x00\x10\x00\x00", 4)), kHeader},
      {"pixels cut short", good.substr(0, good.size() - 1), kTruncated},
      {"more rows than the file holds", with({32, 3000, 8, 0, 1078, 40}), kTruncated},
      {"24-bit rows cut short", with({16, -2, 24, 0, 54, 40}, 95), kTruncated},
      {"width not a multiple of 16", with({20, 2, 8, 0, 1078, 40}, 40),
       "FAST_IMAGE_ERROR: Width must be multiple of 16.\n"},
  };
  fixtures::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::WriteFile(dir / "bad.bmp", c.bytes);
    ScopedImage image(16, 3);
    FillConstant(image, 7);
    // The address is kept as well as the contents, to catch a loader that frees or replaces the
    // buffer before it has accepted the file.
    uint8_t* kept = image.data;
    // Starts as true so that the check below passes only if LoadBmp really returned false.
    bool result = true;
    EXPECT_EQ(StderrOf([&] { result = image.LoadBmp(dir / "bad.bmp"); }), c.message);
    EXPECT_FALSE(result);
    EXPECT_EQ(image.data, kept);
    EXPECT_EQ(image.width, 16u);
    EXPECT_EQ(image.height, 3u);
    EXPECT_EQ(image.pixels(), std::vector<uint8_t>(48, 7));
  }
}

TEST(BitmapFile, MissingFilesAndFailedWritesAreErrors) {
  fixtures::TempDir dir;
  ScopedImage image(16, 2);
  const char* kNotFound = "FAST_IMAGE_ERROR: File Not Found.\n";
  EXPECT_EQ(StderrOf([&] { EXPECT_FALSE(image.LoadBmp(dir / "missing.bmp")); }), kNotFound);
  // A directory exists but is no readable file, and must give the same message as a missing one.
  EXPECT_EQ(StderrOf([&] { EXPECT_FALSE(image.LoadBmp(dir.path())); }), kNotFound);
  EXPECT_EQ(image.width, 16u);

  const char* kWrite = "FAST_IMAGE_ERROR: Could not write bitmap file.\n";
  ScopedFloatImage values(4, 2);
  // The two paths fail at different moments: the first cannot be opened because its folder is
  // missing, while /dev/full opens normally and refuses the data when it is written.
  for (const std::string& path : {(dir / "no/such/folder.bmp").string(), std::string("/dev/full")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(StderrOf([&] { EXPECT_FALSE(image.SaveBmp(path)); }), kWrite);
    EXPECT_EQ(StderrOf([&] { EXPECT_FALSE(values.SaveBmp(path)); }), kWrite);
  }
}

}  // namespace
