// The plug-in host with real shared objects: the test plug-in in its
// variants, loaded with the system's loader.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstddef>
#include <cstring>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <future>
#include <sstream>
#include <thread>
#include <utility>

#include "AppFakes.h"
#include "ListenerTestSupport.h"
#include "app/plugins/LegacyListener.h"
#include "tests/fixtures/ExampleBuild.h"
#include "tests/fixtures/FakeService.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using apptest::ConsoleCapture;
using apptest::Document;
using apptest::Mapped;
using apptest::Element;
using apptest::FakePlatform;
using apptest::PluginFolder;
namespace fs = std::filesystem;

// The controller the host hands its plug-ins, made on first use and ended
// with each test: the client library's connection, shared by every
// controller of the process, keeps the ports it was opened with while any
// controller lives, so none may outlive its test (a later test may move the
// ports through VORN_SERVICE_PORTS). It connects to the test's own service
// (PluginLibrary::service), never to one that happens to listen on the
// standard ports.
std::unique_ptr<Vorn::Controller>& ControllerSlot() {
  static std::unique_ptr<Vorn::Controller> controller;
  return controller;
}
const Vorn::Controller& TheController() {
  if (!ControllerSlot()) ControllerSlot() = std::make_unique<Vorn::Controller>();
  return *ControllerSlot();
}

std::vector<std::string> Calls(const std::string& logFile) {
  std::ifstream in(logFile);
  std::vector<std::string> calls;
  std::string line;
  while (std::getline(in, line)) calls.push_back(line.substr(0, line.find(' ')));
  return calls;
}

class PluginLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VORN_TEST_PLUGIN_LOG", log.c_str(), 1); }
  void TearDown() override {
    ::unsetenv("VORN_TEST_PLUGIN_LOG");
    ControllerSlot().reset();
  }
  // The built plug-in copied into the folder (owned by the user, mode 0755).
  std::string install(const std::string& file) {
    return folder.copyFile(std::string(TEST_PLUGIN_DIR) + "/" + file, file);
  }
  Value::Object settings(Value::Object extra = {}) {
    extra["log"] = Value(log);
    return extra;
  }
  std::unique_ptr<LegacyListener> make() {
    return std::make_unique<LegacyListener>(folder.json(), platform.make(), SystemLibraryLoader());
  }

  // The service the controller connects to, on ports of its own; it
  // publishes no frames unless a test asks it to.
  fixtures::FakeService service;
  PluginFolder folder;
  FakePlatform platform;
  std::string log = (folder.path() / "calls.log").string();
};

struct VariantCase {
  const char* file;
  bool object;                     // the host keeps an object
  std::vector<std::string> calls;  // what the plug-in logged by the end
  std::string line;                // part of the host's line; empty for none
};

class Variants : public PluginLibrary, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(Variants, LoadOrAreRefusedAndLeaveTheProcessAtTheEnd) {
  const VariantCase& c = GetParam();
  const std::string path = install(c.file);
  folder.writeJson(Document({Element("", "", c.file, {{"config", Value(settings())}})}));
  ConsoleCapture console;
#if defined(__SANITIZE_ADDRESS__)
  // A plug-in without "destroy" leaves its object (and what the object holds)
  // behind when the library goes: nothing can free it.
  const bool leaksItsObject = std::string(c.file) == "test_plugin_no_destroy.so";
  if (leaksItsObject) __lsan_disable();
#endif
  {
    auto host = make();
    EXPECT_EQ(host->entries().at(0).object != nullptr, c.object);
    EXPECT_EQ(Mapped(path), c.object) << "a library without object is freed at once";
    host->onInit(TheController());
  }
#if defined(__SANITIZE_ADDRESS__)
  if (leaksItsObject) __lsan_enable();
#endif
  EXPECT_FALSE(Mapped(path));
  EXPECT_EQ(Calls(log), c.calls);
  if (!c.line.empty()) {
    EXPECT_TRUE(console.has(c.line)) << console.all();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Variants,
    ::testing::Values(
        VariantCase{"test_plugin.so", true, {"init", "onInit", "deleted"}, ""},
        VariantCase{"test_plugin_init_null.so", false, {"init"}, "returned no object"},
        VariantCase{"test_plugin_init_throws.so", false, {"init"}, "\"init\" failed: init fails"},
        VariantCase{"test_plugin_no_destroy.so", true, {"init", "onInit"}, ""},
        // Built against the header of interface version 3, which declared
        // the version by its function alone.
        VariantCase{"test_plugin_function_alone.so", true, {"init", "onInit", "deleted"}, ""},
        // Built against the headers of other interfaces, or exporting its
        // entry points alone: refused from its file, never loaded.
        VariantCase{"test_plugin_earlier.so", false, {}, "exports no plug-in interface version symbol"},
        VariantCase{"test_plugin_no_version.so", false, {}, "exports no plug-in interface version symbol"},
        VariantCase{"test_plugin_entries_only.so", false, {}, "exports no plug-in interface version symbol"},
        VariantCase{"test_plugin_later.so",
                    false,
                    {},
                    "was built for plug-in interface version " +
                        std::to_string(Vorn::OutputPluginAbiVersion + 1) + ", not " +
                        std::to_string(Vorn::OutputPluginAbiVersion)},
        VariantCase{"test_plugin_entry_in_dependency.so", false, {}, "no \"init\" of its own"}),
    [](const auto& info) {
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      for (char& ch : name)
        if (ch == '_') ch = 'X';
      return name;
    });

TEST_F(PluginLibrary, APluginThrowingInEveryFrameKeepsItsFrames) {
  install("test_plugin.so");
  folder.writeJson(Document(
      {Element("", "", "test_plugin.so", {{"config", Value(settings({{"throw", Value("onFrame")}}))}})}));
  auto host = make();
  for (int i = 0; i < 3; ++i) host->onFrame(TheController());
  EXPECT_EQ(Calls(log), (std::vector<std::string>{"init", "onActivate", "onFrame", "onFrame", "onFrame"}));
}

std::string ThisThread() {
  std::ostringstream id;
  id << std::this_thread::get_id();
  return id.str();
}

TEST_F(PluginLibrary, CallsArriveOnTheCallersThreads) {
  install("test_plugin.so");
  folder.writeJson(Document({Element("", "", "test_plugin.so", {{"config", Value(settings())}})}));
  // "init" and "destroy" where the host is built and destroyed; the
  // callbacks on the threads that make them. The callback thread stays
  // while the frame thread runs, so the two have different ids.
  const std::string hostThread = ThisThread();
  auto host = make();
  std::string callbackThread, frameThread;
  std::promise<void> callbacksDone, frameDone;
  std::thread callbacks([&] {
    callbackThread = ThisThread();
    host->onInit(TheController());
    host->onConnect(TheController());
    callbacksDone.set_value();
    frameDone.get_future().wait();
  });
  callbacksDone.get_future().wait();
  std::thread([&] {
    frameThread = ThisThread();
    host->onFrame(TheController());
  }).join();
  frameDone.set_value();
  callbacks.join();
  host.reset();
  std::ifstream in(log);
  std::vector<std::pair<std::string, std::string>> seen;
  std::string call, thread;
  while (in >> call >> thread) seen.emplace_back(call, thread);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"init", hostThread},
                                                                    {"onInit", callbackThread},
                                                                    {"onConnect", callbackThread},
                                                                    {"onActivate", frameThread},
                                                                    {"onFrame", frameThread},
                                                                    {"deleted", hostThread}}));
}

TEST_F(PluginLibrary, APluginSavesItsSettingsAndWritesReports) {
  install("test_plugin.so");
  folder.writeJson(Document({Element(
      "", "", "test_plugin.so",
      {{"config", Value(settings({{"save", Value("onFrame")}, {"report", Value("onActivate")}}))}})}));
  auto host = make();
  std::thread([&] { host->onFrame(TheController()); }).join();
  EXPECT_EQ(Calls(log), (std::vector<std::string>{"init", "onActivate", "report", "onFrame", "save"}));
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("report true"), std::string::npos);
  EXPECT_NE(text.find("save true"), std::string::npos);
  const Value plugins = folder.readJson().get("plugins");
  ASSERT_TRUE(plugins.isArray());
  EXPECT_EQ(plugins.as<Value::Array>()->at(0).get("config").get("saved").toString(), "onFrame");
  const auto& reports = platform.hid->writes["/dev/hidraw0"];
  ASSERT_EQ(reports.size(), 2u) << "the first report, then the plug-in's";
  std::vector<uint8_t> expected(65, 0);
  expected[0] = 1;
  expected[1] = 2;
  expected[2] = 3;
  EXPECT_EQ(reports[1], expected);
}

// The same file under a second name (a hard link), which the system's loader
// takes for the file it already loaded: both entries get their object.
TEST_F(PluginLibrary, ASecondNameOfALoadedPluginLoads) {
  const std::string path = install("test_plugin.so");
  fs::create_hard_link(path, folder.path() / "second.so");
  folder.writeJson(Document({Element("", "", "test_plugin.so", {{"config", Value(settings())}}),
                             Element("X", "", "second.so", {{"config", Value(settings())}})}));
  ConsoleCapture console;
  {
    auto host = make();
    for (const auto& [index, entry] : host->entries()) EXPECT_NE(entry.object, nullptr) << console.all();
    EXPECT_TRUE(console.lines.empty()) << console.all();
  }
  EXPECT_EQ(Calls(log), (std::vector<std::string>{"init", "init", "deleted", "deleted"}));
}

// A file that is not a whole library, or not one for this machine, is
// refused with a line, never loaded.
TEST_F(PluginLibrary, AFileThatIsNoLibraryIsRefused) {
  std::ifstream in(std::string(TEST_PLUGIN_DIR) + "/test_plugin.so", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(bytes.size(), 4096u);
  // The same library as if built for another processor: the loader would
  // refuse it as a file that does not exist.
  std::string foreign = bytes;
  ElfW(Half) machine = 0;
  std::memcpy(&machine, foreign.data() + offsetof(ElfW(Ehdr), e_machine), sizeof machine);
  machine = machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  std::memcpy(foreign.data() + offsetof(ElfW(Ehdr), e_machine), &machine, sizeof machine);
  struct Case {
    const char* file;
    std::string content;
    const char* why;
  };
  for (const Case& c : {Case{"text.so", "not a library\n", "is not an ELF file"},
                        Case{"truncated.so", bytes.substr(0, 4096), "is truncated"},
                        Case{"foreign.so", foreign, "is built for another machine"}}) {
    SCOPED_TRACE(c.file);
    std::ofstream(folder.path() / c.file, std::ios::binary) << c.content;
    fs::permissions(folder.path() / c.file,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    folder.writeJson(Document({Element("", "", c.file)}));
    ConsoleCapture console;
    auto host = make();
    EXPECT_EQ(host->entries().at(0).object, nullptr);
    EXPECT_TRUE(console.has(std::string("cannot be read as a library: the file ") +
                            fs::canonical(folder.path() / c.file).string() + " " + c.why))
        << console.all();
    EXPECT_FALSE(Mapped(fs::canonical(folder.path() / c.file).string()));
  }
}

// The example plug-in as its author builds it, from the installed header
// alone: a separate project against an install, set to C++14, which the
// installed target raises to the C++17 its header needs.
TEST_F(PluginLibrary, TheExampleBuiltAgainstAnInstallLoads) {
  const fixtures::ExampleBuild& example = fixtures::BuiltExample("output_plugin", "-DCMAKE_CXX_STANDARD=14");
  ASSERT_TRUE(example.ok) << example.log;
  folder.copyFile((example.folder / "plugins" / "fingertip_overlay.so").string(), "fingertip_overlay.so");
  folder.writeJson(Document({Element("", "", "fingertip_overlay.so")}));
  ConsoleCapture console;
  auto host = make();
  ASSERT_NE(host->entries().at(0).object, nullptr) << console.all();
  EXPECT_TRUE(console.lines.empty()) << console.all();
  // The test's service publishes frames with a fingertip, then without: the
  // overlay shows its image at the fingertip and hides it once the frames
  // have none.
  ASSERT_TRUE(service.ready());
  auto fingertip = std::make_shared<std::atomic<bool>>(true);
  service.setFrameScript([fingertip](int64_t, Vorn::Message::Frame& frame) {
    if (!fingertip->load()) return;
    Vorn::Message::Pointable* p = frame.add_pointables();
    p->set_id(1);
    p->set_type(Vorn::Message::Pointable::POINTABLE_FINGER);
    for (auto* v : {p->mutable_tip()->mutable_position(), p->mutable_tip()->mutable_direction()}) {
      v->set_x(0);
      v->set_y(200);
      v->set_z(-1);
    }
  });
  service.publishEvery(5);
  const Vorn::Controller& controller = TheController();
  const auto frameWhere = [&controller](bool withFingertip) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      const Vorn::Frame frame = controller.frame();
      if (frame.isValid() && frame.pointables().empty() != withFingertip) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(frameWhere(true)) << "no frame with a fingertip came";
  host->onFrame(controller);
  EXPECT_EQ(host->outputContext().shownImage(0), 0) << "a frame with a fingertip shows image 0";
  fingertip->store(false);
  ASSERT_TRUE(frameWhere(false)) << "no frame without fingertips came";
  host->onFrame(controller);
  EXPECT_EQ(host->outputContext().shownImage(0), -1) << "a frame without fingertips shows nothing";
  service.publishEvery(0);
}

}  // namespace
