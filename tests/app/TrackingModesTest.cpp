// Tracking modes, low resource and robust mode with the service running on
// the simulated device: the saved "camera_mode", the device not reopened for
// the mode it has, the robust round trips and their one warning.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/SettingsWindow.h"
#include "runtime/ConfigStore.h"
#include "service/Controller.h"
#include "tests/app/AppTestSupport.h"

namespace {

using namespace apptest;

// Switches modes on a running window and checks that the places showing a mode agree: the window's
// current and previous mode, the camera mode, the user's config.json and the settings window's
// controls. Direct calls to the window's slots take effect before they return, so their checks
// follow at once. Changes that pass through the processing, such as Apply on the robust box or a
// flip, are awaited with PumpUntil. The previous mode ties the robust tests together, as leaving
// robust mode returns to it.
class TrackingModesTest : public AppWindowTest {
 protected:
  // Searches the whole config text for a quoted mode name and returns it with its quotes, as the
  // switch table holds it, or an empty string if none is found. The quotes keep "VGA" from
  // matching inside "HVGA", where an H stands before the V.
  std::string SavedMode() {
    const std::string text = ReadFile(UserFolder() / "config.json");
    for (const char* name : {"\"HHVGA\"", "\"HVGA\"", "\"VGA\""}) {
      if (text.find(name) != std::string::npos) return name;
    }
    return "";
  }
};

TEST_F(TrackingModesTest, EachSwitchSavesItsCameraMode) {
  MakeRunningWindow();
  struct Switch {
    void (MainWindow::*slot)();
    int mode;
    CameraMode camera;
    const char* saved;
  };
  // Balanced comes last on purpose: the repeated switch after the loop then asks for the mode the
  // device already has.
  const Switch switches[] = {
      {&MainWindow::SwitchToPreciseMode, 1, CameraMode::VGA, "\"VGA\""},
      {&MainWindow::SwitchToHiSpeedMode, 4, CameraMode::HHVGA, "\"HHVGA\""},
      {&MainWindow::SwitchToBalancedMode, 2, CameraMode::HVGA, "\"HVGA\""},
  };
  // Follows the previous mode through the loop: after precise (1), the switch to hi-speed (4) must
  // report 1 as previous, and the one to balanced (2) must report 4.
  int before = window_->CurrentMode();
  for (const Switch& s : switches) {
    (window_.get()->*s.slot)();
    EXPECT_EQ(window_->CurrentMode(), s.mode);
    EXPECT_EQ(window_->PreviousMode(), before);
    EXPECT_EQ(GetCameraMode(), s.camera);
    EXPECT_EQ(SavedMode(), s.saved);
    before = s.mode;
  }
  // The mode the device has: no device is opened again.
  Pump(500ms);
  // Counted only after the pump, so that a reopening left over from the loop is not charged to the
  // repeated switch.
  const int32_t opens = GetSimulatedDevice().OpenAttempts();
  window_->SwitchToBalancedMode();
  Pump(500ms);
  EXPECT_EQ(GetSimulatedDevice().OpenAttempts(), opens);
}

TEST_F(TrackingModesTest, LowResourceSetsTheDevicesFrameRate) {
  MakeRunningWindow();
  window_->SetLowResourceMode(true);
  // The frame rate is read back through the device's Focus property.
  EXPECT_EQ(GetSimulatedDevice().PropertyValue(VideoProperty::Focus), 382);
  EXPECT_NE(ReadFile(UserFolder() / "config.json").find("\"low_resource_mode\": true"), std::string::npos)
      << ReadFile(UserFolder() / "config.json");
  window_->SetLowResourceMode(false);
  EXPECT_EQ(GetSimulatedDevice().PropertyValue(VideoProperty::Focus), 1000);
}

TEST_F(TrackingModesTest, RobustModeReturnsToTheModeBefore) {
  MakeRunningWindow();
  // Hi-speed already uses HHVGA, the camera mode of robust mode, so in that round the return to 4
  // cannot be worked out from the camera mode; it has to come from the remembered tracking mode.
  for (auto [slot, mode] :
       {std::pair{&MainWindow::SwitchToHiSpeedMode, 4}, std::pair{&MainWindow::SwitchToPreciseMode, 1},
        std::pair{&MainWindow::SwitchToBalancedMode, 2}}) {
    (window_.get()->*slot)();
    window_->EnterRobustMode();
    EXPECT_EQ(window_->CurrentMode(), kRobustTrackingMode);
    EXPECT_EQ(GetCameraMode(), CameraMode::HHVGA);
    EXPECT_EQ(window_->TrayIcon()->toolTip(), "Bright Lighting Detected");
    EXPECT_FALSE(window_->Settings()->ModeBox()->isEnabled());
    EXPECT_TRUE(window_->Settings()->RobustBox()->isChecked());
    // The box is locked while the window itself holds robust mode; leaving it unlocks both
    // controls again.
    EXPECT_FALSE(window_->Settings()->RobustBox()->isEnabled());
    window_->ExitRobustMode();
    EXPECT_EQ(window_->CurrentMode(), mode);
    EXPECT_EQ(window_->TrayIcon()->toolTip(), "Vorn software");
    EXPECT_TRUE(window_->Settings()->ModeBox()->isEnabled());
    EXPECT_FALSE(window_->Settings()->RobustBox()->isChecked());
    EXPECT_TRUE(window_->Settings()->RobustBox()->isEnabled());
  }
  // The first automatic entry warned once.
  ASSERT_EQ(balloons_.size(), 1u);
  EXPECT_EQ(balloons_[0].first, "Bright Lighting Detected");
  // The log text arrives through the event loop, so it is awaited before the warning is counted:
  // three entries, one warning.
  ASSERT_TRUE(
      PumpUntil([this] { return window_->LogWindow()->toPlainText().contains("EC_BAD_LIGHTING"); }, 5000ms));
  EXPECT_EQ(window_->LogWindow()->toPlainText().count("'Robust Mode' to compensate"), 1);
}

TEST_F(TrackingModesTest, TwoEntriesKeepTheUsersMode) {
  MakeRunningWindow();
  window_->SwitchToPreciseMode();
  window_->EnterRobustMode();
  // The second entry finds robust mode already current. If it stored that as the previous mode,
  // the exit would lead back into robust mode instead of to 1.
  window_->EnterRobustMode();
  EXPECT_EQ(window_->PreviousMode(), 1);
  window_->ExitRobustMode();
  EXPECT_EQ(window_->CurrentMode(), 1);
  EXPECT_EQ(GetCameraMode(), CameraMode::VGA);
}

TEST_F(TrackingModesTest, RobustChosenByTheUserShowsNoBalloon) {
  MakeRunningWindow();
  window_->Settings()->RobustBox()->setChecked(true);
  // Checking the box alone changes nothing; Apply emits the change.
  window_->Settings()->ApplySlot();
  // The processing reports the change; the slots follow.
  ASSERT_TRUE(PumpUntil([this] { return window_->CurrentMode() == kRobustTrackingMode; }, 10000ms));
  EXPECT_TRUE(balloons_.empty());
  // Unlike after EnterRobustMode called directly, the box stays enabled, so the user can switch
  // the mode off again.
  EXPECT_TRUE(window_->Settings()->RobustBox()->isEnabled());
  EXPECT_EQ(window_->TrayIcon()->toolTip(), "Bright Lighting Detected");
  window_->Settings()->RobustBox()->setChecked(false);
  window_->Settings()->ApplySlot();
  ASSERT_TRUE(PumpUntil([this] { return window_->CurrentMode() != kRobustTrackingMode; }, 10000ms));
  EXPECT_EQ(window_->CurrentMode(), 2);
}

TEST_F(TrackingModesTest, TheModeBoxShowsTheStoredModeAndFlipReachesProcessing) {
  MakeRunningWindow();
  window_->SwitchToHiSpeedMode();
  emit window_->RefreshModesSignal(true);
  // The box index is not the mode number: mode 4 is index 2, and mode 1 is index 0.
  EXPECT_EQ(window_->Settings()->ModeBox()->currentIndex(), 2);
  window_->SwitchToPreciseMode();
  emit window_->RefreshModesSignal(true);
  EXPECT_EQ(window_->Settings()->ModeBox()->currentIndex(), 0);
  // Flip: each command turns the processing's scanning direction once more
  // (the request is taken at its next step).
  MeanCut* processing = window_->GetController()->GetProcessing();
  ASSERT_NE(processing, nullptr);
  // The starting direction is not assumed; both waits compare with this value.
  const bool before = processing->Swapped();
  window_->Settings()->FlipButton()->click();
  // The first flip must be seen before the second click. Otherwise the second wait, for the
  // starting direction, could succeed before either request was taken.
  EXPECT_TRUE(PumpUntil([&] { return processing->Swapped() != before; }, 5000ms)) << "flipped";
  window_->Settings()->FlipButton()->click();
  EXPECT_TRUE(PumpUntil([&] { return processing->Swapped() == before; }, 5000ms)) << "flipped back";
  EXPECT_FALSE(window_->Exiting());
}

}  // namespace
