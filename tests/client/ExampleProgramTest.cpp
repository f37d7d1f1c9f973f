// The example program, built as a separate project against an install of the
// library, run as a child process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/ExampleBuild.h"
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

}  // namespace
