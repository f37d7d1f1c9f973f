// The real tray program on a private X display with a tray host (trayer at
// the bottom-left corner), driven by xdotool and checked on screenshots and
// exit codes. VornApp itself runs on the simulated device's default, without
// a device, or on a bitmap camera without calibration; the host program
// gives it a hand scene of the tests' own and a launcher that records what
// it starts. The program and the tests' clients use free ports
// (VORN_SERVICE_PORTS and "websockets_port"); one test checks the standard
// ports and is skipped, naming what holds them, when they are taken.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "Vorn/OutputPlugin.h"
#include "Vorn/Vorn.h"
#include "messages/Vorn.pb.h"
#include "runtime/Json.h"
#include "runtime/ServicePorts.h"
#include "service/Controller.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/PluginFileCases.h"
#include "tests/app/WebServiceTestSupport.h"
#include "tests/app/host/HostScene.h"
#include "tests/fixtures/EmbeddedWindows.h"
#include "tests/fixtures/ExampleBuild.h"
#include "tests/fixtures/FakeWebService.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/FreePorts.h"
#include "tests/fixtures/WindowCloseRequest.h"
#include "tests/fixtures/WindowProgram.h"
#include "tests/fixtures/WindowWidthWatch.h"
#include "tests/fixtures/WebSocketClient.h"
#include "tests/fixtures/XvfbDisplay.h"
#include "tests/service/ServiceTestSupport.h"
#include "tools/scenegen/SceneRenderer.h"
#include "tools/scenegen/SceneWriter.h"

namespace {

using namespace apptest;

constexpr int kScreenHeight = 1000;  // of the test display
// The tray's icon: trayer's panel is 24 pixels high at the bottom-left.
constexpr int kIconX = 12, kIconY = kScreenHeight - 12;

class TrayProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!display_.available()) GTEST_SKIP() << "no X server";
    if (withTray_ && QProcess::execute("which", {"trayer"}) != 0) GTEST_SKIP() << "trayer is not installed";
    // Kept for a look after the run, in a folder of the test's own: tests run
    // side by side, and the icon's shots are read back.
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    shots_ = QString(VORNAPP_SCREENSHOT_DIR) + "/" + test->test_suite_name() + "." + test->name();
    QDir().mkpath(shots_);
    // Free ports for the program's service (its links and its WebSocket) and
    // for every client of it, the test's own included: VORN_SERVICE_PORTS in
    // the test's environment and the program's.
    const std::vector<int> free = fixtures::FreePorts(4);
    webSocketPort_ = free[0];
    ports_.command = free[1];
    ports_.event = free[2];
    ports_.controller = free[3];
    portsVariable_ = std::to_string(ports_.command) + "," + std::to_string(ports_.event) + "," +
                     std::to_string(ports_.controller);
    portsEnv_ = std::make_unique<fixtures::ScopedEnv>(kServicePortsVariable, portsVariable_.c_str());
    // The program's own home, runtime folder and working folder.
    root_ = Home() / ("program-" + std::to_string(counter_++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::create_directories(root_ / "work");
    WriteConfig("");
    if (!withTray_) return;
    tray_.setProgram("trayer");
    tray_.setArguments({"--edge", "bottom", "--align", "left", "--widthtype", "request", "--height", "24",
                        "--transparent", "false", "--tint", "0x404040", "--SetDockType", "true"});
    tray_.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    tray_.setProcessChannelMode(QProcess::MergedChannels);
    EndsWithTheTest(tray_);
    // A panel started while the previous test's panel still held the tray
    // selection can stay unmapped; a fresh start then gets it.
    bool mapped = false;
    for (int attempt = 0; attempt < 3 && !mapped; ++attempt) {
      if (tray_.state() != QProcess::NotRunning) {
        tray_.kill();
        tray_.waitForFinished(5000);
      }
      tray_.start();
      ASSERT_TRUE(tray_.waitForStarted());
      mapped = WaitFor([this] { return !Xdo({"search", "--name", "^panel$"}).isEmpty(); }, 15000ms);
    }
    ASSERT_TRUE(mapped) << "trayer's panel never appeared: " << tray_.readAll().toStdString();
  }
  void TearDown() override {
    for (QProcess* p : {&app_, &second_, &tray_}) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
    RemoveStaleScreenSegments();
    if (extraEnv_.contains("TMPDIR")) RemoveStaleScreenSegments(extraEnv_.value("TMPDIR").toStdString());
  }

  void WriteConfig(const std::string& members, bool websockets = false) {
    std::ofstream out(root_ / "work" / "config.json", std::ios::trunc);
    out << "{\"configuration\": {\"websockets_enabled\": " << (websockets ? "true" : "false")
        << ", \"websockets_port\": " << webSocketPort_ << (members.empty() ? "" : ", ") << members << "}}\n";
  }
  // The standard ports from now on: for the program, which then reads no
  // VORN_SERVICE_PORTS, and for the test's clients.
  void UseStandardPorts() {
    ports_ = ServicePorts();
    webSocketPort_ = 6437;
    portsEnv_ = std::make_unique<fixtures::ScopedEnv>(kServicePortsVariable, nullptr);
    WriteConfig("");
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
    if (const char* ports = std::getenv(kServicePortsVariable)) {
      env.insert(kServicePortsVariable, ports);
    } else {
      env.remove(kServicePortsVariable);
    }
    if (simulated) {
      env.insert("VORN_SIMULATED_DEVICE", "1");
    } else {
      env.remove("VORN_SIMULATED_DEVICE");
    }
    for (const QString& name : extraEnv_.keys()) env.insert(name, extraEnv_.value(name));
    return env;
  }
  void Start(QProcess& process, const char* program, bool simulated) {
    process.setProgram(program);
    process.setWorkingDirectory(QString::fromStdString((root_ / "work").string()));
    process.setProcessEnvironment(ChildEnvironment(simulated));
    process.setProcessChannelMode(QProcess::MergedChannels);
    EndsWithTheTest(process);
    process.start();
    ASSERT_TRUE(process.waitForStarted());
  }

  static QString Xdo(const QStringList& args) {
    QProcess xdo;
    EndsWithTheTest(xdo);
    xdo.start("xdotool", args);
    xdo.waitForFinished(10000);
    return QString::fromLocal8Bit(xdo.readAllStandardOutput()).trimmed();
  }
  // The visible windows of this title.
  static QStringList WindowsTitled(const QString& title) {
    return Xdo({"search", "--onlyvisible", "--name", "^" + QRegularExpression::escape(title) + "$"})
        .split('\n', Qt::SkipEmptyParts);
  }
  static bool Visible(const QString& title) { return !WindowsTitled(title).isEmpty(); }
  // Gives the keyboard to the first visible window of this title; its id.
  static QString Focus(const QString& title) {
    const QString window = WindowsTitled(title).value(0);
    Xdo({"windowfocus", "--sync", window});
    return window;
  }
  // Polls `done` until it holds; false once `timeout` has passed, or the
  // test's time for its waits (TestTime.h).
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = fixtures::WaitEnd(timeout);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  // Waits up to 20 s until the program's output, gathered into `said`, holds
  // `text` at least `times` times.
  bool Heard(QByteArray& said, const char* text, int times = 1) {
    return WaitFor(
        [&] {
          app_.waitForReadyRead(100);
          said += app_.readAll();
          return said.count(text) >= times;
        },
        20000ms);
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
  // The icon windows docked in the tray: the windows its panel embedded
  // (each in a socket window of its own); -1 without a panel.
  int DockedIcons() const {
    const QString panel = Xdo({"search", "--name", "^panel$"}).split('\n').front();
    return panel.isEmpty() ? -1 : fixtures::EmbeddedWindows(panel.toULong());
  }
  // Opens the tray menu and picks the entry `downs` presses from the top
  // (negative: from the bottom). The keys go to the menu only once it is on
  // screen, which on a loaded machine can take more than a second; a click
  // that opened nothing is repeated once.
  void PickMenuEntry(int downs, const QString& shot = QString()) {
    PickMenuEntryAt(QPoint(kIconX, kIconY), 3, downs, shot);
  }
  // The same for the menu a click of `button` at `at` opens.
  void PickMenuEntryAt(QPoint at, int button, int downs, const QString& shot = QString()) {
    const QStringList before = ProgramWindows();
    QString menu;
    const auto opened = [&] {
      for (const QString& w : ProgramWindows()) {
        if (!before.contains(w)) menu = w;
      }
      return !menu.isEmpty();
    };
    for (int attempt = 0; attempt < 2 && menu.isEmpty(); ++attempt) {
      Xdo({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", QString::number(button)});
      WaitFor(opened, 8000ms);
    }
    ASSERT_FALSE(menu.isEmpty()) << "the menu never opened";
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < std::abs(downs); ++i) {
      Xdo({"key", downs > 0 ? "Down" : "Up"});
      std::this_thread::sleep_for(100ms);
    }
    if (!shot.isEmpty()) Shot(shot);
    Xdo({"key", "Return"});
    EXPECT_TRUE(WaitFor([&] { return !ProgramWindows().contains(menu); }, 8000ms)) << "the menu stayed open";
  }
  // The program's visible windows (its tray icon, menus, boxes and windows),
  // of the class its executable's name gives them.
  static QStringList ProgramWindows() {
    return Xdo({"search", "--onlyvisible", "--class", "^(VornApp|vornapp_host)$"}).split('\n', Qt::SkipEmptyParts);
  }
  // Waits for the program's end; its exit code, or -1 when it runs on.
  static int ExitCodeWithin(QProcess& process, std::chrono::milliseconds timeout) {
    if (!process.waitForFinished(int(timeout.count()))) return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
  }
  // The service's links on the program's ports, in the test's link table.
  void RegisterProgramLinks() const {
    LinkInit();
    RegisterServiceLinks(ports_.command, ports_.event, ports_.controller);
  }
  // Sends command 4 (exit) on "ControllerLink"; the link, to be closed once
  // the program has ended (closing it at once could drop the message).
  LinkHandle SendExitCommand() const {
    RegisterProgramLinks();
    LinkHandle push = LinkOpen(Controller::kControllerLink, kLinkPush);
    EXPECT_NE(push, nullptr);
    if (push == nullptr) return push;
    std::string part(8, '\0');
    part[4] = 4;
    LinkSendOn(push, part.data(), int32_t(part.size()), false);
    return push;
  }
  void MoveAway(const QString& title) {
    for (const QString& w : WindowsTitled(title)) Xdo({"windowmove", w, "600", "100"});
  }

  // The window's top-left corner on the screen.
  static QPoint WindowPosition(const QString& window) {
    const QRegularExpressionMatch m =
        QRegularExpression("Position: (-?\\d+),(-?\\d+)").match(Xdo({"getwindowgeometry", window}));
    return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt()) : QPoint(-1, -1);
  }

  bool withTray_ = true;  // false: no tray program runs, the desktop has no tray
  fixtures::XvfbDisplay display_;
  fs::path root_;
  QString shots_;
  QProcess tray_, app_, second_;
  QProcessEnvironment extraEnv_;  // the test host's options, for every program the test starts
  ServicePorts ports_;              // the program's links
  int webSocketPort_ = 0;
  std::string portsVariable_;
  std::unique_ptr<fixtures::ScopedEnv> portsEnv_;
  static inline int counter_ = 0;
};

// A new user's first start without a device or a network: the program
// itself on the simulated device's default (a generated hand, with the
// calibration it was rendered through) docks, turns green, and clients of
// the library and of the WebSocket get hands.
TEST_F(TrayProgramTest, TheIconDocksTurnsGreenAndClientsGetHands) {
  WriteConfig("", /*websockets=*/true);
  Start(app_, VORNAPP_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  EXPECT_EQ(DockedIcons(), 1);
  Vorn::Listener listener;
  Vorn::Controller client(listener);
  EXPECT_TRUE(WaitFor([&client] { return client.frame().hands().count() > 0; }, 20000ms))
      << "a client of the library receives frames with a hand";
  fixtures::WebSocketClient web;
  ASSERT_TRUE(web.Connect(webSocketPort_));
  bool hands = false;
  const auto end = std::chrono::steady_clock::now() + 20000ms;
  std::string text;
  while (!hands && std::chrono::steady_clock::now() < end &&
         web.Read(text, 5000) == fixtures::WebSocketClient::Result::Text) {
    std::istringstream in(text);
    Value frame;
    ReadJson(frame, in);
    const Value handList = frame.get("hands");
    const Value::Array* list = handList.as<Value::Array>();
    hands = list != nullptr && !list->empty();
  }
  EXPECT_TRUE(hands) << "a WebSocket client receives frames with a hand; last: " << text;
  PickMenuEntry(-1);  // Exit
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
}

// Any generated recording, streamed by the simulated device that
// VORN_SIMULATED_RECORDING chooses by itself, with the calibration block the
// recording carries: a recording of a pen alone tracks (icon green) and a
// client gets the pen as a tool and no hand, which the default generated
// hand would give.
TEST_F(TrayProgramTest, AGeneratedRecordingPlaysThroughTheSimulatedDevice) {
  scenegen::SceneOptions options;
  options.frames = 60;  // the pen at rest for its first 25 frames, then moving
  scenegen::Scene scene;
  ASSERT_TRUE(scenegen::MakeScene("tool", options, scene));
  scenegen::SceneRenderer renderer(scene);
  const std::string recording = (root_ / "work" / "pen.bin").string();
  std::string error;
  ASSERT_TRUE(scenegen::WriteDump(renderer, recording, "", error)) << error;
  extraEnv_.insert("VORN_SIMULATED_RECORDING", "pen.bin");  // relative to the working folder
  WriteConfig("");
  Start(app_, VORNAPP_PROGRAM, /*simulated=*/false);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  Vorn::Listener listener;
  Vorn::Controller client(listener);
  int toolFrames = 0, handFrames = 0;
  const auto end = std::chrono::steady_clock::now() + 20000ms;
  while (toolFrames < 10 && std::chrono::steady_clock::now() < end) {
    const Vorn::Frame frame = client.frame();
    if (!frame.tools().empty()) ++toolFrames;
    if (frame.hands().count() > 0) ++handFrames;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(toolFrames, 10) << "a client receives the recorded pen as a tool";
  EXPECT_EQ(handFrames, 0) << "the recording has no hand";
  PickMenuEntry(-1);  // Exit
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
}

// Without VORN_SERVICE_PORTS the program serves on the standard ports: a
// client that names no ports gets hands, the WebSocket on 6437 greets, and
// command 4 on 6440 ends the program with 0. With a service already on those
// ports (a user's own) there is nothing to test: the test names what holds
// them and is skipped.
class TrayProgramStandardPortsFixedPortTest : public TrayProgramTest {};

TEST_F(TrayProgramStandardPortsFixedPortTest, WithoutTheVariableItServesOnTheStandardPorts) {
  const std::string taken = fixtures::TakenPorts({6437, 6438, 6439, 6440});
  if (!taken.empty()) GTEST_SKIP() << "the standard ports are taken (" << taken << "): they cannot be tested here";
  UseStandardPorts();
  WriteConfig("", /*websockets=*/true);
  Start(app_, VORNAPP_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  {
    Vorn::Listener listener;
    Vorn::Controller client(listener);
    EXPECT_TRUE(WaitFor([&client] { return client.frame().hands().count() > 0; }, 20000ms));
  }
  fixtures::WebSocketClient web;
  ASSERT_TRUE(web.Connect(6437));
  std::string greeting;
  EXPECT_EQ(web.Read(greeting), fixtures::WebSocketClient::Result::Text);
  EXPECT_EQ(greeting, "{\"version\":1}");
  LinkHandle push = SendExitCommand();
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
  LinkClose(push);
}

// "Visualizer..." starts the viewer built beside the program; a copy of the
// program in a folder without the viewer says so in a box instead.
TEST_F(TrayProgramTest, VisualizerStartsTheViewerBesideTheProgramOrSaysWhyNot) {
  Start(app_, VORNAPP_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  PickMenuEntry(2);  // Visualizer...
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Visualizer"); }, 20000ms)) << "the viewer's window";
  Shot("visualizer");
  const QString viewer = WindowsTitled("Vorn Visualizer").value(0);
  Xdo({"windowactivate", "--sync", viewer});
  Xdo({"key", "--window", viewer, "Escape"});
  EXPECT_TRUE(WaitFor([] { return !Visible("Vorn Visualizer"); }, 15000ms)) << "Esc ends the viewer";
  PickMenuEntry(-1);  // Exit
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();

  const fs::path alone = root_ / "alone";
  fs::create_directories(alone);
  fs::copy_file(VORNAPP_PROGRAM, alone / "VornApp");
  Start(app_, (alone / "VornApp").c_str(), false);
  ASSERT_TRUE(WaitFor([this] { return DockedIcons() == 1; }, 20000ms)) << app_.readAll().toStdString();
  PickMenuEntry(2);
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software"); }, 15000ms)) << app_.readAll().toStdString();
  Shot("visualizer-missing");
  Xdo({"key", "Return"});
  EXPECT_TRUE(WaitFor([] { return !Visible("Vorn Software"); }, 15000ms));
  std::this_thread::sleep_for(300ms);  // a window inherent to the negative check: no end
  EXPECT_EQ(app_.state(), QProcess::Running) << "the tray runs on";
  PickMenuEntry(-1);
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
}

TEST_F(TrayProgramTest, SettingsAndLogWindowsFromTheMenu) {
  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();

  PickMenuEntry(1, "menu");
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software Settings"); }, 15000ms));
  Shot("settings-tracking");
  const QString settings = WindowsTitled("Vorn Software Settings").value(0);
  for (const char* tab : {"settings-logging", "settings-screen"}) {
    Xdo({"windowfocus", "--sync", settings});
    Xdo({"key", "ctrl+Tab"});
    std::this_thread::sleep_for(400ms);
    Shot(tab);
  }
  MoveAway("Vorn Software Settings");

  PickMenuEntry(6);  // Open Log
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software Log"); }, 15000ms));
  MoveAway("Vorn Software Log");
  std::this_thread::sleep_for(300ms);
  Shot("log");
  // A double click on the icon hides it, another shows it again.
  Xdo({"mousemove", QString::number(kIconX), QString::number(kIconY), "click", "--repeat", "2", "--delay",
       "80", "1"});
  EXPECT_TRUE(WaitFor([] { return !Visible("Vorn Software Log"); }, 15000ms));
  Xdo({"mousemove", QString::number(kIconX), QString::number(kIconY), "click", "--repeat", "2", "--delay",
       "80", "1"});
  EXPECT_TRUE(WaitFor([] { return Visible("Vorn Software Log"); }, 15000ms));
  MoveAway("Vorn Software Log");
  PickMenuEntry(-1);  // Exit
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
}

// A desktop without a system tray: the program says so on the terminal and
// shows its settings window in place of the icon, the tray menu's entries in
// its menu bar ("Open Log" among them); closing the window ends it with 0.
class NoTrayProgramTest : public TrayProgramTest {
 protected:
  NoTrayProgramTest() { withTray_ = false; }
};

TEST_F(NoTrayProgramTest, TheSettingsWindowStandsInForTheTrayAndClosingItEndsTheProgram) {
  Start(app_, VORNAPP_PROGRAM, false);
  QByteArray said;
  ASSERT_TRUE(Heard(said, "VornApp: no system tray on this desktop")) << said.toStdString();
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software Settings"); }, 15000ms)) << said.toStdString();
  const QString settings = WindowsTitled("Vorn Software Settings").value(0);
  Shot("settings-without-tray");
  // The menu bar's one menu, at the window's top-left: entry 6 is "Open Log".
  const QPoint corner = WindowPosition(settings);
  ASSERT_GE(corner.x(), 0);
  PickMenuEntryAt(corner + QPoint(25, 10), 1, 6, "menu-bar");
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software Log"); }, 15000ms)) << said.toStdString();
  EXPECT_EQ(app_.state(), QProcess::Running);
  // The window manager's close request, as its title bar's close button sends it.
  ASSERT_TRUE(fixtures::SendCloseRequest(settings.toULong()));
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << (said + app_.readAll()).toStdString();
}

// A tray that goes away while the program runs (its panel ends): the same
// line, and the settings window stands in for the icon from then on.
TEST_F(TrayProgramTest, WhenTheTrayGoesTheSettingsWindowStandsInForIt) {
  Start(app_, VORNAPP_PROGRAM, false);
  ASSERT_TRUE(WaitFor([this] { return DockedIcons() == 1; }, 20000ms)) << app_.readAll().toStdString();
  EXPECT_FALSE(Visible("Vorn Software Settings"));
  tray_.kill();
  tray_.waitForFinished(5000);
  QByteArray said;
  EXPECT_TRUE(WaitFor(
      [&] {
        app_.waitForReadyRead(100);
        said += app_.readAll();
        return said.contains("VornApp: no system tray on this desktop");
      },
      20000ms))
      << said.toStdString();
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software Settings"); }, 15000ms)) << said.toStdString();
  ASSERT_TRUE(fixtures::SendCloseRequest(WindowsTitled("Vorn Software Settings").value(0).toULong()));
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << (said + app_.readAll()).toStdString();
}

// A tray that comes after the program started without one (a panel started
// later): the icon docks in it, and the settings window that stood in for
// the icon is an ordinary one again, its menu bar and note gone (so, of
// fixed size, it is shorter); closing it only hides it, and the program
// runs on in the tray until its menu's Exit.
class LateTrayProgramTest : public NoTrayProgramTest {
 protected:
  // The tray host at the bottom-left, as the fixture starts it for the
  // tests with a tray.
  void StartTray() {
    tray_.setProgram("trayer");
    tray_.setArguments({"--edge", "bottom", "--align", "left", "--widthtype", "request", "--height", "24",
                        "--transparent", "false", "--tint", "0x404040", "--SetDockType", "true"});
    tray_.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    tray_.setProcessChannelMode(QProcess::MergedChannels);
    EndsWithTheTest(tray_);
    tray_.start();
    ASSERT_TRUE(tray_.waitForStarted());
    ASSERT_TRUE(WaitFor([] { return !Xdo({"search", "--name", "^panel$"}).isEmpty(); }, 15000ms))
        << "trayer's panel never appeared: " << tray_.readAll().toStdString();
  }
  static int WindowHeight(const QString& window) {
    const QRegularExpressionMatch m =
        QRegularExpression("Geometry: \\d+x(\\d+)").match(Xdo({"getwindowgeometry", window}));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
  }
};

TEST_F(LateTrayProgramTest, OnceTheIconDocksTheSettingsWindowIsOrdinaryAndClosingItOnlyHidesIt) {
  if (QProcess::execute("which", {"trayer"}) != 0) GTEST_SKIP() << "trayer is not installed";
  Start(app_, VORNAPP_PROGRAM, false);
  QByteArray said;
  ASSERT_TRUE(Heard(said, "VornApp: no system tray on this desktop")) << said.toStdString();
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software Settings"); }, 15000ms)) << said.toStdString();
  const QString settings = WindowsTitled("Vorn Software Settings").value(0);
  Shot("standing-in");
  const int standingInHeight = WindowHeight(settings);
  ASSERT_GT(standingInHeight, 0);

  ASSERT_NO_FATAL_FAILURE(StartTray());
  ASSERT_TRUE(WaitFor([this] { return DockedIcons() == 1; }, 20000ms)) << said.toStdString();
  // The terminal, told before that closing the window ends the program, is
  // told that it no longer does.
  EXPECT_TRUE(Heard(said, "VornApp: a system tray is on this desktop now")) << said.toStdString();
  // The menu bar and the note's lines go: each at least a line of text
  // (10 pixels at the smallest font a desktop uses).
  int height = standingInHeight;
  EXPECT_TRUE(WaitFor(
      [&] {
        height = WindowHeight(settings);
        return height > 0 && height <= standingInHeight - 30;
      },
      15000ms))
      << "the window stayed " << height << " pixels high, as it stood in for the icon";
  Shot("ordinary");
  EXPECT_TRUE(Visible("Vorn Software Settings")) << "the window stays while the user looks at it";

  // Closing it hides it; the program runs on in the tray: its icon's menu
  // opens and shows the settings again.
  ASSERT_TRUE(fixtures::SendCloseRequest(settings.toULong()));
  ASSERT_TRUE(WaitFor([] { return !Visible("Vorn Software Settings"); }, 15000ms));
  PickMenuEntry(1);  // Settings
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software Settings"); }, 15000ms))
      << (said + app_.readAll()).toStdString();
  EXPECT_EQ(app_.state(), QProcess::Running);
  EXPECT_EQ(DockedIcons(), 1);
  Shot("settings-from-the-tray");
  MoveAway("Vorn Software Settings");
  PickMenuEntry(-1);  // Exit
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << (said + app_.readAll()).toStdString();
}

// The tray comes and goes again: the window stands in once more, note and
// menu bar back (as high as before), and closing it ends the program.
TEST_F(LateTrayProgramTest, WhenTheTrayGoesAgainTheWindowStandsInAgain) {
  if (QProcess::execute("which", {"trayer"}) != 0) GTEST_SKIP() << "trayer is not installed";
  Start(app_, VORNAPP_PROGRAM, false);
  QByteArray said;
  const char* noTray = "VornApp: no system tray on this desktop";
  ASSERT_TRUE(Heard(said, noTray, 1)) << said.toStdString();
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software Settings"); }, 15000ms)) << said.toStdString();
  const QString settings = WindowsTitled("Vorn Software Settings").value(0);
  const int standingInHeight = WindowHeight(settings);
  ASSERT_GT(standingInHeight, 0);
  ASSERT_NO_FATAL_FAILURE(StartTray());
  ASSERT_TRUE(Heard(said, "VornApp: a system tray is on this desktop now", 1)) << said.toStdString();
  ASSERT_TRUE(WaitFor([&] { return WindowHeight(settings) <= standingInHeight - 30; }, 15000ms));

  tray_.kill();
  tray_.waitForFinished(5000);
  ASSERT_TRUE(Heard(said, noTray, 2)) << said.toStdString();
  EXPECT_TRUE(WaitFor([&] { return WindowHeight(settings) == standingInHeight; }, 15000ms))
      << "the menu bar and the note did not come back: " << WindowHeight(settings) << " pixels high";
  Shot("standing-in-again");
  ASSERT_TRUE(Visible("Vorn Software Settings"));
  ASSERT_TRUE(fixtures::SendCloseRequest(settings.toULong()));
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << (said + app_.readAll()).toStdString();
}

TEST_F(TrayProgramTest, TheAboutBoxAndTheRecalibrationQuestion) {
  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();

  PickMenuEntry(7);  // About
  ASSERT_TRUE(WaitFor([] { return Visible("About Vorn Software"); }, 15000ms));
  Shot("about");
  Xdo({"key", "Return"});
  EXPECT_TRUE(WaitFor([] { return !Visible("About Vorn Software"); }, 15000ms));

  PickMenuEntry(4);  // Recalibrate Device
  ASSERT_TRUE(WaitFor([] { return Visible("Recalibrate Device?"); }, 15000ms));
  Shot("recalibrate-question");
  Xdo({"key", "Escape"});
  EXPECT_TRUE(WaitFor([] { return !Visible("Recalibrate Device?"); }, 15000ms));
  std::this_thread::sleep_for(500ms);  // a window inherent to the negative check: no end
  EXPECT_EQ(app_.state(), QProcess::Running) << "Escape keeps it running";

  PickMenuEntry(-1);  // Exit
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
}

TEST_F(TrayProgramTest, TheExitCommandEndsItWithZero) {
  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  LinkHandle push = SendExitCommand();
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
  LinkClose(push);
}

TEST_F(TrayProgramTest, ASecondStartEndsWithZeroAndNoIconWhileTheFirstServesOn) {
  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  ASSERT_EQ(DockedIcons(), 1);
  // The tray's panel grows for each icon docked (by 22 pixels for the
  // second): watched from before the second start until after its end, it
  // must never grow past its width with the first's icon alone, however
  // briefly.
  const QString panel = Xdo({"search", "--name", "^panel$"}).split('\n').front();
  fixtures::WindowWidthWatch panelWidth(panel.toULong());
  ASSERT_TRUE(panelWidth.ok()) << "the tray's panel " << panel.toStdString();
  const int oneIcon = panelWidth.Widest();
  Start(second_, VORNAPP_PROGRAM, true);
  // It ends by itself while the first runs on (one that waited for the first
  // would not end at all); how soon depends on the machine's load.
  EXPECT_EQ(ExitCodeWithin(second_, 60000ms), 0) << second_.readAll().toStdString();
  // The tray takes a dock request in its own time, possibly after the
  // second has ended: two seconds of watching more cover that (a window
  // inherent to this negative check: no second icon).
  EXPECT_FALSE(WaitFor([&] { return panelWidth.Widest() > oneIcon; }, 2000ms))
      << "the second start showed an icon while it ran: the panel grew from " << oneIcon << " to "
      << panelWidth.Widest() << " pixels";
  EXPECT_EQ(DockedIcons(), 1);
  EXPECT_EQ(app_.state(), QProcess::Running);
  Vorn::Listener listener;
  Vorn::Controller client(listener);
  EXPECT_TRUE(WaitFor([&client] { return client.frame().isValid(); }, 20000ms)) << "the first still serves";
}

TEST_F(TrayProgramTest, WithoutADeviceTheIconSearchesAndExitEnds) {
  Start(app_, VORNAPP_PROGRAM, false);
  ASSERT_TRUE(WaitFor([this] { return DockedIcons() == 1; }, 20000ms));
  std::this_thread::sleep_for(1000ms);
  const QColor centre = IconCentre();
  EXPECT_TRUE(IsBlack(centre)) << centre.name().toStdString();
  Shot("searching");
  PickMenuEntry(-1);
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
}

TEST_F(TrayProgramTest, ABitmapCameraWithoutCalibrationEndsWithOne) {
  fs::create_directories(root_ / "empty");
  WriteConfig("\"camera_type\": \"BMP\", \"bmpcamera_path\": \"" + (root_ / "empty").string() + "\"");
  Start(app_, VORNAPP_PROGRAM, false);
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software"); }, 20000ms)) << app_.readAll().toStdString();
  // The icon docks and turns red while the box shows (later under load).
  EXPECT_TRUE(WaitFor([this] { return IsRed(IconCentre()); }, 10000ms));
  Shot("not-running");
  Xdo({"key", "Return"});
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 1) << app_.readAll().toStdString();
}

// Where the example plug-in's mapping puts a tip on the 1600 x 1000 test
// display: x from -150 to 150 mm across its width, y from 350 down to 100 mm
// across its height, clamped.
QPointF ExampleDesktopPixel(const scenegen::Vec3& tip) {
  constexpr double kWidth = 1600, kHeight = kScreenHeight;
  return {std::clamp((tip.x() + 150.0) / 300.0 * kWidth, 0.0, kWidth - 1),
          std::clamp((350.0 - tip.y()) / 250.0 * kHeight, 0.0, kHeight - 1)};
}

// The centre of cursor image 0 on a screenshot: the mean of its red pixels
// (ring and half-transparent disc) above the tray's panel; none when fewer
// than a ring's worth are there.
std::optional<QPointF> RedCentre(const QImage& shot) {
  double sx = 0, sy = 0;
  int count = 0;
  for (int y = 0; y < std::min(shot.height(), kScreenHeight - 24); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c.red() > 80 && c.red() > 3 * std::max(c.green(), c.blue())) {
        sx += x;
        sy += y;
        ++count;
      }
    }
  }
  if (count < 150) return std::nullopt;
  return QPointF(sx / count, sy / count);
}

std::vector<std::string> LogCalls(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> calls;
  std::string line;
  while (std::getline(in, line)) calls.push_back(line.substr(0, line.find(' ')));
  return calls;
}

// Copies the plug-in library `from` into the user folder `user` as `name`,
// both as the host takes them: writable by their owner only.
void InstallPlugin(const fs::path& user, const fs::path& from, const std::string& name) {
  fs::create_directories(user);
  fs::permissions(user, fs::perms::owner_all);
  fs::copy_file(from, user / name, fs::copy_options::overwrite_existing);
  fs::permissions(user / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
}

// A test plug-in of TEST_PLUGIN_DIR under its own name.
void InstallTestPlugin(const fs::path& user, const std::string& name) {
  InstallPlugin(user, fs::path(TEST_PLUGIN_DIR) / name, name);
}

// Writes the user folder's "plugins.json" with `plugins` as its list.
void WritePluginList(const fs::path& user, Value::Array plugins) {
  const Value document(Value::Object{{"plugins", Value(std::move(plugins))}});
  std::ofstream(user / "plugins.json", std::ios::trunc) << WriteJsonString(document, false, true);
  fs::permissions(user / "plugins.json", fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read);
}

// The plug-in host in the program, from the user folder's "plugins.json":
// the example plug-in (the default entry) gets the frames of a still hand
// and shows image 0 where its mapping puts the frontmost fingertip; two
// entries of the logging test plug-in (for windows that never come) get
// "init" once each; a second start is refused before it loads any plug-in;
// command 4 ends the program with 0 after each plug-in's "destroy".
TEST_F(TrayProgramTest, PluginsGetFramesAndCommandFourEndsThemWithDestroy) {
  const fs::path user = root_ / "data" / "Vornex";
  InstallPlugin(user, EXAMPLE_PLUGIN, "fingertip_overlay.so");
  InstallTestPlugin(user, "test_plugin.so");
  const fs::path initLog = root_ / "init.log", firstLog = root_ / "first.log",
                 secondLog = root_ / "second.log";
  const auto logging = [](const char* title, const fs::path& log) {
    return Value(Value::Object{{"title", Value(title)},
                               {"plugin", Value("test_plugin.so")},
                               {"config", Value(Value::Object{{"log", Value(log.string())}})}});
  };
  WritePluginList(user, {Value(Value::Object{{"plugin", Value("fingertip_overlay.so")}}),
                         logging("no such window", firstLog), logging("nor this one", secondLog)});
  const fs::path hidLog = root_ / "hid.log";
  extraEnv_.insert("VORN_TEST_PLUGIN_LOG", QString::fromStdString(initLog.string()));
  extraEnv_.insert("VORN_SIMULATED_HID", QString::fromStdString(hidLog.string()));
  extraEnv_.insert(apptest::kStillHandVariable, "1");

  // Where the overlay belongs: the still hand's frontmost visible fingertip
  // (the smallest z) in the scene the host streams.
  scenegen::Scene scene;
  ASSERT_TRUE(apptest::MakeHostScene(true, scene));
  scenegen::SceneRenderer renderer(std::move(scene));
  scenegen::FrameTruth truth;
  ASSERT_TRUE(renderer.Truth(0, truth));
  std::optional<scenegen::Vec3> front;
  for (const auto& hand : truth.hands)
    if (hand.visible)
      for (const auto& finger : hand.fingers)
        if (!front || finger.tip.z() < front->z()) front = finger.tip;
  ASSERT_TRUE(front.has_value());
  const QPointF expected = ExampleDesktopPixel(*front);

  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  std::optional<QPointF> shown;
  const bool placed = WaitFor(
      [&] {
        shown = RedCentre(Shot("plugin-overlay"));
        // The tracker finds a still hand's tips within 5 mm of the scene's:
        // 300 mm span 1600 pixels across, 250 mm span 1000 down.
        return shown && std::abs(shown->x() - expected.x()) <= 5 * 1600 / 300.0 &&
               std::abs(shown->y() - expected.y()) <= 5 * 1000 / 250.0;
      },
      20000ms);
  EXPECT_TRUE(placed) << "expected near (" << expected.x() << ", " << expected.y() << "), shown "
                      << (shown ? QString("(%1, %2)").arg(shown->x()).arg(shown->y()).toStdString()
                                : "nowhere")
                      << "\n"
                      << app_.readAll().toStdString();
  const auto has = [](const std::vector<std::string>& calls, const char* call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  EXPECT_TRUE(WaitFor([&] { return has(LogCalls(firstLog), "onConnect"); }, 10000ms));
  for (const char* call : {"onActivate", "onFrame"})
    EXPECT_FALSE(has(LogCalls(firstLog), call)) << "not the foreground's plug-in: no " << call;
  {
    std::ifstream in(hidLog);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first.substr(0, 12), "05 08 00 00 ") << "the simulated device took the first report";
  }

  Start(second_, VORNAPP_PROGRAM, true);
  EXPECT_EQ(ExitCodeWithin(second_, 10000ms), 0) << second_.readAll().toStdString();
  EXPECT_EQ(LogCalls(initLog), (std::vector<std::string>{"init", "init"}))
      << "the second start ran no \"init\"";

  LinkHandle push = SendExitCommand();
  EXPECT_EQ(ExitCodeWithin(app_, 10000ms), 0) << app_.readAll().toStdString();
  LinkClose(push);
  for (const fs::path& log : {firstLog, secondLog}) {
    const std::vector<std::string> calls = LogCalls(log);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "deleted"), 1) << log;
    EXPECT_EQ(calls.empty() ? "" : calls.back(), "deleted") << log << ": \"destroy\" came last";
  }
  EXPECT_EQ(LogCalls(initLog), (std::vector<std::string>{"init", "init"}));
}

// Plug-ins of other interfaces: the example plug-in built against the header
// of an earlier interface (whose objects held the version first) and against
// today's header without its version constant and function, and two built
// against the earlier header whose object is a static object of the library,
// one of whose constructor writes a marker file and calls config(). The
// program names each without loading it (no static constructor runs, the
// marker never appears) and runs on; command 4 ends it with 0. A static
// object once crashed the program at every start, when the library's
// destructors ran as it was unloaded, and the one that calls config() inside
// the loader. A valid plug-in listed under two names (a hard link) loads
// under both.
TEST_F(TrayProgramTest, PluginsOfAnotherInterfaceAreRefusedAndTheProgramRunsOn) {
  const fs::path user = root_ / "data" / "Vornex";
  Value::Array plugins;
  std::vector<std::string> refused;
  const auto add = [&](const fixtures::ExampleBuild& build, const std::string& file) {
    ASSERT_TRUE(build.ok) << build.log;
    const std::string name = "other-" + std::to_string(plugins.size()) + ".so";
    InstallPlugin(user, build.folder / "plugins" / file, name);
    plugins.push_back(Value(Value::Object{{"title", Value(name)}, {"plugin", Value(name)}}));
    refused.push_back(name);
  };
  const std::string earlier = "-I" + std::string(TEST_PLUGIN_EARLIER_HEADERS);
  for (const std::string& headers : {earlier, "-I" + std::string(TEST_PLUGIN_HEADERS) + "/no-version"})
    add(fixtures::BuiltExample("output_plugin", "-DCMAKE_CXX_STANDARD=14", headers), "fingertip_overlay.so");
  const fs::path staticObject = fixtures::SourceDir() / "tests" / "app" / "plugins" / "static-object";
  for (const std::string& arguments : {std::string(), std::string("-DSTATIC_OBJECT_CALLS_CONFIG=ON")})
    add(fixtures::BuiltProject(staticObject, arguments, earlier), "static_object.so");
  if (HasFatalFailure()) return;
  InstallTestPlugin(user, "test_plugin.so");
  fs::create_hard_link(user / "test_plugin.so", user / "test_plugin-link.so");
  for (const char* name : {"test_plugin.so", "test_plugin-link.so"})
    plugins.push_back(Value(Value::Object{{"title", Value(name)}, {"plugin", Value(name)}}));
  WritePluginList(user, std::move(plugins));
  const fs::path marker = root_ / "marker", initLog = root_ / "init.log";
  extraEnv_.insert("VORN_TEST_PLUGIN_MARKER", QString::fromStdString(marker.string()));
  extraEnv_.insert("VORN_TEST_PLUGIN_LOG", QString::fromStdString(initLog.string()));

  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms))
      << "exit code " << ExitCodeWithin(app_, 0ms) << "\n"
      << app_.readAll().toStdString();
  LinkHandle push = SendExitCommand();
  EXPECT_EQ(ExitCodeWithin(app_, 10000ms), 0);
  LinkClose(push);
  const std::string output = app_.readAll().toStdString();
  for (const std::string& name : refused)
    EXPECT_NE(
        output.find("Plug-in \"" + name +
                    "\": exports no plug-in interface version symbol (\"vorn_output_plugin_interface\"): "
                    "it was built for an interface before version 3, or its list of exports leaves the "
                    "symbol out; not used"),
        std::string::npos)
        << output;
  EXPECT_FALSE(fs::exists(marker)) << "a static constructor of a refused library ran";
  EXPECT_EQ(output.find("test_plugin"), std::string::npos) << output;
  // Both names loaded: each made an object, and each object was deleted.
  const std::vector<std::string> calls = LogCalls(initLog);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "init"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "deleted"), 2);
}

// A report from the tray menu to the fake web service: the dialog, the
// warning for a reason that needs a recording, the recording, a refused
// upload (warning, details kept, nothing more sent) and the report that
// then goes out whole. "Record" and "Send" are clicked where they sit: at
// the dialog's bottom right while no upload runs.
TEST_F(TrayProgramTest, ABugReportFromTheTrayMenuReachesTheWebService) {
  fixtures::FakeWebService fake(fixtures::Certificates().Server());
  ASSERT_TRUE(fake.Listening());
  RouteBugReportExchange(fake);
  fixtures::FakeRoute refused;
  refused.status = 403;
  refused.body = "<Error>AccessDenied</Error>";
  fake.SetRoute("/upload", refused);
  WriteConfig("\"web_service_url\": \"" + fake.BaseUrl().toStdString() + "\", \"web_service_ca_file\": \"" +
              fixtures::Certificates().CaFile() + "\"");
  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  const fs::path userFolder = root_ / "data" / "Vornex";
  auto bugFiles = [&userFolder] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(userFolder))
      if (entry.path().filename().string().rfind("Bug_", 0) == 0) ++n;
    return n;
  };
  auto keys = [](const QStringList& sequence) {
    for (const QString& k : sequence) {
      Xdo({"key", k});
      std::this_thread::sleep_for(150ms);
    }
  };
  QString dialog;
  // Clicks the point `fromRight` and `fromBottom` pixels inside the dialog's
  // bottom-right corner.
  auto click = [&dialog](int fromRight, int fromBottom) {
    const QString shell = Xdo({"getwindowgeometry", "--shell", dialog});
    QMap<QString, int> g;
    for (const QString& line : shell.split('\n')) g[line.section('=', 0, 0)] = line.section('=', 1).toInt();
    Xdo({"mousemove", QString::number(g["X"] + g["WIDTH"] - fromRight),
         QString::number(g["Y"] + g["HEIGHT"] - fromBottom), "click", "1"});
    std::this_thread::sleep_for(200ms);
  };
  auto send = [&click] { click(63, 35); };
  auto record = [&click] { click(149, 35); };
  // The dark pixels of Send's label: an enabled button draws its label
  // black, a disabled one grey.
  auto sendLabel = [&] {
    const QString shell = Xdo({"getwindowgeometry", "--shell", dialog});
    QMap<QString, int> g;
    for (const QString& line : shell.split('\n')) g[line.section('=', 0, 0)] = line.section('=', 1).toInt();
    const QImage image = Shot("send-button", QString("60x20+%1+%2")
                                                 .arg(g["X"] + g["WIDTH"] - 63 - 30)
                                                 .arg(g["Y"] + g["HEIGHT"] - 35 - 10));
    int dark = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) dark += qGray(image.pixel(x, y)) < 80;
    return dark;
  };

  PickMenuEntry(5);  // Report Bug...
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Bug Report"); }, 15000ms));
  dialog = Focus("Vorn Bug Report");
  std::this_thread::sleep_for(300ms);
  // "Jumpy/noisy tracking" is the first reason; the details; Send.
  keys({"Tab"});
  Xdo({"type", "--delay", "20", "It jumps around."});
  Shot("bug-report");
  send();
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software"); }, 15000ms)) << "the warning box";
  Shot("bug-report-needs-recording");
  keys({"Return"});
  ASSERT_TRUE(WaitFor([] { return !Visible("Vorn Software"); }, 15000ms));
  EXPECT_TRUE(fake.Requests().empty()) << "nothing sent";

  // Record: three seconds of recording into a "Bug_" file, Send disabled
  // meanwhile; Send is clicked once it shows enabled again (a late
  // recording timer on a loaded machine keeps it disabled longer).
  const int enabledLabel = sendLabel();
  ASSERT_GT(enabledLabel, 20) << "Send's label is not drawn dark before the recording";
  record();
  EXPECT_TRUE(WaitFor([&] { return bugFiles() == 1; }, fixtures::Millis(2 * fixtures::kSlow))) << "recording";
  EXPECT_TRUE(WaitFor([&] { return sendLabel() < enabledLabel / 2; }, fixtures::Millis(3 * fixtures::kSlow)))
      << "Send did not show disabled while the recording ran";
  ASSERT_TRUE(WaitFor([&] { return sendLabel() >= enabledLabel / 2; }, 20000ms))
      << "Send was not enabled again within 20 s of the recording's start (it records 3 s)";
  Shot("bug-report-recorded");

  // Send, and the storage form refuses the upload.
  send();
  ASSERT_TRUE(PumpUntil([&] { return fake.RequestCount("/upload") == 1; }, 20000ms));
  Pump(1000ms);
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software"); }, 15000ms)) << "the failure's warning";
  Shot("bug-report-refused");
  EXPECT_EQ(fake.Requests().size(), 3u) << "no further request after the refusal";
  EXPECT_TRUE(Visible("Vorn Bug Report")) << "the dialog stays";
  keys({"Return"});
  ASSERT_TRUE(WaitFor([] { return !Visible("Vorn Software"); }, 15000ms));
  EXPECT_EQ(bugFiles(), 1) << "the recording is kept for another try";

  // Another try, accepted.
  fake.SetRoute("/upload", fixtures::FakeRoute());
  send();
  ASSERT_TRUE(PumpUntil([&] { return fake.Requests().size() == 8; }, 30000ms)) << fake.Requests().size();
  Pump(500ms);
  std::vector<QByteArray> paths;
  for (const auto& r : fake.Requests()) paths.push_back(r.Path());
  EXPECT_EQ(paths, (std::vector<QByteArray>{"/bug_reports", "/slots/api", "/upload", "/bug_reports",
                                            "/slots/api", "/upload", "/slots/diagnostics", "/upload"}));
  const fixtures::MultipartBody report = fake.Requests()[3].Form();
  ASSERT_TRUE(report.ok);
  EXPECT_EQ(report.Part("reason")->body, "Jumpy/noisy tracking");
  EXPECT_EQ(report.Part("details")->body, "It jumps around.") << "the details were kept";
  EXPECT_EQ(report.Part("vorn_version")->body, "0.7.3 (build 2234)");
  const QByteArray log = report.Part("log")->body;
  EXPECT_TRUE(log.contains("Toggling diagnostics")) << log.right(2000).toStdString();
  EXPECT_FALSE(log.contains("Bug report sent successfully")) << "the refused report was no success";
  for (const QByteArray secret : {"POLICY-", "SIGNATURE-", "ACCESS-"})
    EXPECT_FALSE(log.contains(secret)) << secret.toStdString();

  // The API data: frames in their wire encoding.
  const QByteArray api = fake.Requests()[5].Form().Part("file")->body;
  ASSERT_TRUE(api.startsWith("FAPI") && api.endsWith("ENDD"));
  // The frames the service published in the diagnostics' three seconds, in
  // order. How many there are depends on how fast the machine processes;
  // what their timestamps (the device's clock, in microseconds) span
  // depends on it far less: at most the three seconds, more the interval
  // between two captured frames at either end and the recording timer's
  // lateness on a loaded machine. At least a fifth of them: the simulated
  // device stamps its frames by their count, so on a loaded machine, where
  // it cannot render each frame in its period, its clock falls behind the
  // three seconds of wall time (seen: 2.71 s plain, 1.32 s under
  // AddressSanitizer with the machine loaded to about twice its cores, 27
  // frames); a capture that stopped early (a tenth of the time, say) still
  // fails.
  std::vector<int64_t> stamps;
  int64_t lastId = -1;
  for (qsizetype at = 4; at < api.size() - 4;) {
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | uint8_t(api[at + i]);
    at += 4;
    ASSERT_LE(at + qsizetype(n), api.size() - 4);
    Vorn::Message::Frame frame;
    ASSERT_TRUE(frame.ParseFromArray(api.constData() + at, int(n)));
    EXPECT_GT(frame.id(), lastId);
    lastId = frame.id();
    stamps.push_back(frame.timestamp());
    at += n;
  }
  ASSERT_GE(stamps.size(), 2u) << "frames of the three seconds";
  int64_t widestGap = 0;
  for (size_t i = 1; i < stamps.size(); ++i) {
    EXPECT_GT(stamps[i], stamps[i - 1]) << "frame " << i;
    widestGap = std::max(widestGap, stamps[i] - stamps[i - 1]);
  }
  const int64_t span = stamps.back() - stamps.front();
  constexpr int64_t kThreeSeconds = 3000000, kTimerLateness = 500000;
  EXPECT_GE(span, kThreeSeconds / 5) << stamps.size() << " frames, " << widestGap << " us apart at most";
  EXPECT_LE(span, kThreeSeconds + 2 * widestGap + kTimerLateness)
      << stamps.size() << " frames, " << widestGap << " us apart at most";
  // The recording: a whole dump.
  const QByteArray recording = fake.Requests()[7].Form().Part("file")->body;
  EXPECT_TRUE(recording.startsWith("HEAD"));
  EXPECT_TRUE(recording.endsWith("ENDD"));
  EXPECT_TRUE(WaitFor([] { return !Visible("Vorn Bug Report"); }, 15000ms)) << "the dialog hides";
  EXPECT_EQ(bugFiles(), 0) << "the recording is deleted";
  Shot("bug-report-sent");

  PickMenuEntry(-1);  // Exit
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
}

// ---------------------------------------------------------------------------
// Ways out and settings. Without a device no service runs, so the tests of
// ProgramTest need none of the service's ports.

// The logging test plug-in in the user folder, and "plugins.json" listing
// `plugins` (elements that name "test_plugin.so").
void InstallTestPlugins(const fs::path& user, Value::Array plugins) {
  InstallTestPlugin(user, "test_plugin.so");
  WritePluginList(user, std::move(plugins));
}

// The logging test plug-in as the user folder's only plug-in: "deleted" in
// its log shows that its "destroy" ran; `lingerMs` makes that deletion slow,
// or, with `release`, makes it wait at most that long for that file.
void InstallLoggingPlugin(const fs::path& user, const fs::path& log, int lingerMs = 0,
                          const fs::path& release = {}) {
  Value::Object settings{{"log", Value(log.string())}};
  if (lingerMs > 0) settings.emplace("linger", Value(lingerMs));
  if (!release.empty()) settings.emplace("release", Value(release.string()));
  InstallTestPlugins(
      user,
      {Value(Value::Object{{"plugin", Value("test_plugin.so")}, {"config", Value(std::move(settings))}})});
}

class ProgramTest : public TrayProgramTest {
 protected:
  // Starts the program and waits for its icon to dock, at most `within`;
  // fails with how the program ended should it end first.
  void StartUntilDocked(std::chrono::milliseconds within = 20000ms) {
    Start(app_, VORNAPP_PROGRAM, false);
    // The program's end is only seen when waited for: no event loop runs here.
    WaitFor([this] { return DockedIcons() == 1 || app_.waitForFinished(0); }, within);
    ASSERT_EQ(app_.state(), QProcess::Running)
        << (app_.exitStatus() == QProcess::CrashExit ? "killed by signal " : "ended with ") << app_.exitCode()
        << "\n"
        << app_.readAll().toStdString();
    ASSERT_EQ(DockedIcons(), 1) << app_.readAll().toStdString();
  }
  fs::path User() const { return root_ / "data" / "Vornex"; }
  fs::path Socket() const { return root_ / "run" / "VornexApp"; }
  // The program's balloon: a window of the program's class, wider than its
  // icon. The pointer is kept off the icon, whose tool tip takes it down.
  static bool BalloonShown() {
    for (const QString& w : Xdo({"search", "--onlyvisible", "--classname", "^VornApp$"}).split('\n')) {
      if (w.isEmpty()) continue;
      const QRegularExpressionMatch m =
          QRegularExpression("Geometry: (\\d+)x").match(Xdo({"getwindowgeometry", w}));
      if (m.hasMatch() && m.captured(1).toInt() > 100) return true;
    }
    return false;
  }
  static void Keys(const QStringList& keys) {
    for (const QString& key : keys) {
      Xdo({"key", key});
      std::this_thread::sleep_for(150ms);
    }
  }
  // Opens the settings from the menu and gives them the keyboard.
  void OpenSettings() {
    PickMenuEntry(1);
    ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software Settings"); }, 15000ms));
    Focus("Vorn Software Settings");
    std::this_thread::sleep_for(300ms);
  }
  // Starts the program with the logging plug-in, whose "destroy" takes
  // `lingerMs`, ends it from the menu and, while it ends, starts it again
  // as second_.
  void StartWhileTheProgramEnds(int lingerMs, const fs::path& release = {}) {
    InstallLoggingPlugin(User(), root_ / "plugin.log", lingerMs, release);
    Start(app_, VORNAPP_PROGRAM, false);
    ASSERT_TRUE(WaitFor([this] { return DockedIcons() == 1; }, 20000ms)) << app_.readAll().toStdString();
    std::this_thread::sleep_for(500ms);
    PickMenuEntry(-1);  // Exit
    ASSERT_TRUE(WaitFor([this] { return !fs::exists(Socket()); }, 5000ms))
        << "the socket goes as the exit begins";
    Start(second_, VORNAPP_PROGRAM, false);
  }
  // With the focus on the settings' "Save Log to File...": saves the log
  // window's text into `file` through the dialog. Its file-name completer
  // can open its list late and take the first Return; a dialog still open
  // then gets another.
  void SaveLogFromSettings(const fs::path& file) {
    Keys({"space"});
    ASSERT_TRUE(WaitFor([] { return Visible("Log Save Location"); }, 15000ms));
    Focus("Log Save Location");
    std::this_thread::sleep_for(300ms);
    Xdo({"type", "--delay", "20", QString::fromStdString(file.string())});
    for (int attempt = 0; attempt < 3; ++attempt) {
      Keys({"Return"});
      if (WaitFor([] { return !Visible("Log Save Location"); }, 5000ms)) break;
    }
    const bool saved = WaitFor([&file] { return fs::exists(file); }, 10000ms);
    if (!saved) Shot("log-not-saved");
    ASSERT_TRUE(saved) << "see log-not-saved.png";
  }
};

// A WebSocket that cannot serve, its port held by another program or its
// port setting naming no port, leaves the program serving its clients on the
// links; the log says why there is no WebSocket and never that it serves.
TEST_F(ProgramTest, WithoutItsWebSocketTheProgramServesOnAndSaysWhy) {
  const int free = webSocketPort_;
  const struct Case {
    int port;
    bool held;
    std::string says;
  } cases[] = {
      {free, true, "[Critical] WebSocket exception: cannot listen on 127.0.0.1 port " + std::to_string(free)},
      {70000, false, "[Warning] Invalid WebSocket port number: 70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::optional<fixtures::HeldPort> holder;
    if (c.held) {
      holder.emplace(c.port);
      ASSERT_TRUE(holder->ok());
    }
    webSocketPort_ = c.port;
    WriteConfig("", /*websockets=*/true);
    Start(app_, VORNAPP_PROGRAM, true);
    ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
    {
      Vorn::Listener listener;
      Vorn::Controller client(listener);
      EXPECT_TRUE(WaitFor([&client] { return client.frame().hands().count() > 0; }, 20000ms))
          << "a client of the library receives frames with a hand";
    }
    OpenSettings();
    Xdo({"mousemove", "800", "600"});
    Keys({"ctrl+Tab", "Tab", "Tab", "Tab"});  // Logging: to "Save Log to File..."
    const fs::path saved = root_ / (c.held ? "held.log" : "invalid.log");
    SaveLogFromSettings(saved);
    const std::string log = ReadFile(saved);
    PickMenuEntry(-1);  // Exit
    EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
    EXPECT_NE(log.find(c.says), std::string::npos) << log;
    EXPECT_EQ(log.find("WebSocket server on port"), std::string::npos) << log;
  }
}

// Exit from the menu and the signals that end a program (SIGTERM from a
// logout, SIGINT, SIGHUP) all take the orderly way out while the program
// searches for its device: the plug-in's "destroy", the instance socket
// removed, exit code 0, well within a second of the request.
TEST_F(ProgramTest, EveryWayOutIsOrderlyAndQuickWhileItSearches) {
  struct Way {
    const char* name;
    int signal;  // 0: the menu's Exit
  };
  const Way ways[] = {{"Exit", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const fs::path log = root_ / (std::string(way.name) + ".log");
    InstallLoggingPlugin(User(), log);
    Start(app_, VORNAPP_PROGRAM, false);
    ASSERT_TRUE(WaitFor([this] { return DockedIcons() == 1; }, 20000ms)) << app_.readAll().toStdString();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(fs::exists(Socket()));
    const auto asked = std::chrono::steady_clock::now();
    if (way.signal == 0) {
      PickMenuEntry(-1);  // the menu's own steps take about a second
    } else {
      ASSERT_EQ(kill(pid_t(app_.processId()), way.signal), 0);
    }
    // The exit waits for no device; before, it waited 5 s for one. The
    // bound leaves a loaded or sanitized build room; the time is printed.
    EXPECT_EQ(ExitCodeWithin(app_, 3000ms), 0) << app_.readAll().toStdString();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::cout << way.name << ": ended " << took.count() << " ms after the request\n";
    const std::vector<std::string> calls = LogCalls(log);
    EXPECT_FALSE(calls.empty() || calls.back() != "deleted") << "destroy ran last";
    EXPECT_FALSE(fs::exists(Socket())) << "the instance socket is removed";
  }
}

// A start made while the program ends (its plug-in's "destroy" lasts until
// the second start says that it waits, however long that start takes to
// get there) is not taken for a second instance: it waits for the first to
// end and then runs.
TEST_F(ProgramTest, AStartWhileTheProgramEndsRunsOnceItHasEnded) {
  const fs::path release = root_ / "release";
  StartWhileTheProgramEnds(60000, release);
  if (HasFatalFailure()) return;
  QByteArray said;
  const bool waits = WaitFor(
      [&] {
        second_.waitForReadyRead(100);
        said += second_.readAll();
        return said.contains("waiting for the instance that is ending");
      },
      30000ms);
  std::ofstream(release.string()).put('\n');
  EXPECT_TRUE(waits) << "it started while the first was ending: " << said.toStdString();
  EXPECT_EQ(ExitCodeWithin(app_, 10000ms), 0) << app_.readAll().toStdString();
  EXPECT_TRUE(WaitFor([this] { return fs::exists(Socket()); }, 15000ms)) << "the second start listens";
  EXPECT_TRUE(WaitFor([this] { return DockedIcons() == 1; }, 15000ms));
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(second_.state(), QProcess::Running) << second_.readAll().toStdString();
  Shot("restarted");
  PickMenuEntry(-1);
  EXPECT_EQ(ExitCodeWithin(second_, 10000ms), 0);
}

// A start that waits for an ending instance (its plug-in's "destroy" takes
// 6 s) and gets SIGTERM meanwhile ends at once with 0, as the program's
// other ways out do, before it loads a plug-in; the first ends in order.
TEST_F(ProgramTest, SigtermWhileAStartWaitsForAnEndingInstanceEndsItWithZero) {
  const fs::path initLog = root_ / "init.log";
  extraEnv_.insert("VORN_TEST_PLUGIN_LOG", QString::fromStdString(initLog.string()));
  StartWhileTheProgramEnds(6000);
  if (HasFatalFailure()) return;
  QByteArray said;
  ASSERT_TRUE(WaitFor(
      [&] {
        second_.waitForReadyRead(100);
        said += second_.readAll();
        return said.contains("waiting for the instance that is ending");
      },
      10000ms))
      << said.toStdString();
  ASSERT_FALSE(app_.waitForFinished(0)) << "the first is still ending";
  ASSERT_EQ(kill(pid_t(second_.processId()), SIGTERM), 0);
  EXPECT_EQ(ExitCodeWithin(second_, 10000ms), 0) << (said + second_.readAll()).toStdString();
  EXPECT_FALSE(app_.waitForFinished(0)) << "the second did not wait for the first to end";
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
  EXPECT_EQ(LogCalls(initLog), std::vector<std::string>{"init"}) << "the second start ran no \"init\"";
  EXPECT_FALSE(fs::exists(Socket()));
}

// What the plug-in host writes while it loads its list, before the main
// window exists, is in the log a user saves and still on the terminal: a
// library that does not exist, an "init" that fails, and a plug-in's own
// line on standard output.
TEST_F(ProgramTest, ThePluginHostsLinesReachTheSavedLog) {
  InstallTestPlugin(User(), "test_plugin.so");
  InstallTestPlugin(User(), "test_plugin_init_throws.so");
  const auto element = [](const char* title, const char* app, const char* plugin) {
    return Value(Value::Object{{"title", Value(title)}, {"app", Value(app)}, {"plugin", Value(plugin)}});
  };
  WritePluginList(User(), {element("X", "y", "missing.so"), element("Z", "", "test_plugin_init_throws.so"),
                           element("W", "", "test_plugin.so")});
  extraEnv_.insert("VORN_TEST_PLUGIN_SAY", "said by the plug-in's init");
  Start(app_, VORNAPP_PROGRAM, false);
  ASSERT_TRUE(WaitFor([this] { return DockedIcons() == 1; }, 20000ms)) << app_.readAll().toStdString();
  OpenSettings();
  Xdo({"mousemove", "800", "600"});
  Keys({"ctrl+Tab", "Tab", "Tab", "Tab"});  // Logging: to "Save Log to File..."
  const fs::path saved = root_ / "saved.log";
  SaveLogFromSettings(saved);
  const std::string missing = "Plug-in \"missing.so\": the library " + (User() / "missing.so").string() +
                              " does not exist; not loaded";
  const std::string lines[] = {missing, "Plug-in \"test_plugin_init_throws.so\": \"init\" failed: init fails",
                               "said by the plug-in's init"};
  const std::string log = ReadFile(saved);
  for (const std::string& line : lines)
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
  PickMenuEntry(-1);
  EXPECT_EQ(ExitCodeWithin(app_, 10000ms), 0);
  const std::string terminal = app_.readAll().toStdString();
  for (const std::string& line : lines)
    EXPECT_NE(terminal.find(line), std::string::npos) << line << "\n" << terminal;
}

// Plug-in files that the system's loader would crash on or misreport are
// refused with a line that names the file and why, and the program runs on
// and ends with 0: a copy of the logging test plug-in cut in its middle,
// whose last loadable segment lies past its end (the loader, mapping it,
// ended the program with SIGBUS), a copy marked as built for another
// processor (the loader called it a file that does not exist), and a loop
// of symbolic links (once told as a library that does not exist). The whole
// test plug-in after them still loads.
TEST_F(ProgramTest, PluginFilesTheLoaderWouldCrashOnOrMisreportAreRefusedAndTheProgramRunsOn) {
  InstallTestPlugin(User(), "test_plugin.so");
  const std::string bytes = ReadFile(User() / "test_plugin.so");
  ElfW(Phdr) cutSegment{};
  const std::string damaged = CutInItsMiddle(bytes, cutSegment);
  ASSERT_FALSE(damaged.empty()) << "the test plug-in has fewer than two loadable segments";
  std::string foreign = bytes;
  ElfW(Ehdr) header{};
  std::memcpy(&header, foreign.data(), sizeof header);
  const ElfW(Half) machine = header.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  header.e_machine = machine;
  std::memcpy(foreign.data(), &header, sizeof header);
  for (const auto& [name, content] : {std::pair<const char*, const std::string&>{"damaged.so", damaged},
                                      {"foreign.so", foreign}}) {
    std::ofstream(User() / name, std::ios::binary) << content;
    fs::permissions(User() / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  fs::create_symlink("loop-b.so", User() / "loop.so");
  fs::create_symlink("loop.so", User() / "loop-b.so");
  const auto element = [](const char* title, const char* plugin) {
    return Value(Value::Object{{"title", Value(title)}, {"plugin", Value(plugin)}});
  };
  WritePluginList(User(), {element("A", "damaged.so"), element("B", "foreign.so"), element("C", "loop.so"),
                           element("D", "test_plugin.so")});
  const fs::path initLog = root_ / "init.log";
  extraEnv_.insert("VORN_TEST_PLUGIN_LOG", QString::fromStdString(initLog.string()));

  ASSERT_NO_FATAL_FAILURE(StartUntilDocked());
  PickMenuEntry(-1);  // Exit
  EXPECT_EQ(ExitCodeWithin(app_, 10000ms), 0);
  const std::string output = app_.readAll().toStdString();
  const std::string folder = fs::canonical(User()).string();
  const std::string lines[] = {
      // The numbers are the damaged file's own: where its last segment lies
      // and how long the file now is.
      "Plug-in \"damaged.so\": cannot be read as a library: the file " + folder +
          "/damaged.so is truncated or damaged: its loadable segment of " + std::to_string(cutSegment.p_filesz) +
          " bytes at offset " + std::to_string(cutSegment.p_offset) + " reaches past its end at " +
          std::to_string(damaged.size()) + " bytes; not used",
      "Plug-in \"foreign.so\": cannot be read as a library: the file " + folder +
          "/foreign.so is built for another machine (" +
          (machine == EM_AARCH64 ? "AArch64" : "x86-64"),
      "Plug-in \"loop.so\": the library " + (User() / "loop.so").string() +
          " cannot be reached: Too many levels of symbolic links; not loaded"};
  for (const std::string& line : lines) EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  EXPECT_EQ(output.find("does not exist"), std::string::npos) << output;
  // Only the whole plug-in made an object, and it was deleted.
  const std::vector<std::string> calls = LogCalls(initLog);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "init"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "deleted"), 1);
}

// Each plug-in file of the table (PluginFileCases.h) as the user folder's
// only plug-in: a file the system's loader crashes on (which once ended the
// program by the signal at every start) is refused with a line that names
// it, and one that changed between its check and its load too; a sound
// plug-in loads, gets "init" and "destroy", and its static constructors run
// once in the program and once in a checking process; one of an earlier
// interface runs nowhere. The program docks and ends with 0, from its menu or
// on SIGTERM.
class PluginFileTest : public ProgramTest, public testing::WithParamInterface<PluginFileCase> {};

TEST_P(PluginFileTest, IsRefusedWithALineOrLoadsAndTheProgramRunsOn) {
  const PluginFileCase& c = GetParam();
  std::map<std::string, std::string> env;
  std::string why;
  const std::string plugin = c.make(User(), env, why);
  ASSERT_FALSE(plugin.empty()) << why;
  WritePluginList(User(), {Value(Value::Object{{"plugin", Value(plugin)}})});
  const fs::path log = root_ / "plugin.log", constructed = root_ / "constructed.log";
  env[kPluginLogVariable] = log.string();
  env[kPluginConstructedVariable] = constructed.string();
  for (const auto& [name, value] : env) extraEnv_.insert(QString::fromStdString(name), QString::fromStdString(value));

  // A check that hangs holds the start for its bound (10 s).
  ASSERT_NO_FATAL_FAILURE(StartUntilDocked(30000ms));
  const qint64 host = app_.processId();
  if (c.endBySigterm) {
    ::kill(static_cast<pid_t>(host), SIGTERM);
  } else {
    PickMenuEntry(-1);  // Exit
  }
  EXPECT_EQ(ExitCodeWithin(app_, 10000ms), 0);
  const std::string output = app_.readAll().toStdString();

  ExpectOutcome(c, plugin, fs::canonical(User()).string(), output, constructed, static_cast<long>(host));
  const std::vector<std::string> calls = LogCalls(log);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "init"), c.loads ? 1 : 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "deleted"), c.loads ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PluginFileTest, testing::ValuesIn(PluginFileCases()),
                         [](const auto& info) { return PluginFileCaseName(info.param); });

// Each change of the table made between the checks and the loads
// (PluginFileCases.h) in the user folder: the plug-ins after it are refused
// with their lines, or load the files checked; no constructor of a file the
// checks did not see runs in the program, save where the case says the
// loader cannot be held back (a library cut short there ended it by
// SIGBUS); the program docks and ends with 0 on SIGTERM.
class PluginLoadChangeTest : public ProgramTest, public testing::WithParamInterface<LoadChangeCase> {};

TEST_P(PluginLoadChangeTest, RunsNoUncheckedCodeAndTheProgramRunsOn) {
  fs::create_directories(User());
  const LoadChange change = GetParam().make(User());
  const fs::path constructed = root_ / "constructed.log", log = root_ / "plugin.log";
  std::map<std::string, std::string> env;
  Value::Array plugins;
  for (const std::string& text : PrepareLoadChange(change, User(), constructed, log, env))
    plugins.push_back(Value(Value::Object{{"plugin", Value(text)}}));
  WritePluginList(User(), std::move(plugins));
  for (const auto& [name, value] : env)
    extraEnv_.insert(QString::fromStdString(name), QString::fromStdString(value));

  ASSERT_NO_FATAL_FAILURE(StartUntilDocked());
  const qint64 host = app_.processId();
  ::kill(static_cast<pid_t>(host), SIGTERM);
  EXPECT_EQ(ExitCodeWithin(app_, 10000ms), 0);
  ExpectLoadChangeOutcome(change, User(), app_.readAll().toStdString(), constructed, log,
                          static_cast<long>(host));
}

INSTANTIATE_TEST_SUITE_P(Table, PluginLoadChangeTest, testing::ValuesIn(LoadChangeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Plug-ins whose static constructors never end, so that each check runs for
// its whole bound (10 s).
class HangingChecksTest : public ProgramTest {
 protected:
  static constexpr const char* kPlugins[] = {"hang-a.so", "hang-b.so", "hang-c.so"};
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    Value::Array list;
    for (const char* name : kPlugins) {
      InstallPlugin(User(), fs::path(TEST_PLUGIN_DIR) / "test_plugin.so", name);
      list.push_back(Value(Value::Object{{"title", Value(name)}, {"plugin", Value(name)}}));
    }
    WritePluginList(User(), std::move(list));
    constructed_ = root_ / "constructed.log";
    extraEnv_.insert(kPluginHangVariable, "1");
    extraEnv_.insert(kPluginConstructedVariable, QString::fromStdString(constructed_.string()));
  }
  // The processes that ran the plug-ins' constructors: their checks.
  std::vector<long> Checks() const { return ConstructedIn(constructed_); }
  static std::string TimedOutLine(const char* plugin) {
    return std::string("Plug-in \"") + plugin +
           "\": loading it in a checking process did not end within 10 s and was ended; not loaded";
  }
  fs::path constructed_;
};

// The checks of one start run side by side: the three are refused about one
// bound after the first began (one after another they took three bounds,
// two at a time two), and the program runs on and ends with 0 on SIGTERM.
TEST_F(HangingChecksTest, AllAreRefusedAboutOneBoundAfterTheFirstBegan) {
  Start(app_, VORNAPP_PROGRAM, false);
  std::string said;
  const auto refused = [&] {
    for (const char* plugin : kPlugins)
      if (said.find(TimedOutLine(plugin)) == std::string::npos) return false;
    return true;
  };
  std::optional<std::chrono::steady_clock::time_point> firstBegan;
  WaitFor(
      [&] {
        app_.waitForReadyRead(100);
        said += app_.readAll().toStdString();
        if (!firstBegan && !Checks().empty()) firstBegan = std::chrono::steady_clock::now();
        return refused() || app_.state() == QProcess::NotRunning;
      },
      60000ms);
  const auto end = std::chrono::steady_clock::now();
  ASSERT_TRUE(refused()) << said;
  ASSERT_TRUE(firstBegan) << "no check ran";
  const double seconds = std::chrono::duration<double>(end - *firstBegan).count();
  // The bound (10 s) and what it takes to kill the three, write their lines
  // and see them; two bounds when fewer run at once.
  EXPECT_LT(seconds, 12.0) << "the three checks ended " << seconds << " s after the first began";
  EXPECT_EQ(Checks().size(), 3u);
  ASSERT_TRUE(WaitFor([this] { return DockedIcons() == 1; }, 20000ms)) << app_.readAll().toStdString();
  ::kill(static_cast<pid_t>(app_.processId()), SIGTERM);
  EXPECT_EQ(ExitCodeWithin(app_, 10000ms), 0);
}

// An exit signal while the checks run ends the program at once (its
// promise: within a second; one after another, the checks held it for three
// bounds), with 0, and its checking processes with it.
TEST_F(HangingChecksTest, SigtermDuringTheChecksEndsTheProgramAndTheChecks) {
  Start(app_, VORNAPP_PROGRAM, false);
  ASSERT_TRUE(WaitFor([this] { return !Checks().empty() || app_.state() == QProcess::NotRunning; }, 20000ms))
      << "no check ran\n"
      << app_.readAll().toStdString();
  ::kill(static_cast<pid_t>(app_.processId()), SIGTERM);
  EXPECT_EQ(ExitCodeWithin(app_, 5000ms), 0) << "not ended within 5 s of SIGTERM\n" << app_.readAll().toStdString();
  for (const long check : Checks()) {
    EXPECT_TRUE(ProcessEnded(check)) << "checking process " << check << " runs on";
    ::kill(static_cast<pid_t>(check), SIGKILL);
  }
}

// A settings change that cannot be saved (the user folder cannot be
// written) is told with a balloon and a log line naming the file and the
// reason, and the program runs on. The log also holds what was written while
// the program started: the settings' word on a key it does not know.
TEST_F(ProgramTest, ASettingThatCannotBeSavedIsToldAndTheProgramRunsOn) {
  WriteConfig("\"no_such_setting\": 1");
  fs::create_directories(User());
  const std::string before = "{\"configuration\": {\"low_resource_mode\": true}}\n";
  std::ofstream(User() / "config.json") << before;
  UnwritableFolder locked(User());
  if (!locked.ok()) GTEST_SKIP() << "the user folder cannot be made unwritable here";
  Start(app_, VORNAPP_PROGRAM, false);
  ASSERT_TRUE(WaitFor([this] { return DockedIcons() == 1; }, 20000ms)) << app_.readAll().toStdString();
  OpenSettings();
  Xdo({"mousemove", "800", "600"});
  // Logging: "Add Timestamps in Log" off, then Apply (the fifth control on).
  Keys({"ctrl+Tab", "Tab", "space", "Tab", "Tab", "Tab", "Tab", "Tab", "space"});
  EXPECT_TRUE(WaitFor([] { return BalloonShown(); }, 10000ms)) << "a balloon tells of it";
  Shot("settings-not-saved");
  EXPECT_EQ(app_.state(), QProcess::Running);
  Keys({"shift+Tab", "shift+Tab", "shift+Tab"});  // Apply to "Save Log to File..."
  const fs::path saved = root_ / "saved.log";
  SaveLogFromSettings(saved);
  const std::string log = ReadFile(saved);
  const std::string file = (User() / "config.json").string();
  EXPECT_NE(log.find("Settings could not be saved to " + file + ": "), std::string::npos) << log;
  EXPECT_NE(log.find("Ignoring invalid attribute: no_such_setting"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(User() / "config.json"), before);
  PickMenuEntry(-1);
  EXPECT_EQ(ExitCodeWithin(app_, 10000ms), 0) << app_.readAll().toStdString();
}

// A user config.json that cannot be read is kept aside, byte for byte,
// before anything is saved over it, and a balloon says where it went.
TEST_F(ProgramTest, AnUnreadableSettingsFileIsKeptAside) {
  fs::create_directories(User());
  const std::string broken = "{\"configuration\": {\"low_resource_mode\": true, \"camera_mode\": \"VG";
  std::ofstream(User() / "config.json") << broken;
  Start(app_, VORNAPP_PROGRAM, false);
  ASSERT_TRUE(WaitFor([this] { return DockedIcons() == 1; }, 20000ms)) << app_.readAll().toStdString();
  EXPECT_TRUE(WaitFor([] { return BalloonShown(); }, 15000ms)) << "a balloon tells of it";
  Shot("settings-kept-aside");
  std::vector<fs::path> kept;
  for (const fs::directory_entry& entry : fs::directory_iterator(User())) {
    if (entry.path().filename().string().rfind("config.json.broken-", 0) == 0) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(kept[0]), broken);
  // A change is saved into a new file; the kept one stays as it was.
  OpenSettings();
  Keys({"ctrl+Tab", "Tab", "space", "Tab", "Tab", "Tab", "Tab", "Tab", "space"});
  EXPECT_TRUE(WaitFor(
      [this] {
        return ReadFile(User() / "config.json").find("print_timestamps_in_log") != std::string::npos;
      },
      10000ms));
  EXPECT_EQ(ReadFile(kept[0]), broken);
  PickMenuEntry(-1);
  EXPECT_EQ(ExitCodeWithin(app_, 10000ms), 0) << app_.readAll().toStdString();
}

// A change the user cancelled is not applied by a later Apply of another
// one: "Add Timestamps in Log" changed and cancelled, then "Auto-Send Bug
// Reports" changed and applied; only the second is saved.
TEST_F(ProgramTest, ACancelledChangeIsNotAppliedLater) {
  Start(app_, VORNAPP_PROGRAM, false);
  ASSERT_TRUE(WaitFor([this] { return DockedIcons() == 1; }, 20000ms)) << app_.readAll().toStdString();
  OpenSettings();
  Keys({"ctrl+Tab", "Tab", "space", "Tab", "Tab", "Tab", "Tab", "space"});  // timestamps off, Cancel
  ASSERT_TRUE(WaitFor([] { return !Visible("Vorn Software Settings"); }, 10000ms));
  OpenSettings();  // the focus comes back to Cancel
  Shot("settings-after-cancel");
  Keys({"shift+Tab", "shift+Tab", "shift+Tab", "space", "Tab", "Tab", "Tab", "Tab",
        "space"});  // auto-send on, Apply
  const fs::path file = User() / "config.json";
  ASSERT_TRUE(
      WaitFor([&file] { return ReadFile(file).find("auto_send_bug_reports") != std::string::npos; }, 10000ms))
      << ReadFile(file);
  EXPECT_NE(ReadFile(file).find("\"auto_send_bug_reports\": true"), std::string::npos) << ReadFile(file);
  EXPECT_EQ(ReadFile(file).find("print_timestamps_in_log"), std::string::npos) << ReadFile(file);
  PickMenuEntry(-1);
  EXPECT_EQ(ExitCodeWithin(app_, 10000ms), 0) << app_.readAll().toStdString();
}

// With the service running: SIGTERM right after a client changed a setting
// (saved on the store's writer thread) ends the program in order: the
// setting is on the disk, the plug-in's "destroy" ran, the socket is gone.
TEST_F(TrayProgramTest, SigtermEndsTheRunningServiceInOrder) {
  const fs::path user = root_ / "data" / "Vornex";
  const fs::path log = root_ / "plugin.log";
  InstallLoggingPlugin(user, log);
  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  RegisterProgramLinks();
  {
    servicetest::RequestClient client;
    ASSERT_TRUE(client.ok());
    servicetest::Message reply;
    ASSERT_TRUE(client.Exchange(servicetest::Authenticate(2234), reply, 10000ms));
    const uint32_t session = reply.response().authenticate_response().session_id();
    ASSERT_TRUE(client.Exchange(servicetest::SetConfig(session, {{"print_timestamps_in_log", Value(false)}}),
                                reply, 10000ms));
  }
  ASSERT_EQ(kill(pid_t(app_.processId()), SIGTERM), 0);
  EXPECT_EQ(ExitCodeWithin(app_, 3000ms), 0) << app_.readAll().toStdString();
  EXPECT_NE(ReadFile(user / "config.json").find("\"print_timestamps_in_log\": false"), std::string::npos)
      << ReadFile(user / "config.json");
  const std::vector<std::string> calls = LogCalls(log);
  EXPECT_FALSE(calls.empty() || calls.back() != "deleted") << "destroy ran last";
  EXPECT_FALSE(fs::exists(root_ / "run" / "VornexApp"));
}

// Three plug-ins whose onConnect take 200 ms each, so the host's listener
// takes 600 ms over it, across a second's pause of the service. The service
// runs inside the program, so the pause is the program's (SIGSTOP, SIGCONT):
// after it the client library's watchdog finds a second without events, as
// after a suspend or on an overloaded machine, and the session is made
// anew. The default plug-in gets frames again within 3 s of the resume and
// keeps getting them; every plug-in hears onConnect and onDisconnect in
// turn, one loss at most, and ends connected.
TEST_F(TrayProgramTest, SlowPluginsGetFramesAgainAfterAPause) {
  const fs::path user = root_ / "data" / "Vornex";
  const auto slow = [](const char* title, const fs::path& log) {
    Value::Object element{
        {"plugin", Value("test_plugin.so")},
        {"config", Value(Value::Object{{"log", Value(log.string())},
                                       {"sleep", Value(Value::Object{{"onConnect", Value(200)}})}})}};
    if (*title) element.emplace("title", Value(title));
    return Value(std::move(element));
  };
  const fs::path defaultLog = root_ / "default.log", firstLog = root_ / "first.log",
                 secondLog = root_ / "second.log";
  InstallTestPlugins(
      user, {slow("", defaultLog), slow("no such window", firstLog), slow("nor this one", secondLog)});
  const auto frames = [&] {
    const std::vector<std::string> calls = LogCalls(defaultLog);
    return std::count(calls.begin(), calls.end(), "onFrame");
  };

  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  ASSERT_TRUE(WaitFor([&] { return frames() >= 5; }, 20000ms)) << app_.readAll().toStdString();
  const pid_t pid = pid_t(app_.processId());
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(1000ms);
  const auto paused = frames();
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_TRUE(WaitFor([&] { return frames() > paused; }, 3000ms)) << "no frame within 3 s of the resume";
  const auto resumed = frames();
  std::this_thread::sleep_for(3000ms);  // a window inherent to the negative check: frames do not stop again
  EXPECT_GE(frames(), resumed + 10) << "frames stopped again";
  for (const fs::path& log : {defaultLog, firstLog, secondLog}) {
    std::vector<std::string> changes;
    for (const std::string& call : LogCalls(log))
      if (call == "onConnect" || call == "onDisconnect") changes.push_back(call);
    ASSERT_FALSE(changes.empty()) << log;
    for (size_t i = 0; i < changes.size(); ++i)
      EXPECT_EQ(changes[i], i % 2 == 0 ? "onConnect" : "onDisconnect") << log << ", call " << i;
    EXPECT_EQ(changes.back(), "onConnect") << log;
    EXPECT_LE(changes.size(), 3u) << log << ": one loss at most";
  }
  PickMenuEntry(-1);  // Exit
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
}

// ---------------------------------------------------------------------------
// The web service: a fake on loopback over HTTPS, the launcher a recording
// stand-in of the test host.

class TrayProgramWebServiceTest : public TrayProgramTest {
 protected:
  void SetUp() override {
    TrayProgramTest::SetUp();
    if (IsSkipped()) return;
    web_ = std::make_unique<fixtures::FakeWebServiceThread>(fixtures::Certificates().Server());
    ASSERT_TRUE(web_->Listening());
    record_ = root_ / "launcher.txt";
    extraEnv_.insert("VORN_TEST_LAUNCHER_RECORD", QString::fromStdString(record_.string()));
    fs::create_directories(root_ / "tmp");
    extraEnv_.insert("TMPDIR", QString::fromStdString((root_ / "tmp").string()));
  }
  void TearDown() override {
    TrayProgramTest::TearDown();
    web_.reset();
  }
  void UseFake(int timeoutMs = 5000) {
    WriteConfig("\"web_service_url\": \"" + web_->BaseUrl().toStdString() +
                "\", \"web_service_ca_file\": \"" + fixtures::Certificates().CaFile() +
                "\", \"web_service_timeout_ms\": " + std::to_string(timeoutMs));
  }
  std::string Record() const { return ReadFile(record_); }
  fs::path CalibrationFile() const { return root_ / "data" / "Vornex" / "RIG-05-S00001"; }

  std::unique_ptr<fixtures::FakeWebServiceThread> web_;
  fs::path record_;
};

TEST_F(TrayProgramWebServiceTest, ADeviceWithoutCalibrationDownloadsItBeforeThePipelineStarts) {
  const QByteArray calibration = QByteArray::fromStdString(HandSceneCalibrationFile());
  ASSERT_GT(calibration.size(), 4);
  fixtures::FakeRoute info;
  info.body = QCryptographicHash::hash(calibration, QCryptographicHash::Md5).toHex() + "\n";
  web_->SetRoute("/calibration/RIG-05-S00001.md5", info);
  fixtures::FakeRoute file;
  file.body = calibration;
  web_->SetRoute("/calibration/RIG-05-S00001", file);
  UseFake();
  extraEnv_.insert("VORN_SIMULATED_DEVICE", "uncalibrated");
  Start(app_, VORNAPP_HOST_PROGRAM, true);

  Vorn::Listener listener;
  Vorn::Controller client(listener);
  ASSERT_TRUE(WaitFor([&client] { return client.frame().hands().count() > 0; }, 60000ms))
      << "a client of the library receives frames with a hand\n"
      << app_.readAll().toStdString();
  EXPECT_EQ(QByteArray::fromStdString(ReadFile(CalibrationFile())), calibration);
  EXPECT_EQ(web_->RequestCount("/calibration/RIG-05-S00001.md5"), 1u);
  EXPECT_EQ(web_->RequestCount("/calibration/RIG-05-S00001"), 1u);
  Shot("calibration-downloaded");
  PickMenuEntry(-1);  // Exit
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
  EXPECT_EQ(Record(), "");
}

TEST_F(TrayProgramWebServiceTest, AFailedCalibrationDownloadShowsTheDeviceIdAndEndsWithOne) {
  const QByteArray calibration = QByteArray::fromStdString(HandSceneCalibrationFile());
  const QByteArray digest = QCryptographicHash::hash(calibration, QCryptographicHash::Md5).toHex();
  fixtures::FakeRoute served;
  served.body = calibration;
  fixtures::FakeRoute silent;
  silent.noAnswer = true;
  fixtures::FakeRoute endless;  // far past any calibration file's size
  endless.streamBytes = qint64(96) << 20;
  endless.announcedLength = -2;
  struct Case {
    const char* name;
    QByteArray digest;
    const fixtures::FakeRoute* file;  // null: not found
  };
  const Case cases[] = {
      {"404", digest, nullptr},
      {"no answer", digest, &silent},
      {"wrong digest", QByteArray(32, 'a'), &served},
      {"a page for a digest", "<html><body>Please log in</body></html>\n", &served},
      {"endless", digest, &endless},
  };
  extraEnv_.insert("VORN_SIMULATED_DEVICE", "uncalibrated");
  UseFake(1500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    fixtures::FakeRoute info;
    info.body = c.digest;
    web_->SetRoute("/calibration/RIG-05-S00001.md5", info);
    fixtures::FakeRoute missing;
    missing.status = 404;
    web_->SetRoute("/calibration/RIG-05-S00001", c.file ? *c.file : missing);
    const size_t asked = web_->RequestCount("/calibration/RIG-05-S00001");
    Start(app_, VORNAPP_HOST_PROGRAM, true);
    ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software"); }, 30000ms)) << app_.readAll().toStdString();
    std::this_thread::sleep_for(500ms);  // a window inherent to the negative check: no end
    Shot(QString("calibration-error-%1").arg(&c - cases));
    EXPECT_EQ(app_.state(), QProcess::Running) << "the box waits for the user";
    Xdo({"key", "Return"});
    EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 1) << app_.readAll().toStdString();
    EXPECT_EQ(Record(), "start Recalibrate\n");
    EXPECT_FALSE(fs::exists(CalibrationFile()));
    std::error_code ec;  // no temporary beside it either
    for (const auto& e : fs::directory_iterator(CalibrationFile().parent_path(), ec))
      EXPECT_EQ(e.path().filename().string().rfind("RIG-05-S00001", 0), std::string::npos) << "left: " << e.path();
    EXPECT_LT(web_->BytesSent("/calibration/RIG-05-S00001"), qint64(24) << 20) << "the transfer was cut off";
    EXPECT_EQ(web_->RequestCount("/calibration/RIG-05-S00001"), asked + 1);
  }
}

class TrayProgramUpdateTest : public TrayProgramWebServiceTest {
 protected:
  // The web service offers build `build` with release notes and an
  // installer whose digest is `digest` (empty: the installer's own).
  void Offer(int build, const QByteArray& digest = QByteArray()) {
    fixtures::FakeRoute reply;
    reply.body = "{\"build\":" + QByteArray::number(build) + ",\"notes_url\":\"" +
                 web_->Url("notes.html").toUtf8() + "\",\"installer_url\":\"" +
                 web_->Url("VornSetup-2235.run").toUtf8() + "\",\"installer_sha256\":\"" +
                 (digest.isEmpty() ? QCryptographicHash::hash(installer_, QCryptographicHash::Sha256).toHex()
                                   : digest) +
                 "\"}";
    web_->SetRoute("/updates/latest", reply);
    fixtures::FakeRoute notes;
    notes.body =
        "<h1 style='color:#0060c0'>Vorn build 2235</h1><p>Steadier fingertips and faster start-up.</p>"
        "<ul><li>Robust mode in bright light</li><li>Smaller installer</li></ul>";
    web_->SetRoute("/notes.html", notes);
    fixtures::FakeRoute setup;
    setup.body = installer_;
    web_->SetRoute("/VornSetup-2235.run", setup);
    UseFake();
  }
  // Authenticates `times` times with `version` as a client library would.
  void AuthenticateAs(uint32_t version, int times) {
    RegisterProgramLinks();
    servicetest::RequestClient client;
    ASSERT_TRUE(client.ok());
    for (int i = 0; i < times; ++i) {
      servicetest::Message reply;
      ASSERT_TRUE(client.Exchange(servicetest::Authenticate(version), reply, 10000ms));
    }
  }
  // The top-level window titled "Vorn Software" that is the update window
  // (the tallest of them).
  QString UpdateWindowId() {
    QString best;
    int bestHeight = 0;
    for (const QString& w : WindowsTitled("Vorn Software")) {
      const QRegularExpressionMatch m =
          QRegularExpression("Geometry: (\\d+)x(\\d+)").match(Xdo({"getwindowgeometry", w}));
      if (m.hasMatch() && m.captured(2).toInt() > bestHeight) {
        bestHeight = m.captured(2).toInt();
        best = w;
      }
    }
    return best;
  }
  // Clicks "Download Update": the default focus is the window's only button.
  void PressDownload() {
    const QString window = UpdateWindowId();
    ASSERT_FALSE(window.isEmpty());
    Xdo({"windowactivate", "--sync", window});
    Xdo({"windowfocus", "--sync", window});
    const QString geometry = Xdo({"getwindowgeometry", window});
    const QRegularExpressionMatch pos = QRegularExpression("Position: (\\d+),(\\d+)").match(geometry);
    const QRegularExpressionMatch size = QRegularExpression("Geometry: (\\d+)x(\\d+)").match(geometry);
    ASSERT_TRUE(pos.hasMatch() && size.hasMatch()) << geometry.toStdString();
    // The button sits centred in the bottom row.
    const int x = pos.captured(1).toInt() + size.captured(1).toInt() / 2;
    const int y = pos.captured(2).toInt() + size.captured(2).toInt() - 25;
    Xdo({"mousemove", QString::number(x), QString::number(y), "click", "1"});
  }

  const QByteArray installer_ = QByteArray(300000, 'v') + "installer";
};

TEST_F(TrayProgramUpdateTest, ANewerClientTriggersOneCheckAndTheInstallerIsHandedOver) {
  Offer(2235);
  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  AuthenticateAs(2235, 20);
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software"); }, 10000ms)) << app_.readAll().toStdString();
  std::this_thread::sleep_for(1000ms);  // the notes load
  EXPECT_EQ(web_->RequestCount("/updates/latest"), 1u) << "one check for twenty authentications";
  EXPECT_EQ(web_->RequestCount("/notes.html"), 1u);
  // The notes' heading is drawn in its own blue.
  const QImage window = Shot("update-window");
  int headingPixels = 0;
  for (int y = 0; y < window.height(); ++y) {
    for (int x = 0; x < window.width(); ++x) {
      const QColor c = window.pixelColor(x, y);
      if (std::abs(c.red() - 0x00) < 40 && std::abs(c.green() - 0x60) < 40 && std::abs(c.blue() - 0xc0) < 40)
        ++headingPixels;
    }
  }
  EXPECT_GT(headingPixels, 200) << "the release notes are shown";
  PressDownload();
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
  const std::string record = Record();
  ASSERT_EQ(record.rfind("open ", 0), 0u) << record;
  EXPECT_EQ(QByteArray::fromStdString(ReadFile(record_.string() + ".opened")), installer_);
  const fs::path opened = record.substr(5, record.size() - 6);
  EXPECT_EQ(opened.filename(), "VornSetup-2235.run");
  EXPECT_EQ(opened.parent_path().parent_path(), root_ / "tmp");
  EXPECT_TRUE(fs::exists(opened)) << "the installer's folder stays for the installer";
}

TEST_F(TrayProgramUpdateTest, AWrongDigestStartsNothingAndTheProgramRunsOn) {
  Offer(2235, QByteArray(64, 'e'));
  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  PickMenuEntry(3);  // Check for Updates
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software"); }, 10000ms)) << app_.readAll().toStdString();
  std::this_thread::sleep_for(800ms);
  PressDownload();
  ASSERT_TRUE(WaitFor([] { return Visible("Download Failed"); }, 10000ms)) << app_.readAll().toStdString();
  Shot("update-download-failed");
  Xdo({"key", "Return"});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app_.state(), QProcess::Running);
  EXPECT_EQ(Record(), "");
  for (const fs::directory_entry& entry : fs::directory_iterator(root_ / "tmp"))
    EXPECT_NE(entry.path().filename().string().rfind("vorn-update-", 0), 0u) << "left: " << entry.path();
  PickMenuEntry(-1);
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
}

TEST_F(TrayProgramUpdateTest, AnInstallerTheDesktopRefusesLeavesTheProgramRunning) {
  extraEnv_.insert("VORN_TEST_LAUNCHER_FAIL", "1");
  Offer(2235);
  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  PickMenuEntry(3);  // Check for Updates
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software"); }, 10000ms)) << app_.readAll().toStdString();
  std::this_thread::sleep_for(800ms);
  PressDownload();
  // The warning is a second window of the same title.
  ASSERT_TRUE(WaitFor([] { return WindowsTitled("Vorn Software").size() >= 2; }, 10000ms))
      << app_.readAll().toStdString();
  std::this_thread::sleep_for(300ms);
  Shot("update-start-failed");
  EXPECT_EQ(Record().rfind("open ", 0), 0u) << "the desktop was asked";
  Xdo({"key", "Return"});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app_.state(), QProcess::Running);
  PickMenuEntry(-1);
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
}

TEST_F(TrayProgramUpdateTest, TheCurrentBuildIsUpToDateForTheMenuAndSilentForNewerClients) {
  Offer(2234);
  Start(app_, VORNAPP_HOST_PROGRAM, true);
  ASSERT_TRUE(WaitFor([this] { return IsGreen(IconCentre()); }, 40000ms)) << app_.readAll().toStdString();
  AuthenticateAs(2235, 3);
  ASSERT_TRUE(WaitFor([this] { return web_->RequestCount("/updates/latest") == 1; }, 10000ms));
  std::this_thread::sleep_for(1000ms);
  EXPECT_FALSE(Visible("Vorn Software")) << "an automatic check shows nothing";
  PickMenuEntry(3);  // Check for Updates
  ASSERT_TRUE(WaitFor([] { return Visible("Vorn Software"); }, 10000ms)) << app_.readAll().toStdString();
  Shot("up-to-date");
  Xdo({"key", "Return"});
  EXPECT_TRUE(WaitFor([] { return !Visible("Vorn Software"); }, 15000ms));
  EXPECT_EQ(web_->RequestCount("/updates/latest"), 2u);
  PickMenuEntry(-1);
  EXPECT_EQ(ExitCodeWithin(app_, 15000ms), 0) << app_.readAll().toStdString();
}

}  // namespace
