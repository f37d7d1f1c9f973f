// The checking process that loads each plug-in before its host does: the
// table of plug-in files through the plug-in host in a process of its own
// (plugin_host_probe), the host's checking program on real libraries, the
// runner's handling of processes that end badly (stand-in scripts), and the
// host's comparison of what it loads with what the check saw.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "ListenerTestSupport.h"
#include "app/platform/DynamicLibrary.h"
#include "app/platform/LibraryCheck.h"
#include "app/platform/LibraryFiles.h"
#include "tests/app/PluginFileCases.h"
#include "tests/fixtures/WindowProgram.h"

namespace {

using apptest::Document;
using apptest::Mapped;
using apptest::Element;
using apptest::PluginFileCase;
using apptest::PluginFolder;
using fixtures::kSlow;
using fixtures::Program;
using fixtures::WaitFor;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The plug-in host in a process of its own, over the list in `folder`, with
// the test plug-in's environment; ended when the object goes.
class HostProcess {
 public:
  HostProcess(const PluginFolder& folder, std::map<std::string, std::string> env)
      : output_(folder.path() / "host-output.txt") {
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    program_ = std::make_unique<Program>(PLUGIN_HOST_PROBE_PROGRAM,
                                         std::vector<std::string>{folder.json(), (folder.path() / "reports.log").string()},
                                         fs::path(), entries, Program::Input::kNone, output_);
  }
  Program& operator*() { return *program_; }
  Program* operator->() { return program_.get(); }

  // Waits for the host's end, which must be exit code 0, not a signal; its
  // output in `output`. Call with ASSERT_NO_FATAL_FAILURE.
  void EndsWell(std::string& output) {
    ASSERT_TRUE(program_->started());
    const int code = program_->Wait(30 * kSlow);
    output = program_->Output();
    ASSERT_EQ(program_->Signal(), 0) << "the host died by signal " << program_->Signal() << "\n" << output;
    ASSERT_EQ(code, 0) << output;
  }

 private:
  fs::path output_;
  std::unique_ptr<Program> program_;
};

class PluginHostProcessTable : public testing::TestWithParam<PluginFileCase> {};

// Each plug-in file of the table, as the only plug-in of the host: refused
// with its line, or loaded; the host ends with 0, never by a signal.
TEST_P(PluginHostProcessTable, RefusesWithALineOrLoadsAndEndsWell) {
  const PluginFileCase& c = GetParam();
  PluginFolder folder;
  std::map<std::string, std::string> env;
  std::string why;
  const std::string plugin = c.make(folder.path(), env, why);
  ASSERT_FALSE(plugin.empty()) << why;
  folder.writeJson(Document({Element("", "", plugin)}));
  const fs::path log = folder.path() / "plugin.log", constructed = folder.path() / "constructed.log";
  env[apptest::kPluginLogVariable] = log.string();
  env[apptest::kPluginConstructedVariable] = constructed.string();
  HostProcess host(folder, env);
  std::string output;
  ASSERT_NO_FATAL_FAILURE(host.EndsWell(output));

  EXPECT_NE(output.find(c.loads ? "entry 0 object\n" : "entry 0 none\n"), std::string::npos) << output;
  apptest::ExpectOutcome(c, plugin, fs::canonical(folder.path()).string(), output, constructed,
                         static_cast<long>(host->pid()));
}

INSTANTIATE_TEST_SUITE_P(Table, PluginHostProcessTable, testing::ValuesIn(apptest::PluginFileCases()),
                         [](const auto& info) { return apptest::PluginFileCaseName(info.param); });

class HostProcessLoadChanges : public testing::TestWithParam<apptest::LoadChangeCase> {};

// Each change of the table made between the checks and the loads
// (PluginFileCases.h): the plug-ins after it are refused with their lines,
// or load the files checked; no constructor of a file the checks did not see
// runs in the host, save where the case says the loader cannot be held
// back; the host ends with 0, never by a signal.
TEST_P(HostProcessLoadChanges, RunNoUncheckedCodeAndTheHostEndsWell) {
  PluginFolder folder;
  const apptest::LoadChange change = GetParam().make(folder.path());
  const fs::path constructed = folder.path() / "constructed.log", log = folder.path() / "plugin.log";
  std::map<std::string, std::string> env;
  Value::Array elements;
  for (const std::string& text : apptest::PrepareLoadChange(change, folder.path(), constructed, log, env))
    elements.push_back(Element("", "", text));
  folder.writeJson(Document(elements));
  HostProcess host(folder, env);
  std::string output;
  ASSERT_NO_FATAL_FAILURE(host.EndsWell(output));
  apptest::ExpectLoadChangeOutcome(change, folder.path(), output, constructed, log,
                                   static_cast<long>(host->pid()));
}

INSTANTIATE_TEST_SUITE_P(Table, HostProcessLoadChanges, testing::ValuesIn(apptest::LoadChangeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A plug-in whose static constructors never end: its checking process is
// ended after 10 s, the host says so and runs on; and a host killed while it
// waits takes its checking process with it.
TEST(PluginCheck, AHangingCheckIsEndedAndNeverOutlivesItsHost) {
  for (const bool killHost : {true, false}) {
    SCOPED_TRACE(killHost ? "host killed" : "host waits");
    PluginFolder folder;
    folder.copyFile(std::string(TEST_PLUGIN_DIR) + "/test_plugin.so", "test_plugin.so");
    folder.writeJson(Document({Element("", "", "test_plugin.so")}));
    const fs::path constructed = folder.path() / "constructed.log";
    HostProcess host(folder, {{apptest::kPluginConstructedVariable, constructed.string()},
                              {apptest::kPluginHangVariable, "1"}});
    ASSERT_TRUE(host->started());
    ASSERT_TRUE(WaitFor([&] { return !apptest::ConstructedIn(constructed).empty(); }, 10))
        << "the checking process never ran the plug-in's constructors\n" << host->Output();
    const long checker = apptest::ConstructedIn(constructed).front();
    ASSERT_NE(checker, static_cast<long>(host->pid()));
    if (killHost) {
      ::kill(host->pid(), SIGKILL);
      host->Wait(5);
      EXPECT_TRUE(WaitFor([&] { return apptest::ProcessEnded(checker); }, 5)) << "the checking process outlived its host";
      continue;
    }
    EXPECT_EQ(host->Wait(30 * kSlow), 0) << host->Output();
    EXPECT_NE(host->Output().find("Plug-in \"test_plugin.so\": loading it in a checking process did not end "
                                  "within 10 s and was ended; not loaded\n"),
              std::string::npos)
        << host->Output();
    EXPECT_TRUE(apptest::ProcessEnded(checker));
  }
}

// The checking program on a plug-in with a library next to it: it reports
// the plug-in as it found it and the library that came with it.
TEST(PluginCheck, AGoodCheckNamesTheFilesItLoaded) {
  PluginFolder folder;
  const std::string plugin =
      folder.copyFile(std::string(TEST_PLUGIN_DIR) + "/test_plugin_with_neighbour.so", "test_plugin_with_neighbour.so");
  const std::string neighbour =
      folder.copyFile(std::string(TEST_PLUGIN_DIR) + "/libtest_plugin_neighbour.so", "libtest_plugin_neighbour.so");
  const LibraryCheck check = RunLibraryCheck(PLUGIN_CHECK_PROGRAM, plugin, {"init", "destroy"});
  ASSERT_EQ(check.outcome, LibraryCheck::Outcome::Loaded) << check.describe();
  FileIdentity file, library;
  std::string why;
  ASSERT_TRUE(IdentityOf(plugin, file, why));
  ASSERT_TRUE(IdentityOf(neighbour, library, why));
  EXPECT_EQ(check.file, file);
  EXPECT_EQ(check.libraries, (std::map<std::string, FileIdentity>{{neighbour, library}}));
  EXPECT_EQ(LibraryCheckProgram(), fs::path(PLUGIN_CHECK_PROGRAM).lexically_normal().string())
      << "the tests' programs find the checking program where the build puts it";
}

struct EndCase {
  const char* name;
  const char* script;  // run with the host's process id and `file` as $1 and $2
  LibraryCheck::Outcome outcome;
  std::string describe;  // what the host's line says of it
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class ChecksThatEndBadly : public testing::TestWithParam<EndCase> {};

// Stand-ins for the checking program that end as a check may: the runner
// tells each as it ended, keeps nothing of them running, and never waits for
// more than the bound.
TEST_P(ChecksThatEndBadly, AreToldAsTheyEnded) {
  const EndCase& c = GetParam();
  fixtures::TempDir dir;
  const fs::path script = dir / "check.sh", file = dir / "pid";
  std::ofstream(script) << "#!/bin/sh\n" << c.script << "\n";
  fs::permissions(script, fs::perms::owner_all);
  const LibraryCheck check = RunLibraryCheck(script.string(), file.string(), {"init"}, 3s);
  EXPECT_EQ(check.outcome, c.outcome) << check.describe();
  EXPECT_EQ(check.describe(), c.describe);
  // Every process it left (its pid in `file`) ended with the check.
  std::ifstream in(file);
  long pid = 0;
  if (in >> pid) {
    EXPECT_TRUE(WaitFor([pid] { return apptest::ProcessEnded(pid); }, 5)) << "process " << pid << " runs on";
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChecksThatEndBadly,
    testing::Values(
        EndCase{"Crashes", "kill -SEGV $$", LibraryCheck::Outcome::Crashed,
                "the system loader crashed on it (signal 11, Segmentation fault) in a checking process"},
        EndCase{"NeverEnds", "echo $$ > \"$2\"; exec sleep 60", LibraryCheck::Outcome::TimedOut,
                "loading it in a checking process did not end within 3 s and was ended"},
        EndCase{"IsRefusedByTheLoader", "echo 'refused libx.so: cannot open shared object file' >&3; exit 1",
                LibraryCheck::Outcome::Refused,
                "the system loader refused it in a checking process: libx.so: cannot open shared object file"},
        EndCase{"EndsWithoutAResult", "exit 0", LibraryCheck::Outcome::Failed,
                "it could not be checked: the checking process ended with code 0 without a result"},
        EndCase{"SaysWhyOnStandardError",
                "echo 'Inconsistency detected by ld.so: dl-lookup.c: 1: f: Assertion failed!' >&2; exit 127",
                LibraryCheck::Outcome::Failed,
                "it could not be checked: the checking process ended with code 127 without a result (it wrote "
                "\"Inconsistency detected by ld.so: dl-lookup.c: 1: f: Assertion failed!\")"},
        // More than is kept of a result: read to its end and dropped.
        EndCase{"WritesTooMuch",
                "head -c 2000000 /dev/zero | tr '\\000' x >&3; echo >&3; echo 'file 1 2 3 4 5' >&3; "
                "echo loaded >&3",
                LibraryCheck::Outcome::Failed,
                "it could not be checked: the checking process ended with code 0 without a result"},
        // A process it leaves holds its output open: the check ends with it
        // all the same.
        EndCase{"LeavesAProcessHoldingItsOutput",
                "sleep 60 & echo $! > \"$2\"; echo 'file 1 2 3 4 5' >&3; echo loaded >&3; exit 0",
                LibraryCheck::Outcome::Loaded, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The process of a stopped check, as it ends when it is killed.
enum class KilledCheck {
  Ends,
  // A tracer holds its end back (a zombie that is being traced is told to
  // its tracer alone), as an uninterruptible wait (a file server that does
  // not answer) holds back a killed process's end.
  EndsOnlyLater,
  // The same, the stop coming once the check's bound has killed it, while
  // the runner waits for its end.
  EndsOnlyLaterStoppedAfterItsBound,
};

void PrintTo(KilledCheck c, std::ostream* out) {
  *out << (c == KilledCheck::Ends            ? "Ends"
           : c == KilledCheck::EndsOnlyLater ? "EndsOnlyLater"
                                             : "EndsOnlyLaterStoppedAfterItsBound");
}

class AStoppedCheck : public testing::TestWithParam<KilledCheck> {};

// A stop (the program ends, and promises to within a second) ends a running
// check within a second of the request, long before its bound, also when
// its killed process cannot be reaped yet, and also when the bound killed
// it just before; its process ends with it (when it can); a check asked for
// once the stop was requested starts no process.
TEST_P(AStoppedCheck, EndsWithinASecondAndStartsNoOther) {
  const bool traced = GetParam() != KilledCheck::Ends;
  const bool afterItsBound = GetParam() == KilledCheck::EndsOnlyLaterStoppedAfterItsBound;
  fixtures::TempDir dir;
  const fs::path script = dir / "check.sh", running = dir / "running", late = dir / "late";
  std::ofstream(script) << "#!/bin/sh\necho $$ > \"$2\"; exec sleep 60\n";
  fs::permissions(script, fs::perms::owner_all);
  const auto runningPid = [&] {
    long pid = 0;
    std::ifstream(running) >> pid;
    return pid;
  };
  // A field of /proc/<pid>/status: "TracerPid:", "State:".
  const auto status = [](long pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string word, value;
    while (in >> word)
      if (word == field && in >> value) return value;
    return std::string();
  };
  const auto tracedBy = [&](long pid) { return std::atol(status(pid, "TracerPid:").c_str()); };
  CheckStop stop;
  pid_t tracer = -1;
  bool traceRefused = false, killedByItsBound = false;
  std::chrono::steady_clock::time_point requested;
  std::thread stopper([&] {
    WaitFor([&] { return runningPid() > 0; }, 20);
    if (traced && runningPid() > 0) {
      const auto checking = static_cast<pid_t>(runningPid());
      tracer = ::fork();
      if (tracer == 0) {
        if (::ptrace(PTRACE_SEIZE, checking, nullptr, nullptr) != 0) ::_exit(1);
        for (;;) ::pause();
      }
      traceRefused =
          tracer < 0 ||
          !WaitFor([&] { return tracedBy(checking) == tracer || apptest::ProcessEnded(tracer); }, 10) ||
          tracedBy(checking) != tracer;
      // Killed by the bound, its end held back by the tracer: the runner
      // now waits for it.
      if (afterItsBound && !traceRefused)
        killedByItsBound = WaitFor([&] { return status(checking, "State:") == "Z"; }, 20);
    }
    requested = std::chrono::steady_clock::now();
    stop.request();
  });
  const LibraryCheck check =
      RunLibraryCheck(script.string(), running.string(), {"init"}, afterItsBound ? 3s : 60s, &stop);
  const auto returned = std::chrono::steady_clock::now();
  stopper.join();
  const auto took = returned - requested;
  const long pid = runningPid();
  ASSERT_GT(pid, 0) << "the check never ran";
  if (tracer > 0) {
    ::kill(tracer, SIGKILL);
    ::waitpid(tracer, nullptr, 0);
  }
  if (traceRefused) GTEST_SKIP() << "a process cannot be traced here";
  if (afterItsBound) {
    ASSERT_TRUE(killedByItsBound) << "the bound did not kill the check";
    EXPECT_EQ(check.outcome, LibraryCheck::Outcome::TimedOut) << check.describe();
  } else {
    EXPECT_EQ(check.outcome, LibraryCheck::Outcome::Stopped) << check.describe();
    EXPECT_EQ(check.describe(), "its check was ended as the program ends");
  }
  EXPECT_LT(took, 1s) << "ended " << std::chrono::duration<double>(took).count() << " s after the stop";
  EXPECT_TRUE(WaitFor([pid] { return apptest::ProcessEnded(pid); }, 5)) << "process " << pid << " runs on";
  ::kill(static_cast<pid_t>(pid), SIGKILL);

  EXPECT_EQ(RunLibraryCheck(script.string(), late.string(), {"init"}, 60s, &stop).outcome,
            LibraryCheck::Outcome::Stopped);
  EXPECT_FALSE(fs::exists(late)) << "a check started after the stop";
}

INSTANTIATE_TEST_SUITE_P(Cases, AStoppedCheck,
                         testing::Values(KilledCheck::Ends, KilledCheck::EndsOnlyLater,
                                         KilledCheck::EndsOnlyLaterStoppedAfterItsBound),
                         [](const auto& info) {
                           switch (info.param) {
                             case KilledCheck::Ends:
                               return std::string("WhoseProcessEndsWhenKilled");
                             case KilledCheck::EndsOnlyLater:
                               return std::string("WhoseProcessEndsOnlyLater");
                             case KilledCheck::EndsOnlyLaterStoppedAfterItsBound:
                               return std::string("WhoseProcessEndsOnlyLaterAfterItsBoundKilledIt");
                           }
                           return std::string();
                         });

TEST(PluginCheck, AMissingCheckingProgramIsNamed) {
  const LibraryCheck check = RunLibraryCheck("/nonexistent/vorn_plugin_check", "/x.so", {"init"});
  EXPECT_EQ(check.outcome, LibraryCheck::Outcome::Failed);
  EXPECT_EQ(check.describe(),
            "it could not be checked: the checking program /nonexistent/vorn_plugin_check could not be started: "
            "No such file or directory");
}

struct ChangeCase {
  const char* name;
  // Changes the files after the check, or the check's record.
  std::function<void(const PluginFolder& folder, LibraryCheck& check)> change;
  // The start of the loader's phrase, given the folder's canonical path.
  std::function<std::string(const std::string& folder)> error;
  bool mapped;  // the library stays loaded (the change was seen only once it was loaded)
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class ChangedSinceTheCheck : public testing::TestWithParam<ChangeCase> {};

// The system's loader loads a plug-in only when it and the library next to
// it are the files its check saw.
TEST_P(ChangedSinceTheCheck, IsNotLoaded) {
  const ChangeCase& c = GetParam();
  PluginFolder folder;
  const std::string plugin =
      folder.copyFile(std::string(TEST_PLUGIN_DIR) + "/test_plugin_with_neighbour.so", "test_plugin_with_neighbour.so");
  folder.copyFile(std::string(TEST_PLUGIN_DIR) + "/libtest_plugin_neighbour.so", "libtest_plugin_neighbour.so");
  LibraryLoader& loader = SystemLibraryLoader();
  LibraryCheck check = loader.check(plugin, {"init", "destroy"}, std::chrono::steady_clock::now(), nullptr);
  ASSERT_TRUE(check.loaded()) << check.describe();
  c.change(folder, check);
  std::string error;
  void* module = loader.open(plugin, check, error);
  EXPECT_EQ(module, nullptr);
  const std::string expected = c.error(fs::canonical(folder.path()).string());
  EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
  EXPECT_EQ(Mapped(plugin), c.mapped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedSinceTheCheck,
    testing::Values(
        ChangeCase{"ReplacedByAnotherFile",
                   [](const PluginFolder& folder, LibraryCheck&) {
                     const fs::path file = folder.path() / "test_plugin_with_neighbour.so";
                     fs::copy_file(file, folder.path() / "new.so");
                     fs::rename(folder.path() / "new.so", file);
                   },
                   [](const std::string& folder) {
                     return "the file " + folder + "/test_plugin_with_neighbour.so changed since its check (another file now";
                   },
                   false},
        ChangeCase{"Grown",
                   [](const PluginFolder& folder, LibraryCheck& check) {
                     std::ofstream(folder.path() / "test_plugin_with_neighbour.so", std::ios::app) << "1234";
                     (void)check;
                   },
                   [](const std::string& folder) {
                     const auto size = fs::file_size(folder + "/test_plugin_with_neighbour.so");
                     return "the file " + folder + "/test_plugin_with_neighbour.so changed since its check (now " +
                            std::to_string(size) + " bytes, " + std::to_string(size - 4) + " when checked)";
                   },
                   false},
        ChangeCase{"ItsLibraryRewritten",
                   [](const PluginFolder& folder, LibraryCheck&) {
                     const fs::path file = folder.path() / "libtest_plugin_neighbour.so";
                     fs::last_write_time(file, fs::last_write_time(file) + 1s);
                   },
                   [](const std::string& folder) {
                     return "its library " + folder + "/libtest_plugin_neighbour.so changed since its check "
                            "(modified since its check)";
                   },
                   false},
        // The same bytes written over it in place, its modification time
        // put back (as cp -p or rsync -t --inplace leave a file): only its
        // change time tells.
        ChangeCase{"ItsLibraryRewrittenWithItsModificationTimeKept",
                   [](const PluginFolder& folder, LibraryCheck&) {
                     const fs::path file = folder.path() / "libtest_plugin_neighbour.so";
                     const auto modified = fs::last_write_time(file);
                     const std::string bytes = apptest::FileBytes(file);
                     std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << bytes;
                     fs::last_write_time(file, modified);
                   },
                   [](const std::string& folder) {
                     return "its library " + folder + "/libtest_plugin_neighbour.so changed since its check "
                            "(rewritten or its attributes changed since its check, its modification time kept)";
                   },
                   false},
        // A library that came with it, of which the check knew nothing, is
        // seen only once loaded: the plug-in stays loaded, unused.
        ChangeCase{"ALibraryTheCheckDidNotLoad",
                   [](const PluginFolder&, LibraryCheck& check) { check.libraries.clear(); },
                   [](const std::string& folder) {
                     return "it brought in " + folder + "/libtest_plugin_neighbour.so, which its check did not load";
                   },
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// A library that needs another by a name with the loader's tokens, which
// the loader expands for the library that needs it ($ORIGIN, its folder)
// and for every library alike ($LIB, "lib/<architecture>" on this system):
// each loads, and the object the host names for the name is the file put
// where the name leads. Each is a copy of a build that needs
// "$ORIGIN/lib/libtest_plugin_dep.so.1", the name rewritten in it.
TEST(PluginCheck, NamesNeededWithTheLoadersTokensLeadWhereTheLoaderFoundThem) {
  const std::string written = "$ORIGIN/lib/libtest_plugin_dep.so.1";
  const std::string lib = std::string("lib/") + TEST_LIBRARY_ARCHITECTURE;
  const struct {
    const char* needed;
    std::string file;  // relative to the library's folder
  } rows[] = {{"${ORIGIN}/lib/d.so", "lib/d.so"},
              {"$ORIGIN/$LIB/d.so", lib + "/d.so"},
              {"${ORIGIN}/x/../${LIB}/d.so", lib + "/d.so"}};
  const std::string original =
      apptest::FileBytes(std::string(TEST_PLUGIN_DIR) + "/origin-dep/libtest_plugin_mid.so");
  const size_t at = original.find(written + '\0');
  ASSERT_NE(at, std::string::npos) << "the build needs no " << written;
  ASSERT_EQ(original.find(written + '\0', at + 1), std::string::npos);
  LibraryLoader& loader = SystemLibraryLoader();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.needed);
    PluginFolder folder;
    std::string bytes = original, name = row.needed;
    ASSERT_LT(name.size(), written.size());
    name.resize(written.size(), '\0');
    bytes.replace(at, written.size(), name);
    const fs::path plugin = folder.path() / "uses.so";
    std::ofstream(plugin, std::ios::binary) << bytes;
    fs::create_directories(folder.path() / "x");
    const std::string dependency =
        folder.copyFile(std::string(TEST_PLUGIN_DIR) + "/libtest_plugin_dep.so.1.0", row.file);
    const LibraryCheck check = loader.check(plugin.string(), {}, std::chrono::steady_clock::now(), nullptr);
    ASSERT_TRUE(check.loaded()) << check.describe();
    std::string error;
    void* module = loader.open(plugin.string(), check, error);
    ASSERT_NE(module, nullptr) << error;
    int named = 0;
    for (const NeededLibrary& library : NeededLibraries(module)) {
      if (library.name != row.needed) continue;
      ++named;
      std::error_code ec;
      EXPECT_TRUE(fs::equivalent(library.object, dependency, ec)) << library.object;
    }
    EXPECT_EQ(named, 1);
    loader.close(module);
  }
}

// A plug-in refused once it was loaded stays loaded, and serves no later
// load: loaded again, now with its true check, it is refused by itself.
TEST(PluginCheck, APluginRefusedOnceLoadedIsRefusedWhenLoadedAgain) {
  PluginFolder folder;
  // A library of a soname that no other test of this process loads.
  const std::string plugin =
      folder.copyFile(std::string(TEST_PLUGIN_DIR) + "/test_plugin_with_mid.so", "test_plugin_with_mid.so");
  folder.copyFile(std::string(TEST_PLUGIN_DIR) + "/libtest_plugin_mid.so", "libtest_plugin_mid.so");
  LibraryLoader& loader = SystemLibraryLoader();
  const LibraryCheck check =
      loader.check(plugin, {"init", "destroy"}, std::chrono::steady_clock::now(), nullptr);
  ASSERT_TRUE(check.loaded()) << check.describe();
  LibraryCheck blind = check;
  blind.libraries.clear();
  std::string error;
  ASSERT_EQ(loader.open(plugin, blind, error), nullptr);
  ASSERT_TRUE(Mapped(plugin)) << error;
  EXPECT_EQ(loader.open(plugin, check, error), nullptr);
  EXPECT_EQ(error, "the file " + fs::canonical(plugin).string() +
                       " is one that a refused plug-in's load brought in unchecked");
}

// Loads from two threads at once: each tells what it brought in from the
// loaded objects before and after it, so the other's objects must not come
// in between. Fresh copies each round, both released at once.
TEST(PluginCheck, LoadsFromTwoThreadsAtOnceBothLoad) {
  PluginFolder folder;
  LibraryLoader& loader = SystemLibraryLoader();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string paths[2], errors[2];
    LibraryCheck checks[2];
    void* modules[2] = {};
    for (int i = 0; i < 2; ++i) {
      paths[i] = folder.copyFile(std::string(TEST_PLUGIN_DIR) + "/test_plugin.so",
                                 "p" + std::to_string(round) + "-" + std::to_string(i) + ".so");
      checks[i] = loader.check(paths[i], {"init", "destroy"}, std::chrono::steady_clock::now(), nullptr);
      ASSERT_TRUE(checks[i].loaded()) << checks[i].describe();
    }
    std::latch start(2);
    std::vector<std::thread> loads;
    for (int i = 0; i < 2; ++i)
      loads.emplace_back([&, i] {
        start.arrive_and_wait();
        modules[i] = loader.open(paths[i], checks[i], errors[i]);
      });
    for (std::thread& load : loads) load.join();
    for (int i = 0; i < 2; ++i) {
      EXPECT_NE(modules[i], nullptr) << paths[i] << ": " << errors[i];
      loader.close(modules[i]);
    }
  }
}

}  // namespace
