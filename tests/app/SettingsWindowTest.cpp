// The settings window on its own: Apply and Ok emit only the changed,
// enabled controls; the screens; the shared-memory hand-off to the screen
// locator and its refusal of a foreign segment that is too small.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QSharedMemory>
#include <QSignalSpy>
#include <cstring>

#include "app/AppTexts.h"
#include "app/SettingsWindow.h"
#include "runtime/ConfigDefaults.h"
#include "tests/app/AppTestSupport.h"

namespace {

using namespace apptest;

class SettingsWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterConfigDefaults();
    RemoveStaleScreenSegments();
    SetProgramLauncher(std::make_unique<FakeLauncher>(&started_));
  }
  void TearDown() override { SetProgramLauncher(nullptr); }

  // Counts of every change signal.
  struct Spies {
    explicit Spies(SettingsWindow& w)
        : precision(&w, &SettingsWindow::PrecisionModeSignal),
          balanced(&w, &SettingsWindow::BalancedModeSignal),
          hiSpeed(&w, &SettingsWindow::HiSpeedModeSignal),
          robust(&w, &SettingsWindow::RobustModeToggled),
          lowResource(&w, &SettingsWindow::LowResourceModeToggled),
          timestamps(&w, &SettingsWindow::PrintTimestampsToggled),
          autoSend(&w, &SettingsWindow::AutoSendBugsToggled) {}
    int Total() const {
      return int(precision.count() + balanced.count() + hiSpeed.count() + robust.count() +
                 lowResource.count() + timestamps.count() + autoSend.count());
    }
    QSignalSpy precision, balanced, hiSpeed, robust, lowResource, timestamps, autoSend;
  };

  std::vector<QString> started_;
};

TEST_F(SettingsWindowTest, ApplyEmitsOnlyChangedEnabledControls) {
  SettingsWindow window;
  Spies spies(window);
  // Built: the tracking group waits for the device; defaults from the settings.
  EXPECT_FALSE(window.TrackingGroup()->isEnabled());
  EXPECT_FALSE(window.LowResourceBox()->isChecked());
  EXPECT_TRUE(window.TimestampsBox()->isChecked());
  EXPECT_FALSE(window.AutoSendBox()->isChecked());

  window.ApplySlot();
  EXPECT_EQ(spies.Total(), 0) << "nothing changed";

  // Changes inside the disabled tracking group are ignored.
  window.ModeBox()->setCurrentIndex(2);
  window.RobustBox()->setChecked(true);
  window.LowResourceBox()->setChecked(true);
  window.TimestampsBox()->setChecked(false);
  window.ApplySlot();
  EXPECT_EQ(spies.Total(), 1);
  ASSERT_EQ(spies.timestamps.count(), 1);
  EXPECT_EQ(spies.timestamps[0][0].toBool(), false);

  // Enabled, each change once; a second Apply repeats nothing.
  window.SetSystemActionsEnabled(true);
  window.ApplySlot();
  EXPECT_EQ(spies.hiSpeed.count(), 1);
  EXPECT_EQ(spies.robust.count(), 1);
  EXPECT_EQ(spies.lowResource.count(), 1);
  window.ApplySlot();
  EXPECT_EQ(spies.Total(), 4);

  // Ok applies and hides; Cancel only hides.
  window.show();
  window.AutoSendBox()->setChecked(true);
  window.OkSlot();
  EXPECT_EQ(spies.autoSend.count(), 1);
  EXPECT_FALSE(window.isVisible());
  window.show();
  window.ModeBox()->setCurrentIndex(0);
  window.CancelSlot();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(spies.precision.count(), 0);

  // The mode box follows the stored camera mode when it is enabled again.
  StoreCameraMode(CameraMode::HVGA, false);
  window.RefreshModeComboBox(true);
  EXPECT_EQ(window.ModeBox()->currentIndex(), 1);
  window.ApplySlot();
  EXPECT_EQ(spies.balanced.count(), 0) << "the selection became the applied mode";
  window.RefreshModeComboBox(false);
  EXPECT_FALSE(window.ModeBox()->isEnabled());
}

// Cancel and closing the window put every control back to what was applied
// last, so that a later Apply of another change does not apply the ones the
// user cancelled.
TEST_F(SettingsWindowTest, CancelAndCloseRestoreTheAppliedValues) {
  for (const bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "closed" : "Cancel");
    SettingsWindow window;
    window.SetSystemActionsEnabled(true);
    Spies spies(window);
    window.show();
    window.ModeBox()->setCurrentIndex(2);
    window.RobustBox()->setChecked(true);
    window.LowResourceBox()->setChecked(true);
    window.TimestampsBox()->setChecked(false);
    window.AutoSendBox()->setChecked(true);
    if (byClose) {
      window.close();
    } else {
      window.CancelSlot();
    }
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.ModeBox()->currentIndex(), 0);
    EXPECT_FALSE(window.RobustBox()->isChecked());
    EXPECT_FALSE(window.LowResourceBox()->isChecked());
    EXPECT_TRUE(window.TimestampsBox()->isChecked());
    EXPECT_FALSE(window.AutoSendBox()->isChecked());
    // Another change, applied: only it is emitted.
    window.show();
    window.LowResourceBox()->setChecked(true);
    window.ApplySlot();
    EXPECT_EQ(spies.Total(), 1);
    ASSERT_EQ(spies.lowResource.count(), 1);
    EXPECT_TRUE(spies.lowResource[0][0].toBool());
  }
}

// Standing in for a missing tray icon: the tray's menu in a menu bar and the
// note shown; Ok and Cancel apply or put back but leave the window open, and
// only closing it emits Closed (on which the program ends).
TEST_F(SettingsWindowTest, StandingInForTheTrayOnlyClosingTheWindowClosesIt) {
  SettingsWindow window;
  QMenu menu("&Vorn Software");
  menu.addAction("Open Log");
  window.StandInForTray(&menu, "closing this window ends the program");
  EXPECT_TRUE(window.StandsInForTray());
  QSignalSpy closed(&window, &SettingsWindow::Closed);
  Spies spies(window);
  window.show();
  auto* bar = window.findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  ASSERT_EQ(bar->actions().size(), 1);
  EXPECT_EQ(bar->actions()[0]->menu(), &menu);
  bool noted = false;
  for (const QLabel* label : window.findChildren<QLabel*>())
    noted = noted || label->text() == "closing this window ends the program";
  EXPECT_TRUE(noted);

  window.TimestampsBox()->setChecked(false);
  window.OkSlot();
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(spies.timestamps.count(), 1);
  window.AutoSendBox()->setChecked(true);
  window.CancelSlot();
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.AutoSendBox()->isChecked());
  EXPECT_EQ(closed.count(), 0);
  window.close();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(closed.count(), 1);
}

// A tray that comes takes the icon back: the menu bar and the note go, the
// window (shown) stays, and Ok hides it again; a tray that goes again brings
// back the same menu bar, with the menu once, and the note.
TEST_F(SettingsWindowTest, AfterStandingInItIsAnOrdinaryWindowUntilItStandsInAgain) {
  SettingsWindow window;
  QMenu menu("&Vorn Software");
  menu.addAction("Open Log");
  const QString note = "closing this window ends the program";
  const auto noteShown = [&] {
    for (const QLabel* label : window.findChildren<QLabel*>())
      if (label->isVisible() && label->text() == note) return true;
    return false;
  };
  window.StandInForTray(&menu, note);
  window.show();
  auto* bar = window.findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(noteShown());
  const int standingInHeight = window.height();

  window.EndStandIn();
  EXPECT_FALSE(window.StandsInForTray());
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(bar->isVisible());
  EXPECT_TRUE(bar->actions().isEmpty()) << "the tray menu's shortcuts stay in the hidden bar";
  EXPECT_FALSE(noteShown());
  QApplication::processEvents();
  EXPECT_LT(window.height(), standingInHeight);
  window.OkSlot();
  EXPECT_FALSE(window.isVisible());

  window.StandInForTray(&menu, note);
  window.show();
  EXPECT_TRUE(window.StandsInForTray());
  EXPECT_EQ(window.findChildren<QMenuBar*>().size(), 1);
  EXPECT_TRUE(bar->isVisible());
  ASSERT_EQ(bar->actions().size(), 1);
  EXPECT_EQ(bar->actions()[0]->menu(), &menu);
  EXPECT_TRUE(noteShown());
  window.OkSlot();
  EXPECT_TRUE(window.isVisible());
}

// Robust mode that the processing holds (the box checked and disabled by the
// main window) stays shown after a Cancel, and Apply does not take it for
// the user's choice.
TEST_F(SettingsWindowTest, RobustModeHeldByTheProcessingSurvivesCancel) {
  SettingsWindow window;
  window.SetSystemActionsEnabled(true);
  Spies spies(window);
  window.SetRobustChecked(true);
  window.RobustBox()->setEnabled(false);
  window.CancelSlot();
  EXPECT_TRUE(window.RobustBox()->isChecked());
  window.RobustBox()->setEnabled(true);
  window.ApplySlot();
  EXPECT_EQ(spies.Total(), 0);
  window.SetRobustChecked(false);
  window.CancelSlot();
  EXPECT_FALSE(window.RobustBox()->isChecked());
}

TEST_F(SettingsWindowTest, TheHandOffWritesTheScreenAndTheMode) {
  SettingsWindow window;
  ASSERT_TRUE(window.SegmentsUsable());
  EXPECT_TRUE(window.LocateButton()->isEnabled());
  // A second attach, as the screen locator makes it, reads the values back.
  auto read = [](const char* key) {
    QSharedMemory segment(key);
    EXPECT_TRUE(segment.attach(QSharedMemory::ReadOnly));
    int32_t value = -99;
    segment.lock();
    std::memcpy(&value, segment.constData(), 4);
    segment.unlock();
    return value;
  };
  window.LocateButton()->click();
  EXPECT_EQ(read(apptext::kScreenIndexKey), 0);
  EXPECT_EQ(read(apptext::kScreenModeKey), 0);
  window.TestButton()->click();
  EXPECT_EQ(read(apptext::kScreenModeKey), 2);
  {
    BoxRecorder boxes;
    boxes.answer = QMessageBox::Ok;
    window.ClearButton()->click();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].title, "Reset Screen Location");
    EXPECT_EQ(read(apptext::kScreenModeKey), 1);
  }
  EXPECT_EQ(started_, (std::vector<QString>{"Screenfit", "Screenfit", "Screenfit"}));
  // Clear, then Cancel: nothing written, nothing started.
  window.TestButton()->click();
  started_.clear();
  {
    BoxRecorder boxes;
    boxes.answer = QMessageBox::Cancel;
    window.ClearButton()->click();
    EXPECT_EQ(read(apptext::kScreenModeKey), 2);
    EXPECT_TRUE(started_.empty());
  }
  // An empty screen box hands off -1.
  window.ScreenBox()->clear();
  window.LocateButton()->click();
  EXPECT_EQ(read(apptext::kScreenIndexKey), -1);
}

TEST_F(SettingsWindowTest, AForeignSegmentTooSmallDisablesTheButtons) {
  QSharedMemory foreign(apptext::kScreenModeKey);
  ASSERT_TRUE(foreign.create(2));
  SettingsWindow window;
  EXPECT_FALSE(window.SegmentsUsable());
  EXPECT_FALSE(window.LocateButton()->isEnabled());
  EXPECT_FALSE(window.TestButton()->isEnabled());
  EXPECT_FALSE(window.ClearButton()->isEnabled());
  // The locator still starts without the hand-off.
  window.RunScreenCalibSlot();
  EXPECT_EQ(started_.size(), 1u);
}

TEST_F(SettingsWindowTest, ScreenCountLabelAndList) {
  SettingsWindow window;
  const int screens = int(QGuiApplication::screens().size());
  window.UpdateNumScreensSlot(1);
  EXPECT_EQ(window.ScreensLabel()->text(), "Detected 1 screen");
  window.UpdateNumScreensSlot(2);
  EXPECT_EQ(window.ScreensLabel()->text(), "Detected 2 screens");
  EXPECT_EQ(window.ScreenBox()->count(), screens);
}

// One process per screen layout: the offscreen platform's screens come from
// its configuration file, read when the GUI application starts.
TEST(SettingsScreensTest, OneAndTwoScreensEachInAProcess) {
  for (int count : {1, 2}) {
    const fs::path config = Home() / ("screens" + std::to_string(count) + ".json");
    std::ofstream out(config);
    out << "{\"screens\": [";
    for (int i = 0; i < count; ++i) {
      out << (i ? "," : "") << "{\"name\": \"s" << i << "\", \"x\": " << i * 800
          << ", \"y\": 0, \"width\": 800, \"height\": 600, \"logicalDpi\": 96, \"logicalBaseDpi\": 96, "
             "\"dpr\": 1}";
    }
    out << "]}";
    out.close();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", QString("offscreen:configfile=") + config.c_str());
    env.insert("VORN_EXPECTED_SCREENS", QString::number(count));
    child.setProcessEnvironment(env);
    EndsWithTheTest(child);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=SettingsScreensChild.*", "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(child.waitForFinished(30000));
    const QString output = child.readAllStandardOutput();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  }
}

TEST(SettingsScreensChild, DISABLED_LabelAndListFollowTheScreens) {
  // Runs only as the child of the test above, which names the screens.
  const int expected = qEnvironmentVariableIntValue("VORN_EXPECTED_SCREENS");
  if (expected <= 0) GTEST_SKIP() << "started by SettingsScreensTest";
  ASSERT_EQ(int(QGuiApplication::screens().size()), expected);
  SettingsWindow window;
  EXPECT_EQ(window.ScreensLabel()->text(),
            QString("Detected %1 screen%2").arg(expected).arg(expected == 1 ? "" : "s"));
  ASSERT_EQ(window.ScreenBox()->count(), expected);
  for (int i = 0; i < expected; ++i)
    EXPECT_EQ(window.ScreenBox()->itemText(i), "Screen " + QString::number(i));
}

}  // namespace
