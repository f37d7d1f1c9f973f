// scenegen: writes a named synthetic scene as a recording (dump file) or a
// bitmap folder, with its ground truth. See --help.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/ConfigDefaults.h"
#include "tools/scenegen/CalibrationQuality.h"
#include "tools/scenegen/MirrorTargetWriter.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/SceneRenderer.h"
#include "tools/scenegen/SceneWriter.h"

namespace {

// The caller picks the stream: stdout when help was asked for, stderr after a wrong command line.
// The exit code is left to the caller as well.
void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: scenegen --scene NAME [options] (--dump FILE | --bitmaps FOLDER)\n"
               "       scenegen --scene mirror-target [--revision N] [--block FILE] --measure FILE\n"
               "       scenegen --list\n"
               "options:\n"
               "  --seed N        noise and the small offset of each object (default 1)\n"
               "  --mode MODE     camera mode: HVGA (640 x 240, default) or VGA (640 x 480)\n"
               "  --distorted     a calibration with lens distortion (raw images)\n"
               "  --frames N      number of frames instead of the scene's own\n"
               "  --truth FILE    ground truth (default: the output's name with .truth.jsonl)\n"
               "  --dump FILE     write a frame dump\n"
               "  --bitmaps DIR   write a bitmap folder and its calibration file DIR-calib.bin\n"
               "mirror-target only (always raw VGA images):\n"
               "  --revision N    the kind of device: 2 or 3, 4 (default), 1 (any other)\n"
               "  --block FILE    render through this 156-byte calibration block instead of the\n"
               "                  kind's own (its lens coefficients, f_r and a positive baseline)\n"
               "  --drift         the recording's device holds that block drifted, as a stored\n"
               "                  calibration drifts (focal lengths, a principal point, the\n"
               "                  rectification), for the recalibration tool to correct\n"
               "  --measure FILE  instead of writing: how well the 156-byte block in FILE\n"
               "                  measures the target's view (rows apart, depth error)\n");
}

// Accepts a number only when it fills the whole text: "12x" stops at the x and an empty text
// leaves end at its start, so both fail. The limits are inclusive, and out is written only on
// success.
bool ParseInt(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || end == text || v < min || v > max) return false;
  out = v;
  return true;
}

// A 156-byte calibration block from a file: false, with the reason, when
// the file is not one.
bool ReadBlock(const std::string& file, DeviceCalibration& out, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  DeviceCalibration::Block block{};
  in.read(reinterpret_cast<char*>(block.data()), std::streamsize(block.size()));
  // A short file fails the read and a longer one still has a byte to peek at, so just a file of
  // exactly the block's size passes.
  if (!in || in.peek() != std::char_traits<char>::eof()) {
    error = file + " is not a file of " + std::to_string(block.size()) + " bytes";
    return false;
  }
  // True means only that the size was right. Whether the content is a calibration is in out.valid,
  // which the callers or QualityText test.
  out = DeviceCalibration::Parse(block);
  return true;
}

// How well `block` measures the scene's view: on points where the mirror
// shows the reference points (about twice the mirror's distance).
std::string QualityText(const DeviceCalibration& block, const scenegen::MirrorTargetScene& scene) {
  // An invalid block is described in words instead of being measured, so the sentence can be
  // printed in either case.
  if (!block.valid) return "holds no calibration";
  const double nearZ = 2.0 * scene.NearDistance(), farZ = 2.0 * scene.FarDistance();
  // The points come from the calibration the scene is rendered through, not from the block being
  // measured. That makes the scene the reference, and the block's errors are its departure from
  // it.
  const auto points = scenegen::HeldOutPoints(scene.Options().calibration, 200, nearZ, farZ);
  const scenegen::CalibrationQuality q = scenegen::MeasureCalibration(block, points);
  char text[160];
  std::snprintf(text, sizeof text,
                "rectified rows %.2f px apart, depth error %.1f mm (RMS over %zu points at %.0f to %.0f mm)",
                q.rowMismatch, q.depthError, points.size(), nearZ, farZ);
  return text;
}

// The options that apply to the mirror target alone, gathered while the command line is read. An
// empty file name means the option was not given.
struct MirrorRequest {
  int revision = 4;
  std::string blockFile;    // render through this block instead of the kind's
  bool drift = false;       // the device holds the block drifted
  std::string measureFile;  // measure this block instead of writing
};

// The mirror target for a kind of device (or through a block of one's own).
int WriteMirrorTarget(const MirrorRequest& request, const scenegen::SceneOptions& sceneOptions,
                      const std::string& dump, const std::string& bitmaps, std::string truth) {
  // The revision supplies the whole device. A block file then replaces only its calibration, so
  // the device id still follows the revision.
  scenegen::MirrorTargetDevice device = scenegen::MakeMirrorTargetDevice(request.revision);
  std::string error;
  if (!request.blockFile.empty()) {
    if (!ReadBlock(request.blockFile, device.calibration, error)) {
      std::fprintf(stderr, "scenegen: %s\n", error.c_str());
      return 2;
    }
    // ReadBlock checks no more than the size, so the content is checked here. Writing the baseline
    // test as a negated comparison refuses NaN along with zero and negative values.
    if (!device.calibration.valid || !(device.calibration.baseline > 0.0f)) {
      std::fprintf(stderr, "scenegen: %s holds no usable calibration with a positive baseline\n",
                   request.blockFile.c_str());
      return 2;
    }
  }
  // Has to follow the block replacement, since the options are made from the device as it stands.
  // A frame count that is not positive counts as not given and becomes 600, about 10.4 seconds at
  // 57.5 frames per second.
  scenegen::MirrorTargetOptions options =
      scenegen::MirrorTargetOptionsFor(device, sceneOptions.frames > 0 ? sceneOptions.frames : 600);
  options.seed = sceneOptions.seed;
  const scenegen::MirrorTargetScene scene(options);
  // Measuring needs the scene for its distances and calibration, but returns before an output path
  // is chosen or anything is written. A file of the right size that holds no calibration is still
  // reported with exit code 0.
  if (!request.measureFile.empty()) {
    DeviceCalibration measured;
    if (!ReadBlock(request.measureFile, measured, error)) {
      std::fprintf(stderr, "scenegen: %s\n", error.c_str());
      return 2;
    }
    std::printf("scenegen: %s: %s\n", request.measureFile.c_str(), QualityText(measured, scene).c_str());
    return 0;
  }
  // The drifted block is kept in a local because stored points at it until the end of the
  // function. The scene was already built from the undrifted calibration, so the drift reaches
  // only the block handed to the writers.
  const DeviceCalibration drifted = scenegen::DriftedBlock(device.calibration, request.revision);
  const DeviceCalibration* stored = request.drift ? &drifted : nullptr;
  const std::string output = dump.empty() ? bitmaps : dump;
  // Exactly one of dump and bitmaps is non-empty when not measuring, as main has checked, so
  // output names a real target here.
  if (truth.empty()) truth = scenegen::DefaultTruthPath(output);
  // At the VGA frame rate of the device, 57.5 fps.
  const bool ok =
      dump.empty()
          ? scenegen::WriteMirrorTargetBitmaps(scene, device.deviceId, bitmaps, truth, error, stored)
          : scenegen::WriteMirrorTargetDump(scene, device.deviceId, 17391, dump, truth, error, stored);
  if (!ok) {
    std::fprintf(stderr, "scenegen: %s\n", error.c_str());
    return 1;
  }
  std::printf("scenegen: mirror-target: %d frames of 640 x 480 (device %s) to %s, ground truth %s\n",
              scene.FrameCount(), device.deviceId.c_str(), output.c_str(), truth.c_str());
  // Gives the same figures --measure would for this block, so the error put in can be compared
  // with what is left after a recalibration.
  if (stored)
    std::printf("scenegen: the device holds a drifted calibration: %s\n",
                QualityText(*stored, scene).c_str());
  return 0;
}

}  // namespace

// Reads all arguments first, then checks how they combine, then takes either the mirror target's
// path or the ordinary scene's. The exit code is 0 on success, 2 when the request itself is wrong,
// and 1 when a sound request cannot be rendered or written.
int main(int argc, char** argv) {
  std::string name, dump, bitmaps, truth;
  bool truthGiven = false, modeGiven = false;
  long revision = 4;
  MirrorRequest mirror;
  scenegen::SceneOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it as an option. It does not look at the text: "--scene --list" asks for a scene named
    // "--list". With nothing left it ends the program with code 2.
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "scenegen: %s needs %s\n", arg.c_str(), what);
        std::exit(2);
      }
      return argv[++i];
    };
    long number = 0;
    // Help and the list act as soon as they are reached, so later arguments are not looked at,
    // while a mistake before them is still reported first.
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--list") {
      for (const scenegen::SceneInfo& s : scenegen::SceneCatalog())
        std::printf("%-20s %s\n", s.name.c_str(), s.description.c_str());
      // The mirror target is listed separately because its information comes from its own function
      // and not from the catalog loop. This local hides the request of the same name within the
      // branch.
      const scenegen::SceneInfo& mirror = scenegen::MirrorTargetInfo();
      std::printf("%-20s %s\n", mirror.name.c_str(), mirror.description.c_str());
      return 0;
    } else if (arg == "--revision") {
      if (!ParseInt(value("a number"), 0, 255, revision)) {
        std::fprintf(stderr, "scenegen: --revision needs a number from 0 to 255\n");
        return 2;
      }
    } else if (arg == "--block") {
      mirror.blockFile = value("a file");
    } else if (arg == "--drift") {
      mirror.drift = true;
    } else if (arg == "--measure") {
      mirror.measureFile = value("a file");
    } else if (arg == "--scene") {
      name = value("a name");
    } else if (arg == "--seed") {
      if (!ParseInt(value("a number"), 0, 4294967295L, number)) {
        std::fprintf(stderr, "scenegen: --seed needs a number from 0 to 4294967295\n");
        return 2;
      }
      // The range just checked is that of 32 unsigned bits, so the cast loses nothing.
      options.seed = static_cast<uint32_t>(number);
    } else if (arg == "--frames") {
      // Zero is refused because WriteMirrorTarget reads a count of 0 as no count given.
      if (!ParseInt(value("a number"), 1, 100000, number)) {
        std::fprintf(stderr, "scenegen: --frames needs a number from 1 to 100000\n");
        return 2;
      }
      options.frames = static_cast<int>(number);
    } else if (arg == "--mode") {
      const std::string mode = value("HVGA or VGA");
      // Remembered apart from the mode itself, so that the mirror target can tell an explicit HVGA
      // from a default nobody asked for.
      modeGiven = true;
      if (mode == "HVGA") {
        options.mode = CameraMode::HVGA;
      } else if (mode == "VGA") {
        options.mode = CameraMode::VGA;
      } else {
        std::fprintf(stderr, "scenegen: --mode is HVGA or VGA\n");
        return 2;
      }
    } else if (arg == "--distorted") {
      options.distorted = true;
    } else if (arg == "--truth") {
      truth = value("a file");
      truthGiven = true;
    } else if (arg == "--dump") {
      dump = value("a file");
    } else if (arg == "--bitmaps") {
      bitmaps = value("a folder");
    } else {
      std::fprintf(stderr, "scenegen: unknown argument %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  const bool measuring = !mirror.measureFile.empty();
  // When measuring, neither output may be named. Otherwise exactly one must be: the two empty()
  // results are equal both when neither is given and when both are.
  if (name.empty() || (measuring ? !(dump.empty() && bitmaps.empty()) : dump.empty() == bitmaps.empty())) {
    Usage(stderr);
    return 2;
  }
  // Handled before MakeScene, as this target has its own options, scene type and writers.
  if (name == scenegen::MirrorTargetInfo().name) {
    if ((modeGiven && options.mode != CameraMode::VGA) || options.distorted) {
      std::fprintf(stderr,
                   "scenegen: the mirror target is always raw VGA images (no --mode HVGA, no --distorted)\n");
      return 2;
    }
    mirror.revision = int(revision);
    return WriteMirrorTarget(mirror, options, dump, bitmaps, truthGiven ? truth : std::string());
  }
  // Reached only for other scenes, where these options would have no effect. They are refused so
  // that nobody takes the output for a drifted or measured one.
  if (!mirror.blockFile.empty() || mirror.drift || measuring) {
    std::fprintf(stderr, "scenegen: --block, --drift and --measure are for the mirror target only\n");
    return 2;
  }
  scenegen::Scene scene;
  if (!scenegen::MakeScene(name, options, scene)) {
    std::fprintf(stderr, "scenegen: no scene named %s (see --list)\n", name.c_str());
    return 2;
  }
  // The renderer is made from the finished scene and asked whether it is usable before any output
  // is started. The name was valid by then, hence code 1 and not 2.
  scenegen::SceneRenderer renderer(scene);
  if (!renderer.Ok()) {
    std::fprintf(stderr, "scenegen: scene %s cannot be rendered\n", name.c_str());
    return 1;
  }
  // One of the two names is empty here, so the other is the output, and the same test picks the
  // matching writer below.
  const std::string output = dump.empty() ? bitmaps : dump;
  if (!truthGiven) truth = scenegen::DefaultTruthPath(output);
  std::string error;
  const bool ok = dump.empty() ? scenegen::WriteBitmapFolder(renderer, bitmaps, truth, error)
                               : scenegen::WriteDump(renderer, dump, truth, error);
  if (!ok) {
    std::fprintf(stderr, "scenegen: %s\n", error.c_str());
    return 1;
  }
  std::printf("scenegen: %s: %d frames of %d x %d to %s, ground truth %s\n", name.c_str(),
              renderer.FrameCount(), renderer.Width(), renderer.Height(), output.c_str(), truth.c_str());
  return 0;
}
