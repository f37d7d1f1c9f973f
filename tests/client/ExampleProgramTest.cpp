// The example program, built as a separate project against an install of the
// library, run as a child process.
#include <gtest/gtest.h>

#include "ExampleBuild.h"

namespace {

using clienttest::BuiltExample;
using clienttest::Outcome;
using clienttest::Quote;

TEST(ExampleProgramFixedPort, BuildsAgainstTheInstallAndEndsOnTime) {
  if (VORN_SANITIZED_BUILD) GTEST_SKIP() << "the example links the library without the sanitizers";
  const clienttest::ExampleBuild& example = BuiltExample();
  ASSERT_TRUE(example.ok) << example.log;
  EXPECT_TRUE(std::filesystem::exists(example.root / "prefix" / "include" / "Vorn" / "Vorn.h"));
  EXPECT_TRUE(std::filesystem::exists(example.root / "prefix" / "include" / "runtime" / "Value.h"));
  // Whether or not a service answers on this machine, the program starts,
  // waits at most a second and tears its controller down.
  const Outcome run = clienttest::RunCommand(Quote(example.program) + " localhost 1 1");
  EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 2) << run.output;
  EXPECT_EQ(run.output.rfind("onInit\n", 0), 0u) << run.output;
  const std::string tail = "onRemove\ndone\n";
  ASSERT_GE(run.output.size(), tail.size());
  EXPECT_EQ(run.output.substr(run.output.size() - tail.size()), tail) << run.output;
}

}  // namespace
