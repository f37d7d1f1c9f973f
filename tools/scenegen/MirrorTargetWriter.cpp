/*
 * Writes the mirror scene to disk as a frame dump or a bitmap folder, with optional ground truth
 * beside it, and builds the synthetic devices it is rendered for. A revision number becomes a
 * device, then scene options; the caller makes a scene from those and passes it to one of the two
 * write functions. Both render frame by frame into a reused pair of images and hand the matching
 * truth to MirrorTruthWriter. They stop at the first failure, leave its reason in the error string
 * and delete the truth file. PrepareHeader gives both outputs the same calibration and device
 * data.
 */
#include "tools/scenegen/MirrorTargetWriter.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "capture/calibration/CameraCalibration.h"
#include "capture/calibration/CameraInfo.h"
#include "capture/recording/DumpWriter.h"
#include "runtime/Json.h"
#include "runtime/Value.h"
#include "tools/scenegen/SceneWriter.h"

namespace scenegen {

namespace {

using P = DeviceCalibration;

constexpr const char* kFormat = "vorn-mirror-truth";
constexpr int kVersion = 1;

// Negative zeros are written as 0.
Value Number(double v) { return Value(v + 0.0); }
Value Vector(const Vec3& v) { return Value(Value::Array{Number(v.x()), Number(v.y()), Number(v.z())}); }

// Two lowercase digits for each byte, so 0x0A becomes "0a"; the third char holds the terminator.
std::string Hex(const DeviceCalibration& calibration) {
  std::string hex;
  for (uint8_t b : calibration.Serialize()) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

// "calibration" is the block the images were rendered through; "stored_calibration" appears when
// the device is to report a different one. The distances come from the scene rather than its
// options, where 0 merely asks for a derived value.
Value Header(const MirrorTargetScene& scene, const std::string& deviceId, const DeviceCalibration* stored) {
  const MirrorTargetOptions& o = scene.Options();
  Value::Object h;
  h["format"] = Value(kFormat);
  h["version"] = Value(kVersion);
  h["scene"] = Value(MirrorTargetInfo().name);
  h["description"] = Value(MirrorTargetInfo().description);
  h["seed"] = Value(static_cast<long long>(o.seed));
  h["frames"] = Value(o.frames);
  h["device_id"] = Value(deviceId);
  h["image_width"] = Value(MirrorTargetScene::kWidth);
  h["image_height"] = Value(MirrorTargetScene::kHeight);
  h["calibration"] = Value(Hex(o.calibration));
  if (stored != nullptr) h["stored_calibration"] = Value(Hex(*stored));
  Value::Array points;
  for (const Vec3& p : o.referencePoints) points.push_back(Vector(p));
  h["reference_points"] = Value(points);
  h["near_distance"] = Number(scene.NearDistance());
  h["far_distance"] = Number(scene.FarDistance());
  h["ball_radius"] = Number(o.ballRadius);
  return Value(h);
}

// "raw" is nested as camera, point, then column and row. Positions are written even when "visible"
// is false, so a reader has to look at that flag before relying on them.
Value Frame(int frame, const MirrorFrameTruth& t) {
  Value::Object f;
  f["frame"] = Value(frame);
  f["visible"] = Value(t.visible);
  f["normal"] = Vector(t.normal);
  f["distance"] = Number(t.distance);
  Value::Array points, raw;
  for (const Vec3& p : t.points) points.push_back(Vector(p));
  for (int c = 0; c < 2; ++c) {
    Value::Array camera;
    for (const auto& at : t.raw[c]) camera.push_back(Value(Value::Array{Number(at[0]), Number(at[1])}));
    raw.push_back(Value(camera));
  }
  f["points"] = Value(points);
  f["raw"] = Value(raw);
  return Value(f);
}

// The ground truth, written frame by frame.
class MirrorTruthWriter {
 public:
  bool Open(const std::string& path, const MirrorTargetScene& scene, const std::string& deviceId,
            const DeviceCalibration* stored) {
    // An empty path means no truth is wanted. The stream then stays closed, and Write and Close
    // succeed without doing anything, so callers need no special case.
    if (path.empty()) return true;
    out_.open(path, std::ios::binary | std::ios::trunc);
    if (!out_) return false;
    out_ << WriteJsonString(Header(scene, deviceId, stored), false, false) << '\n';
    return bool(out_);
  }
  bool Write(int frame, const MirrorFrameTruth& t) {
    if (!out_.is_open()) return true;
    out_ << WriteJsonString(Frame(frame, t), false, false) << '\n';
    return bool(out_);
  }
  bool Close() {
    if (!out_.is_open()) return true;
    // Flushing first brings buffered write errors, such as a full disk, into the result; the check
    // after close catches a failure of closing itself.
    out_.flush();
    const bool ok = bool(out_);
    out_.close();
    return ok && !out_.fail();
  }

 private:
  std::ofstream out_;
};

// A writer with the block's camera calibrations, the device's block (the
// stored one when given, else the scene's) and the device id; false when
// the block gives no calibration.
bool PrepareHeader(const MirrorTargetScene& scene, const std::string& deviceId,
                   const DeviceCalibration* stored, DumpWriter& writer, std::string& error) {
  for (int c = 0; c < 2; ++c) {
    CameraCalibration calibration;
    // The camera calibrations come from the scene's block even when a stored block is given, so
    // they describe the images as rendered. The stored block replaces the device's own block below
    // and nothing else.
    if (!BuildCameraCalibration(scene.Options().calibration, c, MirrorTargetScene::kWidth,
                                MirrorTargetScene::kHeight, calibration)) {
      error = "the calibration block gives no camera calibration";
      return false;
    }
    writer.SetCalibration(c, calibration);
  }
  writer.SetDeviceCalibration(stored != nullptr ? *stored : scene.Options().calibration);
  CameraInfo info;
  info.device_id = deviceId;
  info.camera_count = 2;
  writer.SetCameraInfo(info);
  return true;
}

std::string FrameFile(const std::string& folder, int camera, int frame) {
  char name[32];
  // Camera 1, frame 42 gives "1_000042.bmp". Zero padding makes name order match frame order up to
  // frame 999999.
  std::snprintf(name, sizeof name, "%d_%06d.bmp", camera, frame);
  return (std::filesystem::path(folder) / name).string();
}

}  // namespace

const SceneInfo& MirrorTargetInfo() {
  static const SceneInfo kInfo{
      "mirror-target",
      "The recalibration target: the device's three reference points seen in a plane mirror that tilts and "
      "moves nearer and farther, as small bright balls in raw VGA images through a calibration block "
      "(--revision picks the kind of device)."};
  return kInfo;
}

MirrorTargetOptions MirrorTargetOptionsFor(const MirrorTargetDevice& device, int frames) {
  // Distances and tilts stay at their default of 0, which makes the scene derive them from this
  // device's focal length and point spacing.
  MirrorTargetOptions options;
  options.calibration = device.calibration;
  options.referencePoints = device.referencePoints;
  options.frames = frames;
  return options;
}

MirrorTargetDevice MakeMirrorTargetDevice(int revision) {
  struct Kind {
    std::array<float, 6> radial;
    float rectifiedFocal, baseline, focal;
    std::array<Vec3, 3> points;
    const char* id;
  };
  const std::array<float, 6> ab = {0.9624f, -0.2805f, 0.03697f, 0.9795f, -0.4249f, 0.0526f};
  const std::array<float, 6> c = {1.272f, 0.2982f, 0.0177f, 1.464f, 0.3432f, -0.006705f};
  Kind k;
  // Revisions 2 and 3 share their geometry and differ in the id alone. A value other than 2, 3 or
  // 4 ends in the last branch.
  if (revision == 2 || revision == 3) {
    k = {ab,
         200.0f,
         50.0f,
         225.0f,
         {Vec3(-42, 0, -2.5), Vec3(0, 0, -2.5), Vec3(42, 0, -2.5)},
         revision == 2 ? "RIG-03-SYNTHETIC" : "RIG-04-SYNTHETIC"};
  } else if (revision == 4) {
    k = {ab,
         200.0f,
         40.0f,
         225.0f,
         {Vec3(-32.4, 0, -5.5), Vec3(0, 0, -5.5), Vec3(32.4, 0, -5.5)},
         "RIG-05-SYNTHETIC"};
  } else {
    k = {c, 120.0f, 40.0f, 133.0f, {Vec3(-33.85, 0, -0.1), Vec3(0, 0, -0.1), Vec3(33.85, 0, -0.1)}, "RIG-00"};
  }
  MirrorTargetDevice d;
  P& b = d.calibration;
  b.baseline = k.baseline;
  b.disparity_offset = 0.0f;
  b.time_stamp = 1700000000;
  // The horizontal field of view in whole degrees, from half the 640 pixel width over the
  // rectified focal length. A focal length of 200 gives 115.99, stored as 115; 120 gives 138.
  b.byte3 = uint8_t(2.0 * std::atan(320.0 / k.rectifiedFocal) * 180.0 / M_PI);
  const std::array<float, 3> rotation = {0.012f, -0.009f, 0.018f};
  const std::array<std::array<float, 5>, 2> own = {
      {{k.focal + 3.5f, 6.0f, -5.0f, 0.0002f, -0.0001f}, {k.focal - 2.5f, -4.0f, 4.5f, -0.0001f, 0.0002f}}};
  for (int cam = 0; cam < 2; ++cam) {
    for (int i = 0; i < 5; ++i) b.camera[cam][i] = own[cam][i];
    for (int i = 0; i < 6; ++i) b.camera[cam][5 + i] = k.radial[i];
    b.camera[cam][P::kRectFocal] = k.rectifiedFocal;
    // The two cameras are turned by the same angles in opposite directions, so their rectifying
    // rotations differ from each other as well as from identity.
    const float sign = cam == 0 ? 1.0f : -1.0f;
    for (int i = 0; i < 3; ++i) b.camera[cam][P::kAlpha + i] = sign * rotation[i];
  }
  // Keep this after the parameters are filled in. Project reads the projection matrices and the
  // valid flag, and this function assigns neither itself.
  b.BuildRotations();
  d.referencePoints = k.points;
  // Offsets below a millimetre move the points off the nominal row, so they are no longer exactly
  // in line: for revision 2 the first becomes (-41.7, 0.25, -1.7).
  d.referencePoints[0] += Vec3(0.3, 0.25, 0.8);
  d.referencePoints[1] += Vec3(-0.2, 0.15, 0.5);
  d.referencePoints[2] += Vec3(-0.25, -0.2, 0.9);
  d.deviceId = k.id;
  return d;
}

bool WriteMirrorTargetDump(const MirrorTargetScene& scene, const std::string& deviceId, int64_t frameInterval,
                           const std::string& path, const std::string& truthPath, std::string& error,
                           const DeviceCalibration* stored) {
  std::error_code ec;
  MirrorTruthWriter truth;
  // Opened before the recording, so an unusable truth path is reported before a DumpWriter exists.
  if (!truth.Open(truthPath, scene, deviceId, stored)) {
    error = "cannot write " + truthPath;
    return false;
  }
  bool ok = true;
  {
    DumpWriter writer(path);
    ok = PrepareHeader(scene, deviceId, stored, writer, error);
    if (ok) writer.SetMode(kDumpModeFrames);
    FastImage left, right;
    MirrorFrameTruth t;
    for (int f = 0; f < scene.FrameCount() && ok; ++f) {
      if (!scene.Render(f, left, right, &t)) {
        error = "cannot render frame " + std::to_string(f);
        ok = false;
        break;
      }
      writer.SetImages(left, right);
      // Computed in 64 bits from a base of one second: an interval of 16666 puts frame 2 at
      // 1033332.
      writer.SetFrameTimestamp(1000000 + frameInterval * f);
      writer.Update();
      // Update reports nothing directly here; an empty current path is taken as a failed write.
      if (writer.GetCurrentPath().empty()) {
        error = "cannot write the recording " + path;
        ok = false;
      } else if (!truth.Write(f, t)) {
        error = "cannot write " + truthPath;
        ok = false;
      }
    }
    left.Release();
    right.Release();
    // Runs after a failure too, so that the recording is ended on both paths. A success then has
    // to show a closed file and a path that is still set.
    writer.SetMode(kDumpModeNone);
    writer.Update();
    if (ok && (writer.IsFileOpen() || writer.GetCurrentPath().empty())) {
      error = "cannot close the recording " + path;
      ok = false;
    }
  }
  // Close is the left operand so that it runs even after an earlier failure, before the file is
  // removed. Testing ok keeps the first error message.
  if (!truth.Close() && ok) {
    error = "cannot write " + truthPath;
    ok = false;
  }
  // Ground truth without its recording would describe nothing.
  if (!ok && !truthPath.empty()) std::filesystem::remove(truthPath, ec);
  return ok;
}

bool WriteMirrorTargetBitmaps(const MirrorTargetScene& scene, const std::string& deviceId,
                              const std::string& folder, const std::string& truthPath, std::string& error,
                              const DeviceCalibration* stored) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The folder may exist already, so success is judged by whether it is there now and not by what
  // create_directories returned.
  if (!std::filesystem::is_directory(folder)) {
    error = "cannot create the folder " + folder;
    return false;
  }
  // Frames of an earlier scene would play mixed with these.
  if (!std::filesystem::is_empty(folder, ec) || ec) {
    // A folder that cannot be read also ends here, since is_empty returns false on error.
    error = "the folder " + folder + " is not empty";
    return false;
  }
  MirrorTruthWriter truth;
  // Opened after the emptiness check, so a truth file placed inside the folder does not trip it.
  if (!truth.Open(truthPath, scene, deviceId, stored)) {
    error = "cannot write " + truthPath;
    return false;
  }
  FastImage left, right;
  MirrorFrameTruth t;
  bool ok = true;
  for (int f = 0; f < scene.FrameCount() && ok; ++f) {
    if (!scene.Render(f, left, right, &t)) {
      error = "cannot render frame " + std::to_string(f);
      ok = false;
    } else if (!left.SaveBmp(FrameFile(folder, 0, f)) || !right.SaveBmp(FrameFile(folder, 1, f))) {
      error = "cannot write the bitmaps of frame " + std::to_string(f) + " in " + folder;
      ok = false;
    } else if (!truth.Write(f, t)) {
      error = "cannot write " + truthPath;
      ok = false;
    }
  }
  left.Release();
  right.Release();
  if (!truth.Close() && ok) {
    error = "cannot write " + truthPath;
    ok = false;
  }
  // The calibration file comes last, once the bitmaps and truth are complete. After a failure the
  // bitmaps already written remain, and the same folder is then refused as not empty until it is
  // cleared.
  if (ok) {
    DumpWriter writer(CalibrationPathForFolder(folder));
    ok = PrepareHeader(scene, deviceId, stored, writer, error);
    if (ok) {
      writer.SetMode(kDumpModeCalib);
      writer.Update();
      if (writer.GetCurrentPath().empty()) {
        error = "cannot write the calibration file " + CalibrationPathForFolder(folder);
        ok = false;
      }
    }
  }
  if (!ok && !truthPath.empty()) std::filesystem::remove(truthPath, ec);
  return ok;
}

}  // namespace scenegen
