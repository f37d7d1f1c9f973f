// The tray program for the program tests: the simulated device, streaming
// the generated hand scene (see HostScene.h) with the scene's calibration in
// its block, then the tray program's entry. Everything else is the real
// VornApp.
//
// Tests ask for more through the environment:
// - VORN_TEST_NO_DEVICE_CALIBRATION=1: the device's calibration block stays
//   empty, as a device's default;
// - VORN_TEST_LAUNCHER_RECORD=<file>: programs are not started nor files
//   opened; each call appends a line to <file> ("start <name>" or
//   "open <path>"), and an opened file's bytes are copied to <file>.opened;
// - VORN_TEST_LAUNCHER_FAIL=1: with the record, every call reports failure.
#include <QFile>
#include <QString>
#include <cstdlib>
#include <memory>

#include "app/VornApp.h"
#include "app/platform/ProgramLauncher.h"
#include "capture/platform/sim/SimulatedDevice.h"
#include "tests/app/host/HostScene.h"
#include "tools/scenegen/SceneFrameSource.h"

namespace {

// Written through at every call: the program ends without destructors.
class RecordingLauncher : public ProgramLauncher {
 public:
  RecordingLauncher(QString record, bool succeed) : record_(std::move(record)), succeed_(succeed) {}

  bool Start(const QString& name) override {
    Append("start " + name);
    return succeed_;
  }
  bool OpenFile(const QString& path) override {
    QFile in(path);
    QFile copy(record_ + ".opened");
    if (in.open(QIODevice::ReadOnly) && copy.open(QIODevice::WriteOnly | QIODevice::Truncate))
      copy.write(in.readAll());
    Append("open " + path);
    return succeed_;
  }

 private:
  void Append(const QString& line) {
    QFile file(record_);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) file.write((line + "\n").toUtf8());
  }

  QString record_;
  bool succeed_;
};

bool EnvironmentFlag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string(value) == "1";
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VORN_SIMULATED_DEVICE", "1", 1);
  scenegen::Scene scene;
  const char* still = std::getenv(apptest::kStillHandVariable);
  if (!apptest::MakeHostScene(still != nullptr && still[0] != '\0', scene)) return 3;
  auto source = std::make_unique<scenegen::SceneFrameSource>(std::move(scene));
  if (!source->Renderer().Ok()) return 3;
  SimulatedDeviceSettings settings = scenegen::SimulatedDeviceSettingsFor(source->Renderer().Rig());
  if (EnvironmentFlag("VORN_TEST_NO_DEVICE_CALIBRATION")) settings.calibration = {};
  settings.framePeriodMs = 33;
  GetSimulatedDevice().Reset(settings);
  GetSimulatedDevice().SetFrameSource(std::move(source));
  if (const char* record = std::getenv("VORN_TEST_LAUNCHER_RECORD"); record != nullptr && *record != '\0') {
    SetProgramLauncher(std::make_unique<RecordingLauncher>(QString::fromLocal8Bit(record),
                                                           !EnvironmentFlag("VORN_TEST_LAUNCHER_FAIL")));
  }
  return RunVornApp(argc, argv);
}
