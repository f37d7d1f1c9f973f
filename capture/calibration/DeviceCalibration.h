// The device's stereo calibration: the 156-byte block kept in device
// registers 100 to 255, and its form in memory with the derived rotation and
// projection matrices. The layout is in docs/formats.md, "Calibration block".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

class DeviceCalibration {
 public:
  static constexpr std::size_t kBlockSize = 156;
  static constexpr std::size_t kParameterCount = 17;
  using Block = std::array<std::uint8_t, kBlockSize>;
  using Parameters = std::array<float, kParameterCount>;
  using Matrix3 = std::array<float, 9>;  // row-major

  // Indices into a camera's parameters.
  enum Parameter : std::size_t {
    kFocal = 0,           // raw focal length, pixels
    kCenterX = 1,         // raw principal point, from the image centre
    kCenterY = 2,
    kP1 = 3,              // tangential distortion
    kP2 = 4,
    kK1 = 5,              // radial distortion numerator k1, k2, k3
    kK2 = 6,
    kK3 = 7,
    kK4 = 8,              // radial distortion denominator k4, k5, k6
    kK5 = 9,
    kK6 = 10,
    kRectFocal = 11,      // rectified focal length, pixels
    kRectCenterX = 12,    // rectified principal point, from the image centre
    kRectCenterY = 13,
    kAlpha = 14,          // parameters of the rectifying rotation
    kBeta = 15,
    kGamma = 16,
  };

  float baseline = 0.0f;           // block offset 8
  float disparity_offset = 0.0f;   // block offset 12
  std::int32_t time_stamp = 0;     // block offset 4, seconds since 1970 UTC
  std::uint8_t byte2 = 0;          // kept and written back unchanged
  std::uint8_t byte3 = 0;
  std::array<Parameters, 2> camera{};  // camera 0, camera 1
  bool valid = false;              // set only by a successful BuildRotations
  // Derived by BuildRotations.
  std::array<Matrix3, 2> rotation{};
  std::array<Matrix3, 2> projection{};  // K x rotation
  float half_inverse_focal = 0.0f;      // 0.5 / rectified focal length of camera 1
  float baseline_focal_product = 0.0f;  // baseline x rectified focal length of camera 1

  // Reads a block. The result is valid only when the block has the "CA"
  // magic, the right size and checksum, and values a camera model can use;
  // a bad checksum or unusable values print a "Fatal error: " line on
  // standard output, a missing magic is silent.
  static DeviceCalibration Parse(std::span<const std::uint8_t> block);

  // The 156-byte block of this calibration; all zero when it is not valid.
  Block Serialize() const;

  // Recomputes the derived values from the parameters and sets valid when
  // they are usable; otherwise clears valid and, when `report`, prints why on
  // standard output.
  bool BuildRotations(bool report = true);

  // Why the values cannot make a camera model, or empty when they can.
  std::string CheckValues() const;

  // The wrapping 32-bit sum of the 38 words before the checksum.
  static std::uint32_t Checksum(std::span<const std::uint8_t, kBlockSize> block);
};
