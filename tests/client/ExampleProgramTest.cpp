// The example program, built as a separate project against an install of the
// library, run as a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/ExampleBuild.h"
#include "tests/fixtures/FakeService.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using fixtures::Outcome;
using fixtures::Quote;

TEST(ExampleProgramTest, BuildsAgainstTheInstallAndEndsOnTime) {
  const fixtures::ExampleBuild& example = fixtures::BuiltExample("client");
  ASSERT_TRUE(example.ok) << example.log;
  const std::filesystem::path prefix = fixtures::Installed().prefix;
  EXPECT_TRUE(std::filesystem::exists(prefix / "include" / "Vorn" / "Vorn.h"));
  EXPECT_TRUE(std::filesystem::exists(prefix / "include" / "runtime" / "Value.h"));
  // No service answers on the ports the environment names: the program
  // starts, waits a second for frames that never come and tears its
  // controller down.
  const std::vector<int> ports = fixtures::FreePorts(2);
  const Outcome run = fixtures::RunCommand("VORN_SERVICE_PORTS=" + std::to_string(ports[0]) + "," +
                                           std::to_string(ports[1]) + " " + Quote(example.folder / "vorn_example") +
                                           " localhost 1 1");
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_EQ(run.output, "onInit\nonRemove\ndone\n");
}

int CountLines(const std::string& output, const std::string& line) {
  std::istringstream in(output);
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// The largest frame id of the example's "onFrame <id> <time>" lines; -1 for none.
int64_t LastFrameId(const std::string& output) {
  std::istringstream in(output);
  int64_t last = -1;
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    std::string word;
    int64_t id = -1;
    if (words >> word >> id && word == "onFrame") last = std::max(last, id);
  }
  return last;
}

// While a debugger runs the program, a silence of the service longer than
// the session's watchdog (500 ms) loses nothing: the program hears no
// onDisconnect and gets the frames that follow. The same silence without
// the debugger is a loss, and the next frames make a new session.
TEST(ExampleProgramTest, UnderADebuggerASilenceOfTheServiceKeepsTheSession) {
  if (fixtures::RunCommand("gdb --version").exitCode != 0) GTEST_SKIP() << "gdb is not installed";
  const fixtures::ExampleBuild& example = fixtures::BuiltExample("client");
  ASSERT_TRUE(example.ok) << example.log;
  for (const bool debugged : {false, true}) {
    SCOPED_TRACE(debugged ? "under gdb" : "alone");
    fixtures::FakeService service;
    ASSERT_TRUE(service.ready());
    service.publishEvery(5);
    // Once the program has subscribed and had frames for half a second,
    // 1.5 s without events.
    std::atomic<int64_t> lastBeforeSilence{-1};
    std::thread silence([&] {
      if (!service.waitForRequests(2, 60000)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      service.publishEvery(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a frame on its way
      lastBeforeSilence = service.framesPublished();
      std::this_thread::sleep_for(std::chrono::milliseconds(1400));
      service.publishEvery(5);
    });
    // gdb passes every signal on without stopping; the leak check does not
    // work under a tracer.
    const std::string debugger =
        "ASAN_OPTIONS=detect_leaks=0 gdb -batch -nx -ex 'handle all nostop noprint pass' -ex run --args ";
    const Outcome run =
        fixtures::RunCommand("VORN_SERVICE_PORTS=" + service.ports() + " " + (debugged ? debugger : "") +
                             Quote(example.folder / "vorn_example") + " localhost 100000 6");
    silence.join();
    ASSERT_GE(lastBeforeSilence, 0) << "the program never subscribed\n" << run.output.substr(0, 3000);
    EXPECT_EQ(CountLines(run.output, "onConnect"), debugged ? 1 : 2);
    EXPECT_EQ(CountLines(run.output, "onDisconnect"), debugged ? 0 : 1);
    EXPECT_GT(LastFrameId(run.output), lastBeforeSilence) << "no frame after the silence";
  }
}

}  // namespace
