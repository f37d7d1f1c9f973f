// The example program, built as a separate project against an install of the
// library, run as a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exitCode = -1;
  std::string output;
};

Outcome RunCommand(const std::string& command) {
  Outcome run;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

class ExampleProgramFixedPort : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (VORN_SANITIZED_BUILD) return;
    root_ = fs::temp_directory_path() / ("vorn-example-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    const std::string cmake = Quote(VORN_CMAKE_COMMAND);
    const Outcome install = RunCommand(cmake + " --install " + Quote(VORN_BINARY_DIR) + " --prefix " + Quote(root_ / "prefix"));
    const Outcome configure =
        RunCommand(cmake + " -S " + Quote(fs::path(VORN_SOURCE_DIR) / "examples" / "client") + " -B " +
                   Quote(root_ / "build") + " -DCMAKE_PREFIX_PATH=" + Quote(root_ / "prefix") +
                   " -DCMAKE_CXX_COMPILER=" + Quote(VORN_CXX_COMPILER));
    const Outcome build = RunCommand(cmake + " --build " + Quote(root_ / "build"));
    log_ = install.output + configure.output + build.output;
    built_ = install.exitCode == 0 && configure.exitCode == 0 && build.exitCode == 0;
  }
  static void TearDownTestSuite() {
    if (!root_.empty()) fs::remove_all(root_);
  }
  void SetUp() override {
    if (VORN_SANITIZED_BUILD) GTEST_SKIP() << "the example links the library without the sanitizers";
    ASSERT_TRUE(built_) << log_;
  }

  static fs::path Example() { return root_ / "build" / "vorn_example"; }

  static inline fs::path root_;
  static inline std::string log_;
  static inline bool built_ = false;
};

TEST_F(ExampleProgramFixedPort, BuildsAgainstTheInstallAndEndsOnTime) {
  EXPECT_TRUE(fs::exists(root_ / "prefix" / "include" / "Vorn" / "Vorn.h"));
  EXPECT_TRUE(fs::exists(root_ / "prefix" / "include" / "runtime" / "Value.h"));
  // Whether or not a service answers on this machine, the program starts,
  // waits at most a second and tears its controller down.
  const Outcome run = RunCommand(Quote(Example()) + " localhost 1 1");
  EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 2) << run.output;
  EXPECT_EQ(run.output.rfind("onInit\n", 0), 0u) << run.output;
  const std::string tail = "onRemove\ndone\n";
  ASSERT_GE(run.output.size(), tail.size());
  EXPECT_EQ(run.output.substr(run.output.size() - tail.size()), tail) << run.output;
}

}  // namespace
