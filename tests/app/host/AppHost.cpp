// The tray program for the program tests: the simulated device's default
// scene is the tests' hand scene (see HostScene.h) with the scene's
// calibration in its block, then the tray program's entry. Everything else
// is the real VornApp, so VORN_SIMULATED_DEVICE=uncalibrated gives the device
// an empty calibration block as it does for VornApp.
//
// Tests ask for more through the environment:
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
#include "capture/SimulatedDeviceSetup.h"
#include "tests/app/host/HostScene.h"
#include "tools/scenegen/SceneFrameSource.h"

namespace {

// Written through at every call: the program ends without destructors.
class RecordingLauncher : public ProgramLauncher {
 public:
  RecordingLauncher(QString record, bool succeed) : record_(std::move(record)), succeed_(succeed) {}

  bool Start(const QString& name, QString& reason) override {
    Append("start " + name);
    if (!succeed_) reason = "refused by the test host.";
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
  setenv("VORN_SIMULATED_DEVICE", "1", 0);  // unless the test chose a value
  const char* still = std::getenv(apptest::kStillHandVariable);
  const bool stillHand = still != nullptr && still[0] != '\0';
  SetSimulatedDefaultScene([stillHand](SimulatedDeviceSettings& settings,
                                       std::unique_ptr<SimulatedFrameSource>& source) {
    scenegen::Scene scene;
    if (!apptest::MakeHostScene(stillHand, scene)) return false;
    auto frames = std::make_unique<scenegen::SceneFrameSource>(std::move(scene));
    if (!frames->Renderer().Ok()) return false;
    settings = scenegen::SimulatedDeviceSettingsFor(frames->Renderer().Rig());
    settings.framePeriodMs = 33;
    source = std::move(frames);
    return true;
  });
  if (const char* record = std::getenv("VORN_TEST_LAUNCHER_RECORD"); record != nullptr && *record != '\0') {
    SetProgramLauncher(std::make_unique<RecordingLauncher>(QString::fromLocal8Bit(record),
                                                           !EnvironmentFlag("VORN_TEST_LAUNCHER_FAIL")));
  }
  return RunVornApp(argc, argv);
}
