// scripts/run's arguments, and how it ends when the service it starts does
// not serve. A copy of the script runs in a folder of its own, with stand-ins
// for its set-up step, for cmake and for the service host, so nothing is
// built and no standard port is used.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/RunCommand.h"

namespace {

namespace fs = std::filesystem;

class RunScript : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "scripts");
    fs::copy_file(fixtures::SourceDir() / "scripts" / "run", dir_ / "scripts" / "run");
    // The set-up step leaves a mark, so a refused command line can show that
    // it got no further.
    WriteProgram(dir_ / "scripts" / "setup", "touch " + fixtures::Quote(dir_ / "set-up") + "\n");
    fs::create_directories(dir_ / "bin");
    WriteProgram(dir_ / "bin" / "cmake", "exit 0\n");
  }

  static void WriteProgram(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    fixtures::WriteFile(path, "#!/bin/bash\n" + body);
    fs::permissions(path, fs::perms::owner_all);
  }
  // The service host the script starts.
  void WriteService(const std::string& body) { WriteProgram(dir_ / "build" / "tools" / "service" / "vornservice", body); }

  // The script with `arguments`, the stand-in cmake first on the path; a
  // script that has not ended within 30 s is ended (exit code 124): far
  // above its pace, and five runs that hang still end inside the test's
  // time-out with their lines.
  fixtures::Outcome Run(const std::string& arguments, const std::string& environment = "") {
    return fixtures::RunCommand("env PATH=" + fixtures::Quote(dir_ / "bin") + ":\"$PATH\" " + environment +
                                " timeout 30 bash " + fixtures::Quote(dir_ / "scripts" / "run") + " " + arguments);
  }

  fixtures::TempDir dir_;
};

TEST_F(RunScript, AnswersHelpAndRefusesWhatIsNoArgumentOfItsOwnWithTheUsage) {
  const std::string usage = "usage: scripts/run [RECORDING | BITMAP-FOLDER]";
  struct Case {
    std::string arguments;
    int exitCode;
    std::string says;  // besides the usage, when there is one
  };
  const Case cases[] = {
      {"--help", 0, "VORN_RUN_WAIT"},
      {"-h", 0, "--help"},
      {"--bogus", 2, "scripts/run: unknown option \"--bogus\""},
      {"one.bin two.bin", 2, "scripts/run: one recording at a time, not 2"},
      {"VORN_RUN_WAIT=soon", 2, "VORN_RUN_WAIT takes a whole number of seconds, not \"soon\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const bool environment = c.arguments.rfind("VORN_", 0) == 0;
    const fixtures::Outcome run = environment ? Run("", c.arguments) : Run(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(usage), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(dir_ / "set-up"));
  }
}

TEST_F(RunScript, EndsWithALineAndAnExitCodeWhenTheServiceDoesNotServe) {
  const fs::path pidFile = dir_ / "service.pid";
  struct Case {
    const char* what;
    std::string service;  // the stand-in's script after it wrote its process id
    std::string environment;
    int exitCode;
    std::string says;
  };
  const Case cases[] = {
      {"ends at once", "echo 'vornservice: Cannot serve clients: port 6437 (WebSocket) cannot be opened.' >&2\nexit 3\n",
       "", 3, "scripts/run: the service ended (exit status 3) before it served."},
      {"never listens", "exec sleep 50\n", "VORN_RUN_WAIT=1", 1,
       "scripts/run: the service did not listen on ports 6437, 6438, 6439, 6440 within 1 seconds; it is stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pidFile);
    WriteService("echo $$ > " + fixtures::Quote(pidFile) + "\n" + c.service);
    const fixtures::Outcome run = Run("", c.environment);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    // The service was started, and has ended: the script waited for it.
    const std::string pid = fixtures::ReadFile(pidFile);
    ASSERT_FALSE(pid.empty());
    errno = 0;
    EXPECT_NE(::kill(std::stoi(pid), 0), 0);
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
