/*
 * Checks the JSON text of a tracked frame, first against fixed strings and then against a second
 * way of producing it. FrameJsonText writes the text directly, while FrameJson builds a Value that
 * WriteJsonString can print or a test can look into. The fixed cases pin the format and the
 * matching of transforms to hands. The random case then holds the two routes together, so a change
 * of format has to be made in both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>

#include "runtime/Json.h"
#include "service/FrameJson.h"

namespace {

// Empty lists come out as empty arrays and are not dropped. A default HandTransform prints as the
// identity rotation, scale 1 and no translation. The timestamp has twelve digits and must print in
// full, because the rounding to six digits does not apply to integers.
TEST(FrameJsonTest, FrameWithoutHandsStillCarriesTheFrameTransform) {
  EXPECT_EQ(FrameJsonText(7, 123456789012, {}, {}, {}, HandTransform{}),
            "{\"hands\":[],\"id\":7,\"pointables\":[],\"r\":[[1,0,0],[0,1,0],[0,0,1]],\"s\":1,\"t\":[0,0,0],"
            "\"timestamp\":123456789012}");
}

// Member order, rows of a rotation stored column by column, six significant
// digits, non-finite numbers as null, "width" only for the tool.
TEST(FrameJsonTest, HandsAndPointablesInOrderWithTheirTransforms) {
  TrackedHand hand;
  hand.id = 5;
  hand.palmPosition = Vec3(1.23456789, -2, 3e-7);
  hand.direction = Vec3(0, 0, -1);
  // 1234567 has seven digits before the point, so rounding to six moves it to exponent form,
  // 1.23457e+06.
  hand.palmVelocity = Vec3(1234567, 0.5, std::numeric_limits<double>::quiet_NaN());
  hand.palmNormal = Vec3(0, -1, std::numeric_limits<double>::infinity());
  hand.sphereCentre = Vec3(10, 20, 30);
  hand.sphereRadius = 45.5;
  HandTransform handMotion;
  handMotion.handId = 5;
  // data() walks the storage, so the first column gets 1, 2, 3 and the first printed row is
  // [1,4,7].
  for (int i = 0; i < 9; ++i) handMotion.rotation.data()[i] = i + 1;
  handMotion.scale = 1.25;
  handMotion.translation = Vec3(1, 2, 3);

  TrackedPointable finger;
  finger.id = 7;
  finger.handId = 5;
  finger.tipPosition = Vec3(1, 2, 3);
  finger.direction = Vec3(0, 0, -1);
  // A finger has a width too. Its absence from the expected text shows that the tool flag decides,
  // not a zero width.
  finger.width = 12;
  finger.length = 50.5;
  // Copied once the finger is filled in, so the tool shares its tip position and direction.
  // tipVelocity is set on neither and prints as zeros.
  TrackedPointable tool = finger;
  tool.id = 8;
  tool.handId = -1;
  tool.tool = true;
  tool.width = 4.5;
  tool.length = 120;

  HandTransform frameMotion;
  frameMotion.scale = 0.75;
  frameMotion.translation = Vec3(0, 0, -4);

  EXPECT_EQ(FrameJsonText(42, 1000, {hand}, {handMotion}, {finger, tool}, frameMotion),
            "{\"hands\":[{\"direction\":[0,0,-1],\"id\":5,\"palmNormal\":[0,-1,null],"
            "\"palmPosition\":[1.23457,-2,3e-07],\"palmVelocity\":[1.23457e+06,0.5,null],"
            "\"r\":[[1,4,7],[2,5,8],[3,6,9]],\"s\":1.25,\"sphereCenter\":[10,20,30],\"sphereRadius\":45.5,"
            "\"t\":[1,2,3]}],"
            "\"id\":42,"
            "\"pointables\":[{\"direction\":[0,0,-1],\"handId\":5,\"id\":7,\"length\":50.5,\"tipPosition\":[1,2,3],"
            "\"tipVelocity\":[0,0,0],\"tool\":false},"
            "{\"direction\":[0,0,-1],\"handId\":-1,\"id\":8,\"length\":120,\"tipPosition\":[1,2,3],"
            "\"tipVelocity\":[0,0,0],\"tool\":true,\"width\":4.5}],"
            "\"r\":[[1,0,0],[0,1,0],[0,0,1]],\"s\":0.75,\"t\":[0,0,-4],\"timestamp\":1000}");
}

TEST(FrameJsonTest, EachHandGetsTheTransformWithItsId) {
  TrackedHand a, b, c;
  a.id = 5;
  b.id = 9;
  c.id = 11;
  HandTransform ma, mb;
  ma.handId = 5;
  ma.scale = 2;
  mb.handId = 9;
  // Pairing by position would give hand 5 the scale 3 of hand 9, so only a lookup by handId
  // passes.
  mb.scale = 3;
  // Out of order, and none for hand 11.
  const Value frame = FrameJson(1, 2, {a, b, c}, {mb, ma}, {}, HandTransform{});
  // The array is reached through a pointer obtained from handsValue, so handsValue has to live as
  // long as the reference.
  const Value handsValue = frame.get("hands");
  const Value::Array& hands = *handsValue.as<Value::Array>();
  ASSERT_EQ(hands.size(), 3u);
  EXPECT_EQ(hands[0].get("s").toDouble(), 2);
  EXPECT_EQ(hands[1].get("s").toDouble(), 3);
  // A hand without a transform of its own falls back to scale 1 and the identity rotation.
  EXPECT_EQ(hands[2].get("s").toDouble(), 1);
  EXPECT_EQ(WriteJsonString(hands[2].get("r"), true, false), "[[1,0,0],[0,1,0],[0,0,1]]");
}

// The text is written straight, without the value tree: it must be the
// compact writer's text of FrameJson's value for any frame, whatever the
// numbers (tiny, huge, negative zero, non-finite), the hand and pointable
// counts and the order of the hands' transforms.
TEST(FrameJsonTest, TextIsTheCompactTextOfTheFrameValue) {
  // The fixed seed repeats the same draws on each run with the same standard library, so a failing
  // frame number can be reproduced.
  std::mt19937 random(11);
  const double special[] = {0.0,
                            -0.0,
                            1e-300,
                            -123456789.0,
                            1e21,
                            0.1,
                            std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::denorm_min()};
  // About one number in four comes from the special list. The others are a mantissa between -1 and
  // 1 times a power of two from -30 to 29. The remainder is cast to int before 30 is taken off,
  // since the subtraction would wrap in unsigned arithmetic.
  auto number = [&] {
    const uint32_t pick = random() % 4;
    if (pick == 0) return special[random() % std::size(special)];
    const double mantissa = std::uniform_real_distribution<double>(-1.0, 1.0)(random);
    return std::ldexp(mantissa, int(random() % 60) - 30);
  };
  auto vector = [&] { return Vec3(number(), number(), number()); };
  auto motion = [&](int32_t handId) {
    HandTransform m;
    m.handId = handId;
    m.translation = vector();
    for (int i = 0; i < 9; ++i) m.rotation.data()[i] = number();
    m.scale = number();
    return m;
  };
  for (int frame = 0; frame < 200; ++frame) {
    std::vector<TrackedHand> hands(random() % 4);
    std::vector<HandTransform> motions;
    for (size_t i = 0; i < hands.size(); ++i) {
      TrackedHand& h = hands[i];
      h.id = int32_t(random() % 1000) - 1;
      h.palmPosition = vector();
      h.direction = vector();
      h.palmVelocity = vector();
      h.palmNormal = vector();
      h.sphereCentre = vector();
      h.sphereRadius = number();
      // About a quarter of the hands get no transform, and a third of the transforms carry the
      // next id, which usually belongs to no hand. Both the fallback and the unused transform are
      // exercised this way.
      if (random() % 4 != 0) motions.push_back(motion(random() % 3 == 0 ? h.id + 1 : h.id));
    }
    std::shuffle(motions.begin(), motions.end(), random);
    std::vector<TrackedPointable> pointables(random() % 8);
    for (TrackedPointable& p : pointables) {
      p.id = int32_t(random() % 100000);
      p.handId = int32_t(random() % 5) - 1;
      p.tipPosition = vector();
      p.direction = vector();
      p.tipVelocity = vector();
      p.width = number();
      p.length = number();
      p.tool = random() % 3 == 0;
    }
    // The draw is widened to 64 bits before the sign is applied, so odd frames get truly negative
    // ids.
    const int64_t id = int64_t(random()) * (frame % 2 == 0 ? 1 : -1);
    // Shifting a 32-bit draw by 20 gives timestamps of up to 52 bits, well past the range of a
    // 32-bit integer.
    const int64_t timestamp = int64_t(random()) << 20;
    const HandTransform frameMotion = motion(0);
    ASSERT_EQ(FrameJsonText(id, timestamp, hands, motions, pointables, frameMotion),
              WriteJsonString(FrameJson(id, timestamp, hands, motions, pointables, frameMotion), true, false))
        << "frame " << frame;
  }
}

}  // namespace
