// A fixture for tests of the process-wide configuration store: registers the
// defaults afresh, collects the console lines the store writes, and gives a
// temporary folder for configuration files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"
#include "tests/fixtures/Fixtures.h"

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    previousSink_ = SetConsoleLineSink(
        [this](ConsoleStream, std::string_view line) { lines.emplace_back(line); });
    RegisterConfigDefaults();
  }
  void TearDown() override {
    for (const std::string& name : callbackNames) RemoveConfigCallbacks(name);
    SetConsoleLineSink(previousSink_);
    RegisterConfigDefaults();
  }

  // Adds a callback that records "name:key=value" into `calls`.
  void AddRecordingCallback(const std::string& name) {
    callbackNames.push_back(name);
    AddConfigCallback(name, [this, name](const std::string& key, const Value& v) {
      calls.push_back(name + ":" + key + "=" + v.toString());
    });
  }

  std::string File(const std::string& name) const { return (dir / name).string(); }

  fixtures::TempDir dir;
  std::vector<std::string> lines;
  std::vector<std::string> calls;
  std::vector<std::string> callbackNames;

 private:
  ConsoleLineSink previousSink_;
};
