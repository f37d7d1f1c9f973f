// The main window's flows on the web service, against the fake HTTPS
// service: a device without calibration fetches it before its pipeline
// starts (or the program ends with an error box and the recalibration
// tool), and the update check with its window, the verified installer and
// its hand-over to the desktop.
#include <gtest/gtest.h>

#include <QAction>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <atomic>

#include "app/NetworkManager.h"
#include "app/ReleaseNotesView.h"
#include "runtime/UserInterfaceLink.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/WebServiceTestSupport.h"
#include "tests/fixtures/FakeWebService.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/TestCertificates.h"

namespace {

using namespace apptest;
using fixtures::FakeRoute;
using fixtures::FakeWebService;

constexpr const char* kDeviceId = "RIG-05-S00001";  // the simulated device's
const QByteArray kInfoPath = QByteArray("/calibration/") + kDeviceId + ".md5";
const QByteArray kFilePath = QByteArray("/calibration/") + kDeviceId;

QByteArray Md5Hex(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}
QByteArray Sha256Hex(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class MainWindowWebServiceTest : public AppWindowTest {
 protected:
  void SetUp() override {
    AppWindowTest::SetUp();
    fake_ = std::make_unique<FakeWebService>(fixtures::Certificates().Server());
    ASSERT_TRUE(fake_->Listening());
    SetProgramLauncher(std::make_unique<FakeLauncher>(&started_, true, &opened_));
  }
  void TearDown() override {
    AppWindowTest::TearDown();
    fake_.reset();
  }

  // The working config.json: the web service at the fake.
  void UseFake(int timeoutMs = 5000, const std::string& more = "") {
    WriteWorkConfig("\"web_service_url\": \"" + fake_->BaseUrl().toStdString() +
                    "\", \"web_service_ca_file\": \"" + fixtures::Certificates().CaFile() +
                    "\", \"web_service_timeout_ms\": " + std::to_string(timeoutMs) + more);
  }
  bool LogHas(const QString& text) const { return window_->LogWindow()->toPlainText().contains(text); }
  QAction* CheckUpdatesAction() const { return window_->TrayMenu()->actions()[3]; }
  // The pipeline runs (the tray's text alone could come from an earlier
  // test's device thread).
  bool Running() const {
    Controller* controller = window_->GetController();
    return window_->PipelineStartedFlag() && controller != nullptr &&
           controller->GetState() == kControllerRunning;
  }

  std::unique_ptr<FakeWebService> fake_;
  std::vector<QString> opened_;
};

// ---------------------------------------------------------------------------
// Calibration download.

TEST_F(MainWindowWebServiceTest, ADeviceWithoutCalibrationDownloadsItBeforeThePipelineStarts) {
  const QByteArray calibration = QByteArray::fromStdString(HandSceneCalibrationFile());
  ASSERT_GT(calibration.size(), 4);
  FakeRoute info;
  info.body = Md5Hex(calibration).toUpper() + "\n";
  fake_->SetRoute(kInfoPath, info);
  FakeRoute file;
  file.body = calibration;
  file.delayMs = 500;  // time to see the tray while it downloads
  fake_->SetRoute(kFilePath, file);
  SetUpSimulatedDevice(false);
  UseFake();
  MakeWindow();

  bool downloadingShown = false;
  bool startedBeforeFile = false;
  const fs::path path = UserFolder() / kDeviceId;
  ASSERT_TRUE(PumpUntil(
      [&] {
        if (window_->TrayText() == "Vorn software downloading calibration..." &&
            window_->TrayColourValue() == 3 && window_->AnimationRunning())
          downloadingShown = true;
        if (window_->PipelineStartedFlag() && !fs::exists(path)) startedBeforeFile = true;
        return Running();
      },
      40000ms))
      << window_->TrayIcon()->toolTip().toStdString();
  EXPECT_TRUE(downloadingShown);
  EXPECT_FALSE(startedBeforeFile);
  EXPECT_EQ(QByteArray::fromStdString(ReadFile(path)), calibration);
  EXPECT_TRUE(
      PumpUntil([this] { return window_->GetController()->GetState() == kControllerRunning; }, 10000ms));
  EXPECT_FALSE(window_->Exiting());
  ASSERT_EQ(fake_->Requests().size(), 2u);
  EXPECT_EQ(fake_->Requests()[0].target, kInfoPath);
  EXPECT_EQ(fake_->Requests()[1].target, kFilePath);
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(PumpUntil([this] { return LogHas("Successfully downloaded calibration"); }, 5000ms));
  EXPECT_TRUE(LogHas("Downloading calibration..."));
}

TEST_F(MainWindowWebServiceTest, APresentFileWithTheRightDigestIsNotFetched) {
  const QByteArray calibration = QByteArray::fromStdString(HandSceneCalibrationFile());
  fs::create_directories(UserFolder());
  std::ofstream(UserFolder() / kDeviceId, std::ios::binary) << calibration.toStdString();
  FakeRoute info;
  info.body = Md5Hex(calibration);
  fake_->SetRoute(kInfoPath, info);
  SetUpSimulatedDevice(false);
  UseFake();
  MakeWindow();
  ASSERT_TRUE(PumpUntil([this] { return Running(); }, 40000ms));
  EXPECT_EQ(fake_->RequestCount(kFilePath), 0u);
  EXPECT_EQ(fake_->RequestCount(kInfoPath), 1u);
  EXPECT_FALSE(LogHas("Downloading calibration..."));
}

TEST_F(MainWindowWebServiceTest, AFailedDownloadShowsTheDeviceIdStartsRecalibrateAndExitsWithOne) {
  const QByteArray calibration = QByteArray::fromStdString(HandSceneCalibrationFile());
  struct Case {
    const char* name;
    bool fileRouted;
    FakeRoute file;
    QByteArray digest;
    int timeoutMs;
    int replyType;
  };
  FakeRoute served;
  served.body = calibration;
  FakeRoute silent;
  silent.noAnswer = true;
  FakeRoute endless;
  endless.streamBytes = qint64(96) << 20;
  endless.announcedLength = -2;
  // Whole answers from a server that keeps its connections open.
  FakeRoute keptNotFound = FakeRoute::Answer(404, "not found");
  keptNotFound.keepAlive = true;
  FakeRoute keptServed = served;
  keptServed.keepAlive = true;
  const Case cases[] = {
      {"404", false, {}, Md5Hex(calibration), 5000, 4},
      {"404, kept alive", true, keptNotFound, Md5Hex(calibration), 5000, 4},
      {"wrong digest, kept alive", true, keptServed, Md5Hex("another device's calibration"), 5000, 0},
      {"no answer", true, silent, Md5Hex(calibration), 1500, QNetworkReply::TimeoutError + 5},
      {"wrong digest", true, served, Md5Hex("another device's calibration"), 5000, 0},
      {"a page for a digest", true, served, "<html><body>Please log in</body></html>", 5000, 0},
      {"endless", true, endless, Md5Hex(calibration), 5000, QNetworkReply::UnknownContentError + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_unique<FakeWebService>(fixtures::Certificates().Server());
    FakeRoute info;
    info.body = c.digest;
    fake_->SetRoute(kInfoPath, info);
    if (c.fileRouted) fake_->SetRoute(kFilePath, c.file);
    started_.clear();
    SetUpSimulatedDevice(false);
    UseFake(c.timeoutMs);
    BoxRecorder boxes;
    // The failed transfer has let go of its connection while the box is up.
    int openWhileShown = -1;
    boxes.whileShown = [&](const MessageBoxRequest&) {
      PumpUntil([&] { return fake_->OpenConnections() == 0; }, 10000ms);
      openWhileShown = fake_->OpenConnections();
    };
    MakeWindow();
    ASSERT_TRUE(PumpUntil([this] { return window_->Exiting(); }, 30000ms));
    EXPECT_EQ(openWhileShown, 0);
    EXPECT_EQ(window_->ExitCode(), 1);
    EXPECT_FALSE(window_->PipelineStartedFlag());
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.boxes[0].title, "Vorn Software");
    EXPECT_EQ(boxes.boxes[0].text,
              "Error downloading calibration.\n\nPlease contact Vornex with your device ID (RIG-05-S00001).");
    EXPECT_EQ(started_, (std::vector<QString>{"Recalibrate"}));
    EXPECT_FALSE(fs::exists(UserFolder() / kDeviceId));
    EXPECT_TRUE(PumpUntil(
        [&] { return LogHas(QString("Error downloading calibration (%1)").arg(c.replyType)); }, 5000ms));
    DestroyWindow();
  }
}

// ---------------------------------------------------------------------------
// Automatic reports.

// The automatic dump's path crosses from the back end to the GUI as the
// system's bytes: a user folder named with letters beyond ASCII still leads
// the report to its file.
TEST_F(MainWindowWebServiceTest, AnAutomaticReportFindsItsDumpInAUserFolderWithNonAsciiLetters) {
  const fs::path home = Home() / "Donn\u00e9es \u00dcbung \u6570\u636e";
  fs::create_directories(home);
  fixtures::ScopedEnv dataHome("XDG_DATA_HOME", home.c_str());
  RouteBugReportExchange(*fake_);
  UseFake(5000, ", \"auto_send_bug_reports\": true");
  MakeWindow();
  const fs::path folder = home / "Vornex" / kDeviceId;
  fs::create_directories(folder);
  const fs::path dump = folder / "auto_20240101_120000.bin";
  const std::string bytes = "HEAD" + std::string(3000, 'd') + "ENDD";
  std::ofstream(dump, std::ios::binary) << bytes;

  NotifyAutoDumpSaved(dump.string());  // as the dump writer's thread does
  ASSERT_TRUE(PumpUntil([this] { return fake_->RequestCount("/upload") == 1; }, 10000ms))
      << window_->LogWindow()->toPlainText().toStdString();
  const fixtures::RecordedRequest upload = fake_->Requests().back();
  ASSERT_TRUE(upload.Form().ok);
  EXPECT_EQ(upload.Form().Part("file")->body, QByteArray::fromStdString(bytes));
  EXPECT_EQ(fake_->Requests().front().Form().Part("reason")->body, "Automatic report");
  EXPECT_TRUE(PumpUntil([&] { return !fs::exists(dump); }, 5000ms)) << "deleted once uploaded";
  DestroyWindow();
}

// ---------------------------------------------------------------------------
// Update check.

class UpdateFlowTest : public MainWindowWebServiceTest {
 protected:
  // A running window whose web service offers `build`, with the release
  // notes and the installer routed.
  void StartWith(int build, bool notes = true, int timeoutMs = 5000) {
    FakeRoute reply;
    reply.body = "{\"build\":" + QByteArray::number(build);
    if (notes) reply.body += ",\"notes_url\":\"" + fake_->Url("notes.html").toUtf8() + "\"";
    reply.body += ",\"installer_url\":\"" + fake_->Url("VornSetup-2235.run").toUtf8() + "\"";
    if (!digest_.isEmpty()) reply.body += ",\"installer_sha256\":\"" + digest_ + "\"";
    reply.body += "}";
    reply.delayMs = 200;
    fake_->SetRoute("/updates/latest", reply);
    FakeRoute page;
    page.body = "<h1>Build 2235</h1><p>Steadier fingertips.</p>";
    fake_->SetRoute("/notes.html", page);
    FakeRoute setup;
    setup.body = installer_;
    fake_->SetRoute("/VornSetup-2235.run", setup);
    UseFake(timeoutMs);
    MakeRunningWindow();
  }
  // "Check for Updates" from the menu; true when the check ended.
  bool CheckFromMenu() {
    CheckUpdatesAction()->trigger();
    EXPECT_FALSE(CheckUpdatesAction()->isEnabled()) << "disabled while the check runs";
    return PumpUntil([this] { return CheckUpdatesAction()->isEnabled(); }, 10000ms);
  }

  const QByteArray installer_ = QByteArray(200000, 'i') + "installer";
  // The "installer_sha256" of the update reply; none when empty.
  QByteArray digest_ = Sha256Hex(installer_);
};

TEST_F(UpdateFlowTest, ANewerBuildShowsItsNotesAndHandsTheVerifiedInstallerOver) {
  StartWith(2235);
  EXPECT_TRUE(CheckUpdatesAction()->isEnabled());
  EXPECT_FALSE(window_->DownloadUpdateButton()->isEnabled()) << "no installer address yet";
  BoxRecorder boxes;
  ASSERT_TRUE(CheckFromMenu());
  QWidget* updateWindow = window_->UpdateWindow();
  EXPECT_TRUE(updateWindow->isVisible());
  EXPECT_EQ(updateWindow->windowTitle(), "Vorn Software");
  EXPECT_TRUE(window_->DownloadUpdateButton()->isEnabled());
  EXPECT_EQ(window_->DownloadUpdateButton()->text(), "Download Update");
  EXPECT_TRUE(PumpUntil(
      [this] { return window_->ReleaseNotes()->toPlainText().contains("Steadier fingertips."); }, 5000ms));
  EXPECT_TRUE(boxes.boxes.empty());

  window_->DownloadUpdateButton()->click();
  ASSERT_TRUE(PumpUntil([this] { return window_->Exiting(); }, 10000ms)) << "the installer took over";
  EXPECT_EQ(window_->ExitCode(), 0);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(ReadAll(opened_[0]), installer_);
  EXPECT_EQ(QFileInfo(opened_[0]).fileName(), "VornSetup-2235.run");
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_EQ(fake_->RequestCount("/VornSetup-2235.run"), 1u);
}

// Downloads the offered installer and expects a box (title, text) and the
// program still running.
void ExpectBoxAndRunningAfterDownload(MainWindow& window, BoxRecorder& boxes, const QString& title,
                                      const QString& text) {
  window.DownloadUpdateButton()->click();
  ASSERT_TRUE(PumpUntil([&] { return !boxes.boxes.empty(); }, 10000ms));
  EXPECT_EQ(boxes.boxes[0].title, title);
  EXPECT_EQ(boxes.boxes[0].text, text);
  Pump(200ms);
  EXPECT_FALSE(window.Exiting());
  EXPECT_TRUE(window.TrayIcon()->isVisible());
}

// The reply's three members alone: "Download Update" fetches the installer
// without a digest to check and hands it over.
TEST_F(UpdateFlowTest, AReplyWithoutADigestStillHandsTheInstallerOver) {
  digest_.clear();
  StartWith(2235);
  BoxRecorder boxes;
  ASSERT_TRUE(CheckFromMenu());
  EXPECT_TRUE(window_->UpdateWindow()->isVisible());
  ASSERT_TRUE(window_->DownloadUpdateButton()->isEnabled());
  window_->DownloadUpdateButton()->click();
  ASSERT_TRUE(PumpUntil([this] { return window_->Exiting(); }, 10000ms)) << "the installer took over";
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(ReadAll(opened_[0]), installer_);
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(UpdateFlowTest, AnInstallerWithAnotherDigestIsNotHandedOver) {
  // Another installer's digest, and one that is no SHA-256 (nothing is fetched then).
  const std::pair<QByteArray, size_t> cases[] = {{Sha256Hex("something else"), 1u}, {"0123abc", 0u}};
  for (const auto& [digest, fetched] : cases) {
    SCOPED_TRACE(digest.toStdString());
    digest_ = digest;
    StartWith(2235);
    BoxRecorder boxes;
    ASSERT_TRUE(CheckFromMenu());
    const size_t before = fake_->RequestCount("/VornSetup-2235.run");
    ExpectBoxAndRunningAfterDownload(*window_, boxes, "Download Failed",
                                     "Failed to download update. Please try again.");
    EXPECT_TRUE(opened_.empty());
    EXPECT_EQ(fake_->RequestCount("/VornSetup-2235.run") - before, fetched);
    DestroyWindow();
  }
}

// A download that fails has closed its connection by the time its box
// shows: nothing more comes in, or waits at the server, while the user reads
// it. That holds for an answer that came whole too (an error status, an
// installer of another digest) from a server that keeps its connections
// open for more requests.
TEST_F(UpdateFlowTest, AFailedDownloadHasClosedItsConnectionWhileItsBoxShows) {
  StartWith(2235, true, 1500);
  BoxRecorder boxes;
  ASSERT_TRUE(CheckFromMenu());
  FakeRoute oversized;
  oversized.streamBytes = qint64(64) << 20;
  oversized.announcedLength = NetworkManager::kMaxInstallerBytes + 1;
  FakeRoute stalled;
  stalled.body = installer_;
  stalled.chunks = 2;
  stalled.chunkIntervalMs = 600000;  // half, then silence past the time-out
  FakeRoute errorStatus = FakeRoute::Answer(500, "the store is down");
  errorStatus.keepAlive = true;
  // As long as the installer, but not the one the update reply's digest names.
  FakeRoute otherInstaller = FakeRoute::Answer(200, QByteArray(installer_.size(), 'x'));
  otherInstaller.keepAlive = true;
  const std::pair<const char*, FakeRoute> cases[] = {{"announced past the cap", oversized},
                                                     {"stalled halfway", stalled},
                                                     {"an error status", errorStatus},
                                                     {"another installer's digest", otherInstaller}};
  for (const auto& [name, route] : cases) {
    SCOPED_TRACE(name);
    fake_->SetRoute("/VornSetup-2235.run", route);
    boxes.boxes.clear();
    int openWhileShown = -1;
    boxes.whileShown = [&](const MessageBoxRequest&) {
      PumpUntil([&] { return fake_->OpenConnections() == 0; }, 10000ms);
      openWhileShown = fake_->OpenConnections();
    };
    ExpectBoxAndRunningAfterDownload(*window_, boxes, "Download Failed",
                                     "Failed to download update. Please try again.");
    EXPECT_EQ(openWhileShown, 0);
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(UpdateFlowTest, AnInstallerTheDesktopCannotOpenKeepsTheProgramRunning) {
  SetProgramLauncher(std::make_unique<FakeLauncher>(&started_, false, &opened_));
  StartWith(2235);
  BoxRecorder boxes;
  ASSERT_TRUE(CheckFromMenu());
  ExpectBoxAndRunningAfterDownload(*window_, boxes, "Vorn Software", "The update could not be started.");
  EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Warning);
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(UpdateFlowTest, UpToDateForAManualCheckSilentForAutomaticOnesOnceARun) {
  StartWith(2234);
  {
    // Twenty authentications of a newer client: one check, no box.
    BoxRecorder boxes;
    std::vector<std::thread> backEnd;
    for (int i = 0; i < 20; ++i) backEnd.emplace_back(NotifyCheckForUpdates);
    for (std::thread& t : backEnd) t.join();
    ASSERT_TRUE(PumpUntil([this] { return fake_->RequestCount("/updates/latest") == 1; }, 5000ms));
    ASSERT_TRUE(PumpUntil([this] { return CheckUpdatesAction()->isEnabled(); }, 10000ms));
    Pump(300ms);
    EXPECT_EQ(fake_->RequestCount("/updates/latest"), 1u);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_FALSE(window_->UpdateWindow()->isVisible());
  }
  {
    BoxRecorder boxes;
    ASSERT_TRUE(CheckFromMenu());
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(boxes.boxes[0].title, "Vorn Software");
    EXPECT_EQ(boxes.boxes[0].text, "Your software is currently up to date.");
    // Once per run: a later newer client asks for nothing.
    std::thread(NotifyCheckForUpdates).join();
    Pump(500ms);
    EXPECT_EQ(fake_->RequestCount("/updates/latest"), 2u);
    EXPECT_EQ(boxes.boxes.size(), 1u);
  }
}

TEST_F(UpdateFlowTest, ANewerBuildWithoutNotesEnablesTheDownloadOnly) {
  StartWith(2235, false);
  BoxRecorder boxes;
  ASSERT_TRUE(CheckFromMenu());
  EXPECT_FALSE(window_->UpdateWindow()->isVisible());
  EXPECT_TRUE(window_->DownloadUpdateButton()->isEnabled());
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(UpdateFlowTest, AFailedManualCheckIsLoggedAndTheEntryComesBack) {
  FakeRoute broken;
  broken.status = 500;
  UseFake();
  MakeRunningWindow();
  fake_->SetRoute("/updates/latest", broken);
  BoxRecorder boxes;
  ASSERT_TRUE(CheckFromMenu());
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_TRUE(PumpUntil(
      [this] {
        return LogHas(QString("Server connection error (%1)").arg(QNetworkReply::InternalServerError + 5));
      },
      5000ms));
}

TEST_F(UpdateFlowTest, CancellingTheDownloadLeavesNothingAndSaysNothing) {
  StartWith(2235);
  FakeRoute slow;
  slow.body = installer_;
  slow.chunks = 50;
  slow.chunkIntervalMs = 100;
  fake_->SetRoute("/VornSetup-2235.run", slow);
  BoxRecorder boxes;
  ASSERT_TRUE(CheckFromMenu());
  const QStringList before = QDir::temp().entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
  window_->DownloadUpdateButton()->click();
  QProgressDialog* progress = window_->Network()->ProgressDialog();
  ASSERT_TRUE(PumpUntil([&] { return progress->isVisible(); }, 5000ms));
  EXPECT_EQ(progress->windowTitle(), "Vorn Software");
  EXPECT_EQ(progress->labelText(), "Downloading update...");
  Pump(300ms);
  QPushButton* cancel = progress->findChild<QPushButton*>();
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  ASSERT_TRUE(PumpUntil([this] { return !window_->Network()->DownloadRunning(); }, 5000ms));
  Pump(300ms);
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_FALSE(window_->Exiting());
  EXPECT_FALSE(progress->isVisible());
  EXPECT_EQ(QDir::temp().entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before) << "no folder left";
}

}  // namespace
