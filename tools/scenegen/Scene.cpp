/*
 * Holds a table of named scenes and turns their keyframes into poses and solid bodies. MakeScene
 * finds a name in the table, lets the entry's builder fill a fresh scene, then applies the frame
 * override and a seed-dependent offset. Later, PoseAt interpolates an object's keys for a frame
 * and BodyAt builds the geometry for that pose. SceneCatalog reads the same table, so the listed
 * names are the ones MakeScene accepts. Positions and sizes are in millimetres, angles in degrees
 * until the trigonometry.
 */
#include "tools/scenegen/Scene.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

namespace scenegen {

namespace {

constexpr double kDegree = M_PI / 180.0;

// a + s (b - a): exactly a wherever b equals a, so that still stretches are still.
ObjectPose Blend(const ObjectPose& a, const ObjectPose& b, double s) {
  // Starting from a copy of a also carries over its visibility, which is not blended: an object
  // stays hidden or shown until the next key is reached. Angles are blended as plain numbers
  // without wrapping, so 190 to 170 turns 20 degrees through 180, whereas 190 to -170 would turn a
  // full 360.
  ObjectPose p = a;
  p.position = a.position + s * (b.position - a.position);
  p.yaw = a.yaw + s * (b.yaw - a.yaw);
  p.pitch = a.pitch + s * (b.pitch - a.pitch);
  p.roll = a.roll + s * (b.roll - a.roll);
  p.thumbOffset = a.thumbOffset + s * (b.thumbOffset - a.thumbOffset);
  return p;
}

// The descriptions' distance ranges refer to y: the hand tour's 215 to 335 mm are the y values of
// its keys.
ObjectPose Pose(double x, double y, double z, double yaw = 0.0, double pitch = 0.0, double roll = 0.0,
                double thumbOffset = 35.0, bool visible = true) {
  ObjectPose p;
  p.position = Vec3(x, y, z);
  p.yaw = yaw;
  p.pitch = pitch;
  p.roll = roll;
  p.thumbOffset = thumbOffset;
  p.visible = visible;
  return p;
}

ObjectPose Hidden(ObjectPose p) {
  p.visible = false;
  return p;
}

SceneObject Hand(std::vector<Keyframe> keys, bool upsideDown = false) {
  SceneObject o;
  o.kind = ObjectKind::kHand;
  o.upsideDown = upsideDown;
  o.keys = std::move(keys);
  return o;
}

SceneObject Tool(std::vector<Keyframe> keys) {
  SceneObject o;
  o.kind = ObjectKind::kTool;
  o.radius = 2.75;
  o.length = 150.0;
  o.keys = std::move(keys);
  return o;
}

SceneObject RowCylinder(double radius, double length, std::vector<Keyframe> keys) {
  SceneObject o;
  o.kind = ObjectKind::kCylinder;
  o.radius = radius;
  o.length = length;
  o.keys = std::move(keys);
  return o;
}

// The tour of an upright hand that several scenes share, starting and ending
// at the rest pose and starting at `start`: still, moving sideways and down
// while turning, still, up and over while turning the other way, still,
// rolling high up, back to rest.
std::vector<Keyframe> HandTour(int start) {
  // Repeating a pose in two neighbouring keys makes a still stretch, as between start and start +
  // 30. The last key equals the first, so the tour closes on itself.
  const ObjectPose rest = Pose(0, 250, 35);
  return {{start, rest},
          {start + 30, rest},
          {start + 70, Pose(40, 215, 45, -15, 0, 0, 30)},
          {start + 90, Pose(40, 215, 45, -15, 0, 0, 30)},
          {start + 130, Pose(-45, 300, 25, 15, 5, 0, 40)},
          {start + 150, Pose(-45, 300, 25, 15, 5, 0, 40)},
          {start + 190, Pose(0, 335, 15, 0, 0, 8, 35)},
          {start + 215, rest}};
}

struct NamedScene {
  SceneInfo info;
  std::function<void(Scene&)> build;
};

// Built on first use and constant afterwards; the builders write into the scene they are given and
// not into the table. Names must be unique, because the lookup stops at the first match.
const std::vector<NamedScene>& Named() {
  static const std::vector<NamedScene> kScenes = {
      {{"hand",
        "An upright hand (fingers toward smaller rows, arm toward larger rows): still, moving and turning "
        "between 215 and 335 mm, "
        "thumb offset 30 to 40 mm; trailer A = 0 (every frame processed in the start-up mode)."},
       [](Scene& s) {
         s.frameCount = 240;
         s.objects = {Hand(HandTour(0))};
       }},
      {{"hand-normal-mode",
        "Trailer A = 163 (0x0A 0x03): 12 empty frames, then an upright hand appears in the lower half of the "
        "rows (the start-up motion test finds the device upright and enters the normal mode) and tours."},
       [](Scene& s) {
         s.frameCount = 300;
         s.trailer = {0x0A, 0x03, 0x00, 0x00, 0x00};
         const ObjectPose entry = Pose(0, 245, 40);
         // The hidden key at 0 lasts through frame 11, giving the 12 empty frames. It has the same
         // position as the key at 12, so the hand appears in place instead of sliding in. Frames
         // 40 to 70 then lead from the entry pose to the tour's rest pose.
         std::vector<Keyframe> keys = {{0, Hidden(entry)}, {12, entry}, {40, entry}};
         for (const Keyframe& k : HandTour(70)) keys.push_back(k);
         s.objects = {Hand(std::move(keys))};
       }},
      {{"device-upside-down",
        "Trailer A = 163: 12 empty frames, then a hand with its fingers toward larger rows appears in the "
        "upper half of the rows, as an upside-down device sees an upright hand (the start-up motion test "
        "requests a flip), and moves."},
       [](Scene& s) {
         s.frameCount = 160;
         s.trailer = {0x0A, 0x03, 0x00, 0x00, 0x00};
         const ObjectPose entry = Pose(0, 245, -40);
         s.objects = {Hand({{0, Hidden(entry)},
                            {12, entry},
                            {40, entry},
                            {80, Pose(30, 230, -35, 10)},
                            {100, Pose(30, 230, -35, 10)},
                            {140, Pose(-20, 280, -30, -10)}},
                           /*upsideDown=*/true)};
       }},
      {{"hand-upside-down",
        "Trailer A = 0: a hand with its fingers toward larger rows for the whole scene (60 frames), moving "
        "slowly; the tracker's upside-down vote requests a flip after more than 20 frames."},
       [](Scene& s) {
         s.frameCount = 60;
         s.objects = {Hand({{0, Pose(10, 250, -35)}, {20, Pose(10, 250, -35)}, {60, Pose(-20, 270, -30, 10)}},
                           /*upsideDown=*/true)};
       }},
      {{"tool",
        "A pen (radius 2.75 mm, 150 mm, rounded ends) still, then moving and turning between 160 and 330 "
        "mm."},
       [](Scene& s) {
         s.frameCount = 200;
         const ObjectPose rest = Pose(0, 220, 0, 0, 20);
         s.objects = {Tool({{0, rest},
                            {25, rest},
                            {65, Pose(45, 168, -15, 30, 6)},
                            {85, Pose(45, 168, -15, 30, 6)},
                            {125, Pose(-40, 300, 20, -25, 25)},
                            {150, Pose(-40, 300, 20, -25, 25)},
                            {190, rest}})};
       }},
      {{"hand-and-tool",
        "An upright hand on the +x side and a pen on the -x side, both moving; trailer A = 0."},
       [](Scene& s) {
         s.frameCount = 180;
         s.objects = {Hand({{0, Pose(60, 260, 30)},
                            {45, Pose(60, 260, 30)},
                            {90, Pose(50, 230, 40, -10, 0, 0, 32)},
                            {150, Pose(65, 290, 25, 5, 0, 0, 38)},
                            {179, Pose(60, 260, 30)}}),
                      Tool({{0, Pose(-90, 240, 0, 190, 15)},
                            {40, Pose(-90, 240, 0, 190, 15)},
                            {100, Pose(-100, 200, 10, 170, 25)},
                            {160, Pose(-85, 270, -10, 200, 10)},
                            {179, Pose(-90, 240, 0, 190, 15)}})};
       }},
      {{"cylinders",
        "Three plain cylinders across the row planes (radius 10, 8 and 6 mm at 160, 250 and 340 mm), still "
        "for 30 frames, then drifting sideways in sub-pixel steps; for reconstruction accuracy."},
       [](Scene& s) {
         s.frameCount = 90;
         // The 6 mm drift takes 60 frames. Easing makes it fastest halfway, at 1.5 * 6 / 60 = 0.15
         // mm per frame. The scene's last frame is 89, just short of the final key.
         auto drift = [](double x, double y) {
           return std::vector<Keyframe>{{0, Pose(x, y, 0)}, {30, Pose(x, y, 0)}, {90, Pose(x + 6, y, 0)}};
         };
         s.objects = {RowCylinder(10.0, 120.0, drift(-75, 160)), RowCylinder(8.0, 150.0, drift(0, 250)),
                      RowCylinder(6.0, 180.0, drift(75, 340))};
       }},
      {{"sample",
        "The bundled recording: about 3 seconds of an upright hand that rests, moves and turns, with a pen "
        "beside it for the middle second; ends where it starts, so it loops; low-entropy noise."},
       [](Scene& s) {
         // Frames run from 0 to 171, and the hand's key at 171 repeats its first pose. The pen is
         // visible from frame 55 through 115, since the hidden key at 116 takes effect at that
         // frame.
         s.frameCount = 172;
         s.noise = {4, 2, 0.01};
         s.objects = {Hand({{0, Pose(20, 250, 35)},
                            {25, Pose(20, 250, 35)},
                            {70, Pose(45, 225, 40, -12, 0, 0, 31)},
                            {95, Pose(45, 225, 40, -12, 0, 0, 31)},
                            {140, Pose(5, 285, 25, 10, 0, 5, 38)},
                            {171, Pose(20, 250, 35)}}),
                      Tool({{0, Hidden(Pose(-95, 230, 0, 190, 15))},
                            {55, Pose(-95, 230, 0, 190, 15)},
                            {85, Pose(-100, 210, 10, 170, 20)},
                            {115, Pose(-95, 230, 0, 190, 15)},
                            {116, Hidden(Pose(-95, 230, 0, 190, 15))}})};
       }},
  };
  return kScenes;
}

}  // namespace

// Keys must be in rising frame order. Frames before the first key or after the last hold that
// key's pose, so a scene can run longer than its keys; an object without keys gets a default pose.
ObjectPose SceneObject::PoseAt(int frame) const {
  if (keys.empty()) return ObjectPose{};
  if (frame <= keys.front().frame) return keys.front().pose;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    const Keyframe& a = keys[i];
    const Keyframe& b = keys[i + 1];
    // A frame equal to b's belongs to the next pair, with t = 0. Two keys on the same frame
    // therefore cause no division by zero: the later one takes over.
    if (frame >= b.frame) continue;
    const double t = double(frame - a.frame) / double(b.frame - a.frame);
    // The easing has zero speed at both keys, so motion starts and stops smoothly. A quarter of
    // the way gives 0.0625 * 2.5 = 0.156, and halfway gives 0.5.
    return Blend(a.pose, b.pose, t * t * (3.0 - 2.0 * t));
  }
  return keys.back().pose;
}

// The result has unit length. Yaw 0 and pitch 0 point along +z, yaw 90 along +x, and a positive
// pitch raises y: pitch 20 gives about (0, 0.34, 0.94). Roll is ignored, as it would turn a round
// tool about its own axis.
Vec3 SceneObject::ToolAxis(const ObjectPose& pose) {
  const double yaw = pose.yaw * kDegree, pitch = pose.pitch * kDegree;
  const double forward = std::cos(pitch);
  return Vec3(forward * std::sin(yaw), std::sin(pitch), forward * std::cos(yaw));
}

// Visibility is not consulted here, so a caller has to check the pose's flag itself. A cylinder
// uses just the position from the pose.
Body SceneObject::BodyAt(const ObjectPose& pose) const {
  switch (kind) {
    case ObjectKind::kHand: {
      HandShape shape = hand;
      // Works on a copy, as the thumb moves with the pose while the object's own shape stays
      // fixed. A larger offset lowers the value: a palm length of 80 and an offset of 35 give 5.
      shape.thumb.along = shape.palmLength / 2 - pose.thumbOffset;
      return BuildHand(MakeHandFrame(pose.position, pose.yaw, pose.pitch, pose.roll, upsideDown), shape);
    }
    case ObjectKind::kTool:
      return BuildTool(pose.position, ToolAxis(pose), radius, length);
    case ObjectKind::kCylinder:
      return BuildRowCylinder(pose.position, radius, length);
  }
  return Body{};
}

const std::vector<SceneInfo>& SceneCatalog() {
  static const std::vector<SceneInfo> kInfo = [] {
    std::vector<SceneInfo> info;
    for (const NamedScene& s : Named()) info.push_back(s.info);
    return info;
  }();
  return kInfo;
}

bool MakeScene(const std::string& name, const SceneOptions& options, Scene& scene) {
  const auto& named = Named();
  const auto it = std::find_if(named.begin(), named.end(), [&](const NamedScene& s) { return s.info.name == name; });
  // An unknown name leaves the caller's scene untouched, since the result is moved into it at the
  // very end.
  if (it == named.end()) return false;
  Scene s;
  s.name = it->info.name;
  s.description = it->info.description;
  s.seed = options.seed;
  s.mode = options.mode;
  s.calibration.distorted = options.distorted;
  it->build(s);
  // Applied after the builder, which sets its own frame count; 0 or less keeps the builder's. A
  // smaller count cuts the motion short, and the keys are not rescaled.
  if (options.frames > 0) s.frameCount = options.frames;
  // The seed moves each object by a small fixed offset (the same for all of
  // its keys, so still stretches stay still and a looping scene still loops).
  std::mt19937 rng(options.seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (SceneObject& o : s.objects) {
    // Up to 4 mm along each axis, drawn per object, so objects also shift relative to one another.
    // The draws follow object order: inserting an object or another draw changes the offsets of
    // those after it for the same seed.
    const Vec3 shift(4.0 * unit(rng), 4.0 * unit(rng), 4.0 * unit(rng));
    // Cylinders take no turn and no fourth draw; BodyAt would ignore their yaw.
    const double turn = o.kind == ObjectKind::kCylinder ? 0.0 : 3.0 * unit(rng);
    for (Keyframe& k : o.keys) {
      k.pose.position += shift;
      k.pose.yaw += turn;
    }
  }
  scene = std::move(s);
  return true;
}

}  // namespace scenegen
