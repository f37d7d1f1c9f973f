// The main window as the user meets it: the menu and what each entry does,
// the back end's events (called from a worker thread) and the tray states
// they give, with and without the service's controller, the log window and
// every text the windows show.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <functional>
#include <iostream>
#include <system_error>

#include "app/AppTexts.h"
#include "app/BugReporter.h"
#include "app/NetworkManager.h"
#include "app/SettingsWindow.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"
#include "runtime/SystemUtilities.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using namespace apptest;

class MainWindowTest : public AppWindowTest {
 protected:
  // Calls `forward` on a worker thread (as the back end does), then runs the
  // queued slots.
  void FromWorker(void (*forward)()) {
    std::thread worker(forward);
    worker.join();
    Pump(100ms);
  }
  QString ToolTip() const { return window_->TrayIcon()->toolTip(); }
};

TEST_F(MainWindowTest, TheMenuHoldsItsEntriesInOrder) {
  MakeWindow();
  QStringList entries;
  for (QAction* action : window_->TrayMenu()->actions())
    entries << (action->isSeparator() ? "-" : action->text());
  EXPECT_EQ(entries, (QStringList{"Settings...", "-", "Visualizer...", "Check for Updates",
                                  "Recalibrate Device", "Report Bug...", "Open Log", "About", "-", "Exit"}));
  EXPECT_EQ(window_->windowTitle(), "Vorn Software");
  EXPECT_TRUE(window_->TrayIcon()->isVisible());
  // Both web-service entries work.
  const QList<QAction*> actions = window_->TrayMenu()->actions();
  EXPECT_TRUE(actions[3]->isEnabled());
  EXPECT_TRUE(actions[5]->isEnabled());
  EXPECT_TRUE(actions[0]->isEnabled());
}

TEST_F(MainWindowTest, EachMenuEntryDoesItsPart) {
  MakeRunningWindow();
  BoxRecorder boxes;
  QAction* settings = window_->TrayMenu()->actions()[0];
  QAction* visualizer = window_->TrayMenu()->actions()[2];
  QAction* openLog = window_->TrayMenu()->actions()[6];
  QAction* about = window_->TrayMenu()->actions()[7];

  settings->trigger();
  EXPECT_TRUE(window_->Settings()->isVisible());
  EXPECT_EQ(window_->Settings()->windowTitle(), "Vorn Software Settings");

  visualizer->trigger();
  EXPECT_EQ(started_, (std::vector<QString>{"Handview"}));
  EXPECT_FALSE(window_->Exiting()) << "the tray keeps running";

  openLog->trigger();
  EXPECT_TRUE(window_->LogWindow()->isVisible());
  EXPECT_EQ(window_->LogWindow()->windowTitle(), "Vorn Software Log");

  about->trigger();
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].title, "About Vorn Software");
  EXPECT_TRUE(boxes.boxes[0].text.startsWith(
      "<b>Vornex Developer Beta</b><br>Vorn software version 0.7.3 (build 2234)<br><br>Website: <a href='"));

  // Closing a window hides it and the program goes on.
  window_->LogWindow()->close();
  window_->Settings()->close();
  Pump(100ms);
  EXPECT_FALSE(window_->LogWindow()->isVisible());
  EXPECT_FALSE(window_->Exiting());
  EXPECT_TRUE(window_->TrayIcon()->isVisible());

  // A double click toggles the log window; other clicks do nothing.
  window_->TrayIconActivated(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(window_->LogWindow()->isVisible());
  window_->TrayIconActivated(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(window_->LogWindow()->isVisible());
  window_->TrayIconActivated(QSystemTrayIcon::DoubleClick);
  EXPECT_FALSE(window_->LogWindow()->isVisible());

  QAction* exit = window_->TrayMenu()->actions()[9];
  exit->trigger();
  EXPECT_TRUE(window_->Exiting());
  EXPECT_EQ(window_->ExitCode(), 0);
  EXPECT_FALSE(window_->TrayIcon()->isVisible());
  EXPECT_EQ(window_->GetController(), nullptr) << "the controller is stopped and deleted";
  EXPECT_EQ(RegisteredUserInterfaceLink(), nullptr);
  EXPECT_EQ(PeekCamera(), nullptr);
}

// "Visualizer..." starts the viewer from the program's folder; when it cannot,
// a box names the program and the reason, and the tray runs on.
TEST_F(MainWindowTest, AProgramThatCannotStartIsNamedWithTheReason) {
  MakeWindow();
  const fs::path folder = Home() / "programs";
  fs::create_directories(folder);
  SetProgramLauncher(std::make_unique<DetachedProgramLauncher>(QString::fromStdString(folder.string())));
  QAction* visualizer = window_->TrayMenu()->actions()[2];
  const std::string viewer = (folder / "Handview").string();
  const fs::path started = Home() / "viewer-started";
  struct Case {
    const char* what;
    std::string script;  // empty: no file; else the file's text
    fs::perms perms;
    std::string reason;  // empty: it starts
  } cases[] = {
      {"missing", "", fs::perms::none, viewer + " does not exist."},
      {"not executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write,
       viewer + " is not an executable file."},
      {"a folder", "/", fs::perms::owner_all, viewer + " is not an executable file."},
      {"executable", "#!/bin/sh\ntouch '" + started.string() + "'\n", fs::perms::owner_all, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(viewer);
    if (c.script == "/") {
      fs::create_directory(viewer);
    } else if (!c.script.empty()) {
      fixtures::WriteFile(viewer, c.script);
      fs::permissions(viewer, c.perms);
    }
    BoxRecorder boxes;
    visualizer->trigger();
    if (c.reason.empty()) {
      EXPECT_TRUE(boxes.boxes.empty());
      EXPECT_TRUE(PumpUntil([&] { return fs::exists(started); }, 10000ms)) << "the viewer ran";
    } else {
      ASSERT_EQ(boxes.boxes.size(), 1u);
      EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Warning);
      EXPECT_EQ(boxes.boxes[0].title, "Vorn Software");
      EXPECT_EQ(boxes.boxes[0].text.toStdString(), "Could not start Handview.\n\n" + c.reason);
    }
    EXPECT_FALSE(window_->Exiting());
  }
}

TEST_F(MainWindowTest, RecalibrateAsksFirstAndExitsOnlyWhenTheToolStarts) {
  MakeRunningWindow();
  QAction* recalibrate = window_->TrayMenu()->actions()[4];
  {
    BoxRecorder boxes;
    boxes.answer = QMessageBox::Cancel;
    recalibrate->trigger();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].title, "Recalibrate Device?");
    EXPECT_EQ(boxes.boxes[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_TRUE(started_.empty());
    EXPECT_FALSE(window_->Exiting());
  }
  {
    // The tool cannot start: a warning, and the tray keeps running.
    SetProgramLauncher(std::make_unique<FakeLauncher>(&started_, false));
    BoxRecorder boxes;
    recalibrate->trigger();
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[1].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.boxes[1].title, "Vorn Software");
    EXPECT_EQ(boxes.boxes[1].text, "Could not start Recalibrate.\n\nrefused by the test.");
    EXPECT_FALSE(window_->Exiting());
  }
  {
    started_.clear();
    SetProgramLauncher(std::make_unique<FakeLauncher>(&started_, true));
    BoxRecorder boxes;
    recalibrate->trigger();
    EXPECT_EQ(started_, (std::vector<QString>{"Recalibrate"}));
    EXPECT_TRUE(window_->Exiting());
    EXPECT_EQ(window_->ExitCode(), 0);
  }
}

TEST_F(MainWindowTest, ARevisionSixDeviceIsRefused) {
  SimulatedDeviceSettings settings;
  settings.deviceId = "ZQ-01-S00001";  // ids of the unsupported batch start with "ZQ"
  GetSimulatedDevice().Reset(settings);
  ASSERT_EQ(CameraBase<2>::RevisionOf(settings.deviceId), 6);
  MakeWindow();
  ASSERT_TRUE(PumpUntil([this] { return window_->GetController() != nullptr; }));
  BoxRecorder boxes;
  window_->RunDeviceCalibration();
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Information);
  EXPECT_EQ(boxes.boxes[0].text.toStdString(), apptext::kRevisionRefusalText);
  EXPECT_TRUE(started_.empty());
  EXPECT_FALSE(window_->Exiting());
}

TEST_F(MainWindowTest, EventsFromAWorkerGiveTheTrayStates) {
  MakeRunningWindow();
  EXPECT_EQ(ToolTip(), "Vorn device");
  EXPECT_TRUE(window_->Settings()->TrackingGroup()->isEnabled());

  struct Step {
    void (*forward)();
    const char* toolTip;  // null: the tool tip is left to the animation
    const char* trayText;
    int trayColour;
    bool animating;
    const char* balloon;
    bool trackingEnabled;
  };
  const Step steps[] = {
      {NotifyDeviceUnplugged, "Vorn device is unplugged", nullptr, -1, false, nullptr, false},
      {NotifyDevicePluggedIn, nullptr, "Vorn software initializing...", 1, true, nullptr, true},
      {NotifyResumeApp, "Vorn device", nullptr, -1, false, nullptr, true},
      {NotifyUpdatingFirmware, nullptr, "Vorn device firmware update in progress", 2, true,
       "Firmware Update in Progress", true},
      {NotifyFinishedFirmware, "Searching for Vorn device...", nullptr, -1, false, "Firmware Update Complete",
       true},
  };
  for (const Step& step : steps) {
    balloons_.clear();
    FromWorker(step.forward);
    if (step.toolTip != nullptr) {
      EXPECT_EQ(ToolTip().toStdString(), step.toolTip);
    }
    if (step.trayText != nullptr) {
      EXPECT_EQ(window_->TrayText().toStdString(), step.trayText);
      EXPECT_EQ(window_->TrayColourValue(), step.trayColour);
      // The first animated image is drawn at the first tick.
      Pump(250ms);
      EXPECT_EQ(ToolTip().toStdString(), step.trayText);
    }
    EXPECT_EQ(window_->AnimationRunning(), step.animating) << (step.toolTip ? step.toolTip : step.trayText);
    if (step.balloon != nullptr) {
      ASSERT_EQ(balloons_.size(), 1u);
      EXPECT_EQ(balloons_[0].first.toStdString(), step.balloon);
    } else {
      EXPECT_TRUE(balloons_.empty());
    }
    EXPECT_EQ(window_->Settings()->TrackingGroup()->isEnabled(), step.trackingEnabled);
  }
  // The firmware update showed the log window.
  EXPECT_TRUE(window_->LogWindow()->isVisible());
  // A fixed state keeps the animated text and colour.
  EXPECT_EQ(window_->TrayText().toStdString(), "Vorn device firmware update in progress");

  // An automatic dump's path reaches the GUI as the same file: its bytes
  // (UTF-8, as the system names files) come back unchanged.
  QString dumped;
  QObject::connect(window_.get(), &MainWindow::AutoDumpSavedSignal,
                   [&dumped](const QString& p) { dumped = p; });
  const std::string dumpPath = "/tmp/d\xc3\xa9p \xe6\x95\xb0.bin";
  std::thread([&dumpPath] { NotifyAutoDumpSaved(dumpPath); }).join();
  Pump(50ms);
  EXPECT_EQ(dumped, QString::fromUtf8("/tmp/d\u00e9p \u6570.bin"));
  EXPECT_EQ(QFile::encodeName(dumped).toStdString(), dumpPath);
  // An automatic update check that fails (the tests' web service is a
  // closed port) shows nothing and gives the menu entry back.
  BoxRecorder boxes;
  FromWorker(NotifyCheckForUpdates);
  EXPECT_TRUE(PumpUntil([this] { return window_->TrayMenu()->actions()[3]->isEnabled(); }, 5000ms));
  Pump(100ms);
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(MainWindowTest, ReportBugOpensTheDialogAndAutoSendComesFromTheSettings) {
  MakeWindow();
  QAction* reportBug = window_->TrayMenu()->actions()[5];
  ASSERT_EQ(reportBug->text(), "Report Bug...");
  reportBug->trigger();
  EXPECT_TRUE(window_->BugReports()->Dialog()->isVisible());
  EXPECT_EQ(window_->BugReports()->Dialog()->windowTitle(), "Vorn Bug Report");
  ASSERT_NE(window_->Network(), nullptr);

  EXPECT_FALSE(window_->BugReports()->AutoSend()) << "off unless the user allowed it";
  emit window_->Settings()->AutoSendBugsToggled(true);
  EXPECT_TRUE(window_->BugReports()->AutoSend());
  EXPECT_NE(ReadFile(UserFolder() / "config.json").find("\"auto_send_bug_reports\": true"),
            std::string::npos);
  emit window_->Settings()->AutoSendBugsToggled(false);
  EXPECT_FALSE(window_->BugReports()->AutoSend());
  window_->Exit();
  EXPECT_FALSE(window_->BugReports()->Dialog()->isVisible()) << "Exit hides it with the other windows";
}

// An exit while the start-up thread waits for a device that is not there
// tells the wait to stop: the controller is built without its device, then
// stopped and deleted; no thread goes on building after the window has gone.
TEST_F(MainWindowTest, AnExitStopsTheWaitForADevice) {
  GetSimulatedDevice().Unplug();
  MakeWindow();
  Pump(300ms);
  ASSERT_EQ(window_->GetController(), nullptr);
  const auto start = std::chrono::steady_clock::now();
  window_->Exit();
  const auto took = std::chrono::steady_clock::now() - start;
  // Far below the device's absence: it never comes back.
  EXPECT_LT(took, 2500ms) << "the exit waited for the device";
  RecordProperty("exit_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(window_->Exiting());
  EXPECT_EQ(window_->GetController(), nullptr) << "built, then stopped and deleted by the exit";
  window_.reset();
  QCoreApplication::processEvents();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(PeekCamera(), nullptr) << "no thread went on building after the window had gone";
}

// Hiding on the way out: the link first, then the update window, the tray
// icon and the main window, then the program's other windows.
TEST_F(MainWindowTest, HideAllWindowsKeepsItsOrder) {
  MakeWindow();
  QWidget* const windows[] = {window_.get(), window_->UpdateWindow(), window_->Settings(),
                              window_->LogWindow()};
  const char* const names[] = {"main", "update", "settings", "log"};
  for (QWidget* w : windows) w->show();
  Pump(50ms);
  struct Recorder : QObject {
    std::function<void(QObject*)> hidden;
    bool eventFilter(QObject* object, QEvent* event) override {
      if (event->type() == QEvent::Hide) hidden(object);
      return false;
    }
  } recorder;
  QStringList order;
  recorder.hidden = [&](QObject* object) {
    for (int i = 0; i < 4; ++i) {
      if (object != windows[i]) continue;
      order << QString("%1 link=%2 tray=%3")
                   .arg(names[i])
                   .arg(RegisteredUserInterfaceLink() != nullptr)
                   .arg(window_->TrayIcon()->isVisible());
    }
  };
  for (QWidget* w : windows) w->installEventFilter(&recorder);
  window_->HideAllWindows();
  for (QWidget* w : windows) w->removeEventFilter(&recorder);
  EXPECT_EQ(order, (QStringList{"update link=0 tray=1", "main link=0 tray=0", "settings link=0 tray=0",
                                "log link=0 tray=0"}));
}

// Lines written while the window is being built (the configuration store's
// word on keys it does not know, on run-time-only keys that a file cannot
// set, and on a file that holds no settings object) reach the log window
// once it is there, each file named.
TEST_F(MainWindowTest, LinesWrittenWhileTheWindowIsBuiltReachTheLogWindow) {
  WriteWorkConfig(
      "\"no_such_setting\": 1, \"nor_this_one\": true, \"camera_specification_0\": \"recording.bin\"");
  // The user's file with its settings at the top level, outside "configuration".
  fs::create_directories(UserFolder());
  fixtures::WriteFile(UserFolder() / "config.json", "{\"low_resource_mode\": true}\n");
  MakeWindow();
  const QStringList lines = window_->LogWindow()->toPlainText().split('\n');
  EXPECT_TRUE(lines.contains("Ignoring invalid attribute: no_such_setting"))
      << lines.join('\n').toStdString();
  EXPECT_TRUE(lines.contains("Ignoring invalid attribute: nor_this_one"));
  const std::string work = (fs::current_path() / "config.json").string();
  EXPECT_TRUE(lines.contains(QString::fromStdString("Ignoring run-time-only settings of " + work +
                                                    " (never taken from a file): camera_specification_0")))
      << lines.join('\n').toStdString();
  EXPECT_TRUE(lines.contains(QString::fromStdString(
      "No settings taken from " + UserFilePath("config.json") +
      ": it holds no object \"configuration\" (the settings go in {\"configuration\": {...}})")))
      << lines.join('\n').toStdString();
  bool lowResource = true;
  ASSERT_TRUE(LoadAttribute("low_resource_mode", lowResource));
  EXPECT_FALSE(lowResource);
  std::string recording = "?";
  ASSERT_TRUE(LoadAttribute("camera_specification_0", recording));
  EXPECT_EQ(recording, "");
}

// Lines written before the window (standard output and a console line from
// another thread, kept by the program's start-up redirect, which the window
// takes over) open its log window, ahead of those written while it is being
// built (the configuration store's word on a key it does not know) and of
// what comes later.
TEST_F(MainWindowTest, LinesWrittenBeforeTheWindowOpenItsLog) {
  WriteWorkConfig("\"no_such_setting\": 1");
  auto startup = std::make_unique<RedirectStream>(std::cout, nullptr);
  startup->CaptureConsoleLines();
  std::cout << "written before the window" << std::endl;
  std::thread([] { WriteConsoleLine(ConsoleStream::Out, "a console line before the window"); }).join();
  MakeWindow(std::move(startup));
  std::cout << "written after the window" << std::endl;
  Pump(50ms);
  const QStringList lines = window_->LogWindow()->toPlainText().split('\n');
  const QStringList expected = {"written before the window", "a console line before the window",
                                "Ignoring invalid attribute: no_such_setting", "written after the window"};
  qsizetype previous = -1;
  for (const QString& line : expected) {
    const qsizetype at = lines.indexOf(line);
    EXPECT_GT(at, previous) << line.toStdString() << "\n" << lines.join('\n').toStdString();
    previous = at;
  }
  EXPECT_EQ(lines.indexOf(expected[0]), 0);
  DestroyWindow();
  EXPECT_TRUE(std::cout << "standard output has its own buffer again\n");
}

// A save that cannot be written, whichever change made it (the mode's inside
// the service, the low-resource switch, the log's timestamps, the automatic
// bug reports), warns with a balloon and a log line naming the file and the
// reason; the program runs on with the change, and the file keeps what it had.
TEST_F(MainWindowTest, AFailedSaveWarnsAndTheProgramRunsOn) {
  MakeRunningWindow();
  const fs::path file = UserFolder() / "config.json";
  window_->SwitchToPreciseMode();  // a first save, which makes the file
  const std::string before = ReadFile(file);
  ASSERT_NE(before.find("\"VGA\""), std::string::npos);
  UnwritableFolder locked(UserFolder());
  if (!locked.ok()) GTEST_SKIP() << "the user folder cannot be made unwritable here";
  const QString path = QString::fromStdString(file.string());
  // What the system says when a file cannot be made in such a folder.
  const QStringList reasons{
      QString::fromStdString(std::error_code(EACCES, std::generic_category()).message()),
      QString::fromStdString(std::error_code(EPERM, std::generic_category()).message())};
  struct Change {
    const char* name;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"mode", [this] { window_->SwitchToHiSpeedMode(); }},
      {"low resource", [this] { window_->SetLowResourceMode(true); }},
      {"timestamps", [this] { window_->ToggleLogTimestamps(false); }},
      {"automatic reports", [this] { emit window_->Settings()->AutoSendBugsToggled(true); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    balloons_.clear();
    change.make();
    ASSERT_TRUE(PumpUntil([this] { return !balloons_.empty(); }, 10000ms));
    ASSERT_EQ(balloons_.size(), 1u);
    EXPECT_EQ(balloons_[0].first, "Settings Not Saved");
    const QString text = balloons_[0].second;
    EXPECT_TRUE(text.contains(path)) << text.toStdString();
    EXPECT_TRUE(text.contains(reasons[0]) || text.contains(reasons[1])) << text.toStdString();
    EXPECT_FALSE(window_->Exiting());
  }
  EXPECT_EQ(GetCameraMode(), CameraMode::HHVGA) << "the change applies for the session";
  ASSERT_TRUE(PumpUntil(
      [&] {
        return window_->LogWindow()->toPlainText().count("Settings could not be saved to " + path + ": ") ==
               4;
      },
      5000ms))
      << window_->LogWindow()->toPlainText().toStdString();
  EXPECT_EQ(ReadFile(file), before);
}

// A user config.json that cannot be read is kept aside under a new name
// before anything is saved over it, the user is told where it went, and the
// program starts with the defaults. A readable file stays where it is.
TEST_F(MainWindowTest, AnUnreadableUserConfigIsKeptAside) {
  struct Case {
    const char* name;
    std::string text;
    bool unreadable;
  };
  const Case cases[] = {
      {"cut short", "{\"configuration\": {\"low_resource_mode\": true, \"camera_mode\": \"VG", true},
      {"not an object", "[\"configuration\"]", true},
      {"a section that is no object", "{\"configuration\": 5}", true},
      {"without the section", "{\"other\": {\"kept\": 1}}", false},
      {"readable", "{\"configuration\": {\"low_resource_mode\": true}}", false},
  };
  const fs::path file = UserFolder() / "config.json";
  const QString path = QString::fromStdString(file.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(UserFolder());
    fs::create_directories(UserFolder());
    std::ofstream(file, std::ios::binary) << c.text;
    balloons_.clear();
    MakeWindow();
    Pump(100ms);
    std::vector<fs::path> kept;
    for (const fs::directory_entry& entry : fs::directory_iterator(UserFolder())) {
      if (entry.path().filename().string().rfind("config.json.broken-", 0) == 0) kept.push_back(entry.path());
    }
    bool lowResource = false;
    LoadAttribute("low_resource_mode", lowResource);
    if (!c.unreadable) {
      EXPECT_TRUE(kept.empty());
      EXPECT_TRUE(balloons_.empty());
      EXPECT_EQ(ReadFile(file), c.text);
      DestroyWindow();
      continue;
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFile(kept[0]), c.text) << "kept byte for byte";
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(lowResource) << "the defaults";
    const QString keptPath = QString::fromStdString(kept[0].string());
    ASSERT_TRUE(PumpUntil([this] { return !balloons_.empty(); }, 10000ms));
    ASSERT_EQ(balloons_.size(), 1u);
    EXPECT_EQ(balloons_[0].first, "Settings File Unreadable");
    EXPECT_TRUE(balloons_[0].second.contains(path) && balloons_[0].second.contains(keptPath))
        << balloons_[0].second.toStdString();
    EXPECT_TRUE(PumpUntil(
        [&] {
          const QString log = window_->LogWindow()->toPlainText();
          return log.contains(path) && log.contains(keptPath);
        },
        5000ms))
        << window_->LogWindow()->toPlainText().toStdString();
    // The first change makes a new file; the kept one stays as it was.
    window_->ToggleLogTimestamps(false);
    EXPECT_NE(ReadFile(file).find("\"print_timestamps_in_log\": false"), std::string::npos);
    EXPECT_EQ(ReadFile(kept[0]), c.text);
    DestroyWindow();
  }
}

TEST_F(MainWindowTest, WithoutAControllerPluggingInAndResumingDoNothing) {
  // An unplugged device holds the start-up thread inside the controller's
  // construction.
  GetSimulatedDevice().Unplug();
  MakeWindow();
  Pump(300ms);
  ASSERT_EQ(window_->GetController(), nullptr);
  EXPECT_EQ(ToolTip(), "Searching for Vorn device...");
  FromWorker(NotifyDevicePluggedIn);
  FromWorker(NotifyResumeApp);
  EXPECT_EQ(ToolTip(), "Searching for Vorn device...");
  EXPECT_FALSE(window_->AnimationRunning());
  EXPECT_FALSE(window_->Settings()->TrackingGroup()->isEnabled());
  FromWorker(NotifyDeviceUnplugged);
  EXPECT_EQ(ToolTip(), "Vorn device is unplugged");
  // Without a controller the modes only change the settings; flip does nothing.
  window_->SwitchToPreciseMode();
  EXPECT_EQ(GetCameraMode(), CameraMode::VGA);
  EXPECT_NE(ReadFile(UserFolder() / "config.json").find("\"VGA\""), std::string::npos);
  window_->SwitchScanningDirection();
  window_->SetRobustMode(true);
  // Plugged in, the service comes up.
  GetSimulatedDevice().Plug();
  EXPECT_TRUE(PumpUntil([this] { return ToolTip() == "Vorn device"; }, 30000ms)) << ToolTip().toStdString();
}

TEST_F(MainWindowTest, UnpluggingAndPluggingTheDevice) {
  MakeRunningWindow();
  GetSimulatedDevice().Unplug();
  EXPECT_TRUE(PumpUntil([this] { return ToolTip() == "Vorn device is unplugged"; }));
  EXPECT_FALSE(window_->Settings()->TrackingGroup()->isEnabled());
  GetSimulatedDevice().Plug();
  EXPECT_TRUE(PumpUntil(
      [this] { return ToolTip() == "Vorn device" && window_->Settings()->TrackingGroup()->isEnabled(); },
      30000ms))
      << ToolTip().toStdString();
}

TEST_F(MainWindowTest, ForwardersAfterTheExitDoNothing) {
  MakeRunningWindow();
  window_->Exit();
  const QString before = ToolTip();
  FromWorker(NotifyDeviceUnplugged);
  EXPECT_EQ(ToolTip(), before);
}

TEST_F(MainWindowTest, TheLogWindowFollowsTheBottomAndKeepsTheNewestLines) {
  MakeWindow();
  QPlainTextEdit* log = window_->LogWindow();
  EXPECT_TRUE(log->isReadOnly());
  EXPECT_EQ(log->size(), QSize(425, 400));
  EXPECT_EQ(log->minimumSize(), QSize(300, 200));
  log->clear();
  window_->ShowLog();
  for (int i = 0; i < 200; ++i) window_->AppendToLog("line " + QString::number(i));
  QScrollBar* bar = log->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum()) << "follows new lines";
  bar->setValue(10);
  window_->AppendToLog("one more");
  EXPECT_EQ(bar->value(), 10) << "a user who scrolled up keeps his place";

  log->clear();
  // Appended a thousand lines at a time (each line its own paragraph).
  for (int first = 0; first < 100005; first += 1000) {
    QStringList lines;
    for (int i = first; i < std::min(first + 1000, 100005); ++i) lines << QString::number(i);
    window_->AppendToLog(lines.join('\n'));
  }
  EXPECT_EQ(log->document()->blockCount(), 100000);
  EXPECT_EQ(log->document()->firstBlock().text(), "5");
  EXPECT_EQ(log->document()->lastBlock().text(), "100004");
}

TEST_F(MainWindowTest, StandardOutputConsoleLinesAndLogRecordsReachTheLogWindow) {
  MakeWindow();
  std::cout << "written to standard output" << std::endl;
  std::thread([] { WriteConsoleLine(ConsoleStream::Out, "a console line"); }).join();
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i)
        std::cout << ("writer " + std::to_string(t) + " says " + std::to_string(i) + "\n");
    });
  }
  for (std::thread& w : writers) w.join();
  Pump(100ms);
  const QStringList lines = window_->LogWindow()->toPlainText().split('\n');
  EXPECT_TRUE(lines.contains("written to standard output"));
  EXPECT_TRUE(lines.contains("a console line"));
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(lines.contains("writer " + QString::number(t) + " says " + QString::number(i)))
          << t << " " << i;
    }
  }
  // The log thread's records (printed on standard output) carry their time.
  LogClient client;
  ASSERT_TRUE(OpenLogClient(client));
  LogInfo(-1, client, "a record for the window");
  ASSERT_TRUE(PumpUntil(
      [this] { return window_->LogWindow()->toPlainText().contains("a record for the window"); }, 5000ms));
  const QString text = window_->LogWindow()->toPlainText();
  const QString line = text.split('\n').filter("a record for the window").front();
  EXPECT_TRUE(line.contains(QRegularExpression("\\d\\d:\\d\\d:\\d\\d"))) << line.toStdString();
}

TEST_F(MainWindowTest, TheWindowGoesWithTextWaitingForItsLineEnd) {
  MakeWindow();
  std::cout << "no line end yet";
  EXPECT_EQ(window_->Redirect()->Pending(), "no line end yet");
  DestroyWindow();
  // Standard output has its own buffer again.
  EXPECT_TRUE(std::cout << "written after the window\n");
  MakeWindow();
  std::cout << "into the next window" << std::endl;
  Pump(50ms);
  EXPECT_TRUE(window_->LogWindow()->toPlainText().contains("into the next window"));
}

TEST_F(MainWindowTest, SavingTheLog) {
  MakeWindow();
  window_->LogWindow()->setPlainText("first\nsecond");
  const fs::path file = Home() / "saved.log";
  window_->SaveLogToFile(QString::fromStdString(file.string()));
  EXPECT_EQ(ReadFile(file), "first\nsecond\n");

  // A folder where the file should go: a warning, and no file is changed.
  BoxRecorder boxes;
  const fs::path folder = Home() / "a-folder.log";
  fs::create_directories(folder);
  window_->SaveLogToFile(QString::fromStdString(folder.string()));
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].title, "Vorn Software");
  EXPECT_EQ(boxes.boxes[0].text, "Could not save the log.");
  EXPECT_TRUE(fs::is_directory(folder));
  // A file in a folder that cannot be made leaves the old file intact.
  const fs::path blocked = Home() / "saved.log" / "inner.log";
  window_->SaveLogToFile(QString::fromStdString(blocked.string()));
  EXPECT_EQ(boxes.boxes.size(), 2u);
  EXPECT_EQ(ReadFile(file), "first\nsecond\n");
}

TEST_F(MainWindowTest, EveryTextOfTheWindows) {
  MakeWindow();
  SettingsWindow* s = window_->Settings();
  struct Text {
    QString shown;
    const char* expected;
  };
  const Text texts[] = {
      {window_->windowTitle(), "Vorn Software"},
      {window_->LogWindow()->windowTitle(), "Vorn Software Log"},
      {s->windowTitle(), "Vorn Software Settings"},
      {window_->TrayIcon()->toolTip(), "Searching for Vorn device..."},
      {s->Tabs()->tabText(0), "Tracking"},
      {s->Tabs()->tabText(1), "Logging"},
      {s->Tabs()->tabText(2), "Screen"},
      {s->TrackingGroup()->title(), "Tracking"},
      {s->ModeBox()->itemText(0), "Precision"},
      {s->ModeBox()->itemText(1), "Balanced"},
      {s->ModeBox()->itemText(2), "High Speed"},
      {s->RobustBox()->text(), "Robust Mode"},
      {s->LowResourceBox()->text(), "Low Resource"},
      {s->FlipButton()->text(), "Flip Tracking"},
      {s->TimestampsBox()->text(), "Add Timestamps in Log"},
      {s->AutoSendBox()->text(), "Auto-Send Bug Reports"},
      {s->LocateButton()->text(), "Locate Screen..."},
      {s->TestButton()->text(), "Test Screen Location..."},
      {s->ClearButton()->text(), "Clear Screen Location"},
      {s->ScreenBox()->itemText(0), "Screen 0"},
  };
  for (const Text& t : texts) EXPECT_EQ(t.shown.toStdString(), t.expected);
  // Group titles, buttons and the help under each tab.
  QStringList groups, buttons, labels;
  for (QGroupBox* g : s->findChildren<QGroupBox*>()) groups << g->title();
  for (QPushButton* b : s->findChildren<QPushButton*>()) buttons << b->text();
  for (QLabel* l : s->findChildren<QLabel*>()) labels << l->text();
  EXPECT_TRUE(groups.contains("Logging and Diagnostics"));
  EXPECT_TRUE(groups.contains("Screen Locator"));
  EXPECT_TRUE(buttons.contains("Save Log to File..."));
  EXPECT_TRUE(labels.contains("Detected 1 screen"));
  // The help under the tabs, as the labels show it.
  const std::string help = labels.join('\n').toStdString();
  for (const char* piece :
       {"<p><b>Robust Mode</b> improves the reliability of the tracking data in poor lighting "
        "conditions, at a cost of slightly reduced performance.</p>",
        "<p><b>Flip Tracking</b> reverses the horizontal axes so that the Vorn device can be "
        "used in either orientation, with the USB cable on the left or right side.</p>",
        "<p><b>Save Log to File</b> saves the current contents of the event log to a text "
        "file.</p>",
        "<p><b>Clear Screen Location</b> removes the location data for the selected screen. "
        "Display 0 will fall back to defaults if reset.</p>",
        "Automatic reports send one frame of camera images and the program's log, used only to improve "
        "tracking reliability.</p>"}) {
    EXPECT_NE(help.find(piece), std::string::npos) << piece;
  }
  // The boxes and the balloon as the program shows them: the two questions
  // (answered Cancel), the first automatic robust entry's balloon, and last
  // the box of a pipeline that could not start (the program then ends).
  BoxRecorder boxes;
  boxes.answer = QMessageBox::Cancel;
  window_->RunDeviceCalibration();
  s->ResetScreenCalibSlot();
  ASSERT_EQ(boxes.boxes.size(), 2u);
  EXPECT_EQ(boxes.boxes[0].text.left(60).toStdString(),
            "Running the recalibration program will close the Vorn softwa");
  EXPECT_EQ(boxes.boxes[1].text.toStdString(),
            "Do you want to clear the location information for the selected screen?");
  window_->EnterRobustMode();
  ASSERT_EQ(balloons_.size(), 1u);
  EXPECT_EQ(
      balloons_[0].second.toStdString(),
      "The device has entered 'Robust Mode' to compensate for lighting conditions. A small diagnostics file "
      "has been saved to your user data directory.");
  boxes.answer = QMessageBox::Ok;
  window_->AfterPipelineStarted(false);
  ASSERT_EQ(boxes.boxes.size(), 3u);
  EXPECT_TRUE(boxes.boxes[2].text.startsWith("An error occurred when starting processing.\n\n"))
      << boxes.boxes[2].text.toStdString();
}

}  // namespace
