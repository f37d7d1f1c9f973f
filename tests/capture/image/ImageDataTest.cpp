// The shared image slot: latest frame only, blocking reads, vertical flip.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "capture/image/ImageData.h"
#include "tests/capture/ImageTestSupport.h"

using image_test::ScopedImage;

namespace {
// Tens give the row and units the column modulo 7, so the rows of these small frames differ:
// column 9 of row 2 holds 22.
std::vector<uint8_t> Rows(uint32_t w, uint32_t h) {
  std::vector<uint8_t> p(size_t(w) * h);
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t c = 0; c < w; ++c) p[r * w + c] = uint8_t(r * 10 + c % 7);
  return p;
}
}  // namespace

TEST(ImageDataTest, LatestFrameAndFlip) {
  for (bool flip : {false, true}) {
    SCOPED_TRACE(flip);
    // The slot takes rows before columns.
    ImageData slot(4, 16, flip);
    const auto first = Rows(16, 4);
    // Reversing the bytes makes the second frame differ from the first, so a stale read would
    // show.
    std::vector<uint8_t> second(first.rbegin(), first.rend());
    slot.Write(first.data(), 100, 1);
    slot.Write(second.data(), 200, 2);
    ScopedImage out;
    int64_t ts = 0;
    int32_t counter = 0;
    // The counter passed in is 0 and the slot holds frame 2, so this returns without waiting.
    slot.WaitRead(out, ts, counter);
    EXPECT_EQ(counter, 2);
    EXPECT_EQ(ts, 200);
    ASSERT_EQ(out.width, 16u);
    ASSERT_EQ(out.height, 4u);
    for (uint32_t r = 0; r < 4; ++r) {
      const uint32_t src = flip ? 3 - r : r;
      for (uint32_t c = 0; c < 16; ++c) ASSERT_EQ(out.at(c, r), second[src * 16 + c]) << r << "," << c;
    }
  }
}

TEST(ImageDataTest, ReaderWaitsForTheNextFrame) {
  ImageData slot(2, 16, false);
  const auto pixels = Rows(16, 2);
  slot.Write(pixels.data(), 5, 7);
  std::atomic<int32_t> seen{0};
  std::thread reader([&] {
    ScopedImage out;
    int64_t ts = 0;
    // WaitRead takes the last number seen and replaces it with the new one.
    int32_t counter = 7;  // already has frame 7
    slot.WaitRead(out, ts, counter);
    seen = counter;
  });
  // Gives a reader that fails to block time to store its counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen.load(), 0);
  slot.Write(pixels.data(), 6, 8);
  // Joining first ensures that seen has been written.
  reader.join();
  EXPECT_EQ(seen.load(), 8);
}
