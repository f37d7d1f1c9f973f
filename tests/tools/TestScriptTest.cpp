// scripts/test's arguments: a lane, then ctest's arguments after "--";
// anything else gets the usage and exit code 2 before anything is built.
#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
