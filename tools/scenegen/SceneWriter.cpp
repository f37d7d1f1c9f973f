/*
 * Drives a SceneRenderer frame by frame and stores the result, either through a DumpWriter as one
 * recording or as pairs of bitmaps in a folder. Both exports reuse the same left and right images
 * and one FrameTruth, which goes to a TruthWriter once the frame's images have been written. A
 * DumpWriter is set up first with the rig's calibrations, then given a mode, and acts when Update
 * is called. Errors come back as false plus a message, and a frame loop that fails deletes its
 * ground-truth file.
 */
#include "tools/scenegen/SceneWriter.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "capture/calibration/CameraInfo.h"
#include "capture/recording/DumpWriter.h"

namespace scenegen {

namespace {

std::string FrameFile(const std::string& folder, int camera, int frame) {
  // Two 32-bit ints take at most 11 characters apiece, so with "_", ".bmp" and the terminator the
  // name needs at most 28 bytes. Camera 0, frame 12 gives "0_000012.bmp".
  char name[32];
  std::snprintf(name, sizeof name, "%d_%06d.bmp", camera, frame);
  return (std::filesystem::path(folder) / name).string();
}

// A writer with the rig's calibrations, its block and the synthetic
// device's identity.
void PrepareHeader(const StereoRig& rig, DumpWriter& writer) {
  writer.SetCalibration(0, rig.Calibration(0));
  writer.SetCalibration(1, rig.Calibration(1));
  writer.SetDeviceCalibration(rig.Device());
  CameraInfo info;
  info.device_id = kSyntheticDeviceId;
  info.camera_count = 2;
  writer.SetCameraInfo(info);
}

}  // namespace

std::string DefaultTruthPath(const std::string& recording) {
  // Trailing slashes go first so that the truth file lands beside a folder, not inside it: "out/"
  // gives "out.truth.jsonl", and "a/b.bin" gives "a/b.truth.jsonl". A lone "/" is kept.
  std::string base = recording;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".bin") == 0) base.resize(base.size() - 4);
  return base + ".truth.jsonl";
}

std::string CalibrationPathForFolder(const std::string& folder) {
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "-calib.bin";
}

bool WriteCalibrationFile(const StereoRig& rig, const std::string& path, std::string& error) {
  DumpWriter writer(path);
  PrepareHeader(rig, writer);
  writer.SetMode(kDumpModeCalib);
  writer.Update();
  // An empty current path after Update is taken as the sign that the file could not be written.
  if (writer.GetCurrentPath().empty()) {
    error = "cannot write the calibration file " + path;
    return false;
  }
  return true;
}

bool WriteDump(SceneRenderer& renderer, const std::string& path, const std::string& truthPath, std::string& error) {
  std::error_code ec;
  if (!renderer.Ok()) {
    error = "the scene cannot be rendered";
    return false;
  }
  TruthWriter truth;
  if (!truthPath.empty() && !truth.Open(truthPath, renderer.GetScene(), renderer.Rig())) {
    error = "cannot write " + truthPath;
    return false;
  }
  bool ok = true;
  {
    DumpWriter writer(path);
    PrepareHeader(renderer.Rig(), writer);
    writer.SetMode(kDumpModeFrames);
    FastImage left, right;
    FrameTruth frameTruth;
    for (int f = 0; f < renderer.FrameCount() && ok; ++f) {
      if (!renderer.Render(f, left, right, &frameTruth)) {
        error = "cannot render frame " + std::to_string(f);
        ok = false;
        break;
      }
      // Images and timestamp must both be set before Update, which writes them as one frame.
      writer.SetImages(left, right);
      writer.SetFrameTimestamp(frameTruth.timestamp);
      writer.Update();
      if (writer.GetCurrentPath().empty()) {
        error = "cannot write the recording " + path;
        ok = false;
      } else if (!truthPath.empty() && !truth.Write(frameTruth)) {
        error = "cannot write " + truthPath;
        ok = false;
      }
    }
    left.Release();
    right.Release();
    // Closes the recording with "ENDD".
    writer.SetMode(kDumpModeNone);
    writer.Update();
    // Tested only while ok still holds, so an earlier error message is not overwritten. Success
    // needs the file closed and its path still set.
    if (ok && (writer.IsFileOpen() || writer.GetCurrentPath().empty())) {
      error = "cannot close the recording " + path;
      ok = false;
    }
  }
  // Close comes before the ok test, so it also runs after a failure and the file is closed before
  // it is removed below.
  if (!truthPath.empty() && !truth.Close() && ok) {
    error = "cannot write " + truthPath;
    ok = false;
  }
  // Ground truth without its recording would describe nothing.
  if (!ok && !truthPath.empty()) std::filesystem::remove(truthPath, ec);
  return ok;
}

bool WriteBitmapFolder(SceneRenderer& renderer, const std::string& folder, const std::string& truthPath,
                       std::string& error) {
  if (!renderer.Ok()) {
    error = "the scene cannot be rendered";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The error code of create_directories is not consulted; what counts is whether the folder
  // exists now.
  if (!std::filesystem::is_directory(folder)) {
    error = "cannot create the folder " + folder;
    return false;
  }
  // Frames of an earlier scene would play mixed with these.
  if (!std::filesystem::is_empty(folder, ec) || ec) {
    error = "the folder " + folder + " is not empty";
    return false;
  }
  // Opened after the emptiness check, since a truth path inside the folder would otherwise make it
  // count as not empty.
  TruthWriter truth;
  if (!truthPath.empty() && !truth.Open(truthPath, renderer.GetScene(), renderer.Rig())) {
    error = "cannot write " + truthPath;
    return false;
  }
  FastImage left, right;
  FrameTruth frameTruth;
  bool ok = true;
  for (int f = 0; f < renderer.FrameCount() && ok; ++f) {
    ok = renderer.Render(f, left, right, &frameTruth);
    if (!ok) {
      error = "cannot render frame " + std::to_string(f);
      break;
    }
    if (!left.SaveBmp(FrameFile(folder, 0, f)) || !right.SaveBmp(FrameFile(folder, 1, f))) {
      error = "cannot write the bitmaps of frame " + std::to_string(f) + " in " + folder;
      ok = false;
    }
    if (ok && !truthPath.empty() && !truth.Write(frameTruth)) {
      error = "cannot write " + truthPath;
      ok = false;
    }
  }
  left.Release();
  right.Release();
  if (!truthPath.empty() && !truth.Close() && ok) {
    error = "cannot write " + truthPath;
    ok = false;
  }
  if (!ok) {
    // Bitmaps already written stay behind, so a retry into this folder is refused until it is
    // emptied.
    if (!truthPath.empty()) std::filesystem::remove(truthPath, ec);
    return false;
  }
  // Nine frames, each with its successor, spread over the scene.
  std::ofstream good(std::filesystem::path(folder) / "goodframes.txt", std::ios::trunc);
  // The last frame with a successor is FrameCount - 2. With 100 frames, last is 98 and the integer
  // division gives 0, 12, 24 and so on up to 98; short scenes repeat numbers.
  const int last = std::max(0, renderer.FrameCount() - 2);
  for (int i = 0; i < 9; ++i) good << (i * last / 8) << (i < 8 ? ' ' : '\n');
  // Closing flushes the buffer, so the test below also catches a write that fails at that point.
  good.close();
  if (!good) {
    error = "cannot write goodframes.txt in " + folder;
    return false;
  }
  return WriteCalibrationFile(renderer.Rig(), CalibrationPathForFolder(folder), error);
}

}  // namespace scenegen
