// The start-up: the device's calibration decides whether the pipeline
// starts at once or the calibration is asked for; a pipeline that cannot
// start ends the program with code 1; old dumps are removed.
#include <gtest/gtest.h>
#include <utime.h>

#include <QPlainTextEdit>

#include "app/NetworkManager.h"
#include "runtime/ConfigStore.h"
#include "runtime/SystemUtilities.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/FakeWebService.h"
#include "tests/fixtures/TestCertificates.h"

namespace {

using namespace apptest;

// Brings up the main window on a simulated device or a bitmap camera and checks where the start-up
// settles: a running pipeline, a calibration request left waiting, or an exit with its code.
// Device, web service, config and files are prepared before MakeWindow or MakeRunningWindow, so
// that the start-up finds them. Results that come later through the event loop are awaited with
// PumpUntil; a fixed Pump gives unwanted events time to show before a test checks that they did
// not happen.
class StartupTest : public AppWindowTest {
 protected:
  // A web service that takes the calibration request and never answers,
  // so the start-up stays where the request left it.
  void UseSilentWebService() {
    // The server comes first, since its base URL and the CA file of the same certificates go into
    // the config below.
    web_ = std::make_unique<fixtures::FakeWebService>(fixtures::Certificates().Server());
    fixtures::FakeRoute silent;
    silent.noAnswer = true;
    web_->SetRoute("/calibration/RIG-05-S00001.md5", silent);
    // The timeout of 600000 ms is ten minutes, far beyond the 20 s and 10 s waits of the tests, so
    // the unanswered request cannot time out and move the start-up on.
    WriteWorkConfig("\"web_service_url\": \"" + web_->BaseUrl().toStdString() +
                    "\", \"web_service_ca_file\": \"" + fixtures::Certificates().CaFile() +
                    "\", \"web_service_timeout_ms\": 600000");
  }
  // Held by the fixture so that the server outlives UseSilentWebService; null in tests that do not
  // call it.
  std::unique_ptr<fixtures::FakeWebService> web_;
};

TEST_F(StartupTest, AValidBlockStartsThePipelineWithoutARequest) {
  MakeRunningWindow();
  EXPECT_TRUE(window_->PipelineStartedFlag());
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(window_->GetController()->GetState(), kControllerRunning);
  EXPECT_FALSE(window_->Exiting());
  std::string userDirectory;
  LoadAttribute("vorn_user_directory", userDirectory);
  EXPECT_EQ(userDirectory, UserFilePath(window_->GetController()->GetDeviceId()));
  // The web service's requests name the device, though none was needed here.
  EXPECT_EQ(window_->Network()->DeviceId(), "RIG-05-S00001");
}

TEST_F(StartupTest, WithoutBlockOrFileTheCalibrationIsAskedFor) {
  SetUpSimulatedDevice(false);
  UseSilentWebService();
  MakeWindow();
  ASSERT_TRUE(PumpUntil([this] { return !requests_.empty(); }, 20000ms));
  EXPECT_EQ(requests_, (std::vector<int>{7}));
  // An entry in requests_ does not yet mean that the server has received the request, so its
  // arrival gets a wait of its own.
  ASSERT_TRUE(PumpUntil([this] { return web_->Requests().size() == 1; }, 10000ms));
  EXPECT_EQ(web_->Requests()[0].target, "/calibration/RIG-05-S00001.md5")
      << "the device id reached the request";
  std::string file;
  LoadAttribute("camera_calib_file", file);
  EXPECT_EQ(file, UserFilePath("RIG-05-S00001"));
  // Gives a pipeline started by mistake half a second to show; without it the checks below could
  // pass too early.
  Pump(500ms);
  EXPECT_FALSE(window_->PipelineStartedFlag());
  EXPECT_EQ(window_->GetController()->GetState(), kControllerStarting);
  // Not saved: the user's config.json does not name it.
  EXPECT_EQ(ReadFile(UserFolder() / "config.json").find("camera_calib_file"), std::string::npos);
}

TEST_F(StartupTest, TwoCalibrationsStartOnePipeline) {
  BoxRecorder boxes;  // the pipeline fails without a calibration: its box
  SetUpSimulatedDevice(false);
  UseSilentWebService();
  MakeWindow();
  ASSERT_TRUE(PumpUntil([this] { return !requests_.empty(); }, 20000ms));
  int pluggedIn = 0;
  QObject::connect(window_.get(), &MainWindow::DevicePluggedInSignal, [&pluggedIn] { ++pluggedIn; });
  // Both signals go out before the event loop is pumped again. A start for each of them would
  // bring pluggedIn to 2.
  emit window_->HaveCalibration();
  emit window_->HaveCalibration();
  Pump(300ms);
  EXPECT_TRUE(window_->PipelineStartedFlag());
  EXPECT_EQ(pluggedIn, 1) << "one pipeline thread";
}

TEST_F(StartupTest, ACameraWithoutCalibrationEndsWithCodeOne) {
  // A bitmap camera on an empty folder: no device id, no calibration.
  const fs::path empty = Home() / "empty-bitmaps";
  fs::create_directories(empty);
  WriteWorkConfig("\"camera_type\": \"BMP\", \"bmpcamera_path\": \"" + empty.string() + "\"");
  BoxRecorder boxes;
  MakeWindow();
  ASSERT_TRUE(PumpUntil([this] { return window_->Exiting(); }, 20000ms));
  EXPECT_EQ(window_->ExitCode(), 1);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Critical);
  EXPECT_EQ(boxes.boxes[0].title, "Vorn Software");
  EXPECT_TRUE(boxes.boxes[0].text.startsWith("An error occurred when starting processing.\n\n"));
  // startsWith alone would also accept the bare prefix; only a longer text proves that a reason
  // follows it.
  EXPECT_GT(boxes.boxes[0].text.size(), QString("An error occurred when starting processing.\n\n").size())
      << "the box names the reason";
  EXPECT_EQ(window_->TrayIcon()->toolTip(), "Vorn device not running");
  EXPECT_FALSE(window_->TrayIcon()->isVisible());
}

TEST_F(StartupTest, WeekOldDumpsAreRemoved) {
  fs::create_directories(UserFolder());
  // Each file tests one condition: old.bin has both the age and the extension, recent.bin lacks
  // the age and old.txt the extension, so only the first may go.
  const fs::path old = UserFolder() / "old.bin", recent = UserFolder() / "recent.bin",
                 oldText = UserFolder() / "old.txt";
  for (const fs::path& p : {old, recent, oldText}) std::ofstream(p) << "x";
  // 8 * 86400 is 691200 seconds, a full day past the week, so the test does not depend on the
  // exact limit.
  const time_t eightDaysAgo = time(nullptr) - 8 * 86400;
  const struct utimbuf times = {eightDaysAgo, eightDaysAgo};
  utime(old.c_str(), &times);
  utime(oldText.c_str(), &times);
  // Nothing is pumped after this, so the removal has to be finished when MakeWindow returns.
  MakeWindow();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(oldText));
}

TEST_F(StartupTest, TheControllerLinkExitCommandEndsInOrder) {
  MakeRunningWindow();
  int exited = -1;
  QObject::connect(window_.get(), &MainWindow::Exited, [&exited](int code) { exited = code; });
  std::string part(8, '\0');
  part[4] = 4;
  LinkHandle push = LinkOpen(Controller::kControllerLink, kLinkPush);
  ASSERT_NE(push, nullptr);
  LinkSendOn(push, part.data(), int32_t(part.size()), false);
  // EXPECT rather than ASSERT, so that the link is closed even if the exit never comes; exited
  // then stays at -1 and the check for 0 fails too.
  EXPECT_TRUE(PumpUntil([&exited] { return exited >= 0; }, 10000ms));
  LinkClose(push);
  EXPECT_EQ(exited, 0);
  EXPECT_EQ(window_->GetController(), nullptr);
  EXPECT_FALSE(window_->TrayIcon()->isVisible());
}

}  // namespace
