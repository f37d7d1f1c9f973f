// The tray program's GUI object. The window itself is never shown: the user
// meets a tray icon with its menu, balloons, boxes, and the log and settings
// windows. It builds the tracking service's Controller on a start-up thread,
// starts the service's pipeline once a calibration is known, receives the
// back end's events as the process's UserInterfaceLink (each operation only
// emits a signal, delivered queued to a slot on the GUI thread), keeps the
// tracking modes, and ends everything in one orderly exit.
//
// Threading: built, used and destroyed on the GUI thread. The UserInterfaceLink
// operations run on back-end threads and only emit signals. The controller
// pointer is written once by the start-up thread and read atomically.
//
// Lifetime: Exit (or the destructor) unregisters the link, hides every
// window, stops and deletes the controller and joins the shell's threads (a
// start-up thread waiting for a device is told to stop waiting first).
#pragma once

#include <QMainWindow>
#include <QNetworkReply>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

#include "app/RedirectStream.h"
#include "runtime/Logging.h"
#include "runtime/UserInterfaceLink.h"

enum class CameraMode : int32_t;
class BugReporter;
class CalibrationDownload;
class Controller;
class ControllerDiagnostics;
class NetworkManager;
class QAction;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class ReleaseNotesView;
class SettingsWindow;
class UpdateCheck;

// The shell's code for "robust" among the tracking modes (the camera then
// runs in mode 4).
inline constexpr int kRobustTrackingMode = 6;
// The request for the device's calibration information.
inline constexpr int kNetworkCalibrationInfo = 7;

class MainWindow : public QMainWindow, public UserInterfaceLink {
  Q_OBJECT
 public:
  // `startupOutput`: the redirect that has kept standard output since the
  // program started (see RedirectStream); the window takes its lines and it.
  // Without one the window installs its own.
  explicit MainWindow(std::unique_ptr<RedirectStream> startupOutput = nullptr);
  ~MainWindow() override;

  // UserInterfaceLink (back-end threads).
  void OnCheckForUpdates() override;
  void OnUpdatingFirmware() override;
  void OnFinishedFirmware() override;
  void OnResumeApp() override;
  void OnEnterRobustMode() override;
  void OnExitRobustMode() override;
  void OnDeviceUnplugged() override;
  void OnDevicePluggedIn() override;
  void OnAutoDumpSaved(const std::string& path) override;

  // Unregisters the link, hides the update window, the tray icon and the
  // main window, in this order, and then the other windows.
  void HideAllWindows();
  // Draws the icon and sets the tool tip; the tray text and colour stay.
  void PaintTrayIcon(const QString& text, double phase, int colour);
  // Every balloon goes through here (BalloonShown tells tests).
  void ShowBalloon(const QString& title, const QString& text);

  // Looks for a system tray now and every few seconds from then on. When
  // there is none (at the start, or once two looks in a row missed it),
  // UseWithoutTray; when one has come and taken the icon, UseTray.
  void WatchSystemTray();
  // Without a system tray: one line on standard error and in the log, and
  // the settings window shown in place of the tray icon, the tray menu in
  // its menu bar; closing it ends the program (Exit). Acts while the program
  // uses its tray.
  void UseWithoutTray();
  // The tray has taken the icon: one line on standard error and in the log,
  // and the settings window is an ordinary one again (closing it hides it).
  // Acts while the window stands in for the icon.
  void UseTray();
  bool WithoutTray() const { return withoutTray_; }

  // Ends the program with `code`: quits the event loop, then the orderly
  // shut-down (see Exit). Only the first call acts.
  void ExitWithCode(int code);

  // State, for the entry and for tests.
  Controller* GetController() const { return controller_.load(); }
  bool Exiting() const { return exiting_; }
  int ExitCode() const { return exitCode_; }
  bool PipelineStartedFlag() const { return pipelineStarted_; }
  int CurrentMode() const { return currentMode_; }
  int PreviousMode() const { return previousMode_; }
  const QString& TrayText() const { return trayText_; }
  int TrayColourValue() const { return trayColour_; }
  bool AnimationRunning() const;
  QSystemTrayIcon* TrayIcon() const { return trayIcon_; }
  QMenu* TrayMenu() const { return trayMenu_; }
  QPlainTextEdit* LogWindow() const { return logWindow_; }
  SettingsWindow* Settings() const { return settingsWindow_; }
  RedirectStream* Redirect() const { return redirect_.get(); }
  BugReporter* BugReports() const { return bugReporter_; }
  // The web service: its client, the update window and its parts.
  NetworkManager* Network() const { return networkManager_; }
  QWidget* UpdateWindow() const { return updateWindow_; }
  ReleaseNotesView* ReleaseNotes() const { return releaseNotesView_; }
  QPushButton* DownloadUpdateButton() const { return downloadUpdateButton_; }
  // The process-wide animation phase.
  static double AnimationPhase();
  static void SetAnimationPhase(double phase);

 signals:
  void SendRequest(int requestType);
  void PipelineStarted(bool success);
  void CheckForUpdatesSignal();
  void UpdatingFirmwareSignal();
  void FinishedFirmwareSignal();
  void ResumeAppSignal();
  void EnterRobustModeSignal();
  void ExitRobustModeSignal();
  void DeviceUnpluggedSignal();
  void DevicePluggedInSignal();
  void AutoDumpSavedSignal(const QString& path);
  void HaveCalibration();
  void GetCalibration(const QString& text);
  void AnimateTrayIconSignal(bool start);
  void SystemActionsSignal(bool enabled);
  void RefreshModesSignal(bool enabled);
  void RobustActionEnabledSignal(bool enabled);
  void RobustActionCheckedSignal(bool enabled);
  // Not of the link: a balloon was shown; the shut-down begins (first of
  // all, on every way out); the shut-down has finished.
  void BalloonShown(const QString& title, const QString& text);
  void ExitStarted();
  void Exited(int code);

 public slots:
  void Exit();
  void TrayIconActivated(QSystemTrayIcon::ActivationReason reason);
  void CheckForUpdates();
  void AfterPipelineStarted(bool success);
  void StartVisualizer();
  void SwitchToPreciseMode();
  void SwitchToBalancedMode();
  void SwitchToHiSpeedMode();
  void SetLowResourceMode(bool lowResource);
  void ShowAboutBox();
  void AnimateTrayIcon();
  void ShowLog();
  // Lines that come before the log window exists wait for it.
  void AppendToLog(const QString& text);
  void SaveLogToFile(const QString& fileName);
  void ToggleLogTimestamps(bool print);
  void UpdatingFirmwareSlot();
  void FinishedFirmwareSlot();
  void ResumeAppSlot();
  void EnterRobustMode();
  void ExitRobustMode();
  void SetRobustMode(bool robust);
  void DeviceUnpluggedSlot();
  void DevicePluggedInSlot();
  void HaveCalibrationSlot();
  void AnimateTrayIconSlot(bool start);
  void SwitchScanningDirection();
  void CleanUpOldDumps();
  void ShowSettingsWindow();
  void AutoDumpSavedSlot(const QString& path);
  void ToggleAutoSendReports(bool autoSend);
  void RunDeviceCalibration();
  // Bug reports (MainWindowBugReport.cpp; the logic is BugReporter's).
  void ShowBugReporter();
  void StartRecordingBug();
  void FinishRecordingBug();
  void ToggleDiagnostics(const QString& path);
  void BugReportSendSlot();
  void SendBugReport(const QString& reason, const QString& details, bool includeApi);
  void BugReportResponseReceived();
  void UploadInfoResponseReceived(bool success);
  void SendAPIData();
  void APIDataUploaded();
  void SendDiagnosticData();
  void DiagnosticDataUploaded();
  void BugReportUploadError(QNetworkReply::NetworkError error);
  void BugUploadProgress(qint64 bytesSent, qint64 bytesTotal);
  void ResetBugReporter();
  // The web service's replies and the flows on them: the calibration
  // download (requests 7 and 6) and the update check (request 5).
  void ReplyReceived(int requestType, int replyType);
  void GetCalibrationSlot(const QString& expectedDigest);
  void DownloadUpdate();
  void PerformUpdate(const QString& fileName);

 private:
  // Makes the network manager (when none exists yet) and the bug reporter,
  // and wires them together.
  void BuildBugReporter();
  void HideBugReporter();
  void BuildActions();
  void BuildTrayIcon();
  // A tray is there and has given the icon a place on the screen: its
  // geometry differs from iconWithoutTray_.
  bool IconDocked() const;
  struct StartupHandoff;
  void RunStartupThread(std::shared_ptr<StartupHandoff> handoff, std::stop_token deviceWait);
  void RunPipelineThread();
  void WatchPipelineStart();
  // Stops the controller's command loop, joins the shell's threads and
  // deletes the controller and the camera.
  void StopController();
  // ShowBalloon once the icon has stood in its tray for a second (looked at
  // every 100 ms, at most `triesLeft` times; then shown all the same); at
  // once without a tray.
  void ShowBalloonOnceDocked(const QString& title, const QString& text, int triesLeft = 60,
                             int steadyTicks = 0, QRect last = QRect());
  void SetFixedState(const QString& text, int colour);
  void StartAnimation(const QString& text, int colour);
  void BuildWebServiceFlows();
  void CalibrationDownloadFailed(int replyType);
  // A save of the configuration store failed: a log line and a balloon.
  void SettingsNotSaved(const QString& file, const QString& reason);
  // A user config.json that cannot be read is kept aside before anything
  // is saved over it; what to tell the user about it, else empty.
  QString KeepUnreadableUserConfigAside();
  // Tracking mode `mode` (1, 2 or 4) with its camera mode, kept in the
  // configuration while no controller runs.
  void SwitchMode(int mode, CameraMode cameraMode, const char* logText);

  SettingsWindow* settingsWindow_ = nullptr;
  QSystemTrayIcon* trayIcon_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QAction* exitAction_ = nullptr;
  QAction* checkUpdatesAction_ = nullptr;
  QAction* aboutAction_ = nullptr;
  QAction* openLogAction_ = nullptr;
  QAction* visualizerAction_ = nullptr;
  QAction* settingsAction_ = nullptr;
  QAction* reportBugAction_ = nullptr;
  QAction* recalibrateAction_ = nullptr;
  QString trayText_;
  int trayColour_ = 0;
  QTimer* animationTimer_ = nullptr;
  QTimer* trayWatch_ = nullptr;
  bool withoutTray_ = false;
  // The icon's geometry while no tray held it: when it was shown, and at
  // each look that found no tray.
  QRect iconWithoutTray_;
  int trayMissedLooks_ = 0;  // looks in a row that found no tray, while it used one

  QPlainTextEdit* logWindow_ = nullptr;
  QStringList earlyLines_;  // written before the log window was built
  StreamSignaller signaller_;
  std::unique_ptr<RedirectStream> redirect_;

  std::atomic<Controller*> controller_{nullptr};
  std::thread startupThread_;
  std::thread pipelineThread_;
  std::thread watcherThread_;
  std::atomic<bool> controllerStored_{false};  // the start-up thread is past the controller's construction
  // Shared with the start-up thread, which may outlive the window.
  std::shared_ptr<StartupHandoff> startupHandoff_;
  // Ends the start-up thread's wait for a device when the program ends.
  std::stop_source deviceWait_;
  std::atomic<bool> stopping_{false};
  bool pipelineStarted_ = false;
  bool calibrationFileUnset_ = false;
  bool exiting_ = false;
  int exitCode_ = 0;

  int currentMode_ = 2;
  int previousMode_ = 2;
  bool robustChosenByUser_ = false;
  bool robustBalloonPending_ = true;
  BugReporter* bugReporter_ = nullptr;
  // The controller the bug reporter's diagnostics come from.
  std::unique_ptr<ControllerDiagnostics> diagnostics_;
  Controller* diagnosticsController_ = nullptr;

  NetworkManager* networkManager_ = nullptr;  // no parent; deleted with the window
  CalibrationDownload* calibrationDownload_ = nullptr;
  UpdateCheck* updateCheck_ = nullptr;
  QWidget* updateWindow_ = nullptr;  // no parent; deleted with the window
  ReleaseNotesView* releaseNotesView_ = nullptr;
  QPushButton* downloadUpdateButton_ = nullptr;

  LogClient logClient_;
};
