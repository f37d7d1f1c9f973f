/*
 * Converts camera calibrations, camera models, float images and camera info to messages and back,
 * and checks that nothing is lost or wrongly accepted. Data goes from an object into a message, in
 * two tests on through serialised bytes by ThroughTheWire, and then into a new object that is
 * compared with the source. The tests for missing or unusable fields fill one complete message and
 * damage a copy of it in a single place per case. The camera info test also changes the shared
 * info behind GetCameraInfo().
 */
#include "capture/calibration/CalibrationMessages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "messages/MessageIO.h"
#include "tests/fixtures/CalibrationBlocks.h"

namespace {

template <class M>
M ThroughTheWire(const M& message) {
  std::string bytes;
  // ASSERT returns without a value and so cannot be used in this function; after a failure the
  // caller's own checks still run.
  EXPECT_TRUE(SerializeMessageToString(message, bytes));
  M back;
  EXPECT_TRUE(ParseMessageFromArray(back, bytes.data(), bytes.size()));
  return back;
}

bool SameFloats(const FastFloatImage& a, const FastFloatImage& b) {
  // Sizes come first, so memcmp reads equally large buffers. Bytes are compared because a NaN is
  // never == to itself, which would fail good maps, and 0.0 == -0.0 would hide a lost sign.
  return a.width == b.width && a.height == b.height &&
         std::memcmp(a.data, b.data, std::size_t(a.width) * a.height * sizeof(float)) == 0;
}

TEST(CalibrationMessagesTest, CalibrationRoundTripsBitForBit) {
  CameraCalibration original;
  ASSERT_TRUE(BuildCameraCalibration(fixtures::KnownCalibration(), 1, 160, 120, original));
  Vorn::Message::Calibration message;
  CalibrationToMessage(original, message);
  EXPECT_EQ(message.width(), 160);
  EXPECT_EQ(message.height(), 120);
  EXPECT_EQ(message.map_x().data().size(), 160u * 120u * 4u);

  CameraCalibration back;
  ASSERT_TRUE(CalibrationFromMessage(ThroughTheWire(message), back));
  EXPECT_EQ(back.GetWidth(), 160);
  EXPECT_EQ(back.GetHeight(), 120);
  EXPECT_TRUE(SameFloats(back.MapX(), original.MapX()));  // NaN entries included
  EXPECT_TRUE(SameFloats(back.MapY(), original.MapY()));
  const CameraModel& a = original.Model();
  const CameraModel& b = back.Model();
  EXPECT_EQ(b.Width(), a.Width());
  EXPECT_EQ(b.Height(), a.Height());
  EXPECT_EQ(b.XOffset(), a.XOffset());
  EXPECT_EQ(b.CenterX(), a.CenterX());
  EXPECT_EQ(b.CenterY(), a.CenterY());
  EXPECT_EQ(b.FocalLength(), a.FocalLength());
  EXPECT_EQ(b.InverseBaseline(), a.InverseBaseline());
  EXPECT_EQ(b.DisparityOffset(), a.DisparityOffset());
  EXPECT_EQ(b.FieldOfView(), a.FieldOfView());
}

TEST(CalibrationMessagesTest, ExtrinsicCarriesTheModelAndItsFieldOfViewInDegrees) {
  CameraModel m;
  m.Init(640, 480, -20.0, 321.5, 239.0, 320.0, 0.025, 0.125);
  Vorn::Message::CameraExtrinsic e;
  ExtrinsicToMessage(m, e);
  EXPECT_EQ(e.width(), 640);
  EXPECT_EQ(e.height(), 480);
  // Half the width over the focal length is 320 / 320 = 1, so the angle is 2 * atan(1) = 90
  // degrees. CameraModel gives radians, hence the tolerance for the conversion.
  EXPECT_DOUBLE_EQ(e.fov(), 90.0);
  EXPECT_EQ(e.offset_x(), -20.0);
  EXPECT_EQ(e.center_x(), 321.5);
  EXPECT_EQ(e.center_y(), 239.0);
  EXPECT_EQ(e.focal_length(), 320.0);
  EXPECT_EQ(e.inverse_baseline(), 0.025);
  EXPECT_EQ(e.disparity_offset(), 0.125);
  EXPECT_FALSE(e.has_unused_1() || e.has_unused_11() || e.has_unused_12() || e.has_unused_13());

  // A model without a focal length writes a field of view of 0, not a division by zero.
  CameraModel empty;
  ExtrinsicToMessage(empty, e);
  EXPECT_EQ(e.fov(), 0.0);
}

TEST(CalibrationMessagesTest, ExtrinsicNeedsEveryModelFieldButTheFieldOfView) {
  CameraModel m;
  m.Init(640, 480, -20.0, 321.5, 239.0, 320.0, 0.025, 0.125);
  Vorn::Message::CameraExtrinsic full;
  ExtrinsicToMessage(m, full);
  using E = Vorn::Message::CameraExtrinsic;
  const struct {
    const char* field;
    void (E::*clear)();
  } required[] = {{"width", &E::clear_width},
                  {"height", &E::clear_height},
                  {"offset_x", &E::clear_offset_x},
                  {"center_x", &E::clear_center_x},
                  {"center_y", &E::clear_center_y},
                  {"focal_length", &E::clear_focal_length},
                  {"inverse_baseline", &E::clear_inverse_baseline},
                  {"disparity_offset", &E::clear_disparity_offset}};
  for (const auto& r : required) {
    // A new copy per row keeps exactly one field missing; clearing fields in `full` itself would
    // let the first one hide all later ones.
    E e = full;
    (e.*r.clear)();
    CameraModel out;
    EXPECT_FALSE(ExtrinsicFromMessage(e, out)) << r.field;
  }
  E no_fov = full;
  no_fov.clear_fov();
  // Filled here and then reused by the cases below: its focal length of 320 is what a refused
  // message must not overwrite. A reader that stored before checking would leave 0 in the zero
  // focal length case.
  CameraModel out;
  EXPECT_TRUE(ExtrinsicFromMessage(no_fov, out));
  EXPECT_EQ(out.FocalLength(), 320.0);

  // Values no camera has are refused, and the model is left as it was.
  const struct {
    const char* what;
    void (*spoil)(E&);
  } unusable[] = {{"zero width", [](E& e) { e.set_width(0); }},
                  {"negative height", [](E& e) { e.set_height(-480); }},
                  {"zero focal length", [](E& e) { e.set_focal_length(0.0); }},
                  {"NaN centre", [](E& e) { e.set_center_x(NAN); }},
                  {"infinite offset", [](E& e) { e.set_offset_x(INFINITY); }},
                  {"zero inverse baseline", [](E& e) { e.set_inverse_baseline(0.0); }}};
  for (const auto& u : unusable) {
    E e = full;
    u.spoil(e);
    EXPECT_FALSE(ExtrinsicFromMessage(e, out)) << u.what;
    EXPECT_EQ(out.FocalLength(), 320.0) << u.what;
  }
}

TEST(CalibrationMessagesTest, FloatImagesAreLittleEndianAndShortDataIsRefused) {
  FastFloatImage image(4, 1);
  const float values[4] = {1.0f, -2.0f, 0.5f, NAN};
  std::memcpy(image.data, values, sizeof(values));
  Vorn::Message::FloatImage message;
  FloatImageToMessage(image, message);
  EXPECT_EQ(message.width(), 4);
  EXPECT_EQ(message.height(), 1);
  // 1.0f is 0x3f800000, so low byte first it is 00 00 80 3f. The length is given because the
  // literal contains zero bytes, and the NaN is left out because its exact bits are not fixed.
  EXPECT_EQ(message.data().substr(0, 12), std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0\x00\x00\x00\x3f", 12));

  FastFloatImage back;
  ASSERT_TRUE(FloatImageFromMessage(message, back));
  EXPECT_TRUE(SameFloats(back, image));

  struct Case {
    const char* what;
    // An image needs width * height * 4 bytes: 8 * 2 * 4 = 64 is just enough and 63 is one short.
    // The width of 6 comes with its full 48 bytes, so only the width can cause the refusal. The
    // huge claim needs 2^62 bytes, which in 32-bit arithmetic would wrap to 0 and seem covered by
    // the 64 present.
    int width, height;
    std::size_t bytes;
    // `data` tells a field that was never set from one set to an empty string: the 0 x 5 image
    // passes with empty data, while "no data" leaves the field out.
    bool data, ok;
  } cases[] = {
      {"exact", 8, 2, 64, true, true},
      {"longer data", 8, 2, 80, true, true},
      {"empty image", 0, 5, 0, true, true},
      {"short data", 8, 2, 63, true, false},
      {"no data", 8, 2, 0, false, false},
      {"width not a multiple of 4", 6, 2, 48, true, false},
      {"negative width", -4, 2, 0, true, false},
      {"negative height", 4, -2, 0, true, false},
      {"huge claim", 1 << 30, 1 << 30, 64, true, false},
  };
  for (const Case& k : cases) {
    Vorn::Message::FloatImage m;
    m.set_width(k.width);
    m.set_height(k.height);
    if (k.data) m.set_data(std::string(k.bytes, '\0'));
    FastFloatImage out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(FloatImageFromMessage(m, out), k.ok) << k.what;
    testing::internal::GetCapturedStderr();
    if (k.ok) {
      EXPECT_EQ(out.width, unsigned(k.width)) << k.what;
      EXPECT_EQ(out.height, unsigned(k.height)) << k.what;
    }
    out.Release();
  }
  image.Release();
  back.Release();
}

TEST(CalibrationMessagesTest, CalibrationNeedsAllItsParts) {
  CameraCalibration original;
  // Each map takes 32 * 24 * 4 = 3072 bytes here, so the 100 bytes left by the short map_y case
  // are too few.
  ASSERT_TRUE(BuildCameraCalibration(fixtures::KnownCalibration(), 0, 32, 24, original));
  Vorn::Message::Calibration full;
  CalibrationToMessage(original, full);
  using C = Vorn::Message::Calibration;
  const struct {
    const char* what;
    void (*spoil)(C&);
  } cases[] = {{"no width", [](C& c) { c.clear_width(); }},
               {"no height", [](C& c) { c.clear_height(); }},
               {"negative width", [](C& c) { c.set_width(-32); }},
               {"no extrinsic", [](C& c) { c.clear_extrinsic(); }},
               {"extrinsic without disparity offset", [](C& c) { c.mutable_extrinsic()->clear_disparity_offset(); }},
               {"no map_x", [](C& c) { c.clear_map_x(); }},
               {"no map_y", [](C& c) { c.clear_map_y(); }},
               {"short map_y", [](C& c) { c.mutable_map_y()->mutable_data()->resize(100); }}};
  for (const auto& k : cases) {
    C c = full;
    k.spoil(c);
    CameraCalibration out;
    EXPECT_FALSE(CalibrationFromMessage(c, out)) << k.what;
  }
}

TEST(CalibrationMessagesTest, CameraInfoRoundTripsAndNeedsBothFields) {
  CameraInfo info;
  info.device_id = "VX00012345";
  info.camera_count = 2;
  Vorn::Message::CameraInfo message;
  CameraInfoToMessage(info, message);
  CameraInfo back;
  back.camera_count = 0;
  ASSERT_TRUE(CameraInfoFromMessage(ThroughTheWire(message), back));
  EXPECT_EQ(back.device_id, "VX00012345");
  EXPECT_EQ(back.camera_count, 2);

  // The form without a target stores its result where GetCameraInfo() finds it, so this call
  // changes state outside the test.
  ASSERT_TRUE(CameraInfoFromMessage(message));
  EXPECT_EQ(GetCameraInfo().device_id, "VX00012345");

  Vorn::Message::CameraInfo no_id = message, no_count = message;
  no_id.clear_device_id();
  no_count.clear_camera_count();
  EXPECT_FALSE(CameraInfoFromMessage(no_id, back));
  EXPECT_FALSE(CameraInfoFromMessage(no_count, back));
}

}  // namespace
