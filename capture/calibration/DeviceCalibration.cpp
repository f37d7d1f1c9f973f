/*
 * Reads and writes the device's calibration block and derives the matrices the lens model needs.
 * Parse checks size, magic and checksum in that order, decodes the fields and leaves the verdict
 * on the values to BuildRotations, which asks CheckValues first. The valid flag records the
 * outcome of the last BuildRotations, so code that edits parameters must call it again before
 * Serialize or the map building relies on them.
 */
#include "capture/calibration/DeviceCalibration.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/ConsoleOutput.h"

namespace {

// The checksum follows the second camera directly: 17 floats take 68 bytes, so the cameras start
// at 16 and 16 + 68 = 84, and the data ends at 84 + 68 = 152.
constexpr std::size_t kChecksumOffset = 152;
constexpr std::size_t kCameraOffset[2] = {16, 84};

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 does not fit
// a signed int.
std::uint32_t ReadU32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

void WriteU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

float ReadFloat(const std::uint8_t* p) { return std::bit_cast<float>(ReadU32(p)); }
void WriteFloat(std::uint8_t* p, float v) { WriteU32(p, std::bit_cast<std::uint32_t>(v)); }

// Tests the value after narrowing to float: 1e39 is finite as a double but too large for a float.
bool FiniteFloat(double v) { return std::isfinite(static_cast<float>(v)); }

// The three square-root arguments of a camera's rotation rows.
std::array<double, 3> RotationRoots(const DeviceCalibration::Parameters& p) {
  // Computed in double to limit rounding. Alpha = beta = 0.5 and gamma = 0 give 0.5, 0.75 and
  // 0.75; alpha = beta = 0.75 gives -0.125 first, which CheckValues refuses.
  const double a = p[DeviceCalibration::kAlpha];
  const double b = p[DeviceCalibration::kBeta];
  const double c = p[DeviceCalibration::kGamma];
  return {1.0 - a * a - b * b, 1.0 - a * a - c * c, 1.0 - b * b - c * c};
}

void Report(const std::string& why) {
  WriteConsoleLine(ConsoleStream::Out, "Fatal error: Invalid calibration data (" + why + ")");
}

}  // namespace

std::uint32_t DeviceCalibration::Checksum(std::span<const std::uint8_t, kBlockSize> block) {
  std::uint32_t sum = 0;
  // Unsigned addition wraps modulo 2^32, so words 0xFFFFFFFF and 2 add up to 1.
  for (std::size_t offset = 0; offset < kChecksumOffset; offset += 4) sum += ReadU32(&block[offset]);
  return sum;
}

DeviceCalibration DeviceCalibration::Parse(std::span<const std::uint8_t> block) {
  DeviceCalibration c;
  // The size comes first because the byte accesses and first<kBlockSize>() below need a full
  // block.
  if (block.size() != kBlockSize) {
    Report("block of " + std::to_string(block.size()) + " bytes, not " + std::to_string(kBlockSize));
    return c;
  }
  if (block[0] != 'C' || block[1] != 'A') return c;
  const auto whole = block.first<kBlockSize>();
  if (Checksum(whole) != ReadU32(&block[kChecksumOffset])) {
    WriteConsoleLine(ConsoleStream::Out, "Fatal error: Corrupt calibration data (Incorrect checksum)");
    return c;
  }
  c.byte2 = block[2];
  c.byte3 = block[3];
  c.time_stamp = static_cast<std::int32_t>(ReadU32(&block[4]));
  c.baseline = ReadFloat(&block[8]);
  c.disparity_offset = ReadFloat(&block[12]);
  for (int cam = 0; cam < 2; ++cam)
    for (std::size_t i = 0; i < kParameterCount; ++i)
      c.camera[cam][i] = ReadFloat(&block[kCameraOffset[cam] + 4 * i]);
  // Sets valid on success. On failure the decoded fields stay filled in, so callers must look at
  // valid.
  c.BuildRotations();
  return c;
}

DeviceCalibration::Block DeviceCalibration::Serialize() const {
  Block out{};
  if (!valid) return out;
  out[0] = 'C';
  out[1] = 'A';
  out[2] = byte2;
  out[3] = byte3;
  WriteU32(&out[4], static_cast<std::uint32_t>(time_stamp));
  WriteFloat(&out[8], baseline);
  WriteFloat(&out[12], disparity_offset);
  for (int cam = 0; cam < 2; ++cam)
    for (std::size_t i = 0; i < kParameterCount; ++i) WriteFloat(&out[kCameraOffset[cam] + 4 * i], camera[cam][i]);
  // Written last, since the sum covers all the bytes before it, magic included.
  WriteU32(&out[kChecksumOffset], Checksum(out));
  return out;
}

std::string DeviceCalibration::CheckValues() const {
  if (!std::isfinite(baseline)) return "baseline is not finite";
  // The reciprocal is tested as well, because a tiny baseline such as 1e-40 is not zero but has a
  // reciprocal beyond the float range.
  if (baseline == 0.0f || !FiniteFloat(1.0 / baseline)) return "baseline is zero";
  if (!std::isfinite(disparity_offset)) return "disparity offset is not finite";
  for (int cam = 0; cam < 2; ++cam) {
    const std::string who = "camera " + std::to_string(cam) + " ";
    const Parameters& p = camera[cam];
    for (std::size_t i = 0; i < kParameterCount; ++i)
      if (!std::isfinite(p[i])) return who + "parameter " + std::to_string(i) + " is not finite";
    // The negated comparison would refuse NaN as well as zero and negative values.
    if (!(p[kFocal] > 0.0f) || !FiniteFloat(1.0 / p[kFocal])) return who + "focal length is not positive";
    if (!(p[kRectFocal] > 0.0f) || !FiniteFloat(1.0 / p[kRectFocal]))
      return who + "rectified focal length is not positive";
    // Must stay in the order of RotationRoots, as the same index picks the root and its text.
    static const char* const kRows[3] = {"1 - alpha^2 - beta^2", "1 - alpha^2 - gamma^2", "1 - beta^2 - gamma^2"};
    const auto roots = RotationRoots(p);
    for (int r = 0; r < 3; ++r)
      if (roots[r] < 0.0) return who + "rotation has " + kRows[r] + " below zero";
  }
  return {};
}

bool DeviceCalibration::BuildRotations(bool report) {
  // Cleared first, so every early return leaves the calibration invalid.
  valid = false;
  if (const std::string why = CheckValues(); !why.empty()) {
    if (report) Report(why);
    return false;
  }
  double half_inverse = 0.0;
  double product = 0.0;
  for (int cam = 0; cam < 2; ++cam) {
    const Parameters& p = camera[cam];
    const double a = p[kAlpha];
    const double b = p[kBeta];
    const double c = p[kGamma];
    const auto roots = RotationRoots(p);
    // Each diagonal entry completes its row to length 1: the first row's squares are (1 - a^2 -
    // b^2) + a^2 + b^2. CheckValues has ruled out negative roots.
    const double r[9] = {std::sqrt(roots[0]), a,  b,  -a, std::sqrt(roots[1]), c,
                         -b,                  -c, std::sqrt(roots[2])};
    const double fr = p[kRectFocal];
    const double k[9] = {fr, 0.0, p[kRectCenterX], 0.0, fr, p[kRectCenterY], 0.0, 0.0, 1.0};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double sum = 0.0;
        for (int m = 0; m < 3; ++m) sum += k[3 * i + m] * r[3 * m + j];
        rotation[cam][3 * i + j] = static_cast<float>(r[3 * i + j]);
        projection[cam][3 * i + j] = static_cast<float>(sum);
      }
    // Overwritten on each pass, so the values of camera 1 remain after the loop.
    half_inverse = 0.5 / fr;
    product = double(baseline) * fr;
  }
  half_inverse_focal = static_cast<float>(half_inverse);
  baseline_focal_product = static_cast<float>(product);
  for (int cam = 0; cam < 2; ++cam)
    for (int i = 0; i < 9; ++i)
      if (!std::isfinite(projection[cam][i])) {
        if (report) Report("camera " + std::to_string(cam) + " projection is not finite");
        return false;
      }
  // Finite inputs can still overflow here: a baseline of 1e30 and a focal length of 1e10 give
  // 1e40, which no float holds.
  if (!std::isfinite(half_inverse_focal) || !std::isfinite(baseline_focal_product)) {
    if (report) Report("baseline focal product is not finite");
    return false;
  }
  valid = true;
  return true;
}
