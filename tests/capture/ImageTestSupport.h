// Helpers for the image toolkit tests: images released at the end of the
// test, seeded random pixels, and the standard error text of a call.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "capture/image/FastFloatImage.h"
#include "capture/image/FastImage.h"

namespace image_test {

// An 8-bit image that releases its buffer when it goes out of scope.
struct ScopedImage : FastImage {
  ScopedImage() = default;
  ScopedImage(uint32_t w, uint32_t h) : FastImage(w, h) {}
  ~ScopedImage() { Release(); }
  ScopedImage(const ScopedImage&) = delete;
  ScopedImage& operator=(const ScopedImage&) = delete;
  uint8_t& at(uint32_t x, uint32_t y) { return data[size_t(y) * width + x]; }
  uint8_t at(uint32_t x, uint32_t y) const { return data[size_t(y) * width + x]; }
  std::vector<uint8_t> pixels() const { return std::vector<uint8_t>(data, data + size_t(width) * height); }
};

// A float image that releases its buffer when it goes out of scope.
struct ScopedFloatImage : FastFloatImage {
  ScopedFloatImage() = default;
  ScopedFloatImage(uint32_t w, uint32_t h) : FastFloatImage(w, h) {}
  ~ScopedFloatImage() { Release(); }
  ScopedFloatImage(const ScopedFloatImage&) = delete;
  ScopedFloatImage& operator=(const ScopedFloatImage&) = delete;
  float& at(uint32_t x, uint32_t y) { return data[size_t(y) * width + x]; }
  float at(uint32_t x, uint32_t y) const { return data[size_t(y) * width + x]; }
};

inline void FillRandom(FastImage& image, uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < size_t(image.width) * image.height; ++i) image.data[i] = uint8_t(rng());
}

inline void FillConstant(FastImage& image, uint8_t value) {
  for (size_t i = 0; i < size_t(image.width) * image.height; ++i) image.data[i] = value;
}

// What f writes to standard error.
template <class F>
std::string StderrOf(F f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

}  // namespace image_test
