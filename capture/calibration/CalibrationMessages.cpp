/*
 * Converts camera calibrations, float images and the device description to protobuf messages and
 * back. The two calibration functions pass the model and the maps on to the extrinsic and image
 * converters, and PutFloats and GetFloats handle the pixel bytes. The readers check that fields
 * are present before using them. CalibrationFromMessage writes size, model and maps one after
 * another, so its target is unusable after a failure.
 */
#include "capture/calibration/CalibrationMessages.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace {

// Writes each float as four bytes, lowest first, on any host: 1.0f has the bits 0x3F800000 and
// becomes 00 00 80 3F. A count of 0 leaves out empty.
void PutFloats(const float* values, std::size_t count, std::string& out) {
  out.resize(count * 4);
  if constexpr (std::endian::native == std::endian::little) {
    // memcpy must not get a null pointer even for zero bytes, and values can be null when count is
    // 0.
    if (count) std::memcpy(out.data(), values, count * 4);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t v = std::bit_cast<std::uint32_t>(values[i]);
      for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<char>(v >> (8 * b));
    }
  }
}

// Does no bounds check: in must hold at least count * 4 bytes, which FloatImageFromMessage checks
// before it calls this.
void GetFloats(const std::string& in, std::size_t count, float* values) {
  if constexpr (std::endian::native == std::endian::little) {
    if (count) std::memcpy(values, in.data(), count * 4);
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    for (std::size_t i = 0; i < count; ++i, p += 4)
      values[i] = std::bit_cast<float>(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                       std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
  }
}

}  // namespace

void CalibrationToMessage(const CameraCalibration& calibration, Vorn::Message::Calibration& message) {
  message.set_width(calibration.GetWidth());
  message.set_height(calibration.GetHeight());
  // The mutable_ accessors also mark their fields as present, which the has_ tests in
  // CalibrationFromMessage rely on.
  ExtrinsicToMessage(calibration.Model(), *message.mutable_extrinsic());
  FloatImageToMessage(calibration.MapX(), *message.mutable_map_x());
  FloatImageToMessage(calibration.MapY(), *message.mutable_map_y());
}

bool CalibrationFromMessage(const Vorn::Message::Calibration& message, CameraCalibration& calibration) {
  if (!message.has_width() || !message.has_height() || message.width() < 0 || message.height() < 0) return false;
  calibration.SetWidth(message.width());
  calibration.SetHeight(message.height());
  // Reads straight into the target's model, so a later failure in the maps leaves the new size and
  // model in place.
  if (!message.has_extrinsic() || !ExtrinsicFromMessage(message.extrinsic(), calibration.Model())) return false;
  if (!message.has_map_x() || !message.has_map_y()) return false;
  FastFloatImage map_x, map_y;
  bool ok = FloatImageFromMessage(message.map_x(), map_x) && FloatImageFromMessage(message.map_y(), map_y);
  if (ok) {
    // SetMaps takes the size from map_x; keep the message's own size.
    ok = calibration.SetMaps(map_x, map_y);
    calibration.SetWidth(message.width());
    calibration.SetHeight(message.height());
  }
  // The local maps are released by hand on success and failure alike, so nothing between their
  // declaration and here may return early.
  map_x.Release();
  map_y.Release();
  return ok;
}

void ExtrinsicToMessage(const CameraModel& model, Vorn::Message::CameraExtrinsic& message) {
  int width = 0, height = 0;
  double x_offset, center_x, center_y, focal, inverse_baseline, disparity_offset;
  model.GetParameters(width, height, x_offset, center_x, center_y, focal, inverse_baseline, disparity_offset);
  message.set_width(width);
  message.set_height(height);
  // FieldOfView is in radians. The reading side ignores this field and lets Init derive the angle
  // again.
  message.set_fov(model.FieldOfView() * 180.0 / std::numbers::pi);
  message.set_offset_x(x_offset);
  message.set_center_x(center_x);
  message.set_center_y(center_y);
  message.set_focal_length(focal);
  message.set_inverse_baseline(inverse_baseline);
  message.set_disparity_offset(disparity_offset);
}

bool ExtrinsicFromMessage(const Vorn::Message::CameraExtrinsic& message, CameraModel& model) {
  if (!message.has_width() || !message.has_height() || !message.has_offset_x() || !message.has_center_x() ||
      !message.has_center_y() || !message.has_focal_length() || !message.has_inverse_baseline() ||
      !message.has_disparity_offset())
    return false;
  // A separate model keeps the target as it was when the message is rejected. The message has no
  // pixel scales, so an accepted model carries the default scales of 1.
  CameraModel read;
  read.Init(message.width(), message.height(), message.offset_x(), message.center_x(), message.center_y(),
            message.focal_length(), message.inverse_baseline(), message.disparity_offset());
  if (!read.IsUsable()) return false;
  model = read;
  return true;
}

void FloatImageToMessage(const FastFloatImage& image, Vorn::Message::FloatImage& message) {
  message.set_width(static_cast<std::int32_t>(image.width));
  message.set_height(static_cast<std::int32_t>(image.height));
  PutFloats(image.data, image.data ? std::size_t(image.width) * image.height : 0, *message.mutable_data());
}

bool FloatImageFromMessage(const Vorn::Message::FloatImage& message, FastFloatImage& image) {
  if (!message.has_width() || !message.has_height() || message.width() < 0 || message.height() < 0) return false;
  const std::uint32_t width = static_cast<std::uint32_t>(message.width());
  const std::uint32_t height = static_cast<std::uint32_t>(message.height());
  // Check the data before sizing the image, so a large claimed size allocates nothing.
  const std::size_t count = std::size_t(width) * height;
  // Only whole floats count: an 8 x 2 image needs 16, so 63 bytes give 15 and are rejected, while
  // bytes after the 64th are ignored.
  if (!message.has_data() || message.data().size() / 4 < count) return false;
  if (!image.Allocate(height, width)) return false;
  GetFloats(message.data(), count, image.data);
  return true;
}

void CameraInfoToMessage(const CameraInfo& info, Vorn::Message::CameraInfo& message) {
  message.set_device_id(info.device_id);
  message.set_camera_count(info.camera_count);
}

bool CameraInfoFromMessage(const Vorn::Message::CameraInfo& message, CameraInfo& info) {
  // Both fields are tested before either is written, so a rejected message changes nothing in
  // info.
  if (!message.has_device_id() || !message.has_camera_count()) return false;
  info.device_id = message.device_id();
  info.camera_count = message.camera_count();
  return true;
}

bool CameraInfoFromMessage(const Vorn::Message::CameraInfo& message) {
  return CameraInfoFromMessage(message, GetCameraInfo());
}
