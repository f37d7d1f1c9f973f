// The example program, built once per test program as a separate project
// against an install of the library.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace clienttest {

struct Outcome {
  int exitCode = -1;
  std::string output;
};

// Runs a shell command; its exit code and its standard output and error.
inline Outcome RunCommand(const std::string& command) {
  Outcome run;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline std::string Quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

struct ExampleBuild {
  std::filesystem::path root;     // install prefix under root/prefix, build under root/build
  std::filesystem::path program;  // the built example
  std::string log;
  bool ok = false;

  ExampleBuild() {
    namespace fs = std::filesystem;
    root = fs::temp_directory_path() / ("vorn-example-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const std::string cmake = Quote(VORN_CMAKE_COMMAND);
    const Outcome install =
        RunCommand(cmake + " --install " + Quote(VORN_BINARY_DIR) + " --prefix " + Quote(root / "prefix"));
    const Outcome configure = RunCommand(cmake + " -S " + Quote(fs::path(VORN_SOURCE_DIR) / "examples" / "client") +
                                         " -B " + Quote(root / "build") + " -DCMAKE_PREFIX_PATH=" +
                                         Quote(root / "prefix") + " -DCMAKE_CXX_COMPILER=" + Quote(VORN_CXX_COMPILER) +
                                         " -DCMAKE_CXX_FLAGS=" + Quote(VORN_EXAMPLE_CXX_FLAGS));
    const Outcome build = RunCommand(cmake + " --build " + Quote(root / "build"));
    log = install.output + configure.output + build.output;
    ok = install.exitCode == 0 && configure.exitCode == 0 && build.exitCode == 0;
    program = root / "build" / "vorn_example";
  }
  ~ExampleBuild() { std::filesystem::remove_all(root); }
};

// Built on first use; removed when the test program ends.
inline const ExampleBuild& BuiltExample() {
  static ExampleBuild build;
  return build;
}

}  // namespace clienttest
