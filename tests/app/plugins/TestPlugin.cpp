// A plug-in for the host's tests. Its settings say what it does:
//   "log"     file that receives one line per call: "<call> <thread id>"
//             (without it, the file named by $VORN_TEST_PLUGIN_LOG; "init"
//             always goes there, since it runs before the plug-in has
//             settings)
//   "throw"   the call that throws ("onFrame", "onInit", ...)
//   "save"    the call in which it sets "saved" to the call's name and saves
//             (the result is logged as "save true" or "save false")
//   "report"  the call in which it writes an output report (01 02 03, then
//             zeros); logged as "report true" or "report false"
//   "linger"  milliseconds its deletion takes (a program that ends slowly)
//   "release" with "linger": a file whose appearance ends the deletion's
//             wait early, so that a test ends it at the event it waits for
//   "sleep"   milliseconds each named call takes, e.g. {"onConnect": 200}
// $VORN_TEST_PLUGIN_SAY, when set, is a line that "init" writes on standard
// output.
// Variants, chosen when it is built (and built against the headers of other
// plug-in interfaces, see CMakeLists.txt):
//   TEST_PLUGIN_INIT_NULL     "init" returns null
//   TEST_PLUGIN_INIT_THROWS   "init" throws
//   TEST_PLUGIN_NO_DESTROY    no "destroy"
//   TEST_PLUGIN_NO_ENTRY      no entry points at all (they come from a
//                             library it depends on)
//   TEST_PLUGIN_NEIGHBOUR     "init" calls a function of a library it
//                             depends on, found next to it ($ORIGIN)
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "Vorn/OutputPlugin.h"

namespace {

// Appends "<line> <thread id>" to `file` (nothing when it is empty).
void Append(const std::string& file, const std::string& line) {
  if (file.empty()) return;
  std::ostringstream thread;
  thread << std::this_thread::get_id();
  std::ofstream(file, std::ios::app) << line << ' ' << thread.str() << '\n';
}

std::string EnvironmentLog() {
  const char* file = std::getenv("VORN_TEST_PLUGIN_LOG");
  return file ? file : "";
}

class TestPlugin final : public Vorn::OutputPlugin {
 public:
  ~TestPlugin() override {
    record("deleted");
    const Value linger = config().get("linger"), release = config().get("release");
    if (linger.isNull()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(linger.toInt());
    if (release.isNull()) {
      std::this_thread::sleep_until(until);
      return;
    }
    while (std::chrono::steady_clock::now() < until && !std::ifstream(release.toString()))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  void onInit(const Vorn::Controller&) override { call("onInit"); }
  void onFrame(const Vorn::Controller&) override { call("onFrame"); }
  void onConnect(const Vorn::Controller&) override { call("onConnect"); }
  void onDisconnect(const Vorn::Controller&) override { call("onDisconnect"); }
  void onActivate(const Vorn::Controller&) override { call("onActivate"); }
  void onDeactivate(const Vorn::Controller&) override { call("onDeactivate"); }

 private:
  void record(const std::string& line) {
    // Before the host gave it its settings (or when it refused it): the
    // environment's file.
    const Value log = config().get("log");
    Append(log.isNull() ? EnvironmentLog() : log.toString(), line);
  }

  void call(const std::string& name) {
    record(name);
    Vorn::Config settings = config();
    if (const int ms = settings.get("sleep").get(name).toInt(); ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (settings.get("save").toString() == name) {
      settings.set("saved", Value(name));
      record(std::string("save ") + (settings.save() ? "true" : "false"));
    }
    if (settings.get("report").toString() == name) {
      std::array<uint8_t, Vorn::OutputReportSize> report{};
      report[0] = 1;
      report[1] = 2;
      report[2] = 3;
      Vorn::OutputContextInterface* outputs = context();
      record(std::string("report ") +
             (outputs && outputs->writeReport(report.data(), report.size()) ? "true" : "false"));
    }
    if (settings.get("throw").toString() == name) throw std::runtime_error("thrown by " + name);
  }
};

}  // namespace

#ifdef TEST_PLUGIN_NEIGHBOUR
extern "C" int vorn_test_plugin_neighbour();
#endif

#ifndef TEST_PLUGIN_NO_ENTRY
VORN_OUTPUT_PLUGIN_ENTRY Vorn::OutputPlugin* init() {
  Append(EnvironmentLog(), "init");
#ifdef TEST_PLUGIN_NEIGHBOUR
  if (vorn_test_plugin_neighbour() != 7) return nullptr;
#endif
  if (const char* say = std::getenv("VORN_TEST_PLUGIN_SAY")) std::cout << say << std::endl;
#if defined(TEST_PLUGIN_INIT_NULL)
  return nullptr;
#elif defined(TEST_PLUGIN_INIT_THROWS)
  throw std::runtime_error("init fails");
#else
  return new TestPlugin;
#endif
}

#ifndef TEST_PLUGIN_NO_DESTROY
VORN_OUTPUT_PLUGIN_ENTRY void destroy(Vorn::OutputPlugin* plugin) { delete plugin; }
#endif
#endif
