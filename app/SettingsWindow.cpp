/*
 * Builds the three-tab settings window and turns the user's choices into signals. Each setting has
 * a control and an applied value: editing changes only the control, Apply and OK compare the two
 * and emit a signal for each difference, and Cancel or closing copies the applied values back. The
 * screen buttons work apart from this: they act at once, writing a screen index and a mode into
 * two shared memory segments and then starting another program. The window can also carry the tray
 * menu, and then OK and Cancel leave it open.
 */
#include "app/SettingsWindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSharedMemory>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdint>
#include <cstring>

#include "app/AppTexts.h"
#include "app/LocalPaths.h"
#include "app/MessageBoxes.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/SystemUtilities.h"

namespace {

// Puts the group above its help text on a new page. The layout makes the page the parent of both,
// so they are deleted with it.
QWidget* MakeTab(QGroupBox* group, const char* help) {
  auto* tab = new QWidget;
  auto* grid = new QGridLayout(tab);
  grid->addWidget(group, 0, 0);
  auto* label = new QLabel(help);
  label->setTextFormat(Qt::RichText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignJustify);
  grid->addWidget(label, 1, 0);
  return tab;
}

bool ReadBool(const char* key, bool fallback) {
  bool value = fallback;
  // The fallback is returned by name because a failed load may have left something else in value.
  if (!LoadAttribute(key, value)) return fallback;
  return value;
}

}  // namespace

SettingsWindow::SettingsWindow() : QWidget(nullptr) {
  setWindowTitle(apptext::kSettingsTitle);

  // Tracking.
  trackingGroup_ = new QGroupBox(apptext::kGroupTracking);
  modeBox_ = new QComboBox;
  // The order is a contract: ComboBoxSlot and RefreshModeComboBox address these entries as 0, 1
  // and 2.
  modeBox_->addItems({apptext::kModePrecision, apptext::kModeBalanced, apptext::kModeHighSpeed});
  robustBox_ = new QCheckBox(apptext::kRobustBox);
  lowResourceBox_ = new QCheckBox(apptext::kLowResourceBox);
  flipButton_ = new QPushButton(apptext::kFlipButton);
  auto* trackingLayout = new QVBoxLayout(trackingGroup_);
  trackingLayout->addWidget(modeBox_);
  trackingLayout->addWidget(robustBox_);
  trackingLayout->addWidget(lowResourceBox_);
  trackingLayout->addWidget(flipButton_);
  connect(flipButton_, &QPushButton::clicked, this, &SettingsWindow::FlipTrackingSignal);

  // Logging.
  auto* loggingGroup = new QGroupBox(apptext::kGroupLogging);
  timestampsBox_ = new QCheckBox(apptext::kTimestampsBox);
  autoSendBox_ = new QCheckBox(apptext::kAutoSendBox);
  saveLogButton_ = new QPushButton(apptext::kSaveLogButton);
  loggingLabel_ = new QLabel;
  auto* loggingLayout = new QVBoxLayout(loggingGroup);
  loggingLayout->addWidget(timestampsBox_);
  loggingLayout->addWidget(autoSendBox_);
  loggingLayout->addWidget(saveLogButton_);
  loggingLayout->addWidget(loggingLabel_);
  connect(saveLogButton_, &QPushButton::clicked, this, &SettingsWindow::SaveLogSlot);
  labelTimer_ = new QTimer(this);
  connect(labelTimer_, &QTimer::timeout, this, &SettingsWindow::UpdateLabelSlot);

  // Screen.
  auto* screenGroup = new QGroupBox(apptext::kGroupScreen);
  screenBox_ = new QComboBox;
  screensLabel_ = new QLabel;
  locateButton_ = new QPushButton(apptext::kLocateButton);
  testButton_ = new QPushButton(apptext::kTestButton);
  clearButton_ = new QPushButton(apptext::kClearButton);
  auto* screenLayout = new QVBoxLayout(screenGroup);
  screenLayout->addWidget(screenBox_);
  screenLayout->addWidget(screensLabel_);
  screenLayout->addStretch();
  screenLayout->addWidget(locateButton_);
  screenLayout->addWidget(testButton_);
  screenLayout->addWidget(clearButton_);
  screenLayout->addStretch();
  connect(locateButton_, &QPushButton::clicked, this, &SettingsWindow::RunScreenCalibSlot);
  connect(testButton_, &QPushButton::clicked, this, &SettingsWindow::TestScreenCalibSlot);
  connect(clearButton_, &QPushButton::clicked, this, &SettingsWindow::ResetScreenCalibSlot);

  tabs_ = new QTabWidget(this);
  tabs_->addTab(MakeTab(trackingGroup_, apptext::kTrackingHelp), apptext::kTabTracking);
  tabs_->addTab(MakeTab(loggingGroup, apptext::kLoggingHelp), apptext::kTabLogging);
  tabs_->addTab(MakeTab(screenGroup, apptext::kScreenHelp), apptext::kTabScreen);

  auto* buttons = new QDialogButtonBox(
      QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, Qt::Horizontal);
  connect(buttons, &QDialogButtonBox::accepted, this, &SettingsWindow::OkSlot);
  connect(buttons, &QDialogButtonBox::rejected, this, &SettingsWindow::CancelSlot);
  // Apply triggers neither accepted nor rejected, so its button is connected on its own.
  connect(buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, &SettingsWindow::ApplySlot);

  auto* grid = new QGridLayout(this);
  grid->addWidget(tabs_, 0, 0);
  grid->addWidget(buttons, 1, 0);
  // The window keeps the layout's preferred size, so it grows and shrinks as StandInForTray and
  // EndStandIn show and hide their widgets.
  grid->setSizeConstraint(QLayout::SetFixedSize);

  // The screens and their changes.
  UpdateNumScreensSlot(int(QGuiApplication::screens().size()));
  auto recount = [this] { UpdateNumScreensSlot(int(QGuiApplication::screens().size())); };
  // Passing this as context ends the connection with the window; qApp outlives it.
  connect(qApp, &QGuiApplication::screenAdded, this, recount);
  connect(qApp, &QGuiApplication::screenRemoved, this, recount);

  appliedLowResource_ = ReadBool("low_resource_mode", false);
  appliedTimestamps_ = ReadBool("print_timestamps_in_log", true);
  appliedAutoSend_ = ReadBool("auto_send_bug_reports", false);
  // Boxes and applied values start out equal, so an Apply without an edit emits nothing.
  lowResourceBox_->setChecked(appliedLowResource_);
  timestampsBox_->setChecked(appliedTimestamps_);
  autoSendBox_->setChecked(appliedAutoSend_);
  appliedRobust_ = false;

  PrepareSegments();
  // Stays disabled until SetSystemActionsEnabled(true). Until then the controls inside report
  // themselves disabled too, and ApplySlot passes over them.
  trackingGroup_->setEnabled(false);
}

SettingsWindow::~SettingsWindow() {
  // Deleting a QSharedMemory detaches it, and the system can release the segment once nobody is
  // attached, so the values are only sure to remain while this window exists.
  delete indexSegment_;
  delete modeSegment_;
}

void SettingsWindow::PrepareSegments() {
  // A segment is usable when this process created it, or when an existing
  // one could be attached and holds the 4 bytes written into it.
  auto prepare = [](QSharedMemory*& segment, const char* key) {
    segment = new QSharedMemory(QString::fromLatin1(key));
    if (segment->create(4, QSharedMemory::ReadWrite)) {
      // A new segment reads as screen 0, mode 0; one that was attached keeps what it already
      // holds.
      std::memset(segment->data(), 0, 4);
      return true;
    }
    if (segment->error() != QSharedMemory::AlreadyExists) return false;
    if (!segment->attach(QSharedMemory::ReadWrite)) return false;
    // HandOffScreen copies 4 bytes into each segment, so a smaller one is given up here rather
    // than overrun there.
    if (segment->size() < 4) {
      segment->detach();
      return false;
    }
    return true;
  };
  const bool index = prepare(indexSegment_, apptext::kScreenIndexKey);
  const bool mode = prepare(modeSegment_, apptext::kScreenModeKey);
  // Index and mode are only useful as a pair, so one unusable segment disables all three buttons.
  segmentsUsable_ = index && mode;
  locateButton_->setEnabled(segmentsUsable_);
  testButton_->setEnabled(segmentsUsable_);
  clearButton_->setEnabled(segmentsUsable_);
}

void SettingsWindow::SetSystemActionsEnabled(bool enabled) { trackingGroup_->setEnabled(enabled); }

// Shows the camera's current mode in the box. With enabled false the box is only greyed out, and
// both the selection and the applied index stay as they were.
void SettingsWindow::RefreshModeComboBox(bool enabled) {
  modeBox_->setEnabled(enabled);
  if (!enabled) return;
  switch (GetCameraMode()) {
    case CameraMode::VGA:
      modeBox_->setCurrentIndex(0);
      break;
    case CameraMode::HVGA:
      modeBox_->setCurrentIndex(1);
      break;
    case CameraMode::HHVGA:
      modeBox_->setCurrentIndex(2);
      break;
    default:
      break;
  }
  // Taken after the selection was set, so the next Apply does not send the camera's own mode back
  // as a change. In a mode without an entry, whatever the box shows counts as applied.
  appliedModeIndex_ = modeBox_->currentIndex();
}

// Emits the signal for one entry of modeBox_; an index outside 0 to 2, such as -1 for no
// selection, emits nothing.
void SettingsWindow::ComboBoxSlot(int index) {
  if (index == 0) emit PrecisionModeSignal();
  if (index == 1) emit BalancedModeSignal();
  if (index == 2) emit HiSpeedModeSignal();
}

void SettingsWindow::SaveLogSlot() {
  const QString start = QtPath(AppDataDirectory()) + "/Vornex/";
  const QString name = QFileDialog::getSaveFileName(this, apptext::kSaveLogCaption, start);
  // The name is empty when the dialog was cancelled.
  if (!name.isEmpty()) emit SaveLogSignal(name);
}

void SettingsWindow::UpdateLabelSlot() {
  // Four significant digits: 5,500,000 bytes show as 5.245. A file that does not exist has size 0
  // and shows as 0.
  const double mib = double(QFileInfo(recordingFile_).size()) / double(1 << 20);
  loggingLabel_->setText("Recording...<br>Saved " + QString::number(mib, 'g', 4) + " MB");
}

void SettingsWindow::TableChangedSlot() {}

void SettingsWindow::PluginsButtonSlot() { emit UpdatePluginsSignal(); }

void SettingsWindow::RunScreenCalibSlot() { HandOffScreen(0); }

void SettingsWindow::ResetScreenCalibSlot() {
  const auto answer = ShowMessageBox({QMessageBox::Question, apptext::kResetScreenTitle,
                                      apptext::kResetScreenText, QMessageBox::Ok | QMessageBox::Cancel},
                                     this);
  if (answer != QMessageBox::Ok) return;
  HandOffScreen(1);
}

void SettingsWindow::TestScreenCalibSlot() { HandOffScreen(2); }

// Passes the selected screen and the mode (0 locate, 1 clear, 2 test) to the program started
// below. Testing the second screen writes index 1 and mode 2.
void SettingsWindow::HandOffScreen(int mode) {
  if (segmentsUsable_ && indexSegment_->lock()) {
    // Both locks are held during the two copies, so a reader taking the same locks never sees the
    // index of one click with the mode of another. The index segment is locked first; code that
    // needs both must keep this order, or two processes can wait for each other.
    if (modeSegment_->lock()) {
      if (indexSegment_->data() != nullptr && modeSegment_->data() != nullptr) {
        const int32_t index = screenBox_->currentIndex();
        const int32_t value = mode;
        std::memcpy(indexSegment_->data(), &index, 4);
        std::memcpy(modeSegment_->data(), &value, 4);
      }
      modeSegment_->unlock();
    }
    indexSegment_->unlock();
  }
  // Runs after both locks are released, so the new program need not wait for them. It is started
  // even when nothing could be written.
  StartProgramOrWarn(apptext::kScreenfitProgram);
}

// The count is used for the label only; the list is built from the screens Qt reports at that
// moment.
void SettingsWindow::UpdateNumScreensSlot(int count) {
  screensLabel_->setText("Detected " + QString::number(count) + " screen" + (count == 1 ? "" : "s"));
  FillScreenList();
}

void SettingsWindow::FillScreenList() {
  // Clearing drops the selection and the first item added becomes current, so any change of
  // screens selects screen 0 again. An entry's position is the index that HandOffScreen passes on.
  screenBox_->clear();
  const int count = int(QGuiApplication::screens().size());
  for (int i = 0; i < count; ++i) screenBox_->addItem("Screen " + QString::number(i));
}

void SettingsWindow::SetRobustChecked(bool robust) {
  robustBox_->setChecked(robust);
  // Moves the applied value along with the box, so the state reported here is not emitted as a
  // user's change by the next Apply.
  appliedRobust_ = robust;
}

void SettingsWindow::RestoreApplied() {
  modeBox_->setCurrentIndex(appliedModeIndex_);
  robustBox_->setChecked(appliedRobust_);
  lowResourceBox_->setChecked(appliedLowResource_);
  timestampsBox_->setChecked(appliedTimestamps_);
  autoSendBox_->setChecked(appliedAutoSend_);
}

void SettingsWindow::CancelSlot() {
  // A cancelled change must not be applied by a later Apply of another one.
  RestoreApplied();
  // While the window stands in for the tray it holds the tray's menu, so it stays open.
  if (!standsInForTray_) hide();
}

// Treats closing as a cancel, then reports it. OK and Cancel only hide the window, which brings no
// close event, so they do not emit Closed.
void SettingsWindow::closeEvent(QCloseEvent* event) {
  RestoreApplied();
  QWidget::closeEvent(event);
  emit Closed();
}

void SettingsWindow::StandInForTray(QMenu* menu, const QString& note) {
  // A call while already standing in changes nothing, not even the note; EndStandIn must come
  // first.
  if (standsInForTray_) return;
  standsInForTray_ = true;
  // The menu bar and the note are made on first use and reused later. The cast holds because the
  // constructor installed a QGridLayout, whose rows 0 and 1 are taken by the tabs and the buttons.
  if (trayMenuBar_ == nullptr) {
    auto* grid = static_cast<QGridLayout*>(layout());
    trayMenuBar_ = new QMenuBar(this);
    grid->setMenuBar(trayMenuBar_);
    noTrayNote_ = new QLabel(this);
    noTrayNote_->setWordWrap(true);
    grid->addWidget(noTrayNote_, 2, 0);
  }
  trayMenuBar_->clear();
  // The menu bar does not take ownership of the menu, so clearing the bar later leaves the menu
  // intact for its owner.
  trayMenuBar_->addMenu(menu);
  noTrayNote_->setText(note);
  trayMenuBar_->show();
  noTrayNote_->show();
}

void SettingsWindow::EndStandIn() {
  if (!standsInForTray_) return;
  standsInForTray_ = false;
  // Cleared as well as hidden: the menu's entries and their shortcuts live on
  // in the tray icon's menu only.
  trayMenuBar_->clear();
  trayMenuBar_->hide();
  noTrayNote_->hide();
  noTrayNote_->clear();
}

void SettingsWindow::ApplySlot() {
  if (modeBox_->isEnabled() && modeBox_->currentIndex() != appliedModeIndex_) {
    // The applied index is updated before the signal goes out. Going from 0 to 2 emits
    // HiSpeedModeSignal once; a second Apply finds 2 equal to 2 and emits nothing.
    appliedModeIndex_ = modeBox_->currentIndex();
    ComboBoxSlot(appliedModeIndex_);
  }
  auto apply = [](QCheckBox* box, bool& applied, auto emitter) {
    // Disabled boxes are skipped, which includes those in a disabled tracking group; their edits
    // stay unapplied.
    if (!box->isEnabled() || box->isChecked() == applied) return;
    applied = box->isChecked();
    emitter(applied);
  };
  apply(robustBox_, appliedRobust_, [this](bool v) { emit RobustModeToggled(v); });
  apply(lowResourceBox_, appliedLowResource_, [this](bool v) { emit LowResourceModeToggled(v); });
  apply(timestampsBox_, appliedTimestamps_, [this](bool v) { emit PrintTimestampsToggled(v); });
  apply(autoSendBox_, appliedAutoSend_, [this](bool v) { emit AutoSendBugsToggled(v); });
}

void SettingsWindow::OkSlot() {
  ApplySlot();
  if (!standsInForTray_) hide();
}
