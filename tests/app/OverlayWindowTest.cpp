// Overlay windows as users meet them: a program with the output context
// under Xvfb (a child process; this test program holds no X connection),
// checked on screenshots of the root window, driven by xdotool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "AppFakes.h"
#include "ListenerTestSupport.h"
#include "app/plugins/LegacyListener.h"
#include "client/MonitorList.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/FakeService.h"
#include "tests/fixtures/WindowProgram.h"
#include "tests/fixtures/XvfbDisplay.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::Screenshot;
using fixtures::Shot;

// A command's standard output, its errors dropped.
std::string Shell(const std::string& command) { return fixtures::Shell(command + " 2>/dev/null"); }

int RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A background program started in the test's display, ended by its id.
class Background {
 public:
  explicit Background(std::vector<std::string> args) {
    fixtures::ChildOptions options;  // its output to /dev/null
    options.args = std::move(args);
    pid_ = fixtures::StartChild(options);
    std::this_thread::sleep_for(500ms);
  }
  ~Background() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The probe program, taking commands on its standard input and answering
// in lines on its output. It reads the images in `folder` and writes the
// simulated device's reports to `name`.log there, its output to `name`.out.
class Probe {
 public:
  Probe(const fs::path& folder, const std::string& name)
      : program_(OVERLAY_PROBE_PROGRAM, {folder.string(), (folder / (name + ".log")).string()}, {},
                 // As for the other window programs: the X keyboard library's
                 // strndup of an unterminated buffer trips the strict string
                 // checks, and the xcb platform's caches are no leaks of ours.
                 {"QT_QPA_PLATFORM=xcb", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
                 fixtures::Program::Input::kPipe, folder / (name + ".out")) {}
  // Its input ended, the probe has 5 s to finish before it is killed.
  ~Probe() {
    program_.CloseInput();
    program_.Wait(5);
  }
  void say(const std::string& line) { program_.Say(line); }
  // The next line starting with `prefix`; none once the probe has ended, or
  // after `seconds` (by default two minutes: a probe starting under a
  // sanitizer on a busy machine can take many seconds to its first answer).
  std::optional<std::string> waitFor(const std::string& prefix, double seconds = 120) {
    return program_.NextLine(prefix, seconds);
  }
  bool command(const std::string& line) {
    say(line);
    return waitFor("ok").has_value();
  }
  // Ends its input and waits for its end; its exit code, -1 when it did not end.
  int exitCode() {
    program_.CloseInput();
    return program_.Wait(10);
  }

 private:
  fixtures::Program program_;
};

constexpr int kBackground = 200;  // grey of the probe's target window, below the overlays

class OverlayWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display.available()) GTEST_SKIP() << "no X server";
    // Image 0, 40 x 20, different in each quarter: top left opaque red, top
    // right red at alpha 128, bottom left opaque blue, bottom right clear.
    QImage image(40, 20, QImage::Format_ARGB32);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 40; ++x) {
        const bool top = y < 10, left = x < 20;
        image.setPixel(x, y,
                       top ? (left ? qRgba(255, 0, 0, 255) : qRgba(255, 0, 0, 128))
                           : (left ? qRgba(0, 0, 255, 255) : qRgba(0, 0, 0, 0)));
      }
    ASSERT_TRUE(image.save(QString::fromStdString((folder.path() / "circle_1_64.png").string()), "PNG"));
  }

  // A screenshot once the pixel at (x, y) has left the background; after 5 s
  // the wait fails at the caller's line, and the screen as it is comes back.
  Shot drawn(int x, int y, std::source_location where = std::source_location::current()) {
    return fixtures::ShotShowing(
        [&](const Shot& s) {
          return s.At(x, y) != fixtures::Pixel{kBackground, kBackground, kBackground};
        },
        5, {}, "an overlay drawn at " + std::to_string(x) + "," + std::to_string(y), where);
  }

  std::string reports() const { return (folder.path() / "reports.log").string(); }

  fixtures::XvfbDisplay display;
  apptest::PluginFolder folder;
};

void ExpectPixel(const Shot& shot, int x, int y, std::array<int, 3> expected, int tolerance = 0) {
  const auto seen = shot.At(x, y);
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(seen[c], expected[c], tolerance) << "at " << x << "," << y << " channel " << c;
}

TEST_F(OverlayWindows, ShowPremultipliedPixelsUprightWithoutCompositor) {
  Probe probe(folder.path(), "reports");
  ASSERT_TRUE(probe.command("target 0 0 400 300"));
  ASSERT_TRUE(probe.command("move 3 100 100"));
  // Hidden until it has an image.
  ExpectPixel(Screenshot(), 105, 105, {kBackground, kBackground, kBackground});
  ASSERT_TRUE(probe.command("show 3 0"));
  const Shot shot = drawn(105, 105);
  ASSERT_TRUE(shot.ok());
  // Without a compositor the screen shows the premultiplied colours:
  // 255 x 255 >> 8 = 254, 255 x 128 >> 8 = 127; clear pixels are cut away.
  ExpectPixel(shot, 105, 102, {254, 0, 0});
  ExpectPixel(shot, 125, 102, {127, 0, 0});
  ExpectPixel(shot, 105, 115, {0, 0, 254});
  ExpectPixel(shot, 125, 115, {kBackground, kBackground, kBackground});
  ExpectPixel(shot, 99, 99, {kBackground, kBackground, kBackground});
  ExpectPixel(shot, 141, 121, {kBackground, kBackground, kBackground});
  // Hidden again.
  ASSERT_TRUE(probe.command("show 3 -1"));
  ExpectPixel(fixtures::ShotShowing(
                  [](const Shot& s) {
                    return s.At(105, 105) == fixtures::Pixel{kBackground, kBackground, kBackground};
                  },
                  5, {}, "the overlay hidden again"),
              105, 105, {kBackground, kBackground, kBackground});
  // The first report reached the simulated device.
  std::ifstream log(reports());
  std::string first;
  std::getline(log, first);
  EXPECT_EQ(first.substr(0, 8), "05 08 00");
  probe.say("quit");
  EXPECT_EQ(probe.exitCode(), 0);
}

TEST_F(OverlayWindows, BlendWithWhatLiesBelowUnderACompositor) {
  Background compositor({"xcompmgr"});
  if (!compositor.running()) GTEST_SKIP() << "xcompmgr is not installed";
  Probe probe(folder.path(), "reports");
  ASSERT_TRUE(probe.command("target 0 0 400 300"));
  ASSERT_TRUE(probe.command("move 0 200 150"));
  ASSERT_TRUE(probe.command("show 0 0"));
  const Shot shot = drawn(205, 155);
  ASSERT_TRUE(shot.ok());
  // Source over: premultiplied colour + background x (1 - alpha).
  const int blended = kBackground * (255 - 128) / 255;
  ExpectPixel(shot, 205, 152, {254, 0, 0}, 2);
  ExpectPixel(shot, 225, 152, {127 + blended, blended, blended}, 3);
  ExpectPixel(shot, 225, 165, {kBackground, kBackground, kBackground}, 2);
  probe.say("quit");
  EXPECT_EQ(probe.exitCode(), 0);
}

TEST_F(OverlayWindows, ClicksPassThroughAndTheOverlayStaysAboveARaisedWindow) {
  Background manager({"openbox"});
  if (!manager.running()) GTEST_SKIP() << "openbox is not installed";
  Probe probe(folder.path(), "reports");
  ASSERT_TRUE(probe.command("target 50 50 300 200"));
  ASSERT_TRUE(probe.command("move 5 120 120"));
  ASSERT_TRUE(probe.command("show 5 0"));
  // The target window is raised and activated after the overlay appeared.
  const std::string id = Shell("xdotool search --name 'overlay probe target' | head -1");
  ASSERT_FALSE(id.empty());
  RunQuietly("xdotool windowactivate --sync " + id);
  RunQuietly("xdotool windowraise " + id);
  std::this_thread::sleep_for(500ms);
  const Shot shot = drawn(125, 122);
  ExpectPixel(shot, 125, 122, {254, 0, 0});
  // A click on the overlay reaches the window below.
  RunQuietly("xdotool mousemove 125 122 click 1");
  const auto clicked = probe.waitFor("clicked", 5);
  ASSERT_TRUE(clicked.has_value());
  EXPECT_EQ(*clicked, "clicked 125 122");
  probe.say("active");
  EXPECT_NE(probe.waitFor("active").value_or("active overlay"), "active overlay");
  EXPECT_EQ(Shell("xdotool getactivewindow"), id);
  probe.say("quit");
  EXPECT_EQ(probe.exitCode(), 0);
}

TEST_F(OverlayWindows, EveryWindowFollowsADisplayModeChange) {
  Probe probe(folder.path(), "reports");
  probe.say("sizes");
  std::string expected = "sizes";
  for (int k = 0; k < 32; ++k) expected += " 1600x1000";
  EXPECT_EQ(probe.waitFor("sizes").value_or(""), expected);
  RunQuietly("xrandr --newmode vorn_test 63.50 1024 1072 1176 1328 768 771 775 798 -hsync +vsync");
  if (RunQuietly("xrandr --addmode screen vorn_test") != 0 ||
      RunQuietly("xrandr --output screen --mode vorn_test") != 0)
    GTEST_SKIP() << "this X server takes no new display modes";
  std::this_thread::sleep_for(500ms);
  probe.say("sizes");
  expected = "sizes";
  for (int k = 0; k < 32; ++k) expected += " 1024x768";
  EXPECT_EQ(probe.waitFor("sizes").value_or(""), expected);
  probe.say("quit");
  EXPECT_EQ(probe.exitCode(), 0);
}

TEST_F(OverlayWindows, TheForegroundWindowIsTheActiveApplicationsWindow) {
  Background manager({"openbox"});
  if (!manager.running()) GTEST_SKIP() << "openbox is not installed";
  Probe probe(folder.path(), "reports");
  ASSERT_TRUE(probe.command("target 50 50 300 200"));
  const std::string id = Shell("xdotool search --name 'overlay probe target' | head -1");
  RunQuietly("xdotool windowactivate --sync " + id);
  // The window manager may name its own window first, until the activation is through.
  std::string seen;
  for (int i = 0; i < 50; ++i) {
    probe.say("foreground");
    seen = probe.waitFor("foreground").value_or("");
    if (seen == "foreground overlay probe target|overlay_probe") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(seen, "foreground overlay probe target|overlay_probe");
  probe.say("quit");
  EXPECT_EQ(probe.exitCode(), 0);
}

// Two monitors on one screen of 2880 x 1000: B (1280 x 800) on the left,
// the primary A (1600 x 1000) on its right. Plug-ins are given the whole
// virtual desktop, whose origin is the root window's top-left corner: the
// origin of the overlay windows' positions and of the client library's
// monitor list (the screens' pixel rectangles) alike, even where the
// primary monitor does not start there.
TEST(VirtualDesktop, OverlaysAndTheMonitorListShareTheRootWindowsOrigin) {
  fixtures::XvfbDisplay display("2880x1000x24");
  if (!display.available()) GTEST_SKIP() << "no X server";
  if (RunQuietly("xrandr --setmonitor '*A' 1600/400x1000/250+1280+0 screen") != 0 ||
      RunQuietly("xrandr --setmonitor B 1280/320x800/200+0+0 none") != 0)
    GTEST_SKIP() << "this X server declares no RandR monitors";
  Vorn::MonitorRect primary, left;
  ASSERT_TRUE(Vorn::FindMonitor(0, primary));
  ASSERT_TRUE(Vorn::FindMonitor(1, left));
  EXPECT_EQ(std::vector<int>({primary.left, primary.top, primary.right, primary.bottom}),
            std::vector<int>({1280, 0, 2880, 1000}));
  EXPECT_EQ(std::vector<int>({left.left, left.top, left.right, left.bottom}), std::vector<int>({0, 0, 1280, 800}));

  apptest::PluginFolder folder;
  QImage image(40, 20, QImage::Format_ARGB32);
  image.fill(qRgba(255, 0, 0, 255));
  ASSERT_TRUE(image.save(QString::fromStdString((folder.path() / "circle_1_64.png").string()), "PNG"));
  Probe probe(folder.path(), "reports");
  probe.say("desktop");
  EXPECT_EQ(probe.waitFor("desktop").value_or(""), "desktop 2880x1000") << "the whole virtual desktop";
  probe.say("sizes");
  EXPECT_EQ(probe.waitFor("sizes").value_or("").substr(0, 16), "sizes 1600x1000 ") << "the primary display";
  ASSERT_TRUE(probe.command("target 0 0 2880 1000"));
  // One window 100 pixels into each monitor, by the monitor list's rectangles.
  ASSERT_TRUE(probe.command("move 1 " + std::to_string(left.left + 100) + " " + std::to_string(left.top + 100)));
  ASSERT_TRUE(probe.command("move 2 " + std::to_string(primary.left + 100) + " " + std::to_string(primary.top + 100)));
  ASSERT_TRUE(probe.command("show 1 0"));
  ASSERT_TRUE(probe.command("show 2 0"));
  const Shot shot = fixtures::WaitForShot(
      [](const Shot& s) { return s.At(1385, 105) == fixtures::Pixel{254, 0, 0}; }, 5);
  ASSERT_TRUE(shot.ok()) << "window 2 did not appear at (1380, 100)";
  EXPECT_EQ(shot.width, 2880);
  for (const auto& [x, y] : {std::pair{105, 105}, std::pair{1385, 105}, std::pair{139, 119}, std::pair{1419, 119}})
    ExpectPixel(shot, x, y, {254, 0, 0});
  for (const auto& [x, y] : {std::pair{99, 105}, std::pair{141, 105}, std::pair{1379, 105}, std::pair{1421, 105}})
    ExpectPixel(shot, x, y, {kBackground, kBackground, kBackground});
  probe.say("quit");
  EXPECT_EQ(probe.exitCode(), 0);
}

}  // namespace

namespace {

// The host's active plug-in follows the window that the window manager
// activates.
TEST(ForegroundPlugins, ActivatingAWindowSwitchesTheActivePlugin) {
  fixtures::XvfbDisplay display;
  if (!display.available()) GTEST_SKIP() << "no X server";
  Background manager({"openbox"});
  if (!manager.running()) GTEST_SKIP() << "openbox is not installed";
  apptest::PluginFolder folder;
  Probe first(folder.path(), "r1");
  Probe second(folder.path(), "r2");
  ASSERT_TRUE(first.command("target 0 0 300 200 first helper"));
  ASSERT_TRUE(second.command("target 400 0 300 200 second helper"));

  const std::string log = (folder.path() / "calls.log").string();
  folder.copyFile(std::string(TEST_PLUGIN_DIR) + "/test_plugin.so", "a.so");
  folder.copyFile(std::string(TEST_PLUGIN_DIR) + "/test_plugin.so", "b.so");
  const auto element = [&](const char* title, const char* file, const char* name) {
    return apptest::Element(title, "overlay_probe", file,
                            {{"config", Value(Value::Object{{"log", Value(log + "." + name)}})}});
  };
  folder.writeJson(apptest::Document(
      {element("first helper", "a.so", "first"), element("second helper", "b.so", "second")}));
  apptest::FakePlatform fake;
  OutputPlatform platform = fake.make();
  platform.foreground = CreateX11ForegroundSource();
  LegacyListener host(folder.json(), std::move(platform));
  // This test's own, connected to a service of its own on ports of its own
  // (never to one on the standard ports): the library's shared connection
  // keeps the ports it was opened with while any controller lives.
  fixtures::FakeService service;
  const auto controller = std::make_unique<Vorn::Controller>();

  const auto activate = [&](const std::string& title, const std::string& expected) {
    const std::string id = Shell("xdotool search --name '" + title + "' | head -1");
    ASSERT_FALSE(id.empty()) << title;
    RunQuietly("xdotool windowactivate --sync " + id);
    std::optional<int> active;
    for (int i = 0; i < 50; ++i) {
      host.onFrame(*controller);
      active = host.activeIndex();
      if (active && host.entries().at(*active).title == expected) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(host.entries().at(*active).title, expected);
  };
  activate("first helper", "first helper");
  activate("second helper", "second helper");
  activate("first helper", "first helper");
  const auto calls = [](const std::string& file) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text;
  };
  EXPECT_NE(calls(log + ".first").find("onDeactivate"), std::string::npos);
  EXPECT_NE(calls(log + ".second").find("onActivate"), std::string::npos);
  first.say("quit");
  second.say("quit");
}

}  // namespace
