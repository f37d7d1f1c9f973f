// The plug-in host with a fake loader: plug-ins are objects of this test
// program, "loaded" from empty files. Indices, activation, disabled and
// objectless entries, refused objects, settings and saving.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "AppFakes.h"
#include "ListenerTestSupport.h"
#include "app/plugins/LegacyListener.h"
#include "tests/fixtures/FakeService.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using apptest::ConsoleCapture;
using apptest::Document;
using apptest::Element;
using apptest::FakeLibraryLoader;
using apptest::FakePlatform;
using apptest::PluginFolder;
namespace fs = std::filesystem;

// "<plug-in number>:<call>" in call order, across plug-ins.
std::mutex logMutex;
// Guarded by logMutex, as are the writes from the plug-ins and from InitNoted.
std::vector<std::string> callLog;

// Empties the log as it returns it, so each check sees only the calls made since the one before.
std::vector<std::string> TakeLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  std::vector<std::string> out;
  out.swap(callLog);
  return out;
}

// Stands in for a plug-in's object and logs each callback and its own deletion. The number tells
// the objects apart in the shared log.
class RecordingPlugin final : public Vorn::OutputPlugin {
 public:
  explicit RecordingPlugin(int number) : number_(number) {}
  ~RecordingPlugin() override { log("deleted"); }
  void onInit(const Vorn::Controller&) override { call("onInit"); }
  void onFrame(const Vorn::Controller&) override { call("onFrame"); }
  void onConnect(const Vorn::Controller&) override { call("onConnect"); }
  void onDisconnect(const Vorn::Controller&) override { call("onDisconnect"); }
  void onActivate(const Vorn::Controller&) override { call("onActivate"); }
  void onDeactivate(const Vorn::Controller&) override { call("onDeactivate"); }

 private:
  void log(const std::string& what) {
    std::lock_guard<std::mutex> lock(logMutex);
    callLog.push_back(std::to_string(number_) + ":" + what);
  }
  // Logs before it throws, so a callback that fails still appears in the log. The setting "throw"
  // in the list names the callback that is to fail, for example "onFrame".
  void call(const std::string& what) {
    log(what);
    if (config().get("throw").toString() == what) throw std::runtime_error(what);
  }
  int number_;
};

// An "init" entry point takes no argument, so the number is part of the type: each N gives a
// function with an address of its own.
template <int N>
Vorn::OutputPlugin* Init() {
  return new RecordingPlugin(N);
}
Vorn::OutputPlugin* InitNull() { return nullptr; }
Vorn::OutputPlugin* InitThrows() { throw std::runtime_error("no"); }
// Notes its call before it makes its object, so that a refused library
// shows whether "init" ran at all.
Vorn::OutputPlugin* InitNoted() {
  {
    std::lock_guard<std::mutex> lock(logMutex);
    callLog.push_back("90:init");
  }
  return new RecordingPlugin(90);
}
// An object whose handle has no implementation of the plug-in kind.
class BarePlugin final : public Vorn::OutputPlugin {
 public:
  // Hands the base class a null implementation, which the host has to notice before it uses the
  // object.
  BarePlugin() : Vorn::OutputPlugin(nullptr) {}
};
Vorn::OutputPlugin* InitBare() { return new BarePlugin; }
// Runs the destructor, so a RecordingPlugin that the host gives back leaves "<number>:deleted" in
// the log.
void Destroy(Vorn::OutputPlugin* plugin) { delete plugin; }
// What a plug-in's file exports to declare its interface version: the
// constant of today's header, or the function alone (interface version 3).
FileExports Declaring(uint32_t version) {
  // Only the word is set; this is the value the host compares with its own interface version.
  FileExport constant;
  constant.word = version;
  return {{VornOutputPluginInterfaceName, constant}};
}
// Marks the symbol as a function and gives no word, so the version can only be told from the
// symbol's name.
FileExports FunctionAlone() {
  FileExport function;
  function.function = true;
  return {{VornOutputPluginInterfaceVersionName, function}};
}

class HostTest : public ::testing::Test {
 protected:
  // Drops what an earlier test left in the log, which is shared by the whole process.
  void SetUp() override { TakeLog(); }

  // A file `name` in the folder that loads as a module with these symbols
  // and whose file exports `exports`.
  std::string addModule(const std::string& name, void* init,
                        void* destroy = reinterpret_cast<void*>(&Destroy),
                        FileExports exports = Declaring(Vorn::OutputPluginAbiVersion)) {
    // The path is the key under which the fake loader finds the module. The tests look it up again
    // by its canonical path.
    const std::string path = folder.addFile(name);
    auto& module = loader.modules[path];
    // A null entry point leaves the symbol out altogether, which is how a library without "init"
    // or "destroy" is made. A symbol set by an earlier call for the same path is not removed.
    if (init) module.symbols["init"] = init;
    if (destroy) module.symbols["destroy"] = destroy;
    module.exports = std::move(exports);
    // The bare name, not the path, goes into the list, so the host has to resolve it against the
    // list's folder.
    return name;
  }
  // The host reads the list and loads the plug-ins while it is constructed, so the list and the
  // modules must be in place before this call.
  std::unique_ptr<LegacyListener> make() {
    return std::make_unique<LegacyListener>(folder.json(), platform.make(), loader);
  }
  void frame(LegacyListener& host) { host.onFrame(controller); }

  PluginFolder folder;
  FakePlatform platform;
  FakeLibraryLoader loader;
  // The test's own controller (plug-ins only receive it), connected to a
  // service of the test's own on ports of its own, never to one on the
  // standard ports: the library's shared connection keeps the ports it was
  // opened with while any controller lives, so none may outlive its test.
  fixtures::FakeService service;
  // Declared after the service, so the service is there first and is still there when the
  // controller goes.
  const Vorn::Controller controller;
};

template <typename T>
void* Symbol(T* function) {
  // The loader's symbol table holds plain pointers, as dlsym returns them; the host casts them
  // back to the function type.
  return reinterpret_cast<void*>(function);
}

TEST_F(HostTest, IndicesRunInArrayOrderWithTheFirstDefaultAtZero) {
  // Five elements give four entries: the number 5 is no object and takes no index. "d.so" is the
  // first without title and app, so it gets 0, although it comes second in the array.
  folder.writeJson(Document({Element("A", "", addModule("a.so", Symbol(&Init<1>))),
                             Element("", "", addModule("d.so", Symbol(&Init<2>))), Value(5),
                             Element("", "", addModule("e.so", Symbol(&Init<3>))),
                             Element("", "b", addModule("b.so", Symbol(&Init<4>)))}));
  auto host = make();
  const auto& entries = host->entries();
  ASSERT_EQ(entries.size(), 4u);
  ASSERT_TRUE(entries.count(0));
  std::vector<int> others;
  for (const auto& [index, entry] : entries)
    if (index != 0) others.push_back(index);
  // A counter of the process: consecutive, in array order, never 0.
  ASSERT_EQ(others.size(), 3u);
  // Only the distances are checked. The counter goes on through the process, so the first value
  // depends on the hosts made before this one.
  EXPECT_GT(others[0], 0);
  EXPECT_EQ(others[1], others[0] + 1);
  EXPECT_EQ(others[2], others[0] + 2);
  EXPECT_EQ(entries.at(others[0]).title, "A");
  EXPECT_EQ(entries.at(0).title, "");
  EXPECT_TRUE(entries.at(others[1]).title.empty() && entries.at(others[1]).app.empty())
      << "a second element without title and app gets a counter index";
  EXPECT_EQ(entries.at(others[2]).app, "b");
}

// The calls each frame brings while the foreground window changes.
struct Step {
  const char* title;  // null: no foreground window
  const char* app;
  // The whole log of this one frame in order; an empty list means that no plug-in was called.
  std::vector<std::string> calls;
};

TEST_F(HostTest, ActivationFollowsTheForegroundApplication) {
  // One entry of each kind: the default, a working one, a disabled one, one whose "init" gives no
  // object and one whose library is missing.
  folder.writeJson(Document({
      Element("", "", addModule("default.so", Symbol(&Init<1>))),
      Element("Paint", "paint", addModule("paint.so", Symbol(&Init<2>))),
      Element("Editor", "edit", addModule("edit.so", Symbol(&Init<3>)), {{"enabled", Value(false)}}),
      Element("Shell", "bash", addModule("shell.so", Symbol(&InitNull))),
      Element("Mail", "mail", "missing.so"),
  }));
  auto host = make();
  // Making the host calls no callback; activation waits for the first frame.
  EXPECT_TRUE(TakeLog().empty());
  // A listed application takes the frames from the default even when its own entry cannot run.
  // From "Editor" to "Mail" the log stays empty after the one onDeactivate, and "Browser", which
  // no entry names, brings the default back with a new onActivate.
  const Step steps[] = {
      {nullptr, nullptr, {"1:onActivate", "1:onFrame"}},
      {nullptr, nullptr, {"1:onFrame"}},
      {"untitled - Paint", "paint", {"1:onDeactivate", "2:onActivate", "2:onFrame"}},
      {"other - Paint", "paint", {"2:onFrame"}},
      {"Editor", "edit", {"2:onDeactivate"}},  // disabled: no plug-in gets frames
      {"Editor", "edit", {}},
      {"Shell", "bash", {}},  // no object
      {"Mail", "mail", {}},   // no library
      {"Browser", "browser", {"1:onActivate", "1:onFrame"}},
      {"Paint", "paint", {"1:onDeactivate", "2:onActivate", "2:onFrame"}},
  };
  int n = 0;
  for (const Step& step : steps) {
    if (step.title) {
      platform.foreground->set(step.title, step.app);
    } else {
      platform.foreground->present = false;
    }
    // One frame per step: the change of window is noticed here, with the calls to the old and the
    // new plug-in made before the frame is passed on.
    frame(*host);
    EXPECT_EQ(TakeLog(), step.calls) << "step " << n;
    ++n;
  }
}

TEST_F(HostTest, WithoutADefaultFramesReachNoPluginOutsideListedApplications) {
  folder.writeJson(Document({Element("Paint", "paint", addModule("paint.so", Symbol(&Init<2>)))}));
  auto host = make();
  platform.foreground->set("Shell", "bash");
  frame(*host);
  frame(*host);
  EXPECT_TRUE(TakeLog().empty());
  // No entry is active at all, rather than one that is active and gets nothing.
  EXPECT_FALSE(host->activeIndex());
  // The match is looked for again in each frame, so a window that comes later still activates its
  // plug-in.
  platform.foreground->set("Paint", "paint");
  frame(*host);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"2:onActivate", "2:onFrame"}));
}

TEST_F(HostTest, DisabledPluginsLoadAndGetEverythingButActivationAndFrames) {
  folder.writeJson(
      Document({Element("", "", addModule("d.so", Symbol(&Init<5>)), {{"enabled", Value(false)}})}));
  auto host = make();
  host->onInit(controller);
  host->onConnect(controller);
  // Plug-in 5 is the default and would be active here if it were enabled, yet the expected log has
  // nothing between onConnect and onDisconnect.
  frame(*host);
  host->onDisconnect(controller);
  // Destroyed before the log is taken, so that "5:deleted" shows the disabled object was given
  // back too.
  host.reset();
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"5:onInit", "5:onConnect", "5:onDisconnect", "5:deleted"}));
}

TEST_F(HostTest, ForwardsCallbacksInIndexOrderAndDropsWhatPluginsThrow) {
  // Plug-in 2 stands first in the array but has a title, so it gets a counter index above 0;
  // plug-in 1 is the default with index 0 and is called first.
  folder.writeJson(Document({
      Element("B", "", addModule("b.so", Symbol(&Init<2>)),
              {{"config", Value(Value::Object{{"throw", "onInit"}})}}),
      Element("", "", addModule("a.so", Symbol(&Init<1>)),
              {{"config", Value(Value::Object{{"throw", "onFrame"}})}}),
  }));
  auto host = make();
  host->onInit(controller);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"1:onInit", "2:onInit"})) << "the default (index 0) first";
  // onFrame throws in each of the three rounds, and yet onActivate appears once: a throw does not
  // end the activation.
  for (int i = 0; i < 3; ++i) frame(*host);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"1:onActivate", "1:onFrame", "1:onFrame", "1:onFrame"}))
      << "a plug-in that throws in every frame keeps its frames";
}

struct RefusedCase {
  const char* name;
  // Null stands for a library that has no "init" symbol.
  void* init;
  FileExports exports;             // what the library's file exports
  std::vector<std::string> calls;  // what the plug-in saw, in order
  std::string why;                 // part of the line the host writes
  bool loaded = true;              // whether the loader ever checked and opened it
};

class RefusedObjects : public HostTest, public ::testing::WithParamInterface<RefusedCase> {};

// Each case gives a library that yields no usable object. The host must keep the entry, disabled
// and empty, leave no library open, write one line and call nothing of the plug-in again.
TEST_P(RefusedObjects, LeaveTheEntryWithoutObjectAndFreeTheLibrary) {
  const RefusedCase& c = GetParam();
  ConsoleCapture console;
  folder.writeJson(
      Document({Element("", "", addModule("p.so", c.init, reinterpret_cast<void*>(&Destroy), c.exports))}));
  // The loader's counters are kept by canonical path. The file must exist for fs::canonical, so
  // this follows addModule.
  const std::string path = fs::canonical(folder.path() / "p.so").string();
  auto host = make();
  EXPECT_EQ(host->entries().at(0).object, nullptr);
  EXPECT_FALSE(host->entries().at(0).enabled);
  // openCount is what is open now, opened is how often it was opened. Only the two together tell
  // "opened and closed again" from "never opened".
  EXPECT_EQ(loader.openCount[path], 0) << "freed at once";
  EXPECT_EQ(loader.opened[path] > 0, c.loaded);
  EXPECT_EQ(loader.checked[path] > 0, c.loaded) << "refused from its file: not even checked in another process";
  EXPECT_TRUE(console.has(c.why)) << console.all();
  EXPECT_EQ(console.lines.size(), 1u) << console.all();
  // InitNoted would leave "90:init" here, so the empty list in the version cases proves that
  // "init" did not run.
  EXPECT_EQ(TakeLog(), c.calls);
  // A frame and the host's end are the two later chances to touch the refused object; both must
  // pass it by.
  frame(*host);
  host.reset();
  EXPECT_TRUE(TakeLog().empty()) << "nothing more, not even \"destroy\"";
}

// "version <built>, not <current>"
std::string Versions(uint32_t built) {
  // For example, with a current version of 3 and a library built for 4 this gives "version 4, not
  // 3".
  return "version " + std::to_string(built) + ", not " + std::to_string(Vorn::OutputPluginAbiVersion);
}

// The first four declare the current version and fail at or after "init", so the library has been
// opened. The others fail on what the file exports, before the loader is asked.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedObjects,
    ::testing::Values(
        RefusedCase{"InitNull", Symbol(&InitNull), Declaring(Vorn::OutputPluginAbiVersion), {}, "no object"},
        RefusedCase{"InitThrows",
                    Symbol(&InitThrows),
                    Declaring(Vorn::OutputPluginAbiVersion),
                    {},
                    "\"init\" failed"},
        RefusedCase{"NoImplementation",
                    Symbol(&InitBare),
                    Declaring(Vorn::OutputPluginAbiVersion),
                    {},
                    "without implementation"},
        RefusedCase{"NoInit", nullptr, Declaring(Vorn::OutputPluginAbiVersion), {}, "no \"init\""},
        // A library of another interface is refused from its file: the
        // loader never opens it, so none of its code runs.
        RefusedCase{
            "NoVersion", Symbol(&InitNoted), {}, {}, "exports no plug-in interface version symbol", false},
        RefusedCase{"LaterVersion",
                    Symbol(&InitNoted),
                    Declaring(Vorn::OutputPluginAbiVersion + 1),
                    {},
                    "was built for plug-in interface " + Versions(Vorn::OutputPluginAbiVersion + 1),
                    false},
        RefusedCase{"EarlierVersion",
                    Symbol(&InitNoted),
                    Declaring(Vorn::OutputPluginAbiVersion - 1),
                    {},
                    "was built for plug-in interface " + Versions(Vorn::OutputPluginAbiVersion - 1),
                    false},
        RefusedCase{"VersionNotAConstant",
                    Symbol(&InitNoted),
                    {{VornOutputPluginInterfaceName, FileExport{}}},
                    {},
                    "but not as a 4-byte constant",
                    false}),
    [](const auto& info) { return info.param.name; });

struct CheckCase {
  const char* name;
  // Gets the module after the test has given it an identity, so a case changes only what makes it
  // fail.
  std::function<void(FakeLibraryLoader::Module&)> setUp;  // how the check (or the load after it) goes
  std::string line;  // the host's line after "Plug-in "p.so": ", with <path> for the library's path
  bool opened;       // whether the host's loader opened it
};

// GoogleTest finds this by its name and prints the case's name; otherwise it would print the raw
// bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

// Here the file declares the right version, so the host goes on to the check in another process,
// and it is that check or the load after it that fails.
class RefusedByTheirCheck : public HostTest, public ::testing::WithParamInterface<CheckCase> {};

// A library whose check in its own process did not end well, or that is not
// the file its checks saw, is never loaded here; the host names it and what
// happened, in one line.
TEST_P(RefusedByTheirCheck, LeaveTheEntryWithoutObject) {
  const CheckCase& c = GetParam();
  ConsoleCapture console;
  folder.writeJson(Document({Element("", "", addModule("p.so", Symbol(&InitNoted)))}));
  const std::string path = fs::canonical(folder.path() / "p.so").string();
  // The third number is the size in bytes: it is the 3 in the message of ChangedWhileChecked,
  // where the check reports a file of 5.
  loader.modules[path].identity = FileIdentity{1, 2, 3, 4};
  c.setUp(loader.modules[path]);
  auto host = make();
  EXPECT_EQ(host->entries().at(0).object, nullptr);
  // Exactly one check: a failed one is not repeated.
  EXPECT_EQ(loader.checked[path], 1);
  // Only ChangedSinceItsCheck gets as far as an attempt to open, and even there nothing stays
  // open.
  EXPECT_EQ(loader.opened[path] > 0, c.opened);
  EXPECT_EQ(loader.openCount[path], 0);
  std::string line = "Plug-in \"p.so\": " + c.line;
  // The path is known only at run time, so the table holds the six characters "<path>" in its
  // place.
  if (const size_t at = line.find("<path>"); at != std::string::npos) line.replace(at, 6, path);
  // Compares the whole output, so a second line or a changed word fails as well.
  EXPECT_EQ(console.lines, std::vector<std::string>{line});
  EXPECT_TRUE(TakeLog().empty()) << "nothing of it ran";
}

// Leaves the file identity as it is by default; a case that needs one sets it afterwards.
LibraryCheck Ended(LibraryCheck::Outcome outcome, int signal, std::string message) {
  LibraryCheck check;
  check.outcome = outcome;
  check.signal = signal;
  check.message = std::move(message);
  return check;
}

// The first four are ways for the check itself to end badly. In the last two the check ends well
// and the file is no longer the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedByTheirCheck,
    ::testing::Values(
        CheckCase{"Crashed",
                  [](auto& m) { m.check = Ended(LibraryCheck::Outcome::Crashed, SIGSEGV, ""); },
                  "the system loader crashed on it (signal 11, Segmentation fault) in a checking process; not loaded",
                  false},
        CheckCase{"Refused",
                  [](auto& m) {
                    m.check = Ended(LibraryCheck::Outcome::Refused, 0,
                                    "libx.so: cannot open shared object file: No such file or directory");
                  },
                  "the system loader refused it in a checking process: libx.so: cannot open shared object file: "
                  "No such file or directory; not loaded",
                  false},
        CheckCase{"TimedOut",
                  [](auto& m) {
                    m.check = Ended(LibraryCheck::Outcome::TimedOut, 0, "did not end within 10 s and was ended");
                  },
                  "loading it in a checking process did not end within 10 s and was ended; not loaded", false},
        CheckCase{"NotChecked",
                  [](auto& m) {
                    m.check = Ended(LibraryCheck::Outcome::Failed, 0,
                                    "the checking program /x/vorn_plugin_check could not be started: No such file "
                                    "or directory");
                  },
                  "it could not be checked: the checking program /x/vorn_plugin_check could not be started: No "
                  "such file or directory; not loaded",
                  false},
        // Between reading the file and its check.
        CheckCase{"ChangedWhileChecked",
                  [](auto& m) {
                    // The outcome is Loaded, so only the identity, which differs from the module's
                    // in size and in its last number, can make the host refuse the library.
                    LibraryCheck check = Ended(LibraryCheck::Outcome::Loaded, 0, "");
                    check.file = FileIdentity{1, 2, 5, 6};
                    m.check = check;
                  },
                  "the file <path> changed while it was checked (now 5 bytes, 3 when checked); not loaded", false},
        // Between its check and its load: the loader refuses to load it.
        CheckCase{"ChangedSinceItsCheck",
                  [](auto& m) { m.openError = "the file /p.so changed since its check (modified since its check)"; },
                  "the file /p.so changed since its check (modified since its check); not used", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the program is ending (an exit signal came while the plug-ins were
// checked), nothing more is loaded: each plug-in gets its line, and no
// "init" runs.
TEST_F(HostTest, NothingIsLoadedOnceTheProgramIsEnding) {
  ConsoleCapture console;
  folder.writeJson(Document({Element("A", "", addModule("a.so", Symbol(&InitNoted))),
                             Element("B", "", addModule("b.so", Symbol(&InitNoted)))}));
  // The last argument is how the host asks whether the program is ending. It says so from the
  // start, so both plug-ins are refused before the loader is reached.
  LegacyListener host(folder.json(), platform.make(), loader, [] { return true; });
  // The entries are still made, without their objects.
  for (const auto& [index, entry] : host.entries()) EXPECT_EQ(entry.object, nullptr) << entry.title;
  EXPECT_EQ(console.lines, (std::vector<std::string>{"Plug-in \"a.so\": the program is ending; not loaded",
                                                     "Plug-in \"b.so\": the program is ending; not loaded"}));
  EXPECT_TRUE(loader.opened.empty());
  EXPECT_TRUE(TakeLog().empty()) << "an \"init\" ran";
}

TEST_F(HostTest, EntryPointsOfAnotherFileDoNotCount) {
  // One round for each symbol the host must find in the library's own file: first "init", then the
  // version constant.
  for (const std::string& symbol : {std::string("init"), std::string(VornOutputPluginInterfaceName)}) {
    SCOPED_TRACE(symbol);
    ConsoleCapture console;
    const bool init = symbol == "init";
    // The version constant of a dependency: the loader finds it, but the
    // library's own file does not export it.
    addModule("p.so", Symbol(&InitNoted), Symbol(&Destroy),
              init ? Declaring(Vorn::OutputPluginAbiVersion) : FileExports{});
    const std::string path = fs::canonical(folder.path() / "p.so").string();
    // Only gives the symbol some address, so that a lookup through the loader would succeed; the
    // file itself exports nothing in this round.
    if (!init) loader.modules[path].symbols[symbol] = Symbol(&InitNoted);
    // Tells the host that the symbol was found in another file than the library it opened.
    loader.modules[path].symbolFiles[symbol] = folder.addFile("dependency.so");
    folder.writeJson(Document({Element("", "", "p.so")}));
    auto host = make();
    EXPECT_EQ(host->entries().at(0).object, nullptr);
    EXPECT_TRUE(console.has(init ? "no \"init\" of its own" : "exports no plug-in interface version symbol"))
        << console.all();
    EXPECT_TRUE(TakeLog().empty());
    // addModule reuses a module already known for a path, so without this the second round would
    // keep the foreign file noted for "init".
    loader.modules.erase(path);
  }
}

// A file that the system's loader knows under its first name: its entry
// points are its own under a second name too (a hard link).
TEST_F(HostTest, EntryPointsOfTheSameFileUnderAnotherNameAreItsOwn) {
  ConsoleCapture console;
  addModule("p.so", Symbol(&Init<1>));
  const std::string path = fs::canonical(folder.path() / "p.so").string();
  const fs::path other = folder.path() / "other-name.so";
  // Two names for one file: the paths differ, but device and inode are the same, so a comparison
  // by name alone would refuse the plug-in.
  fs::create_hard_link(path, other);
  loader.modules[path].symbolFiles["init"] = other.string();
  loader.modules[path].symbolFiles["destroy"] = other.string();
  folder.writeJson(Document({Element("", "", "p.so")}));
  auto host = make();
  EXPECT_NE(host->entries().at(0).object, nullptr) << console.all();
  EXPECT_TRUE(console.lines.empty()) << console.all();
  // "destroy" was redirected to the second name too; the "1:deleted" below shows that it was
  // accepted and called.
  host.reset();
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"1:deleted"}));
}

// Plug-ins built against the header of interface version 3 export the
// version function alone.
TEST_F(HostTest, TheVersionFunctionAloneDeclaresVersionThree) {
  ConsoleCapture console;
  folder.writeJson(
      Document({Element("", "", addModule("p.so", Symbol(&Init<1>), Symbol(&Destroy), FunctionAlone()))}));
  auto host = make();
  // Both outcomes are covered: the function alone stands for version 3, so the plug-in loads while
  // that is the current version and is refused with a message once it is not.
  if (Vorn::OutputPluginAbiVersion == 3) {
    EXPECT_NE(host->entries().at(0).object, nullptr) << console.all();
    EXPECT_TRUE(console.lines.empty()) << console.all();
  } else {
    EXPECT_EQ(host->entries().at(0).object, nullptr);
    EXPECT_TRUE(console.has("was built for plug-in interface " + Versions(3))) << console.all();
  }
  // The object, if there was one, logs its deletion here; TakeLog then clears it.
  host.reset();
  TakeLog();
}

TEST_F(HostTest, ALibraryStaysLoadedWhileItsObjectLivesAndDestroyIsOptional) {
  // "kept.so" is the default with index 0. "X" has a title, so its index is not 0, and it has no
  // "destroy".
  folder.writeJson(Document({Element("", "", addModule("kept.so", Symbol(&Init<1>))),
                             Element("X", "", addModule("nodestroy.so", Symbol(&Init<2>), nullptr))}));
  const std::string kept = fs::canonical(folder.path() / "kept.so").string();
  const std::string nodestroy = fs::canonical(folder.path() / "nodestroy.so").string();
  Vorn::OutputPlugin* leaked = nullptr;
  {
    auto host = make();
    EXPECT_EQ(loader.openCount[kept], 1);
    EXPECT_EQ(loader.openCount[nodestroy], 1);
    for (const auto& [index, entry] : host->entries()) {
      // A shared count: the library is closed when the last copy goes, so a copy kept elsewhere
      // would keep it open after the host.
      EXPECT_EQ(entry.library.useCount(), 2) << "the copies in both containers";
      // The host does not delete an object whose library has no "destroy"; the pointer is kept so
      // that the test can do it.
      if (index != 0) leaked = entry.object;
    }
  }
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"1:deleted"})) << "no \"destroy\", nothing called";
  EXPECT_EQ(loader.openCount[kept], 0);
  EXPECT_EQ(loader.openCount[nodestroy], 0);
  // Possible after the library was closed only because the object's code is part of this test
  // program.
  delete leaked;
  TakeLog();
}

TEST_F(HostTest, UnsafeOrMissingLibrariesAreNotLoaded) {
  ConsoleCapture console;
  addModule("ok.so", Symbol(&Init<1>));
  addModule("open.so", Symbol(&Init<2>));
  ::chmod((folder.path() / "open.so").c_str(), 0775);
  fs::create_directories(folder.path() / "shared");
  addModule("shared/in.so", Symbol(&Init<3>));
  ::chmod((folder.path() / "shared").c_str(), 0777);
  // Two links that name each other.
  fs::create_symlink("loop-b.so", folder.path() / "loop-a.so");
  fs::create_symlink("loop-a.so", folder.path() / "loop-b.so");
  // A is a file its group may write, B lies in a folder everyone may write, C is absent, D is a
  // folder and F a loop of links. Only E loads: it is private and named by its absolute path.
  folder.writeJson(Document({Element("A", "", "open.so"), Element("B", "", "shared/in.so"),
                             Element("C", "", "absent.so"), Element("D", "", "shared"),
                             Element("E", "", (folder.path() / "ok.so").string()), Element("F", "", "loop-a.so")}));
  auto host = make();
  // Collected by title because the indices depend on the process-wide counter.
  std::map<std::string, bool> loaded;
  for (const auto& [index, entry] : host->entries()) loaded[entry.title] = entry.object != nullptr;
  EXPECT_EQ(loaded, (std::map<std::string, bool>{
                        {"A", false}, {"B", false}, {"C", false}, {"D", false}, {"E", true}, {"F", false}}));
  EXPECT_TRUE(console.has("may be written by others")) << console.all();
  EXPECT_TRUE(console.has("the library " + (folder.path() / "absent.so").string() + " does not exist"))
      << console.all();
  EXPECT_TRUE(console.has("Plug-in \"loop-a.so\": the library " + (folder.path() / "loop-a.so").string() +
                          " cannot be reached: Too many levels of symbolic links; not loaded"))
      << console.all();
  EXPECT_TRUE(console.has("not a regular file"));
}

TEST_F(HostTest, APluginListOthersMayWriteLoadsNothing) {
  struct Case {
    mode_t list, folder;
    bool folderNamed;  // the line names the list's folder, else the list
  };
  // The library lies in a folder of its own, which stays safe.
  addModule("lib/p.so", Symbol(&Init<1>));
  // In the first two the list itself may be written, by everyone (0666) or by its group (0620). In
  // the next two its folder may be. Only the last, 0644 in a folder of 0755, is left to its owner.
  for (const Case& c : {Case{0666, 0700, false}, Case{0620, 0700, false}, Case{0644, 0777, true},
                        Case{0644, 0770, true}, Case{0644, 0755, false}}) {
    // Prints the modes in decimal: 0666 appears as 438 and 0700 as 448.
    SCOPED_TRACE(std::to_string(c.list) + " " + std::to_string(c.folder));
    ConsoleCapture console;
    // Written before the modes are set, which then apply to the finished file.
    folder.writeJson(Document({Element("", "", "lib/p.so")}));
    ::chmod(folder.json().c_str(), c.list);
    ::chmod(folder.path().c_str(), c.folder);
    // The modes count while the host is made. The folder gets 0700 back right after it, before the
    // checks and the next round.
    auto host = make();
    ::chmod(folder.path().c_str(), 0700);
    const bool safe = c.list == 0644;
    const bool loaded = host->entries().at(0).object != nullptr;
    // A list that only its owner may write is not enough: whoever may write the folder could put
    // another file in its place.
    EXPECT_EQ(loaded, safe && !c.folderNamed);
    const std::string line = c.folderNamed ? "the plug-in list's folder " + folder.path().string()
                                           : "the plug-in list " + folder.json();
    // The line must name the list or its folder, whichever is open to others, and must be missing
    // when the plug-in was loaded.
    EXPECT_EQ(console.has(line + " may be written by others"), !loaded) << console.all();
  }
}

TEST_F(HostTest, APluginListOverOneMebibyteOrNotAFileIsRefused) {
  addModule("p.so", Symbol(&Init<1>));
  const std::string document = WriteJsonString(Document({Element("", "", "p.so")}), false, true);
  // 1048576 bytes. A list of just this size is still read; one byte more is refused.
  const size_t limit = size_t{1} << 20;
  // Blanks after the document: the reader would take it whatever follows.
  for (const size_t size : {limit, limit + 1, size_t{16} << 20}) {
    SCOPED_TRACE(size);
    // Fills the file to exactly the size under test while the document stays valid.
    folder.writeText(document + std::string(size - document.size(), ' '));
    ConsoleCapture console;
    auto host = make();
    const bool refused = size > limit;
    EXPECT_EQ(host->entries().empty(), refused);
    EXPECT_EQ(console.has("Plug-in list " + folder.json() + " is larger than 1 MiB; no plug-ins loaded"), refused)
        << console.all();
    // Ended first, so that the size check also covers anything the host might write at its end.
    host.reset();
    EXPECT_EQ(fs::file_size(folder.json()), size) << "the file stays as it was";
  }
  // A FIFO: refused without waiting for a writer. Should the host wait
  // anyway, a writer comes with a valid list once the host has not returned
  // for 30 s, so that the test fails instead of hanging.
  fs::remove(folder.json());
  ASSERT_EQ(::mkfifo(folder.json().c_str(), 0600), 0);
  std::mutex lock;
  std::condition_variable changed;
  bool returned = false, wrote = false;
  std::thread writer([&] {
    std::unique_lock<std::mutex> guard(lock);
    // wait_for returns true once returned is set, and the thread ends without writing. Only after
    // 30 s without it does the rescue below run.
    if (changed.wait_for(guard, std::chrono::seconds(30), [&] { return returned; })) return;
    // Linux opens a FIFO for reading and writing at once without waiting for the other side, so
    // this thread cannot hang here.
    const int fd = ::open(folder.json().c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return;
    (void)!::write(fd, document.data(), document.size());
    ::close(fd);
    wrote = true;
  });
  ConsoleCapture console;
  auto host = make();
  {
    // Set under the lock, so the change cannot fall between the writer's test of the flag and its
    // wait, where the notification would be lost.
    std::lock_guard<std::mutex> guard(lock);
    returned = true;
  }
  changed.notify_all();
  writer.join();
  // Read without the lock, which is enough after join.
  EXPECT_FALSE(wrote) << "the host waited for a writer";
  EXPECT_TRUE(host->entries().empty());
  EXPECT_TRUE(console.has("Plug-in list " + folder.json() + " is not a regular file")) << console.all();
}

TEST_F(HostTest, ATitleOrAppThatIsNotUtf8IsNamedByFileAndPlace) {
  ConsoleCapture console;
  // The byte ff occurs nowhere in UTF-8, and c3 opens a two-byte character whose second byte is
  // missing. Both "title" and "app" are thus covered.
  folder.writeJson(Document({Element("Paint", "paint", addModule("a.so", Symbol(&Init<1>))),
                             Element("Pa\xffint", "", addModule("b.so", Symbol(&Init<2>))),
                             Element("Mail", "\xc3", "")}));
  auto host = make();
  for (const int element : {2, 3})
    EXPECT_TRUE(console.has("Plug-in list " + folder.json() + ", element " + std::to_string(element) +
                            " of \"plugins\" (counted from 1): its \"title\" or \"app\" is not UTF-8 text, so "
                            "it never becomes active"))
        << console.all();
  // The valid first element must not be named.
  EXPECT_FALSE(console.has("element 1 "));
  // The window's title has the very bytes of the second entry, and still nothing matches; no entry
  // is a default either.
  platform.foreground->set("Pa\xffint", "paint");
  frame(*host);
  EXPECT_FALSE(host->activeIndex()) << "the entry never matches";
}

TEST_F(HostTest, RelativePathsResolveAgainstTheListsFolderNotTheWorkingDirectory) {
  folder.writeJson(Document({Element("", "", addModule("p.so", Symbol(&Init<1>)))}));
  const fs::path previous = fs::current_path();
  // The list holds only "p.so", which a lookup from "/" would not find. The working directory
  // belongs to the whole process, so it is set back as soon as the host is made.
  fs::current_path("/");
  auto host = make();
  fs::current_path(previous);
  EXPECT_NE(host->entries().at(0).object, nullptr);
}

TEST_F(HostTest, AMissingOrInvalidListGivesNoPluginsAndCreatesNoFile) {
  // Null stands for no file at all. The others are an empty file, text that is not JSON, JSON of
  // the wrong kind, and "plugins" that is no array.
  for (const char* text : {static_cast<const char*>(nullptr), "", "not json", "[1, 2]", "{\"plugins\": 3}"}) {
    fs::remove(folder.json());
    if (text) folder.writeText(text);
    auto host = make();
    EXPECT_TRUE(host->entries().empty()) << (text ? text : "(no file)");
    host.reset();
    // The file exists afterwards only if the test wrote it: neither the start nor the end of the
    // host creates one.
    EXPECT_EQ(fs::exists(folder.json()), text != nullptr);
  }
}

TEST_F(HostTest, SettingsReachThePluginAndSaveWritesThemBack) {
  // Has something in each place a save could lose: an extra member in an element, an element that
  // is no object, an entry whose library is missing and a member beside "plugins".
  const Value original =
      Document({Element("", "", addModule("a.so", Symbol(&Init<1>)),
                        {{"config", Value(Value::Object{{"speed", Value(3)}, {"old", Value("x")}})},
                         {"note", Value("kept")}}),
                Value("not an object"),
                Element("B", "", addModule("b.so", Symbol(&Init<2>)),
                        {{"config", Value(Value::Object{{"gone", Value(1)}})}}),
                Element("C", "", "missing.so", {{"config", Value(Value::Object{{"stays", Value(true)}})}})},
               {{"version", Value(2)}});
  folder.writeJson(original);
  struct stat before {};
  ::stat(folder.json().c_str(), &before);
  auto host = make();
  Vorn::OutputPlugin* a = host->entries().at(0).object;
  Vorn::OutputPlugin* b = nullptr;
  for (const auto& [index, entry] : host->entries())
    if (entry.title == "B") b = entry.object;
  ASSERT_TRUE(a && b);
  Vorn::Config settings = a->config();
  EXPECT_EQ(settings.get("speed").toInt(), 3);
  // Setting a null value removes the key, so "old" must be gone from the saved file.
  EXPECT_TRUE(settings.set("old", Value()));
  EXPECT_TRUE(settings.set("new", Value(Value::Array{Value(1), Value(2)})));
  EXPECT_TRUE(b->config().set("gone", Value()));
  // Called on the settings of "a" alone, but the change made to "b" above must be in the file too.
  EXPECT_TRUE(settings.save()) << "ConfigPluginHandler::save saves every plug-in";

  const Value saved = folder.readJson();
  SCOPED_TRACE(folder.readText());
  const Value plugins = saved.get("plugins");
  const Value::Array* elements = plugins.as<Value::Array>();
  ASSERT_TRUE(elements && elements->size() == 4);
  EXPECT_EQ(saved.get("version").toInt(), 2);
  // "speed" was not touched, "old" was removed and "new" added.
  EXPECT_EQ(WriteJsonString((*elements)[0].get("config"), false, false), "{\"new\":[1,2],\"speed\":3}");
  EXPECT_EQ((*elements)[0].get("note").toString(), "kept");
  // Still second in the array: the elements after it keep their places.
  EXPECT_EQ((*elements)[1].toString(), "not an object");
  EXPECT_TRUE((*elements)[2].get("config").isNull()) << "empty settings remove \"config\"";
  EXPECT_EQ((*elements)[2].get("title").toString(), "B");
  EXPECT_EQ(WriteJsonString((*elements)[3].get("config"), false, false), "{\"stays\":true}")
      << "an entry without object keeps its settings";
  struct stat after {};
  ::stat(folder.json().c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file renamed over the old one";
  // Counts everything in the folder, so a temporary file left by the save would make it 4.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 3)
      << "a.so, b.so, plugins.json and no temporary file";
}

TEST_F(HostTest, AFailedSaveReportsFalseAndKeepsTheChangesForTheNext) {
  folder.writeJson(Document({Element("", "", addModule("a.so", Symbol(&Init<1>)))}));
  auto host = make();
  // A folder in the file's place: the rename fails, even for root.
  fs::remove(folder.json());
  fs::create_directory(folder.json());
  // With a file inside, the folder cannot be replaced or removed by a plain rename.
  std::ofstream(fs::path(folder.json()) / "inside") << "kept";
  host->entries().at(0).object->config().set("k", Value(1));
  // Both ways to save report the failure: through a plug-in's settings and through the host.
  EXPECT_FALSE(host->entries().at(0).object->config().save());
  EXPECT_FALSE(host->savePlugins());
  EXPECT_TRUE(fs::is_directory(folder.json()));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.so", "plugins.json"})) << "no temporary file is left";
  // With the obstacle gone, the save has to make the file anew, since the old list was removed
  // above.
  fs::remove_all(folder.json());
  EXPECT_TRUE(host->savePlugins()) << "the changes stay in memory for the next save";
  const Value plugins = folder.readJson().get("plugins");
  ASSERT_TRUE(plugins.isArray());
  EXPECT_EQ(plugins.as<Value::Array>()->at(0).get("config").get("k").toInt(), 1);
}

// A save keeps the file's permissions: a list its user made private stays so.
TEST_F(HostTest, SavingKeepsTheListsPermissions) {
  folder.writeJson(Document({Element("", "", addModule("a.so", Symbol(&Init<1>)))}));
  ::chmod(folder.json().c_str(), 0600);
  auto host = make();
  host->entries().at(0).object->config().set("k", Value(2));
  ASSERT_TRUE(host->savePlugins());
  struct stat info {};
  ASSERT_EQ(::stat(folder.json().c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type that st_mode holds as well.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(ConfigPluginHandler, SavesOnlyThroughAnOwner) {
  auto lock = std::make_shared<std::recursive_mutex>();
  ConfigPluginHandler handler(lock);
  // The handler was given a lock but no owner, so there is nobody who could write the list.
  EXPECT_FALSE(handler.save());
  EXPECT_TRUE(handler.get("a").isNull());
  // Removing a key that is not there changes nothing and reports false; removing "a" below, once
  // it is set, reports true.
  EXPECT_FALSE(handler.set("a", Value()));
  EXPECT_TRUE(handler.set("b", Value(1)));
  EXPECT_TRUE(handler.set("a", Value(2)));
  EXPECT_EQ(handler.keys(), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(handler.set("a", Value()));
  EXPECT_EQ(handler.keys(), (std::set<std::string>{"b"}));
  // The removed key leaves no null entry behind: only "b" is in the copy.
  EXPECT_EQ(handler.snapshot().size(), 1u);
}

TEST(LegacyListenerFile, TheListComesFromTheUserFolderNotTheWorkingDirectory) {
  // Two lists with different titles, so the title read back tells which of them the host used.
  PluginFolder user, work;
  fs::create_directories(user.path() / "Vornex");
  const auto list = [](const std::string& title) { return Document({Element(title, "", "")}); };
  std::ofstream(user.path() / "Vornex" / "plugins.json") << WriteJsonString(list("user folder"), false, true);
  work.writeJson(list("working directory"));
  std::vector<std::string> titles;
  {
    // The variable and the working directory are set before the host is made, because it looks for
    // its list while it is constructed. Both end with this block.
    fixtures::ScopedEnv dataHome("XDG_DATA_HOME", user.path().c_str());
    fixtures::WorkingDirectory in(work.path());
    ConsoleCapture console;  // the system's outputs say there is no compliant device
    LegacyListener host;     // as the program builds it
    // Copied out, since the host ends with the block.
    for (const auto& [index, entry] : host.entries()) titles.push_back(entry.title);
  }
  EXPECT_EQ(titles, std::vector<std::string>{"user folder"});
}

// The host fills a plug-in object's implementation after "init" returned:
// the constructor sees no context and no settings of the list.
class ConstructedPlugin final : public Vorn::OutputPlugin {
 public:
  ConstructedPlugin() {
    // Noted in static members because the object is made inside "init", where the test cannot
    // reach it.
    contextInConstructor = context() != nullptr;
    settingInConstructor = config().get("speed").toInt();
  }
  // The starting values are the opposite of what the test expects, so it also fails if the
  // constructor never ran.
  static inline bool contextInConstructor = true;
  static inline int settingInConstructor = -1;
};
Vorn::OutputPlugin* InitConstructed() { return new ConstructedPlugin; }

TEST_F(HostTest, APluginsContextIsNullInItsConstructor) {
  folder.writeJson(Document({Element("", "", addModule("c.so", Symbol(&InitConstructed)),
                                     {{"config", Value(Value::Object{{"speed", Value(3)}})}})}));
  auto host = make();
  Vorn::OutputPlugin* plugin = host->entries().at(0).object;
  ASSERT_NE(plugin, nullptr);
  EXPECT_FALSE(ConstructedPlugin::contextInConstructor);
  // The list says 3, but in the constructor the setting is still missing and reads as 0.
  EXPECT_EQ(ConstructedPlugin::settingInConstructor, 0);
  // After loading, the plug-in has the host's own context and the setting of 3.
  EXPECT_EQ(plugin->context(), &host->outputContext());
  EXPECT_EQ(plugin->config().get("speed").toInt(), 3);
}

// The host fills the two members right after the table of virtual
// functions, where a plug-in built to this layout has them.
TEST(OutputPluginImplementation, ThePeripheralFollowsTheTablePointerAndTheSettingsFollowIt) {
  Vorn::OutputPluginImplementation implementation;
  const auto offset = [&](const void* member) {
    // Counts in bytes from the start of the object, where the pointer to the virtual table lies.
    return reinterpret_cast<const char*>(member) - reinterpret_cast<const char*>(&implementation);
  };
  // With 8-byte pointers the two offsets are 8 and 16. A member added before or between these two
  // would move them away from where a plug-in already built looks for them.
  EXPECT_EQ(offset(&implementation.peripheral), static_cast<std::ptrdiff_t>(sizeof(void*)));
  EXPECT_EQ(offset(&implementation.config), static_cast<std::ptrdiff_t>(2 * sizeof(void*)));
}

}  // namespace
