// The settings dialog: tabs Tracking (mode, robust mode, low resource,
// flip), Logging (timestamps, saving the log, automatic bug reports) and
// Screen (the screen-location program on a chosen screen). It changes nothing
// itself: Apply and Ok compare the enabled controls with the values applied
// last and emit one signal per change; Cancel (and closing the window) puts
// every control back to its applied value. The Screen tab hands its choice to the
// screen-location program through two 4-byte shared-memory segments.
//
// Without a system tray the window stands in for the tray icon
// (StandInForTray): a menu bar holds the tray's menu, a note says that
// closing the window ends the program, and Ok and Cancel leave it open. Once
// a tray has taken the icon it is an ordinary settings window again
// (EndStandIn), and it stands in again should the tray go.
//
// Threading: GUI thread only.
#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QMenuBar;
class QPushButton;
class QSharedMemory;
class QTabWidget;
class QTimer;

class SettingsWindow : public QWidget {
  Q_OBJECT
 public:
  SettingsWindow();
  ~SettingsWindow() override;

  // For tests and the main window's links.
  QComboBox* ModeBox() const { return modeBox_; }
  QCheckBox* RobustBox() const { return robustBox_; }
  QCheckBox* LowResourceBox() const { return lowResourceBox_; }
  QCheckBox* TimestampsBox() const { return timestampsBox_; }
  QCheckBox* AutoSendBox() const { return autoSendBox_; }
  QPushButton* FlipButton() const { return flipButton_; }
  QGroupBox* TrackingGroup() const { return trackingGroup_; }
  QTabWidget* Tabs() const { return tabs_; }
  QLabel* ScreensLabel() const { return screensLabel_; }
  QComboBox* ScreenBox() const { return screenBox_; }
  QPushButton* LocateButton() const { return locateButton_; }
  QPushButton* TestButton() const { return testButton_; }
  QPushButton* ClearButton() const { return clearButton_; }
  bool SegmentsUsable() const { return segmentsUsable_; }

  // The window stands in for a missing tray icon from now on: `menu` (the
  // tray's menu, titled) in a menu bar, the note `note` below the buttons,
  // and Ok and Cancel no longer hide the window. Closing it still emits
  // Closed, on which the caller ends the program.
  void StandInForTray(QMenu* menu, const QString& note);
  // An ordinary settings window again: the menu bar and the note go (the
  // window, of fixed size, shrinks to what is left), and Ok and Cancel hide
  // it. A shown window stays shown.
  void EndStandIn();
  bool StandsInForTray() const { return standsInForTray_; }

 signals:
  void PrecisionModeSignal();
  void BalancedModeSignal();
  void HiSpeedModeSignal();
  void RobustModeToggled(bool robust);
  void LowResourceModeToggled(bool lowResource);
  void FlipTrackingSignal();
  void PrintTimestampsToggled(bool print);
  void SaveLogSignal(const QString& fileName);
  void AutoSendBugsToggled(bool autoSend);
  void UpdatePluginsSignal();
  // The user closed the window (its close button or the desktop's close
  // request; not Ok or Cancel).
  void Closed();

 public slots:
  void SetSystemActionsEnabled(bool enabled);
  // The robust mode the processing holds: the box shows it, and it is the
  // applied value that Apply and Cancel compare with.
  void SetRobustChecked(bool robust);
  void RefreshModeComboBox(bool enabled);
  void ComboBoxSlot(int index);
  void SaveLogSlot();
  void UpdateLabelSlot();
  void TableChangedSlot();
  void PluginsButtonSlot();
  void RunScreenCalibSlot();
  void ResetScreenCalibSlot();
  void TestScreenCalibSlot();
  void UpdateNumScreensSlot(int count);
  void CancelSlot();
  void ApplySlot();
  void OkSlot();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // Every control back to its applied value.
  void RestoreApplied();
  void PrepareSegments();
  void HandOffScreen(int mode);
  void FillScreenList();

  QTabWidget* tabs_ = nullptr;
  QGroupBox* trackingGroup_ = nullptr;
  QComboBox* modeBox_ = nullptr;
  QCheckBox* robustBox_ = nullptr;
  QCheckBox* lowResourceBox_ = nullptr;
  QPushButton* flipButton_ = nullptr;
  QCheckBox* timestampsBox_ = nullptr;
  QPushButton* saveLogButton_ = nullptr;
  QCheckBox* autoSendBox_ = nullptr;
  QLabel* loggingLabel_ = nullptr;
  QTimer* labelTimer_ = nullptr;
  QString recordingFile_;
  QLabel* screensLabel_ = nullptr;
  QComboBox* screenBox_ = nullptr;
  QPushButton* locateButton_ = nullptr;
  QPushButton* testButton_ = nullptr;
  QPushButton* clearButton_ = nullptr;

  int appliedModeIndex_ = 0;
  bool appliedRobust_ = false;
  bool appliedLowResource_ = false;
  bool appliedTimestamps_ = true;
  bool appliedAutoSend_ = false;

  QSharedMemory* indexSegment_ = nullptr;
  QSharedMemory* modeSegment_ = nullptr;
  bool segmentsUsable_ = false;
  bool standsInForTray_ = false;
  QMenuBar* trayMenuBar_ = nullptr;  // made when the window first stands in
  QLabel* noTrayNote_ = nullptr;
};
