// A synthetic scene: the device (calibration and camera mode), the frames'
// timing and trailer, the image noise, and objects (hands, tools, plain
// cylinders) whose poses are given at key frames and interpolated between
// them. Plain data: build one with MakeScene or by hand.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/ConfigDefaults.h"
#include "tools/scenegen/HandModel.h"
#include "tools/scenegen/StereoRig.h"

namespace scenegen {

enum class ObjectKind { kHand, kTool, kCylinder };

// Where an object is at a key frame. Angles in degrees.
struct ObjectPose {
  // Palm centre, tool centre or cylinder centre, millimetres (y = height).
  Vec3 position = Vec3(0.0, 250.0, 0.0);
  // Hands: see MakeHandFrame. Tools: the axis points along +z (the image
  // rows), turned by yaw toward +x and raised by pitch toward +y; roll is
  // not used. Cylinders lie across the row planes; the angles are not used.
  double yaw = 0.0;
  double pitch = 0.0;
  double roll = 0.0;
  // Hands: how much nearer the wrist than the finger roots the thumb leaves
  // the palm, millimetres.
  double thumbOffset = 35.0;
  bool visible = true;
};

struct Keyframe {
  int frame = 0;
  ObjectPose pose;
};

struct SceneObject {
  ObjectKind kind = ObjectKind::kHand;
  HandShape hand = HandShape::Standard();  // hands; the thumb's root follows the pose's thumb offset
  bool upsideDown = false;                 // hands: fingers toward larger rows
  double radius = 2.75;                    // tools and cylinders
  double length = 150.0;                   // tools and cylinders
  std::vector<Keyframe> keys;              // ascending frames; at least one

  // The pose at `frame`: before the first key and after the last the
  // nearest key's pose; between two keys their poses blended with a smooth
  // (ease-in, ease-out) curve, so equal neighbouring keys give a still
  // stretch. Visibility is that of the key at or before the frame.
  ObjectPose PoseAt(int frame) const;
  // The object's body in a pose (hands: limb 0 palm, 1-4 fingers, 5 thumb).
  Body BodyAt(const ObjectPose& pose) const;
  // The unit axis of a tool in a pose.
  static Vec3 ToolAxis(const ObjectPose& pose);
};

// Dark background with a little noise: every pixel of the images gets a
// deterministic pseudo-random offset within +-amplitude with probability
// `density` (else none), on top of the background level or of the object's
// brightness.
struct ImageNoise {
  int background = 4;
  int amplitude = 3;
  double density = 1.0;
};

// How the device's lights show the objects' surfaces.
enum class Shading {
  // Every surface point as bright as its object, up to a sharp silhouette.
  kFlat,
  // Matte surfaces lit from the cameras: brightness falls with the cosine
  // between the surface normal and the viewing ray, to nothing at the
  // silhouette, as a diffuse surface under the device's lights looks; and
  // the lens's natural vignetting (cos^4 of the ray's angle from the optical
  // axis) darkens the image toward its corners.
  kMatte,
};

struct Scene {
  std::string name;
  std::string description;
  uint32_t seed = 1;
  int frameCount = 1;
  int64_t firstTimestamp = 1000000;  // microseconds
  int64_t frameInterval = 17391;     // microseconds between frames, positive
  CameraMode mode = CameraMode::HVGA;
  CalibrationChoice calibration;
  // The frame trailer, written into the last five bytes of every left image:
  // all zero keeps the processing thread in its start-up mode; A > 1 (for
  // instance 0x0A 0x03 0 0 0) lets it enter its normal mode.
  std::array<uint8_t, 5> trailer{};
  ImageNoise noise;
  Shading shading = Shading::kFlat;
  int subRows = 16;  // scan lines per image row for the area coverage
  std::vector<SceneObject> objects;

  int64_t Timestamp(int frame) const { return firstTimestamp + frameInterval * int64_t(frame); }
};

// Options for the named scenes.
struct SceneOptions {
  uint32_t seed = 1;  // noise, and a small fixed offset of each object's poses
  CameraMode mode = CameraMode::HVGA;
  bool distorted = false;  // the calibration with lens distortion
  int frames = 0;          // > 0: replaces the scene's frame count
};

// The named scenes and what each shows.
struct SceneInfo {
  std::string name;
  std::string description;
};
const std::vector<SceneInfo>& SceneCatalog();

// Builds the named scene; false for an unknown name.
bool MakeScene(const std::string& name, const SceneOptions& options, Scene& scene);

}  // namespace scenegen
