// What a rendered frame shows, in the tracker's terms (millimetres, y the
// height above the device, z toward larger image rows), so that tests compare
// like with like; and the ground-truth file that goes with a recording: JSON
// lines, a header line, then one line per frame (docs/formats.md, "Scene
// ground truth").
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/Value.h"
#include "tools/scenegen/StereoGeometry.h"

namespace scenegen {

class StereoRig;
struct Scene;

// A finger, thumb or tool.
struct PointableTruth {
  // The tip as the tracker defines it: the weighted mean of the cross-section
  // centres (weights: area / pi) in the image rows from the free end up to
  // and including the first one more than 18 mm from the end section.
  Vec3 tip = Vec3::Zero();
  // Unit axis direction from the base toward the tip: fingers from inside the
  // palm toward the tip, tools from the other end toward the tip.
  Vec3 direction = Vec3::Zero();
  double radius = 0.0;
  // Fingers and thumb: from where they leave the palm to the tip; tools: end to end.
  double length = 0.0;
  bool thumb = false;
};

struct HandTruth {
  int object = 0;                       // index in the scene's objects
  bool visible = false;                 // drawn in this frame
  bool inside = false;                  // drawn, and within 4 pixels of no border of either image
  bool upsideDown = false;              // fingers toward larger rows (upright: smaller rows)
  Vec3 palmPosition = Vec3::Zero();     // centre of the palm
  Vec3 palmNormal = Vec3::Zero();       // unit, out of the palm (toward the device for a palm-down hand)
  Vec3 forward = Vec3::Zero();          // unit, from the wrist toward the fingers, in the palm plane
  std::vector<PointableTruth> fingers;  // little to index finger, then the thumb
};

struct ToolTruth {
  int object = 0;
  bool visible = false;
  bool inside = false;
  PointableTruth pointable;
};

struct CylinderTruth {
  int object = 0;
  bool visible = false;
  bool inside = false;
  Vec3 centre = Vec3::Zero();
  Vec3 axis = Vec3::Zero();  // unit, perpendicular to the row plane through the centre
  double radius = 0.0;
  double length = 0.0;
};

struct FrameTruth {
  int frame = 0;
  int64_t timestamp = 0;  // microseconds
  std::array<uint8_t, 5> trailer{};
  std::vector<HandTruth> hands;
  std::vector<ToolTruth> tools;
  std::vector<CylinderTruth> cylinders;
};

// The header line's object: the scene, the seed, the image and calibration
// sizes, the calibration and the frame timing.
Value TruthHeaderToJson(const Scene& scene, const StereoRig& rig);
Value FrameTruthToJson(const FrameTruth& truth);
// False, with `truth` partly written, when a member is missing or of the wrong kind.
bool FrameTruthFromJson(const Value& value, FrameTruth& truth);

// Writes a ground-truth file line by line. Not thread-safe.
class TruthWriter {
 public:
  // Creates (replaces) the file and writes the header line; false when it cannot.
  bool Open(const std::string& path, const Scene& scene, const StereoRig& rig);
  bool Write(const FrameTruth& truth);
  // Flushes and closes; false when anything failed to be written.
  bool Close();

 private:
  std::ofstream out_;
};

// Reads a ground-truth file; false (with a reason in `error`) when it cannot
// be opened or a line is not what the writer writes.
bool ReadTruthFile(const std::string& path, Value& header, std::vector<FrameTruth>& frames, std::string& error);

}  // namespace scenegen
