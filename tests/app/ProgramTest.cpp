// The real tray program on a private X display with a tray host (trayer at
// the bottom-left corner), driven by xdotool and checked on screenshots and
// exit codes. The host program gives the program the simulated device with
// a hand scene; VornApp itself runs without a device, or on a bitmap camera
// without calibration. The program uses the service's fixed ports.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <chrono>
#include <cstring>
#include <thread>

#include "Vorn/Vorn.h"
#include "service/Controller.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/XvfbDisplay.h"

namespace {

using namespace apptest;

constexpr int kScreenHeight = 1000;  // of the test display
// The tray's icon: trayer's panel is 24 pixels high at the bottom-left.
constexpr int kIconX = 12, kIconY = kScreenHeight - 12;

class ProgramFixedPortTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!display_.available()) GTEST_SKIP() << "no X server";
    if (QProcess::execute("which", {"trayer"}) != 0) GTEST_SKIP() << "trayer is not installed";
    shots_ = VORNAPP_SCREENSHOT_DIR;  // kept for a look after the run
    QDir().mkpath(shots_);
    // The program's own home, runtime folder and working folder.
    root_ = Home() / ("program-" + std::to_string(counter_++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::create_directories(root_ / "work");
    WriteConfig("");
    tray_.setProgram("trayer");
    tray_.setArguments({"--edge", "bottom", "--align", "left", "--widthtype", "request", "--height", "24",
                        "--transparent", "false", "--tint", "0x404040", "--SetDockType", "true"});
    tray_.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    tray_.start();
    ASSERT_TRUE(tray_.waitForStarted());
    ASSERT_TRUE(WaitFor([this] { return !Xdo({"search", "--name", "^panel$"}).isEmpty(); }, 10000ms));
  }
  void TearDown() override {
    for (QProcess* p : {&app_, &second_, &tray_}) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
  }

  void WriteConfig(const std::string& members) {
    std::ofstream out(root_ / "work" / "config.json", std::ios::trunc);
    out << "{\"configuration\": {\"websockets_enabled\": false" << (members.empty() ? "" : ", ") << members
        << "}}\n";
  }
  QProcessEnvironment ChildEnvironment(bool simulated) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(root_.string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((root_ / "data").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((root_ / "run").string()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("ASAN_OPTIONS",
               "detect_leaks=0:abort_on_error=1");  // the program ends without its destructors
    env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    if (simulated) {
      env.insert("VORN_SIMULATED_DEVICE", "1");
    } else {
      env.remove("VORN_SIMULATED_DEVICE");
    }
    return env;
  }
  void Start(QProcess& process, const char* program, bool simulated) {
    process.setProgram(program);
    process.setWorkingDirectory(QString::fromStdString((root_ / "work").string()));
    process.setProcessEnvironment(ChildEnvironment(simulated));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    ASSERT_TRUE(process.waitForStarted());
  }

  static QString Xdo(const QStringList& args) {
    QProcess xdo;
    xdo.start("xdotool", args);
    xdo.waitForFinished(10000);
    return QString::fromLocal8Bit(xdo.readAllStandardOutput()).trimmed();
  }
  static bool Visible(const QString& title) {
    return !Xdo({"search", "--onlyvisible", "--name", "^" + QRegularExpression::escape(title) + "$"})
                .isEmpty();
  }
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  // A screenshot of the whole screen, or of `crop` ("WxH+X+Y").
  QImage Shot(const QString& name, const QString& crop = QString()) const {
    const QString path = shots_ + "/" + name + ".png";
    QStringList args{"-window", "root"};
    if (!crop.isEmpty()) args << "-crop" << crop;
    QProcess::execute("import", args << path);
    return QImage(path);
  }
  QColor IconCentre() const {
    const QImage image = Shot("tray", QString("24x24+0+%1").arg(kScreenHeight - 24));
    return image.isNull() ? QColor() : image.pixelColor(kIconX, 12);
  }
  static bool IsGreen(QColor c) { return c.green() > 180 && c.red() < 80 && c.blue() < 80; }
  static bool IsRed(QColor c) { return c.red() > 180 && c.green() < 80 && c.blue() < 80; }
  static bool IsBlack(QColor c) { return c.red() < 30 && c.green() < 30 && c.blue() < 30; }
  // The icon windows docked in the tray.
  int DockedIcons() const {
    const QString panel = Xdo({"search", "--name", "^panel$"}).split('\n').front();
    const QString geometry = Xdo({"getwindowgeometry", panel});
    const QRegularExpressionMatch m = QRegularExpression("Geometry: (\\d+)x").match(geometry);
    return m.hasMatch() ? m.captured(1).toInt() / 24 : -1;
  }
  // Opens the tray menu and picks the entry `downs` presses from the top
  // (negative: from the bottom).
  void PickMenuEntry(int downs, const QString& shot = QString()) {
    Xdo({"mousemove", QString::number(kIconX), QString::number(kIconY), "click", "3"});
    std::this_thread::sleep_for(800ms);
    for (int i = 0; i < std::abs(downs); ++i) {
      Xdo({"key", downs > 0 ? "Down" : "Up"});
      std::this_thread::sleep_for(100ms);
    }
    if (!shot.isEmpty()) Shot(shot);
    Xdo({"key", "Return"});
  }
  // Waits for the program's end; its exit code, or -1 when it runs on.
  static int ExitCodeWithin(QProcess& process, std::chrono::milliseconds timeout) {
    if (!process.waitForFinished(int(timeout.count()))) return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
  }
  void MoveAway(const QString& title) {
    for (const QString& w : Xdo({"search", "--onlyvisible", "--name", "^" + title + "$"}).split('\n')) {
      if (!w.isEmpty()) Xdo({"windowmove", w, "600", "100"});
    }
  }

  fixtures::XvfbDisplay display_;
  fs::path root_;
  QString shots_;
  QProcess tray_, app_, second_;
  static inline int counter_ = 0;
};

TEST_F(ProgramFixedPortTest, TheIconDocksTurnsGreenAndClientsGetHands) {
  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  EXPECT_EQ(DockedIcons(), 1);
  Vorn::Listener listener;
  Vorn::Controller client(listener);
  EXPECT_TRUE(WaitFor([&client] { return client.frame().hands().count() > 0; }, 20000ms))
      << "a client of the library receives frames with a hand";
  PickMenuEntry(-1);  // Exit
  EXPECT_EQ(ExitCodeWithin(app_, 5000ms), 0) << app_.readAll().toStdString();
}

TEST_F(ProgramFixedPortTest, SettingsAndLogWindowsFromTheMenu) {
  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();

  PickMenuEntry(1, "menu");
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software Settings"); }, 5000ms));
  Shot("settings-tracking");
  const QString settings = Xdo({"search", "--onlyvisible", "--name", "^Vorn Software Settings$"});
  for (const char* tab : {"settings-logging", "settings-screen"}) {
    Xdo({"windowfocus", "--sync", settings});
    Xdo({"key", "ctrl+Tab"});
    std::this_thread::sleep_for(400ms);
    Shot(tab);
  }
  MoveAway("Vorn Software Settings");

  PickMenuEntry(5);  // Open Log (the keys skip the disabled update check)
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software Log"); }, 5000ms));
  MoveAway("Vorn Software Log");
  std::this_thread::sleep_for(300ms);
  Shot("log");
  // A double click on the icon hides it, another shows it again.
  Xdo({"mousemove", QString::number(kIconX), QString::number(kIconY), "click", "--repeat", "2", "--delay",
       "80", "1"});
  EXPECT_TRUE(WaitFor([] { return !Visible("Vorn Software Log"); }, 5000ms));
  Xdo({"mousemove", QString::number(kIconX), QString::number(kIconY), "click", "--repeat", "2", "--delay",
       "80", "1"});
  EXPECT_TRUE(WaitFor([] { return Visible("Vorn Software Log"); }, 5000ms));
  MoveAway("Vorn Software Log");
  PickMenuEntry(-1);  // Exit
  EXPECT_EQ(ExitCodeWithin(app_, 5000ms), 0) << app_.readAll().toStdString();
}

TEST_F(ProgramFixedPortTest, TheAboutBoxAndTheRecalibrationQuestion) {
  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();

  PickMenuEntry(6);  // About
  ASSERT_TRUE(WaitFor([] { return Visible("About Vorn Software"); }, 5000ms));
  Shot("about");
  Xdo({"key", "Return"});
  EXPECT_TRUE(WaitFor([] { return !Visible("About Vorn Software"); }, 5000ms));

  PickMenuEntry(3);  // Recalibrate Device (the disabled update check is skipped)
  ASSERT_TRUE(WaitFor([] { return Visible("Recalibrate Device?"); }, 5000ms));
  Shot("recalibrate-question");
  Xdo({"key", "Escape"});
  EXPECT_TRUE(WaitFor([] { return !Visible("Recalibrate Device?"); }, 5000ms));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app_.state(), QProcess::Running) << "Escape keeps it running";

  PickMenuEntry(-1);  // Exit
  EXPECT_EQ(ExitCodeWithin(app_, 5000ms), 0) << app_.readAll().toStdString();
}

TEST_F(ProgramFixedPortTest, TheExitCommandEndsItWithZero) {
  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  LinkInit();
  RegisterServiceLinks();
  LinkHandle push = LinkOpen(Controller::kControllerLink, kLinkPush);
  ASSERT_NE(push, nullptr);
  std::string part(8, '\0');
  part[4] = 4;
  LinkSendOn(push, part.data(), int32_t(part.size()), false);
  EXPECT_EQ(ExitCodeWithin(app_, 5000ms), 0) << app_.readAll().toStdString();
  LinkClose(push);
}

TEST_F(ProgramFixedPortTest, ASecondStartEndsAtOnceAndTheFirstServesOn) {
  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  Start(second_, VORNAPP_PROGRAM, true);
  EXPECT_EQ(ExitCodeWithin(second_, 2000ms), 0) << second_.readAll().toStdString();
  EXPECT_EQ(DockedIcons(), 1) << "no second icon";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app_.state(), QProcess::Running);
  Vorn::Listener listener;
  Vorn::Controller client(listener);
  EXPECT_TRUE(WaitFor([&client] { return client.frame().isValid(); }, 20000ms)) << "the first still serves";
}

TEST_F(ProgramFixedPortTest, WithoutADeviceTheIconSearchesAndExitEnds) {
  Start(app_, VORNAPP_PROGRAM, false);
  ASSERT_TRUE(WaitFor([this] { return DockedIcons() == 1; }, 20000ms));
  std::this_thread::sleep_for(1000ms);
  const QColor centre = IconCentre();
  EXPECT_TRUE(IsBlack(centre)) << centre.name().toStdString();
  Shot("searching");
  PickMenuEntry(-1);
  EXPECT_EQ(ExitCodeWithin(app_, 5000ms), 0) << app_.readAll().toStdString();
}

TEST_F(ProgramFixedPortTest, ABitmapCameraWithoutCalibrationEndsWithOne) {
  fs::create_directories(root_ / "empty");
  WriteConfig("\"camera_type\": \"BMP\", \"bmpcamera_path\": \"" + (root_ / "empty").string() + "\"");
  Start(app_, VORNAPP_PROGRAM, false);
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software"); }, 20000ms)) << app_.readAll().toStdString();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(IsRed(IconCentre()));
  Shot("not-running");
  Xdo({"key", "Return"});
  EXPECT_EQ(ExitCodeWithin(app_, 5000ms), 1) << app_.readAll().toStdString();
}

}  // namespace
