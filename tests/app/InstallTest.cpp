// The programs as `cmake --install` puts them under a prefix other than
// /usr: each finds the project's shared libraries through a run path of its
// own and its data under the prefix, starts, and ends the usual way (the
// tray program on the offscreen platform, the viewer and the recalibration
// tool under a private X display).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/RunCommand.h"
#include "tests/fixtures/WindowProgram.h"
#include "tests/fixtures/XvfbDisplay.h"

namespace {

namespace fs = std::filesystem;
using fixtures::kSlow;
using fixtures::Program;
using fixtures::WaitFor;

// Presses Esc in the window until the program ends (a window just shown may
// not take keys yet); its exit code, or -1 when it runs on.
int EndWithEscape(Program& program, const std::string& window) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    fixtures::Key(window, "Escape");
    const int code = program.Wait(3 * kSlow);
    if (code != -1 || program.Exited()) return code;
  }
  return -1;
}

class InstalledProgramsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!display_.available()) GTEST_SKIP() << "no X server";
    fixtures::WaitForDisplay();
    prefix_ = dir_ / "prefix";
    const fixtures::Outcome install = fixtures::RunCommand(fixtures::Quote(VORN_CMAKE_COMMAND) + " --install " +
                                                           fixtures::Quote(VORN_BINARY_DIR) + " --prefix " +
                                                           fixtures::Quote(prefix_));
    ASSERT_EQ(install.exitCode, 0) << install.output;
    for (const char* name : {"home", "data", "run", "work"}) fs::create_directories(dir_ / name);
    fs::permissions(dir_ / "run", fs::perms::owner_all);
  }
  // A private home, and no variable that would lead a program back into the
  // build tree.
  std::vector<std::string> Environment() const {
    return {"HOME=" + (dir_ / "home").string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "VORN_DATA_DIR=", "LD_LIBRARY_PATH=",
            // The programs end without their destructors; the GL driver keeps
            // its allocations until the end.
            "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", "VORN_SIMULATED_DEVICE=1"};
  }
  std::string Bin(const char* name) const { return (prefix_ / "bin" / name).string(); }
  fs::path Output(const char* name) const { return dir_ / (std::string(name) + ".txt"); }

  fixtures::XvfbDisplay display_;
  fixtures::TempDir dir_;
  fs::path prefix_;
};

TEST_F(InstalledProgramsTest, EveryInstalledProgramLoadsAndEndsTheUsualWay) {
  // The tray program: its instance socket shows that it came up, with the
  // test plug-in of the user folder loaded (the installed checking program
  // checked it first); a second start finds it and ends with 0.
  {
    const fs::path user = dir_ / "data" / "Vornex", log = dir_ / "plugin.log";
    fs::create_directories(user);
    fs::permissions(user, fs::perms::owner_all);
    fs::copy_file(fs::path(TEST_PLUGIN_DIR) / "test_plugin.so", user / "test_plugin.so");
    fixtures::WriteFile(user / "plugins.json", "{\"plugins\": [{\"plugin\": \"test_plugin.so\"}]}\n");
    // Without the simulated device it waits for a device and binds no port.
    std::vector<std::string> env = Environment();
    env.back() = "VORN_SIMULATED_DEVICE=";
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("VORN_TEST_PLUGIN_LOG=" + log.string());
    Program tray(Bin("VornApp"), dir_ / "work", env, Output("tray"));
    ASSERT_TRUE(tray.started());
    EXPECT_TRUE(WaitFor([&] { return fs::exists(dir_ / "run" / "VornexApp") || tray.Exited(); }, 30))
        << fixtures::ReadFile(Output("tray"));
    ASSERT_FALSE(tray.Exited()) << fixtures::ReadFile(Output("tray"));
    // The socket may come before the plug-ins: they load while the start goes on.
    EXPECT_TRUE(WaitFor([&] { return fixtures::ReadFile(log).rfind("init ", 0) == 0; }, 10))
        << fixtures::ReadFile(Output("tray"));
    Program second(Bin("VornApp"), dir_ / "work", env, Output("second"));
    EXPECT_EQ(second.Wait(20 * kSlow), 0) << fixtures::ReadFile(Output("second"));
  }

  // The viewer: its window, then Esc.
  {
    Program viewer(Bin("Handview"), dir_ / "work", Environment(), Output("viewer"));
    const std::string id = fixtures::FindWindow(viewer, "Vorn Visualizer", 30);
    ASSERT_FALSE(id.empty()) << fixtures::ReadFile(Output("viewer"));
    EXPECT_EQ(EndWithEscape(viewer, id), 0) << fixtures::ReadFile(Output("viewer"));
  }

  // The recalibration tool on the simulated device, with its background from
  // the prefix's data folder: its window, then Esc, and it starts the tray
  // program beside it (here a stand-in that leaves a mark).
  {
    const fs::path mark = dir_ / "tray-started";
    fixtures::WriteFile(prefix_ / "bin" / "VornApp", "#!/bin/sh\ntouch '" + mark.string() + "'\n");
    fs::permissions(prefix_ / "bin" / "VornApp", fs::perms::owner_all);
    Program tool(Bin("Recalibrate"), dir_ / "work", Environment(), Output("tool"));
    const std::string id = fixtures::FindWindow(tool, "Vornex Recalibration Tool", 30);
    ASSERT_FALSE(id.empty()) << fixtures::ReadFile(Output("tool"));
    const fixtures::Shot shot = fixtures::WaitForShot([](const fixtures::Shot& s) { return s.At(20, 20)[0] > 0; },
                                                      10 * kSlow, {100, 200, 960, 720});
    EXPECT_TRUE(shot.ok()) << "the background picture is drawn";
    EXPECT_EQ(EndWithEscape(tool, id), 0) << fixtures::ReadFile(Output("tool"));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(mark); }, 5)) << fixtures::ReadFile(Output("tool"));
  }
}

}  // namespace
