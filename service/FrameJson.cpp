/*
 * Turns one frame's hands, pointables and motions into JSON by two routes: as a Value tree
 * (FrameJson), or as text appended straight to a string (FrameTextWriter, used by FrameJsonText).
 * Both pair a hand with its motion through MotionOf. The tree sorts its keys by itself, whereas
 * the writer spells out keys, commas and order by hand, so a member added, renamed or dropped on
 * one route needs the same change on the other, or their outputs differ.
 */
#include "service/FrameJson.h"

#include "runtime/Json.h"
#include "tracking/hands/HandTracker.h"

namespace {

// The transform of hand `index`: the parallel record when its hand id fits,
// else the record with the hand's id, else a fresh record.
const HandTransform& MotionOf(const std::vector<HandTransform>& motions, size_t index, int32_t handId) {
  // Static, because a reference to it is returned and a plain local would be gone by then. The
  // other returns refer into `motions`, which therefore has to outlive the result.
  static const HandTransform fresh;
  // With motion ids 7, 9 and hand 9 at index 0, the id 7 found here does not fit, and the scan
  // below returns the record at index 1. The size check comes first, so a list shorter than the
  // hands is never read past its end.
  if (index < motions.size() && motions[index].handId == handId) return motions[index];
  for (const HandTransform& m : motions)
    if (m.handId == handId) return m;
  return fresh;
}

// Adds three members to an object the caller has begun; since the map sorts its keys, it may be
// called before or after the other members are put in.
void AddTransform(Value::Object& object, const HandTransform& motion) {
  object.emplace("r", Matrix3ToJson(motion.rotation));
  object.emplace("s", Value(motion.scale));
  object.emplace("t", Vec3ToJson(motion.translation));
}

}  // namespace

Value Vec3ToJson(double x, double y, double z) { return Value(Value::Array{Value(x), Value(y), Value(z)}); }

Value Vec3ToJson(const Vec3& v) { return Vec3ToJson(v.x(), v.y(), v.z()); }

// Reads exactly nine doubles. A quarter turn about z, stored as 0,1,0,-1,0,0,0,0,1, gives the rows
// [0,-1,0], [1,0,0], [0,0,1].
Value Matrix3ToJson(const double* m) {
  return Value(Value::Array{Vec3ToJson(m[0], m[3], m[6]), Vec3ToJson(m[1], m[4], m[7]), Vec3ToJson(m[2], m[5], m[8])});
}

Value Matrix3ToJson(const Mat3& m) { return Matrix3ToJson(m.data()); }  // Eigen stores column by column

Value HandJson(const TrackedHand& hand, const HandTransform& motion) {
  Value::Object o;
  o.emplace("direction", Vec3ToJson(hand.direction));
  o.emplace("id", Value(hand.id));
  o.emplace("palmNormal", Vec3ToJson(hand.palmNormal));
  o.emplace("palmPosition", Vec3ToJson(hand.palmPosition));
  o.emplace("palmVelocity", Vec3ToJson(hand.palmVelocity));
  o.emplace("sphereCenter", Vec3ToJson(hand.sphereCentre));
  o.emplace("sphereRadius", Value(hand.sphereRadius));
  AddTransform(o, motion);
  return Value(std::move(o));
}

Value PointableJson(const TrackedPointable& pointable) {
  Value::Object o;
  o.emplace("direction", Vec3ToJson(pointable.direction));
  o.emplace("handId", Value(pointable.handId));
  o.emplace("id", Value(pointable.id));
  o.emplace("length", Value(pointable.length));
  o.emplace("tipPosition", Vec3ToJson(pointable.tipPosition));
  o.emplace("tipVelocity", Vec3ToJson(pointable.tipVelocity));
  o.emplace("tool", Value(pointable.tool));
  // A finger has no "width" key at all, rather than a null or zero one; FrameTextWriter::Pointable
  // makes the same choice.
  if (pointable.tool) o.emplace("width", Value(pointable.width));
  return Value(std::move(o));
}

Value FrameJson(int64_t id, int64_t timestamp, const std::vector<TrackedHand>& hands,
                const std::vector<HandTransform>& handMotions, const std::vector<TrackedPointable>& pointables,
                const HandTransform& frameMotion) {
  Value::Array handArray;
  handArray.reserve(hands.size());
  for (size_t i = 0; i < hands.size(); ++i) handArray.push_back(HandJson(hands[i], MotionOf(handMotions, i, hands[i].id)));
  Value::Array pointableArray;
  pointableArray.reserve(pointables.size());
  for (const TrackedPointable& p : pointables) pointableArray.push_back(PointableJson(p));

  Value::Object o;
  o.emplace("hands", Value(std::move(handArray)));
  // int64_t is plain long on 64-bit Linux, a type distinct from long long, so the cast names the
  // number type handed to Value.
  o.emplace("id", Value(static_cast<long long>(id)));
  o.emplace("pointables", Value(std::move(pointableArray)));
  AddTransform(o, frameMotion);
  o.emplace("timestamp", Value(static_cast<long long>(timestamp)));
  return Value(std::move(o));
}

namespace {

// Writes the text FrameJson's value gives with the compact writer, straight
// into one string: the pipeline builds it once per frame, and the value tree
// (a map and a vector per object and vector) cost more than the text.
class FrameTextWriter {
 public:
  explicit FrameTextWriter(std::string& out) : out_(out) {}

  // The literals carry the key order, and each one also closes what came before it. Without hands
  // and pointables the text begins {"hands":[],"id":5,"pointables":[],"r": for id 5.
  void Frame(int64_t id, int64_t timestamp, const std::vector<TrackedHand>& hands,
             const std::vector<HandTransform>& handMotions, const std::vector<TrackedPointable>& pointables,
             const HandTransform& frameMotion) {
    out_ += "{\"hands\":[";
    for (size_t i = 0; i < hands.size(); ++i) {
      if (i > 0) out_ += ',';
      Hand(hands[i], MotionOf(handMotions, i, hands[i].id));
    }
    out_ += "],\"id\":";
    // Kept out of Number, which would take the id as a double: at six significant digits 1234567
    // would become 1.23457e+06 and ids would run together. The same holds for the timestamp.
    AppendCompactJsonNumber(out_, id);
    out_ += ",\"pointables\":[";
    for (size_t i = 0; i < pointables.size(); ++i) {
      if (i > 0) out_ += ',';
      Pointable(pointables[i]);
    }
    out_ += "],";
    // RotationAndScale writes no comma before or after its members, so the literals on both sides
    // supply them.
    RotationAndScale(frameMotion);
    out_ += ",\"t\":";
    Vector(frameMotion.translation);
    out_ += ",\"timestamp\":";
    AppendCompactJsonNumber(out_, timestamp);
    out_ += '}';
  }

 private:
  void Number(double d) { AppendCompactJsonNumber(out_, d); }
  void Vector(double x, double y, double z) {
    out_ += '[';
    Number(x);
    out_ += ',';
    Number(y);
    out_ += ',';
    Number(z);
    out_ += ']';
  }
  void Vector(const Vec3& v) { Vector(v.x(), v.y(), v.z()); }
  // "r" and "s" of a transform; "t" comes later in key order for a hand.
  void RotationAndScale(const HandTransform& motion) {
    // Steps of three through the column storage pick out a row; the indices have to stay those of
    // Matrix3ToJson.
    const double* m = motion.rotation.data();  // column by column
    out_ += "\"r\":[";
    Vector(m[0], m[3], m[6]);
    out_ += ',';
    Vector(m[1], m[4], m[7]);
    out_ += ',';
    Vector(m[2], m[5], m[8]);
    out_ += "],\"s\":";
    Number(motion.scale);
  }
  // "r" and "s" go between "palmVelocity" and "sphereCenter", because "s" is a prefix of the
  // sphere keys and sorts ahead of them, while "t" sorts after them. That is why the transform is
  // split in two here.
  void Hand(const TrackedHand& hand, const HandTransform& motion) {
    out_ += "{\"direction\":";
    Vector(hand.direction);
    out_ += ",\"id\":";
    // Widened to int64_t to be written as an integer like the frame id; the braces would refuse a
    // type that does not fit.
    AppendCompactJsonNumber(out_, int64_t{hand.id});
    out_ += ",\"palmNormal\":";
    Vector(hand.palmNormal);
    out_ += ",\"palmPosition\":";
    Vector(hand.palmPosition);
    out_ += ",\"palmVelocity\":";
    Vector(hand.palmVelocity);
    out_ += ',';
    RotationAndScale(motion);
    out_ += ",\"sphereCenter\":";
    Vector(hand.sphereCentre);
    out_ += ",\"sphereRadius\":";
    Number(hand.sphereRadius);
    out_ += ",\"t\":";
    Vector(motion.translation);
    out_ += '}';
  }
  void Pointable(const TrackedPointable& p) {
    out_ += "{\"direction\":";
    Vector(p.direction);
    out_ += ",\"handId\":";
    AppendCompactJsonNumber(out_, int64_t{p.handId});
    out_ += ",\"id\":";
    AppendCompactJsonNumber(out_, int64_t{p.id});
    out_ += ",\"length\":";
    Number(p.length);
    out_ += ",\"tipPosition\":";
    Vector(p.tipPosition);
    out_ += ",\"tipVelocity\":";
    Vector(p.tipVelocity);
    out_ += p.tool ? ",\"tool\":true" : ",\"tool\":false";
    // "width" sorts last, so leaving it out for a finger disturbs no comma: the next character is
    // the closing brace either way.
    if (p.tool) {
      out_ += ",\"width\":";
      Number(p.width);
    }
    out_ += '}';
  }

  // The caller's string, which has to outlive the writer; text is only appended, so whatever it
  // already holds stays in front.
  std::string& out_;
};

}  // namespace

std::string FrameJsonText(int64_t id, int64_t timestamp, const std::vector<TrackedHand>& hands,
                          const std::vector<HandTransform>& handMotions,
                          const std::vector<TrackedPointable>& pointables, const HandTransform& frameMotion) {
  std::string text;
  // An estimate that saves regrowing the string, not a limit: 2 hands and 10 pointables reserve
  // 160 + 840 + 2000 = 3000 characters, and longer text still fits by reallocation.
  text.reserve(160 + 420 * hands.size() + 200 * pointables.size());
  FrameTextWriter(text).Frame(id, timestamp, hands, handMotions, pointables, frameMotion);
  return text;
}

// Fetches the outputs in separate calls, so they describe one frame only as long as the tracker is
// not stepped meanwhile.
std::string FrameJsonText(const HandTracker& tracker, int64_t id, int64_t timestamp) {
  return FrameJsonText(id, timestamp, tracker.Hands(), tracker.HandTransforms(), tracker.Pointables(),
                       tracker.FrameTransform());
}
