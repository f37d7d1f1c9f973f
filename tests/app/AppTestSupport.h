// Shared set-up of the tray program's in-process tests: one offscreen GUI
// application for the test program, a temporary home (user folder, runtime
// folder) and working folder whose config.json turns the WebSocket off, the
// simulated device streaming a generated hand scene, and a fixture that
// builds main windows in turn with the service's links on free ports.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QProcess>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/MainWindow.h"
#include "app/MessageBoxes.h"
#include "app/platform/ProgramLauncher.h"
#include "capture/CalibrationLoading.h"
#include "capture/CameraFactory.h"
#include "capture/platform/sim/SimulatedDevice.h"
#include "runtime/LinkTable.h"
#include "runtime/Logging.h"
#include "service/Controller.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/SceneFrameSource.h"

namespace apptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes a process that the test starts with `process` end with the test
// program, however that ends: the kernel kills it when the thread that
// started it ends, and the tests start their processes on the main thread.
// (Helpers started otherwise: tests/fixtures/ChildProcess.h.)
inline void EndsWithTheTest(QProcess& process) {
  const pid_t parent = getpid();
  process.setChildProcessModifier([parent] {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  });
}

// The temporary home of this test program (made by the environment).
const fs::path& Home();
// The working folder (its config.json turns the WebSocket off).
const fs::path& WorkFolder();
// The user folder (the "Vornex" folder of the home's data folder).
fs::path UserFolder();
// Writes `text` as the working folder's config.json; without a
// "web_service_url" of its own the web service is a closed loopback port.
void WriteWorkConfig(const std::string& configurationMembers);
std::string ReadFile(const fs::path& path);

// Removes the screen locator's shared segments when no process holds them
// any more. A program killed while it held them leaves them behind, and a
// later test whose key file gets the same key would meet them. The key
// files lie in the temporary folder of the program that made them.
void RemoveStaleScreenSegments(const fs::path& temporaryFolder = {});

// Makes a folder unwritable for this process while it lives: no file can be
// made, renamed or removed in it. Permissions do that for a user; root
// passes them by, so for root the folder is also made immutable. ok() is
// false when neither works (the test then skips).
class UnwritableFolder {
 public:
  explicit UnwritableFolder(fs::path folder);
  ~UnwritableFolder();
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
  bool ok() const { return ok_; }

 private:
  bool SetImmutable(bool on);

  fs::path folder_;
  bool immutable_ = false;
  bool ok_ = false;
};

// Runs the GUI thread's events until `done` or the timeout; true when done.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10000ms);
void Pump(std::chrono::milliseconds duration);

// The bytes of a calibration file of the hand scene's rig (empty when it
// cannot be made).
std::string HandSceneCalibrationFile();

// The simulated device with the scene's calibration block (or none),
// streaming the generated hand scene.
void SetUpSimulatedDevice(bool withCalibration);

// Answers every message box with `answer` and remembers what each said.
// `whileShown`, when set, runs while the box is up (before it is answered),
// as the user's time looking at a real box, which runs its own event loop.
struct BoxRecorder {
  std::vector<MessageBoxRequest> boxes;
  QMessageBox::StandardButton answer = QMessageBox::Ok;
  std::function<void(const MessageBoxRequest&)> whileShown;
  BoxRecorder() {
    SetMessageBoxHandler([this](const MessageBoxRequest& r) {
      boxes.push_back(r);
      if (whileShown) whileShown(r);
      return answer;
    });
  }
  ~BoxRecorder() { SetMessageBoxHandler(MessageBoxHandler()); }
};

// Records the programs started and the files opened instead of starting
// or opening them.
class FakeLauncher : public ProgramLauncher {
 public:
  explicit FakeLauncher(std::vector<QString>* started, bool succeed = true,
                        std::vector<QString>* opened = nullptr)
      : started_(started), opened_(opened), succeed_(succeed) {}
  bool Start(const QString& name, QString& reason) override {
    started_->push_back(name);
    if (!succeed_) reason = "refused by the test.";
    return succeed_;
  }
  bool OpenFile(const QString& path) override {
    if (opened_) opened_->push_back(path);
    return succeed_;
  }

 private:
  std::vector<QString>* started_;
  std::vector<QString>* opened_;
  bool succeed_;
};

class AppWindowTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Builds the main window (the start-up thread begins at once), over the
  // program's start-up redirect when one is given.
  void MakeWindow(std::unique_ptr<RedirectStream> startupOutput = nullptr);
  // Builds the window and waits until the service runs (tray "Vorn device").
  void MakeRunningWindow();
  // Destroys the window (an orderly stop), as the next test needs.
  void DestroyWindow();

  std::unique_ptr<MainWindow> window_;
  std::vector<QString> started_;
  std::vector<int> requests_;
  std::vector<std::pair<QString, QString>> balloons_;
};

}  // namespace apptest
