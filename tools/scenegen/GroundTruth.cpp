/*
 * Converts a scene's ground truth to JSON lines and back. TruthWriter is used in the order Open,
 * which writes the header, Write for each frame, then Close. ReadTruthFile parses each line and
 * passes the frame lines to FrameTruthFromJson, which relies on small typed readers that report
 * failure instead of substituting defaults. The member names are spelled out separately on the
 * writing and the reading side, so a renamed member has to change in both.
 */
#include "tools/scenegen/GroundTruth.h"

#include <cmath>
#include <cstdio>

#include "runtime/Json.h"
#include "runtime/ValueHelpers.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/StereoRig.h"

namespace scenegen {

namespace {

// ReadTruthFile recognises a truth file by this string in its first line, so changing it makes
// existing recordings' truth unreadable.
constexpr const char* kFormat = "vorn-scene-truth";
constexpr int kVersion = 1;

// Negative zeros are written as 0.
Value Vector(const Vec3& v) { return Value(Value::Array{Value(v.x() + 0.0), Value(v.y() + 0.0), Value(v.z() + 0.0)}); }

Value Trailer(const std::array<uint8_t, 5>& trailer) {
  Value::Array a;
  for (uint8_t b : trailer) a.emplace_back(int(b));
  return Value(a);
}

// ReadPointable reads exactly these members. Tools use the same object and add their own members
// to it.
Value Pointable(const PointableTruth& p) {
  Value::Object o;
  o["tip"] = Vector(p.tip);
  o["direction"] = Vector(p.direction);
  o["radius"] = Value(p.radius);
  o["length"] = Value(p.length);
  o["thumb"] = Value(p.thumb);
  return Value(o);
}

// Reading: each helper returns false when the member is missing or of the wrong kind.
const Value* Member(const Value& object, const char* key) {
  // A value that is no object yields null just like a missing key, so callers need only one check.
  // The pointer refers into `object` and is valid only while that lives unchanged.
  const Value::Object* o = object.as<Value::Object>();
  if (!o) return nullptr;
  const auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

bool Read(const Value& object, const char* key, double& out) {
  const Value* v = Member(object, key);
  if (!v || !v->isNumber()) return false;
  out = v->toDouble();
  return true;
}

// Goes through double, so 3.0 is taken and 3.5 refused. The range test has to come before the
// cast, because converting an out-of-range double to int is undefined.
bool Read(const Value& object, const char* key, int& out) {
  double d;
  if (!Read(object, key, d) || d != std::floor(d) || std::fabs(d) > 2147483647.0) return false;
  out = int(d);
  return true;
}

// Reads the integer types directly instead of through double, which holds whole numbers exactly
// only up to 2^53. A value held as a double is refused.
bool Read(const Value& object, const char* key, int64_t& out) {
  const Value* v = Member(object, key);
  if (!v) return false;
  // The comma assigns first and then returns true, so a stored 0 still counts as read.
  if (const int64_t* i = v->as<int64_t>()) return out = *i, true;
  if (const int32_t* i = v->as<int32_t>()) return out = *i, true;
  if (const uint32_t* i = v->as<uint32_t>()) return out = *i, true;
  return false;
}

bool Read(const Value& object, const char* key, bool& out) {
  const Value* v = Member(object, key);
  if (!v || !v->isBool()) return false;
  out = v->toBool();
  return true;
}

// A wrong element leaves the earlier ones already written to `out`, so the caller must discard it
// on failure.
bool Read(const Value& object, const char* key, Vec3& out) {
  const Value* v = Member(object, key);
  const Value::Array* a = v ? v->as<Value::Array>() : nullptr;
  if (!a || a->size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    if (!(*a)[i].isNumber()) return false;
    out[i] = (*a)[i].toDouble();
  }
  return true;
}

// An empty array gives a non-null pointer; null means missing or of another kind. A frame without
// hands is therefore valid only if it says so with an empty array.
const Value::Array* Array(const Value& object, const char* key) {
  const Value* v = Member(object, key);
  return v ? v->as<Value::Array>() : nullptr;
}

// The type of each field picks the Read overload, so changing a field's type also changes what the
// file may hold there. Other members are ignored, which lets a tool's object pass through here.
bool ReadPointable(const Value& v, PointableTruth& p) {
  return Read(v, "tip", p.tip) && Read(v, "direction", p.direction) && Read(v, "radius", p.radius) &&
         Read(v, "length", p.length) && Read(v, "thumb", p.thumb);
}

}  // namespace

Value TruthHeaderToJson(const Scene& scene, const StereoRig& rig) {
  Value::Object o;
  o["format"] = Value(kFormat);
  o["version"] = Value(kVersion);
  o["scene"] = Value(scene.name);
  o["description"] = Value(scene.description);
  o["seed"] = Value(scene.seed);
  o["frames"] = Value(scene.frameCount);
  o["first_timestamp"] = Value(static_cast<long long>(scene.firstTimestamp));
  o["frame_interval"] = Value(static_cast<long long>(scene.frameInterval));
  o["camera_mode"] = Value(CameraModeName(static_cast<int32_t>(scene.mode)));
  o["image_width"] = Value(rig.Width());
  o["image_height"] = Value(rig.Height());
  o["calib_width"] = Value(rig.CalibWidth());
  o["calib_height"] = Value(rig.CalibHeight());
  o["focal_length"] = Value(scene.calibration.focal);
  o["baseline"] = Value(scene.calibration.baseline);
  o["distorted"] = Value(scene.calibration.distorted);
  o["trailer"] = Trailer(scene.trailer);
  Value::Array cameras;
  for (int i = 0; i < 2; ++i) {
    const CameraModel& m = rig.Model(i);
    Value::Object c;
    c["x_offset"] = Value(m.XOffset());
    // "centre" is a vector while "center_x" and "center_y" below are single numbers; both
    // spellings belong to the format.
    c["centre"] = Vector(CameraCentre(m));
    c["center_x"] = Value(m.CenterX());
    c["center_y"] = Value(m.CenterY());
    c["focal_length"] = Value(m.FocalLength());
    c["inverse_baseline"] = Value(m.InverseBaseline());
    c["disparity_offset"] = Value(m.DisparityOffset());
    c["row_scale"] = Value(m.RowScale());
    c["column_scale"] = Value(m.ColumnScale());
    cameras.emplace_back(c);
  }
  o["cameras"] = Value(cameras);
  return Value(o);
}

Value FrameTruthToJson(const FrameTruth& t) {
  Value::Object o;
  o["frame"] = Value(t.frame);
  o["timestamp"] = Value(static_cast<long long>(t.timestamp));
  o["trailer"] = Trailer(t.trailer);
  Value::Array hands, tools, cylinders;
  for (const HandTruth& h : t.hands) {
    Value::Object v;
    v["object"] = Value(h.object);
    v["visible"] = Value(h.visible);
    v["inside"] = Value(h.inside);
    v["upside_down"] = Value(h.upsideDown);
    v["palm_position"] = Vector(h.palmPosition);
    v["palm_normal"] = Vector(h.palmNormal);
    v["forward"] = Vector(h.forward);
    Value::Array fingers;
    // The order of the fingers is kept, as it is what tells them apart: only the thumb carries a
    // mark of its own.
    for (const PointableTruth& p : h.fingers) fingers.push_back(Pointable(p));
    v["fingers"] = Value(fingers);
    hands.emplace_back(v);
  }
  for (const ToolTruth& tool : t.tools) {
    // A tool is written flat: its tip, direction and sizes sit beside "object", "visible" and
    // "inside", not in a nested object. The reader accordingly hands the same value to
    // ReadPointable.
    Value v = Pointable(tool.pointable);
    SetMember(v, "object", Value(tool.object));
    SetMember(v, "visible", Value(tool.visible));
    SetMember(v, "inside", Value(tool.inside));
    tools.push_back(v);
  }
  for (const CylinderTruth& c : t.cylinders) {
    Value::Object v;
    v["object"] = Value(c.object);
    v["visible"] = Value(c.visible);
    v["inside"] = Value(c.inside);
    v["centre"] = Vector(c.centre);
    v["axis"] = Vector(c.axis);
    v["radius"] = Value(c.radius);
    v["length"] = Value(c.length);
    cylinders.emplace_back(v);
  }
  // The three lists are written even when empty, because FrameTruthFromJson refuses a frame that
  // lacks one.
  o["hands"] = Value(hands);
  o["tools"] = Value(tools);
  o["cylinders"] = Value(cylinders);
  return Value(o);
}

bool FrameTruthFromJson(const Value& value, FrameTruth& t) {
  // Starting from a fresh value keeps a reused `t` from collecting the hands, tools and cylinders
  // of an earlier frame, since the loops below append.
  t = FrameTruth{};
  const Value::Array* trailer = Array(value, "trailer");
  const Value::Array* hands = Array(value, "hands");
  const Value::Array* tools = Array(value, "tools");
  const Value::Array* cylinders = Array(value, "cylinders");
  if (!Read(value, "frame", t.frame) || !Read(value, "timestamp", t.timestamp) || !trailer ||
      trailer->size() != t.trailer.size() || !hands || !tools || !cylinders)
    return false;
  for (std::size_t i = 0; i < t.trailer.size(); ++i) {
    const double b = (*trailer)[i].toDouble();
    // Only whole numbers from 0 to 255 fit the byte without change: 255 is kept, while 256 or 1.5
    // refuses the frame.
    if (!(*trailer)[i].isNumber() || b < 0 || b > 255 || b != std::floor(b)) return false;
    t.trailer[i] = uint8_t(b);
  }
  for (const Value& v : *hands) {
    HandTruth h;
    const Value::Array* fingers = Array(v, "fingers");
    if (!Read(v, "object", h.object) || !Read(v, "visible", h.visible) || !Read(v, "inside", h.inside) ||
        !Read(v, "upside_down", h.upsideDown) || !Read(v, "palm_position", h.palmPosition) ||
        !Read(v, "palm_normal", h.palmNormal) || !Read(v, "forward", h.forward) || !fingers)
      return false;
    for (const Value& f : *fingers) {
      PointableTruth p;
      if (!ReadPointable(f, p)) return false;
      h.fingers.push_back(p);
    }
    // Appended only once its members and fingers have all been read, so the list never holds a
    // half-read hand, even when a later one fails.
    t.hands.push_back(h);
  }
  for (const Value& v : *tools) {
    ToolTruth tool;
    if (!Read(v, "object", tool.object) || !Read(v, "visible", tool.visible) || !Read(v, "inside", tool.inside) ||
        !ReadPointable(v, tool.pointable))
      return false;
    t.tools.push_back(tool);
  }
  for (const Value& v : *cylinders) {
    CylinderTruth c;
    if (!Read(v, "object", c.object) || !Read(v, "visible", c.visible) || !Read(v, "inside", c.inside) ||
        !Read(v, "centre", c.centre) || !Read(v, "axis", c.axis) || !Read(v, "radius", c.radius) ||
        !Read(v, "length", c.length))
      return false;
    t.cylinders.push_back(c);
  }
  return true;
}

bool TruthWriter::Open(const std::string& path, const Scene& scene, const StereoRig& rig) {
  // Opening fails while this writer still has a file open, so Close has to come before a second
  // Open. Binary mode keeps the line ends a plain '\n' on every platform.
  out_.open(path, std::ios::binary | std::ios::trunc);
  if (!out_) return false;
  // Each value must stay on one line, since the reader takes one line as one value.
  out_ << WriteJsonString(TruthHeaderToJson(scene, rig), false, false) << '\n';
  return bool(out_);
}

// The stream buffers, so true here does not yet mean the line is on disk. A failure stays set in
// the stream, so later calls and Close report it too.
bool TruthWriter::Write(const FrameTruth& truth) {
  out_ << WriteJsonString(FrameTruthToJson(truth), false, false) << '\n';
  return bool(out_);
}

bool TruthWriter::Close() {
  out_.flush();
  // Taken after the flush, so that an error in the last buffered lines counts; the check after
  // closing adds a failure of the close itself.
  const bool ok = bool(out_);
  out_.close();
  return ok && !out_.fail();
}

// On failure `frames` keeps the frames read before the bad line, and `header` may already be set.
// A file with only a header succeeds with no frames.
bool ReadTruthFile(const std::string& path, Value& header, std::vector<FrameTruth>& frames, std::string& error) {
  frames.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const Value v = Value::parse(line);
    if (number == 1) {
      const Value* format = Member(v, "format");
      if (!format || !format->isString() || format->toString() != kFormat) {
        error = "line 1 is not a scene ground-truth header";
        return false;
      }
      header = v;
      continue;
    }
    FrameTruth t;
    if (!FrameTruthFromJson(v, t)) {
      error = "line " + std::to_string(number) + " is not a frame's ground truth";
      return false;
    }
    frames.push_back(std::move(t));
  }
  // Reached with 0 only when the file opened but held no line at all.
  if (number == 0) {
    error = path + " is empty";
    return false;
  }
  return true;
}

}  // namespace scenegen
