// The names libVorn.so exports: its own namespace and the Value class of its
// interface, nothing of what it is built from.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/fixtures/ExampleBuild.h"

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A demangled name of the public list.
bool IsPublic(const std::string& name) {
  for (const char* prefix : {"Vorn::", "typeinfo for Vorn::", "typeinfo name for Vorn::", "vtable for Vorn::",
                             "Value::"}) {
    if (StartsWith(name, prefix)) return true;
  }
  return name == "typeinfo for Value" || name == "typeinfo name for Value";
}

TEST(Exports, OnlyTheLibrarysInterfaceIsExported) {
  const fixtures::Outcome nm =
      fixtures::RunCommand(std::string("nm -D --defined-only --demangle ") + fixtures::Quote(VORN_LIBRARY_FILE));
  ASSERT_EQ(nm.exitCode, 0) << nm.output;
  std::istringstream lines(nm.output);
  std::string line;
  std::set<std::string> names;
  while (std::getline(lines, line)) {
    // "<address> <type> <name>"; absolute symbols (the version node) have no name of ours.
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type;
    std::getline(fields, name);
    if (!name.empty() && name[0] == ' ') name.erase(0, 1);
    if (type == "A" || name.empty()) continue;
    names.insert(name);
    EXPECT_TRUE(IsPublic(name)) << "exported but not part of the interface: " << name;
  }
  // The interface is there: handles, listener, hooks and Value with its text forms.
  auto has = [&](const std::string& prefix) {
    for (const std::string& name : names)
      if (StartsWith(name, prefix)) return true;
    return false;
  };
  for (const char* expected : {"Vorn::Controller::Controller(Vorn::Listener&)", "Vorn::Listener::onFrame",
                               "Vorn::Frame::hands", "Vorn::Config::getDoubleList", "Vorn::SetServicePorts",
                               "Value::toString", "Value::parse", "Value::toDouble", "typeinfo for Vorn::Listener"}) {
    EXPECT_TRUE(has(expected)) << "not exported: " << expected;
  }
  // The runtime's helpers stay inside.
  for (const char* hidden : {"SetMember", "ValuesDiffer", "HasNonFiniteNumber", "Utf8ToUtf16", "ReadJson", "LinkOpen"}) {
    EXPECT_FALSE(has(hidden)) << "exported: " << hidden;
  }
}

}  // namespace
