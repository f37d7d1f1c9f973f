#include "app/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "app/AppTexts.h"
#include "app/BugReporter.h"
#include "app/LocalPaths.h"
#include "app/CalibrationDownload.h"
#include "app/MessageBoxes.h"
#include "app/NetworkManager.h"
#include "app/ReleaseNotesView.h"
#include "app/SettingsWindow.h"
#include "app/TrayIconPainter.h"
#include "app/UpdateCheck.h"
#include "app/platform/ProgramLauncher.h"
#include "capture/CalibrationLoading.h"
#include "capture/CameraFactory.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/FilteringSettings.h"
#include "runtime/Json.h"
#include "runtime/ServicePorts.h"
#include "runtime/SystemUtilities.h"
#include "service/Controller.h"
#include "tracking/hands/TrackSettings.h"
#include "tracking/stereo/MeanCut.h"

namespace {

double g_animationPhase = 0.0;

// How often a running program looks whether its tray is still there.
constexpr int kTrayWatchMs = 2000;

// How long a stopping window waits for a controller still being built once
// its wait for a device has been told to stop.
constexpr auto kStartupWait = std::chrono::milliseconds(600);

}  // namespace

double MainWindow::AnimationPhase() { return g_animationPhase; }
void MainWindow::SetAnimationPhase(double phase) { g_animationPhase = phase; }

MainWindow::MainWindow(std::unique_ptr<RedirectStream> startupOutput) : QMainWindow(nullptr) {
  // Standard output and the runtime's console lines go to the log window
  // from here on, after what the program's start-up redirect kept. Connected
  // first: lines written while the window is being built (the configuration
  // store's among them) wait in earlyLines_ for the log window.
  connect(&signaller_, &StreamSignaller::UpdateStream, this, &MainWindow::AppendToLog);
  if (startupOutput) {
    redirect_ = std::move(startupOutput);
    redirect_->Attach(&signaller_);
  } else {
    redirect_ = std::make_unique<RedirectStream>(std::cout, &signaller_);
  }
  redirect_->CaptureConsoleLines();

  RegisterUserInterfaceLink(this);
  QApplication::setQuitOnLastWindowClosed(false);

  RegisterConfigDefaults();
  LoadConfigFile(CurrentDirectory() + "/config.json", "configuration");
  const QString configKeptAside = KeepUnreadableUserConfigAside();
  LoadConfigFile(UserFilePath("config.json"), "configuration");
  RegisterConfigFile(UserFilePath("config.json"), "");
  RegisterConfigFile(UserFilePath("config.json"), "configuration");
  // Every save reports its failure here, also those made inside the service
  // (mode changes) and on the store's writer thread (clients' changes).
  GetConfigStore().SetSaveFailureHandler([this](const std::string& file, const std::string& reason) {
    QMetaObject::invokeMethod(
        this,
        [this, file = QtPath(file), reason = QString::fromStdString(reason)] {
          SettingsNotSaved(file, reason);
        },
        Qt::QueuedConnection);
  });

  const int mode = static_cast<int>(GetCameraMode());
  currentMode_ = previousMode_ = (mode == 1 || mode == 4) ? mode : 2;
  std::string calibrationFile;
  LoadAttribute("camera_calib_file", calibrationFile);
  calibrationFileUnset_ = calibrationFile.empty();

  settingsWindow_ = new SettingsWindow;
  BuildActions();
  setWindowTitle(apptext::kProduct);

  animationTimer_ = new QTimer(this);
  connect(animationTimer_, &QTimer::timeout, this, &MainWindow::AnimateTrayIcon);

  logWindow_ = new QPlainTextEdit;
  logWindow_->setWindowTitle(apptext::kLogTitle);
  logWindow_->setReadOnly(true);
  logWindow_->setMinimumSize(300, 200);
  logWindow_->resize(425, 400);
  logWindow_->setMaximumBlockCount(100000);
  for (const QString& line : std::exchange(earlyLines_, {})) AppendToLog(line);

  // The link's signals to their slots, queued when emitted off the GUI thread.
  connect(this, &MainWindow::PipelineStarted, this, &MainWindow::AfterPipelineStarted);
  connect(this, &MainWindow::CheckForUpdatesSignal, this, &MainWindow::CheckForUpdates);
  connect(this, &MainWindow::UpdatingFirmwareSignal, this, &MainWindow::UpdatingFirmwareSlot);
  connect(this, &MainWindow::FinishedFirmwareSignal, this, &MainWindow::FinishedFirmwareSlot);
  connect(this, &MainWindow::ResumeAppSignal, this, &MainWindow::ResumeAppSlot);
  connect(this, &MainWindow::EnterRobustModeSignal, this, &MainWindow::EnterRobustMode);
  connect(this, &MainWindow::ExitRobustModeSignal, this, &MainWindow::ExitRobustMode);
  connect(this, &MainWindow::DeviceUnpluggedSignal, this, &MainWindow::DeviceUnpluggedSlot);
  connect(this, &MainWindow::DevicePluggedInSignal, this, &MainWindow::DevicePluggedInSlot);
  connect(this, &MainWindow::AutoDumpSavedSignal, this, &MainWindow::AutoDumpSavedSlot);
  connect(this, &MainWindow::HaveCalibration, this, &MainWindow::HaveCalibrationSlot);
  connect(this, &MainWindow::AnimateTrayIconSignal, this, &MainWindow::AnimateTrayIconSlot);

  BuildTrayIcon();
  BuildWebServiceFlows();
  BuildBugReporter();

  connect(this, &MainWindow::SystemActionsSignal, settingsWindow_, &SettingsWindow::SetSystemActionsEnabled);
  connect(this, &MainWindow::RefreshModesSignal, settingsWindow_, &SettingsWindow::RefreshModeComboBox);
  connect(this, &MainWindow::RobustActionEnabledSignal, settingsWindow_->RobustBox(), &QWidget::setEnabled);
  connect(this, &MainWindow::RobustActionCheckedSignal, settingsWindow_, &SettingsWindow::SetRobustChecked);
  // Closing the settings window ends the program while it stands in for a
  // missing tray icon; otherwise the window only hides. Queued: the program
  // does not end inside the window's close event.
  connect(settingsWindow_, &SettingsWindow::Closed, this, [this] {
    if (withoutTray_) QMetaObject::invokeMethod(this, &MainWindow::Exit, Qt::QueuedConnection);
  });

  emit AnimateTrayIconSignal(false);
  PaintTrayIcon(apptext::kTraySearching, 0.5, kTrayNone);
  trayText_ = apptext::kTraySearching;
  trayColour_ = kTrayNone;

  // The ports the plug-in host's client connects to as well.
  const ServicePorts ports = ServicePortsFromEnvironment();
  DeclareServiceLinks(ports.command, ports.event, ports.controller);
  OpenLogClient(logClient_);
  if (!configKeptAside.isEmpty()) {
    LogWarning(-1, 0, logClient_, configKeptAside.toStdString());
    // Once the event loop runs and the icon stands in its tray.
    QTimer::singleShot(0, this, [this, configKeptAside] {
      ShowBalloonOnceDocked(apptext::kBalloonConfigKeptTitle, configKeptAside);
    });
  }

  startupHandoff_ = std::make_shared<StartupHandoff>();
  startupThread_ = std::thread(&MainWindow::RunStartupThread, this, startupHandoff_, deviceWait_.get_token());
  CleanUpOldDumps();
}

MainWindow::~MainWindow() {
  GetConfigStore().SetSaveFailureHandler(SaveFailureHandler());
  HideAllWindows();
  StopController();
  CloseLogClient(logClient_);
  // Standard output and the console lines go back to where they went before
  // the redirect; text still waiting for its line end reaches the log window
  // before that goes.
  redirect_.reset();
  delete bugReporter_;
  bugReporter_ = nullptr;
  delete settingsWindow_;
  delete logWindow_;
  delete updateWindow_;
  delete networkManager_;  // unfinished transfers leave no partial file
  networkManager_ = nullptr;
}

void MainWindow::BuildActions() {
  auto make = [this](const char* text, auto slot) {
    auto* action = new QAction(text, this);
    connect(action, &QAction::triggered, this, slot);
    return action;
  };
  exitAction_ = make(apptext::kMenuExit, &MainWindow::Exit);
  checkUpdatesAction_ = make(apptext::kMenuCheckUpdates, &MainWindow::CheckForUpdates);
  aboutAction_ = make(apptext::kMenuAbout, &MainWindow::ShowAboutBox);
  openLogAction_ = make(apptext::kMenuOpenLog, &MainWindow::ShowLog);
  visualizerAction_ = make(apptext::kMenuVisualizer, &MainWindow::StartVisualizer);
  settingsAction_ = make(apptext::kMenuSettings, &MainWindow::ShowSettingsWindow);
  reportBugAction_ = make(apptext::kMenuReportBug, &MainWindow::ShowBugReporter);
  recalibrateAction_ = make(apptext::kMenuRecalibrate, &MainWindow::RunDeviceCalibration);

  SettingsWindow* s = settingsWindow_;
  connect(s, &SettingsWindow::PrecisionModeSignal, this, &MainWindow::SwitchToPreciseMode);
  connect(s, &SettingsWindow::BalancedModeSignal, this, &MainWindow::SwitchToBalancedMode);
  connect(s, &SettingsWindow::HiSpeedModeSignal, this, &MainWindow::SwitchToHiSpeedMode);
  connect(s, &SettingsWindow::RobustModeToggled, this, &MainWindow::SetRobustMode);
  connect(s, &SettingsWindow::LowResourceModeToggled, this, &MainWindow::SetLowResourceMode);
  connect(s, &SettingsWindow::FlipTrackingSignal, this, &MainWindow::SwitchScanningDirection);
  connect(s, &SettingsWindow::PrintTimestampsToggled, this, &MainWindow::ToggleLogTimestamps);
  connect(s, &SettingsWindow::SaveLogSignal, this, &MainWindow::SaveLogToFile);
  connect(s, &SettingsWindow::AutoSendBugsToggled, this, &MainWindow::ToggleAutoSendReports);
}

void MainWindow::BuildTrayIcon() {
  trayIcon_ = new QSystemTrayIcon(this);
  PaintTrayIcon(QString(), 0.5, kTrayNone);
  trayIcon_->show();
  iconWithoutTray_ = trayIcon_->geometry();  // no tray has taken it yet
  connect(trayIcon_, &QSystemTrayIcon::activated, this, &MainWindow::TrayIconActivated);
  trayMenu_ = new QMenu(this);
  trayMenu_->addAction(settingsAction_);
  trayMenu_->addSeparator();
  trayMenu_->addAction(visualizerAction_);
  trayMenu_->addAction(checkUpdatesAction_);
  trayMenu_->addAction(recalibrateAction_);
  trayMenu_->addAction(reportBugAction_);
  trayMenu_->addAction(openLogAction_);
  trayMenu_->addAction(aboutAction_);
  trayMenu_->addSeparator();
  trayMenu_->addAction(exitAction_);
  trayIcon_->setContextMenu(trayMenu_);
}

// ---------------------------------------------------------------------------
// UserInterfaceLink: back-end threads; each only emits.

void MainWindow::OnCheckForUpdates() {
  // At most once per run and only while no check runs; the check itself is
  // queued to the GUI thread.
  if (updateCheck_ != nullptr) updateCheck_->RequestAutomaticCheck();
}
void MainWindow::OnUpdatingFirmware() { emit UpdatingFirmwareSignal(); }
void MainWindow::OnFinishedFirmware() { emit FinishedFirmwareSignal(); }
void MainWindow::OnResumeApp() { emit ResumeAppSignal(); }
void MainWindow::OnEnterRobustMode() { emit EnterRobustModeSignal(); }
void MainWindow::OnExitRobustMode() { emit ExitRobustModeSignal(); }
void MainWindow::OnDeviceUnplugged() { emit DeviceUnpluggedSignal(); }
void MainWindow::OnDevicePluggedIn() { emit DevicePluggedInSignal(); }
void MainWindow::OnAutoDumpSaved(const std::string& path) {
  emit AutoDumpSavedSignal(QtPath(path));
}

// ---------------------------------------------------------------------------
// Start-up and shut-down.

// What the start-up thread and a stopping window agree through: a window that
// gave up waiting for the controller's construction marks the hand-off
// abandoned, and the thread then deletes its controller without touching the
// window, which may have gone.
struct MainWindow::StartupHandoff {
  std::mutex lock;
  bool abandoned = false;
};

void MainWindow::RunStartupThread(std::shared_ptr<StartupHandoff> handoff, std::stop_token deviceWait) {
  auto* controller = new Controller(std::move(deviceWait));
  {
    std::lock_guard<std::mutex> hold(handoff->lock);
    if (handoff->abandoned) {
      delete controller;
      return;
    }
    controller_ = controller;
    controllerStored_ = true;
  }
  // The "ControllerLink" exit command takes the same way out as the menu.
  controller->SetExitHandler([this] { QMetaObject::invokeMethod(this, "Exit", Qt::QueuedConnection); });
  const std::string deviceId = controller->GetDeviceId();
  // The network manager names the device in every request (update checks
  // and bug reports too), not only in the calibration download.
  networkManager_->SetDeviceId(deviceId);
  SetConfigValue("vorn_user_directory", Value(UserFilePath(deviceId)), false);
  if (stopping_) return;
  if (deviceId.empty()) {
    // Playback and paired cameras: no device calibration to look for.
    emit HaveCalibration();
    return;
  }
  DeviceCalibration calibration;
  GetDeviceCalibration(calibration);
  if (calibration.valid || !calibrationFileUnset_) {
    emit HaveCalibration();
    return;
  }
  SetConfigValue("camera_calib_file", Value(UserFilePath(deviceId)), false);
  emit SendRequest(kNetworkCalibrationInfo);
}

void MainWindow::HaveCalibrationSlot() {
  if (pipelineStarted_ || exiting_ || controller_.load() == nullptr) return;
  pipelineStarted_ = true;
  pipelineThread_ = std::thread(&MainWindow::RunPipelineThread, this);
}

void MainWindow::RunPipelineThread() {
  emit DevicePluggedInSignal();
  watcherThread_ = std::thread(&MainWindow::WatchPipelineStart, this);
  if (stopping_) return;
  controller_.load()->Run();
}

void MainWindow::WatchPipelineStart() {
  Controller* controller = controller_.load();
  while (!stopping_) {
    const int32_t state = controller->GetState();
    if (state == kControllerFailed || state == kControllerRunning) {
      emit PipelineStarted(state == kControllerRunning);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void MainWindow::AfterPipelineStarted(bool success) {
  if (exiting_) return;
  if (success) {
    emit ResumeAppSignal();
    emit SystemActionsSignal(true);
    return;
  }
  LogCritical(EC_PROC_ERROR2, logClient_, apptext::kLogPipelineFailed);
  animationTimer_->stop();
  PaintTrayIcon(apptext::kTrayNotRunning, 0.5, kTrayRed);
  Controller* controller = controller_.load();
  const QString reason =
      controller != nullptr ? QString::fromStdString(controller->GetErrorMessage()) : QString();
  ShowMessageBox({QMessageBox::Critical, apptext::kProduct, QString(apptext::kPipelineFailedText).arg(reason),
                  QMessageBox::Ok});
  ExitWithCode(1);
}

void MainWindow::CleanUpOldDumps() {
  Controller* controller = controller_.load();
  const std::string deviceId = controller != nullptr ? controller->GetDeviceId() : std::string();
  std::vector<std::string> paths;
  FindOldFiles(".bin", UserFilePath(deviceId), paths);  // older than seven days
  RemoveFiles(paths);
}

void MainWindow::HideAllWindows() {
  if (RegisteredUserInterfaceLink() == this) ClearUserInterfaceLink();
  if (updateWindow_ != nullptr) updateWindow_->hide();
  if (trayIcon_ != nullptr) trayIcon_->hide();
  hide();
  // The windows of the log, the settings and bug reports go as well.
  if (settingsWindow_ != nullptr) settingsWindow_->hide();
  if (logWindow_ != nullptr) logWindow_->hide();
  HideBugReporter();
}

void MainWindow::Exit() { ExitWithCode(0); }

void MainWindow::ExitWithCode(int code) {
  if (exiting_) return;
  exiting_ = true;
  exitCode_ = code;
  emit ExitStarted();
  QCoreApplication::exit(code);
  animationTimer_->stop();
  HideAllWindows();
  StopController();
  emit Exited(code);
}

void MainWindow::StopController() {
  stopping_ = true;
  deviceWait_.request_stop();
  if (startupThread_.joinable()) {
    // A controller still being built (its wait for a device has just been
    // told to stop) is waited for a while; one that does not come is left to
    // its thread, which then deletes it without touching this window.
    const auto deadline = std::chrono::steady_clock::now() + kStartupWait;
    while (!controllerStored_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::unique_lock<std::mutex> hold(startupHandoff_->lock);
    if (controllerStored_) {
      hold.unlock();
      startupThread_.join();
    } else {
      startupHandoff_->abandoned = true;
      hold.unlock();
      startupThread_.detach();
    }
  }
  Controller* controller = controller_.load();
  if (controller != nullptr) controller->RequestStop();
  if (pipelineThread_.joinable()) pipelineThread_.join();
  if (watcherThread_.joinable()) watcherThread_.join();
  if (controller != nullptr) {
    controller_ = nullptr;
    delete controller;  // processing, pipeline and dump writer end with it
    DestroyCamera();
  }
}

// ---------------------------------------------------------------------------
// Tray icon, menu and device states.

void MainWindow::PaintTrayIcon(const QString& text, double phase, int colour) {
  trayIcon_->setToolTip(text);
  trayIcon_->setIcon(QIcon(PaintTrayIconPixmap(phase, colour)));
}

bool MainWindow::IconDocked() const {
  // A tray that takes the icon gives it a place of its own: the icon's
  // geometry is no longer what it was while no tray held it.
  const QRect icon = trayIcon_->geometry();
  return QSystemTrayIcon::isSystemTrayAvailable() && !icon.isEmpty() && icon != iconWithoutTray_;
}

void MainWindow::WatchSystemTray() {
  if (trayWatch_ != nullptr) return;
  // No signal tells when a tray comes or goes (a panel starts, ends or is
  // replaced by one without a tray); a look every few seconds is one X round
  // trip. The icon docks by itself once a tray is there.
  trayWatch_ = new QTimer(this);
  connect(trayWatch_, &QTimer::timeout, this, [this] {
    if (exiting_) return;
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    if (!withoutTray_) {
      // A panel that restarts leaves the desktop without a tray for a
      // moment: the tray has gone only when two looks in a row miss it.
      trayMissedLooks_ = available ? 0 : trayMissedLooks_ + 1;
      if (trayMissedLooks_ >= 2) UseWithoutTray();
    } else if (!available) {
      iconWithoutTray_ = trayIcon_->geometry();
    } else if (IconDocked()) {
      UseTray();
    }
  });
  trayWatch_->start(kTrayWatchMs);
  if (!QSystemTrayIcon::isSystemTrayAvailable()) UseWithoutTray();
}

void MainWindow::UseWithoutTray() {
  if (withoutTray_ || exiting_) return;
  withoutTray_ = true;
  iconWithoutTray_ = trayIcon_->geometry();
  // Standard output goes to the log window: the terminal hears it on
  // standard error, the log as a line of its own.
  std::fprintf(stderr, "%s\n", apptext::kNoTrayLine);
  std::fflush(stderr);
  std::cout << apptext::kNoTrayLine << std::endl;
  trayMenu_->setTitle(apptext::kMenuBarTitle);
  settingsWindow_->StandInForTray(trayMenu_, apptext::kNoTrayNote);
  ShowSettingsWindow();
}

void MainWindow::UseTray() {
  if (!withoutTray_ || exiting_) return;
  withoutTray_ = false;
  trayMissedLooks_ = 0;
  std::fprintf(stderr, "%s\n", apptext::kTrayBackLine);
  std::fflush(stderr);
  std::cout << apptext::kTrayBackLine << std::endl;
  // A shown window stays, as an ordinary settings window.
  settingsWindow_->EndStandIn();
}

void MainWindow::ShowBalloon(const QString& title, const QString& text) {
  emit BalloonShown(title, text);
  trayIcon_->showMessage(title, text, QSystemTrayIcon::Information, 10000);
}

void MainWindow::ShowBalloonOnceDocked(const QString& title, const QString& text, int triesLeft,
                                       int steadyTicks, QRect last) {
  // A balloon points at the icon: before the tray has taken the icon and
  // settled its place, it would stand in a corner or be taken down again.
  const QRect icon = trayIcon_->geometry();
  steadyTicks = IconDocked() && icon == last ? steadyTicks + 1 : 0;
  if (steadyTicks >= 10 || triesLeft <= 0 || !QSystemTrayIcon::isSystemTrayAvailable()) {
    if (!exiting_) ShowBalloon(title, text);
    return;
  }
  QTimer::singleShot(100, this, [this, title, text, triesLeft, steadyTicks, icon] {
    ShowBalloonOnceDocked(title, text, triesLeft - 1, steadyTicks, icon);
  });
}

bool MainWindow::AnimationRunning() const { return animationTimer_->isActive(); }

void MainWindow::SetFixedState(const QString& text, int colour) {
  animationTimer_->stop();
  PaintTrayIcon(text, 0.5, colour);
}

void MainWindow::StartAnimation(const QString& text, int colour) {
  trayText_ = text;
  trayColour_ = colour;
  emit AnimateTrayIconSignal(true);
}

void MainWindow::AnimateTrayIconSlot(bool start) {
  if (start) {
    animationTimer_->start(100);
  } else {
    animationTimer_->stop();
  }
}

void MainWindow::AnimateTrayIcon() {
  PaintTrayIcon(trayText_, g_animationPhase, trayColour_);
  g_animationPhase += 0.1;
  if (g_animationPhase > 1.0 + 1e-9) g_animationPhase = 0.0;
}

void MainWindow::TrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::DoubleClick) return;
  if (logWindow_->isVisible()) {
    logWindow_->hide();
  } else {
    ShowLog();
  }
}

void MainWindow::DevicePluggedInSlot() {
  if (controller_.load() == nullptr) return;
  StartAnimation(apptext::kTrayInitializing, kTrayLime);
  emit SystemActionsSignal(true);
  emit RefreshModesSignal(true);
}

void MainWindow::DeviceUnpluggedSlot() {
  SetFixedState(apptext::kTrayUnplugged, kTrayNone);
  emit SystemActionsSignal(false);
}

void MainWindow::ResumeAppSlot() {
  if (controller_.load() == nullptr) return;
  if (currentMode_ == kRobustTrackingMode) {
    SetFixedState(apptext::kTrayRobust, kTrayLime);
    emit RefreshModesSignal(false);
    if (!robustChosenByUser_) emit RobustActionEnabledSignal(false);
  } else {
    SetFixedState(apptext::kTrayRunning, kTrayGreen);
    emit RefreshModesSignal(true);
  }
  // A device that streams is present, also when its return after an unplug
  // was noticed by reopening it rather than by its plug event.
  emit SystemActionsSignal(true);
}

void MainWindow::UpdatingFirmwareSlot() {
  StartAnimation(apptext::kTrayFirmware, kTrayRed);
  ShowBalloon(apptext::kBalloonFirmwareTitle, apptext::kBalloonFirmwareText);
  ShowLog();
}

void MainWindow::FinishedFirmwareSlot() {
  SetFixedState(apptext::kTraySearching, kTrayNone);
  ShowBalloon(apptext::kBalloonFirmwareDoneTitle, apptext::kBalloonFirmwareDoneText);
}

void MainWindow::ShowSettingsWindow() {
  settingsWindow_->show();
  settingsWindow_->raise();
  settingsWindow_->activateWindow();
}

void MainWindow::ShowAboutBox() {
  ShowMessageBox({QMessageBox::NoIcon, apptext::kAboutTitle, apptext::kAboutText, QMessageBox::Ok});
}

void MainWindow::StartVisualizer() { StartProgramOrWarn(apptext::kVisualizerProgram); }

void MainWindow::RunDeviceCalibration() {
  // The revision comes from the device id; no camera is built here.
  Controller* controller = controller_.load();
  const std::string deviceId = controller != nullptr ? controller->GetDeviceId() : std::string();
  if (CameraBase<2>::RevisionOf(deviceId) == 6) {
    ShowMessageBox(
        {QMessageBox::Information, apptext::kProduct, apptext::kRevisionRefusalText, QMessageBox::Ok});
    return;
  }
  const auto answer = ShowMessageBox({QMessageBox::Question, apptext::kRecalibrateTitle,
                                      apptext::kRecalibrateText, QMessageBox::Ok | QMessageBox::Cancel});
  if (answer != QMessageBox::Ok) return;
  if (!StartProgramOrWarn(apptext::kRecalibrateProgram)) return;
  Exit();
}

// ---------------------------------------------------------------------------
// Log window.

void MainWindow::ShowLog() {
  logWindow_->show();
  logWindow_->raise();
  logWindow_->activateWindow();
}

void MainWindow::AppendToLog(const QString& text) {
  if (logWindow_ == nullptr) {
    earlyLines_ << text;
    return;
  }
  QScrollBar* bar = logWindow_->verticalScrollBar();
  const bool atBottom = bar->value() == bar->maximum();
  logWindow_->appendPlainText(text);
  if (atBottom) bar->setValue(bar->maximum());
}

void MainWindow::SaveLogToFile(const QString& fileName) {
  // Written to a temporary file and renamed over the old one, so a failed
  // save leaves an existing file as it was.
  QSaveFile file(fileName);
  bool ok = file.open(QIODevice::WriteOnly);
  if (ok) {
    const QByteArray text = logWindow_->toPlainText().toUtf8() + "\n";
    ok = file.write(text) == text.size() && file.commit();
  }
  if (!ok) {
    file.cancelWriting();
    ShowMessageBox({QMessageBox::Warning, apptext::kProduct, apptext::kSaveLogFailedText, QMessageBox::Ok});
  }
}

void MainWindow::ToggleLogTimestamps(bool print) {
  SetPrintTimestamps(print);
  SetConfigValue("print_timestamps_in_log", Value(print), true);
  SaveConfig("configuration");
}

// ---------------------------------------------------------------------------
// Settings files.

void MainWindow::SettingsNotSaved(const QString& file, const QString& reason) {
  LogWarning(-1, 0, logClient_, QString(apptext::kLogNotSaved).arg(file, reason).toStdString());
  if (trayIcon_->isVisible())
    ShowBalloon(apptext::kBalloonNotSavedTitle, QString(apptext::kBalloonNotSavedText).arg(file, reason));
}

QString MainWindow::KeepUnreadableUserConfigAside() {
  namespace fs = std::filesystem;
  const std::string file = UserFilePath("config.json");
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return {};  // none yet: nothing to keep
  {
    std::ifstream in(file, std::ios::binary);
    Value document;
    if (in.is_open()) ReadJson(document, in);
    const Value section = document.get("configuration");
    if (document.isObject() && (section.isNull() || section.isObject())) return {};
  }
  // The first save would replace it by a file of that change alone: every
  // other setting the user had would be gone. It moves aside under a name
  // that no other file has.
  const std::string stem =
      file + ".broken-" + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss").toStdString();
  std::string kept = stem;
  for (int n = 2; fs::exists(kept, error) && n < 100; ++n) kept = stem + "-" + std::to_string(n);
  fs::rename(file, kept, error);
  const QString from = QtPath(file), to = QtPath(kept);
  if (!error) return QString(apptext::kBalloonConfigKeptText).arg(from, to);
  return QString(apptext::kBalloonConfigNotKeptText).arg(from, to, QString::fromStdString(error.message()));
}

// ---------------------------------------------------------------------------
// Tracking modes and robust mode.

void MainWindow::SwitchToPreciseMode() { SwitchMode(1, CameraMode::VGA, apptext::kLogPrecise); }

void MainWindow::SwitchToBalancedMode() { SwitchMode(2, CameraMode::HVGA, apptext::kLogBalanced); }

void MainWindow::SwitchToHiSpeedMode() { SwitchMode(4, CameraMode::HHVGA, apptext::kLogHiSpeed); }

void MainWindow::SwitchMode(int mode, CameraMode cameraMode, const char* logText) {
  previousMode_ = currentMode_;
  currentMode_ = mode;
  if (Controller* controller = controller_.load()) {
    controller->SetCameraMode(cameraMode, true);
    LogInfo(-1, logClient_, logText);
  } else {
    StoreCameraMode(cameraMode, true);
  }
}

void MainWindow::SetLowResourceMode(bool lowResource) {
  LogInfo(-1, logClient_, lowResource ? apptext::kLogLowResourceOn : apptext::kLogLowResourceOff);
  SetConfigValue("low_resource_mode", Value(lowResource), true);
  SaveConfig("configuration");
  if (Controller* controller = controller_.load()) {
    controller->ReapplyCameraSettings();
  } else {
    // No service yet: nothing changes the camera mode meanwhile.
    ReapplyCameraConfig();
    LoadFilteringSettings();
    LoadTrackFilterGains();
  }
}

void MainWindow::SetRobustMode(bool robust) {
  robustChosenByUser_ = robust;
  if (Controller* controller = controller_.load()) controller->SetRobustMode(robust);
}

void MainWindow::EnterRobustMode() {
  if (!robustChosenByUser_) emit RobustActionEnabledSignal(false);
  // A second entry without an exit keeps the mode to return to.
  if (currentMode_ != kRobustTrackingMode) previousMode_ = currentMode_;
  currentMode_ = kRobustTrackingMode;
  emit RobustActionCheckedSignal(true);
  emit RefreshModesSignal(false);
  if (Controller* controller = controller_.load()) {
    LogInfo(-1, logClient_, apptext::kLogRobustOn);
    controller->SetCameraMode(CameraMode::HHVGA, false);
  } else {
    SetConfigValue("camera_mode", Value(std::string("HHVGA")), true);
    SaveConfig("configuration");
    ApplyCameraMode();
  }
  PaintTrayIcon(apptext::kTrayBrightLight, 0.5, kTrayLime);
  if (robustBalloonPending_ && !robustChosenByUser_) {
    LogWarning(-1, EC_BAD_LIGHTING, logClient_, apptext::kLogRobustWarning);
    ShowBalloon(apptext::kBalloonRobustTitle, apptext::kBalloonRobustText);
    robustBalloonPending_ = false;
  }
  emit AnimateTrayIconSignal(false);
}

void MainWindow::ExitRobustMode() {
  PaintTrayIcon(apptext::kTraySoftware, 0.5, kTrayGreen);
  switch (previousMode_) {
    case 1:
      SwitchToPreciseMode();
      break;
    case 4:
      SwitchToHiSpeedMode();
      break;
    default:
      SwitchToBalancedMode();
      break;
  }
  emit RobustActionCheckedSignal(false);
  emit RobustActionEnabledSignal(true);
  emit RefreshModesSignal(true);
  emit AnimateTrayIconSignal(false);
}

void MainWindow::SwitchScanningDirection() {
  Controller* controller = controller_.load();
  if (controller != nullptr && controller->GetProcessing() != nullptr)
    controller->GetProcessing()->RequestFlip();
}

// ---------------------------------------------------------------------------
// Web service: calibration download and update check.

void MainWindow::BuildWebServiceFlows() {
  networkManager_ = new NetworkManager;
  networkManager_->SetMessageHandler([](const QString& title, const QString& text) {
    ShowMessageBox({QMessageBox::Information, title, text, QMessageBox::Ok});
  });
  connect(this, &MainWindow::SendRequest, networkManager_, &NetworkManager::SendRequest);
  connect(networkManager_, &NetworkManager::ReplyReceived, this, &MainWindow::ReplyReceived);
  connect(networkManager_, &NetworkManager::UpdateDownloadFinished, this, &MainWindow::PerformUpdate);

  // The flows take their replies from ReplyReceived and their signals from
  // here, so the slots below are where each step passes.
  calibrationDownload_ = new CalibrationDownload(networkManager_, this, false);
  connect(calibrationDownload_, &CalibrationDownload::GetCalibration, this, &MainWindow::GetCalibration);
  connect(this, &MainWindow::GetCalibration, this, &MainWindow::GetCalibrationSlot);
  connect(calibrationDownload_, &CalibrationDownload::DownloadStarted, this, [this] {
    StartAnimation(apptext::kTrayDownloadingCalibration, kTrayGreen);
    LogInfo(-1, logClient_, apptext::kLogDownloadingCalibration);
  });
  connect(calibrationDownload_, &CalibrationDownload::HaveCalibration, this, [this](bool downloaded) {
    if (downloaded) LogInfo(-1, logClient_, apptext::kLogCalibrationDownloaded);
    emit HaveCalibration();
  });
  connect(calibrationDownload_, &CalibrationDownload::DownloadFailed, this,
          &MainWindow::CalibrationDownloadFailed);

  // The update window: the release notes above a centred "Download Update".
  updateWindow_ = new QWidget;
  updateWindow_->setWindowTitle(apptext::kProduct);
  auto* notesGroup = new QGroupBox(apptext::kReleaseNotesGroup, updateWindow_);
  releaseNotesView_ = new ReleaseNotesView(notesGroup);
  auto* notesLayout = new QVBoxLayout(notesGroup);
  notesLayout->addWidget(releaseNotesView_);
  downloadUpdateButton_ = new QPushButton(apptext::kDownloadUpdateButton, updateWindow_);
  downloadUpdateButton_->setEnabled(false);  // until a reply names an installer
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(downloadUpdateButton_);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(updateWindow_);
  layout->addWidget(notesGroup);
  layout->addLayout(buttons);
  updateWindow_->resize(520, 420);
  connect(downloadUpdateButton_, &QPushButton::clicked, this, &MainWindow::DownloadUpdate);

  updateCheck_ = new UpdateCheck(networkManager_, this, false);
  updateCheck_->SetReleaseNotesView(releaseNotesView_);
  connect(updateCheck_, &UpdateCheck::CheckStarted, this, [this] { checkUpdatesAction_->setEnabled(false); });
  connect(updateCheck_, &UpdateCheck::CheckFinished, this, [this] { checkUpdatesAction_->setEnabled(true); });
  connect(updateCheck_, &UpdateCheck::InstallerAvailable, downloadUpdateButton_, &QPushButton::setEnabled);
  connect(updateCheck_, &UpdateCheck::UpdateAvailable, this, [this] {
    releaseNotesView_->show();
    updateWindow_->show();
    updateWindow_->raise();
    updateWindow_->activateWindow();
  });
  connect(updateCheck_, &UpdateCheck::UpToDate, this, [] {
    ShowMessageBox({QMessageBox::Information, apptext::kProduct, apptext::kUpToDateText, QMessageBox::Ok});
  });
  connect(updateCheck_, &UpdateCheck::CheckFailed, this, [this](int replyType) {
    LogWarning(-1, EC_BAD_UPDATE, logClient_, UpdateCheck::FailureLogText(replyType).toStdString());
  });
}

void MainWindow::ReplyReceived(int requestType, int replyType) {
  switch (requestType) {
    case NetworkManager::NETWORK_UPDATE_CHECK:
      updateCheck_->ReplyReceived(requestType, replyType);
      break;
    case NetworkManager::NETWORK_CALIBRATION_FILE:
    case NetworkManager::NETWORK_CALIBRATION_INFO:
      calibrationDownload_->ReplyReceived(requestType, replyType);
      break;
    default:
      break;
  }
}

void MainWindow::GetCalibrationSlot(const QString& expectedDigest) {
  if (exiting_) return;
  calibrationDownload_->GetCalibrationSlot(expectedDigest);
}

void MainWindow::CalibrationDownloadFailed(int replyType) {
  if (exiting_) return;
  LogCritical(EC_BAD_CALIB, logClient_, CalibrationDownload::FailureLogText(replyType).toStdString());
  const QString deviceId = QString::fromStdString(networkManager_->DeviceId());
  ShowMessageBox({QMessageBox::Critical, apptext::kProduct,
                  QString(apptext::kCalibrationErrorText).arg(deviceId), QMessageBox::Ok});
  if (exiting_) return;  // ended (by a signal, say) while the box was open
  // The device needs a calibration of its own: the recalibration tool takes over.
  StartProgramOrWarn(apptext::kRecalibrateProgram);
  ExitWithCode(1);
}

void MainWindow::CheckForUpdates() { updateCheck_->CheckForUpdates(); }

void MainWindow::DownloadUpdate() {
  LogInfo(-1, logClient_, apptext::kLogCheckingForUpdate);
  updateCheck_->DownloadUpdate();
}

void MainWindow::PerformUpdate(const QString& fileName) {
  // The installer replaces this program, so it ends only once the installer
  // is on its way.
  if (!GetProgramLauncher().OpenFile(fileName)) {
    ShowMessageBox(
        {QMessageBox::Warning, apptext::kProduct, apptext::kUpdateStartFailedText, QMessageBox::Ok});
    return;
  }
  Exit();
}
