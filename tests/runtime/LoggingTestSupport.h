// A fixture for logging and profiling tests: fresh default settings, a
// temporary working directory for the output files, and a stopped log thread
// with empty buffers afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/ConfigDefaults.h"
#include "runtime/Logging.h"
#include "runtime/Profiling.h"
#include "tests/fixtures/Fixtures.h"

class LoggingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    previousDir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    RegisterConfigDefaults();
    Set("print_timestamps_in_log", Value(false));
    Reset();
    ReadLogSettings();
  }
  void TearDown() override {
    Reset();
    RegisterConfigDefaults();
    ReadLogSettings();
    std::filesystem::current_path(previousDir_);
  }
  static void Reset() {
    StopLogging();
    SetCustomLogStream(nullptr);
    ResetProfiling();
    std::ostream discard(nullptr);
    WriteNewLogLines(discard);
  }
  static void Set(const char* key, const Value& v) { ASSERT_TRUE(SetConfigValue(key, v, false)) << key; }

  // The files of the working directory whose names start with `prefix`.
  std::vector<std::filesystem::path> Files(const std::string& prefix) const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
  }
  // The lines of the only file starting with `prefix`, which is then removed.
  std::vector<std::string> TakeFileLines(const std::string& prefix) {
    const auto files = Files(prefix);
    EXPECT_EQ(files.size(), 1u) << prefix;
    if (files.size() != 1) return {};
    std::vector<std::string> lines = SplitLines(fixtures::ReadFile(files[0]));
    std::filesystem::remove(files[0]);
    return lines;
  }
  static std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start) + "<no line end>");
    return lines;
  }

  fixtures::TempDir dir;

 private:
  std::filesystem::path previousDir_;
};
