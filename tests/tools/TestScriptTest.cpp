// scripts/test's arguments: a lane, then ctest's arguments after "--";
// anything else gets the usage and exit code 2 before anything is built.
// And its report of test programs run as one process each: how a failing one
// ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/RunCommand.h"

namespace {

namespace fs = std::filesystem;

TEST(TestScript, RefusesWhatIsNoOptionOfItsOwnWithTheUsage) {
  // A copy of the script in a folder of its own: it works from the folder
  // above its own, where there is no scripts/setup, so an argument that got
  // past the checks fails at once at the set-up step and builds nothing.
  fixtures::TempDir dir;
  fs::create_directory(dir / "scripts");
  const fs::path script = dir / "scripts" / "test";
  fs::copy_file(fixtures::SourceDir() / "scripts" / "test", script);

  // CI's step log (VORN_TIMES) is not this copy's to write.
  const std::string command = "env -u VORN_TIMES bash " + fixtures::Quote(script) + " ";
  const std::string usage = "usage: scripts/test [--sanitize | --fuzz | --tsan] [-- CTEST-ARGUMENTS...]";
  struct Case {
    std::string arguments;
    int exitCode;
    std::string says;  // besides the usage, when there is one
  };
  const Case refused[] = {
      {"--sanitise", 2, "unknown argument \"--sanitise\" (arguments for ctest go after \"--\")"},
      {"-R runtime", 2, "unknown argument \"-R\""},
      {"runtime", 2, "unknown argument \"runtime\""},
      {"--tsan -R runtime", 2, "unknown argument \"-R\""},
      {"--sanitize --tsan", 2, "one lane at a time (--sanitize, then --tsan)"},
      {"--help", 0, ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.arguments);
    const fixtures::Outcome run = fixtures::RunCommand(command + c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(usage), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(" setup: "), std::string::npos) << run.output;
  }

  // A lane and ctest's arguments after "--" pass: the copy goes on to its
  // set-up step (which this folder lacks) in the lane's build folder.
  const fixtures::Outcome passed = fixtures::RunCommand(command + "--tsan -- -R '^runtime\\.' --bogus");
  EXPECT_NE(passed.exitCode, 2) << passed.output;
  EXPECT_EQ(passed.output.find("usage:"), std::string::npos) << passed.output;
  EXPECT_NE(passed.output.find("scripts/test: build-tsan setup: "), std::string::npos) << passed.output;
  EXPECT_FALSE(fs::exists(dir / "build-tsan"));
}

// Writes an executable shell script.
void WriteScript(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(file, fs::perms::owner_all);
}

// The whole-process step of the plain lane says how each failing program
// ended: by its exit status, whatever its value (129 to 255 included), or by
// a signal, also for a program run under the lock of the fixed-port tests.
TEST(TestScript, TellsAnExitStatusFromASignalInTheWholeProcessReport) {
  // A copy of the script whose setup, cmake and ctest do nothing, over a
  // build folder of stand-in test programs.
  fixtures::TempDir dir;
  const fs::path script = dir / "scripts" / "test";
  fs::create_directories(script.parent_path());
  fs::copy_file(fixtures::SourceDir() / "scripts" / "test", script);
  WriteScript(dir / "scripts" / "setup", "exit 0");
  WriteScript(dir / "stubs" / "cmake", "exit 0");
  WriteScript(dir / "stubs" / "ctest", "exit 0");
  struct Case {
    const char* program;
    const char* body;  // after its answer to --gtest_list_tests
    const char* says;  // how it ended, in its report line
  };
  const Case cases[] = {
      {"passes_tests", "exit 0", nullptr},
      {"exits_255_tests", "exit 255", ", exit code 255), output in "},
      {"exits_130_tests", "exit 130", ", exit code 130), output in "},
      {"is_killed_tests", "kill -TERM $$", ", killed by signal 15 (TERM)), output in "},
      {"fixed_port_is_killed_tests", "kill -TERM $$", ", killed by signal 15 (TERM)), output in "},
  };
  for (const Case& c : cases) {
    const std::string name = c.program;
    const std::string list = name.rfind("fixed_port", 0) == 0 ? "echo FixedPortTest." : "true";
    WriteScript(dir / "build" / "tests" / name,
                "if [ \"$1\" = --gtest_list_tests ]; then " + list + "; exit 0; fi\n" + c.body);
  }

  const fixtures::Outcome run = fixtures::RunCommand(
      "cd " + fixtures::Quote(dir.path()) + " && env -u VORN_TIMES PATH=" + fixtures::Quote(dir / "stubs") +
      ":\"$PATH\" VORN_JOBS=2 bash " + fixtures::Quote(script));
  EXPECT_EQ(run.exitCode, 1) << run.output;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string passed = std::string("whole process: ") + c.program + " passed (";
    const std::string failed = std::string("whole process: ") + c.program + " FAILED (";
    if (!c.says) {
      EXPECT_NE(run.output.find(passed), std::string::npos) << run.output;
      continue;
    }
    const size_t line = run.output.find(failed);
    ASSERT_NE(line, std::string::npos) << run.output;
    const std::string text = run.output.substr(line, run.output.find('\n', line) - line);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
  // A shell's error: "<script>: line <n>: <what>".
  EXPECT_FALSE(std::regex_search(run.output, std::regex(": line [0-9]+: "))) << "a shell error\n"
                                                                             << run.output;
}

}  // namespace
