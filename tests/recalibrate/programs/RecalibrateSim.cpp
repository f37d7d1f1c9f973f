// recalibrate_sim: the tool's main body against the simulated device, which
// streams the mirror target of a true device of the kind the device id
// names and holds a deliberately perturbed calibration block. For the
// program tests.
//
//   recalibrate_sim [--device-id ID]
//
// Lines on standard input steer the scene: "freeze" holds the current frame
// (answers "frozen <frame>"), "run" lets it move again, "hide" shows no
// target, "show" shows it again, "blocks" answers "blocks <n>" with the
// number of calibration blocks the device has committed. When the camera is
// deleted it prints "camera released <ns>" (CLOCK_REALTIME); for every score
// of the solver from its first search on "score <score> <frames in its
// history>"; at exit one
// line "committed <hex>" per block the device committed, oldest first. The
// tray program is started as by Recalibrate ("VornApp" beside this program).
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "capture/cameras/CameraBase.h"
#include "capture/platform/sim/SimulatedDevice.h"
#include "recalibrate/Recalibration.h"
#include "tests/recalibrate/RecalibrateTestSupport.h"

namespace {

// The mirror target, steerable.
class SteeredSource : public SimulatedFrameSource {
 public:
  explicit SteeredSource(scenegen::MirrorTargetOptions options) : scene_(std::move(options)) {}
  ~SteeredSource() override {
    left_.Release();
    right_.Release();
  }
  bool Render(int64_t index, int32_t width, int32_t height, std::vector<uint8_t>& frame) override {
    if (width != 640 || height != 480) return false;
    int64_t frozen = frozen_.load();
    const int at = int((frozen >= 0 ? frozen : index) % scene_.FrameCount());
    last_ = at;
    if (!scene_.Render(at, left_, right_)) return false;
    frame.resize(std::size_t(2) * width * height);
    const bool hidden = hidden_.load();
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
      frame[2 * i] = hidden ? 4 : left_.data[i];
      frame[2 * i + 1] = hidden ? 4 : right_.data[i];
    }
    return true;
  }
  int Freeze() {
    frozen_ = last_.load();
    return int(frozen_.load());
  }
  void Run() { frozen_ = -1; }
  void Hide(bool hidden) { hidden_ = hidden; }

 private:
  scenegen::MirrorTargetScene scene_;
  FastImage left_, right_;
  std::atomic<int64_t> frozen_{-1};
  std::atomic<int> last_{0};
  std::atomic<bool> hidden_{false};
};

std::string Hex(const std::array<uint8_t, 156>& block) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : block) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string deviceId = "RIG-05-S00001";
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--device-id") deviceId = argv[i + 1];
  const int revision = CameraBase<2>::RevisionOf(deviceId);
  const recaltest::TrueDevice device = recaltest::MakeTrueDevice(revision);
  SimulatedDeviceSettings settings;
  settings.deviceId = deviceId;
  settings.framePeriodMs = 12;
  const DeviceCalibration::Block perturbed = recaltest::Perturbed(device.calibration, revision).Serialize();
  std::copy(perturbed.begin(), perturbed.end(), settings.calibration.begin());
  SimulatedDevice& simulated = GetSimulatedDevice();
  simulated.Reset(settings);
  auto source = std::make_unique<SteeredSource>(recaltest::SceneOptions(device, 100000));
  SteeredSource* steer = source.get();
  simulated.SetFrameSource(std::move(source));
  setenv("VORN_SIMULATED_DEVICE", "1", 1);

  if (revision != 6) {
    // The unsupported device reads its answer from standard input itself.
    std::thread([steer, &simulated] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line == "freeze") {
          Say("frozen " + std::to_string(steer->Freeze()));
        } else if (line == "run") {
          steer->Run();
        } else if (line == "hide") {
          steer->Hide(true);
        } else if (line == "show") {
          steer->Hide(false);
        } else if (line == "blocks") {
          Say("blocks " + std::to_string(simulated.CommittedBlocks().size()));
        }
      }
    }).detach();
  }

  RecalibrateOptions options;
  options.inputFd = 0;
  options.cameraReleased = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    Say("camera released " + std::to_string(int64_t(now.tv_sec) * 1000000000 + now.tv_nsec));
  };
  options.scoreReported = [](int score, std::size_t frames) {
    if (frames >= CalibSolver::kProgressFrames + 1)
      Say("score " + std::to_string(score) + " " + std::to_string(frames));
  };
  const int code = RecalibrateMain(options);
  for (const auto& block : simulated.CommittedBlocks()) Say("committed " + Hex(block));
  simulated.SetFrameSource(nullptr);
  std::fflush(stdout);
  // The steering thread may still wait for input.
  std::_Exit(code);
}
