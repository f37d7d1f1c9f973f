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
// output. $VORN_TEST_PLUGIN_CHANGE, when set, is a shell script: the first
// "init" to run, in any process, takes it (renames it to <script>.taken,
// which only one can) and runs it with /bin/sh, waiting for it; in a host
// that checks every plug-in before it loads the first, a change of files
// between the checks and the loads of the plug-ins listed after it.
// Its static construction, which runs in every process that loads it (a
// host's checking process as the host), also takes the environment:
//   $VORN_TEST_PLUGIN_CONSTRUCTED  a file that receives "constructed <process id>
//                                  <file, as the loader named it>"
//   $VORN_TEST_PLUGIN_HANG         when set, construction never ends
//   $VORN_TEST_PLUGIN_SPOIL        a marker file: the first process that loads
//                                  it (the one that creates the marker) writes
//                                  an invalid instruction over the start of the
//                                  code that "init" runs first, in its file, in
//                                  place, as a copy written over it changes its
//                                  code; a process that then calls "init" ends
//                                  by SIGILL
//   $VORN_TEST_PLUGIN_SPOIL_KEEP_TIME  with $VORN_TEST_PLUGIN_SPOIL: the file's
//                                  modification time is put back after the
//                                  write, as cp -p or rsync -t leave a file
//   $VORN_TEST_PLUGIN_REPLACE_LIBRARY  a marker file: the first process that
//                                  loads it (TEST_PLUGIN_NEIGHBOUR) renames a
//                                  copy of the library it depends on, cut to a
//                                  third, over that library, as an update that
//                                  lands meanwhile; a process that then loads
//                                  the cut library ends by SIGBUS
//   $VORN_TEST_PLUGIN_JOIN_PARENT_GROUP  a marker file: the first process that
//                                  loads it joins its parent's process group
//                                  and then its construction never ends
// Variants, chosen when it is built (and built against the headers of other
// plug-in interfaces, see CMakeLists.txt):
//   TEST_PLUGIN_INIT_NULL     "init" returns null
//   TEST_PLUGIN_INIT_THROWS   "init" throws
//   TEST_PLUGIN_NO_DESTROY    no "destroy"
//   TEST_PLUGIN_NO_ENTRY      no entry points at all (they come from a
//                             library it depends on)
//   TEST_PLUGIN_NEIGHBOUR     "init" calls a function of a library it
//                             depends on, found next to it ($ORIGIN)
//   TEST_PLUGIN_ZLIB          "init" calls zlib (libz.so.1), which it looks
//                             for next to it ($ORIGIN) before the system's
//   TEST_PLUGIN_MID           "init" calls a function of a library it
//                             depends on, libtest_plugin_mid.so, found next
//                             to it ($ORIGIN)
//   TEST_PLUGIN_SQLITE        "init" calls the system's SQLite
//   TEST_PLUGIN_LOAD_LOOP     "init" starts a thread that loads and unloads
//                             libloop.so, next to it, over and over, as a
//                             plug-in's worker that opens libraries while
//                             the host loads more plug-ins; "destroy" (or
//                             its unloading) ends it
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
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
#ifdef TEST_PLUGIN_ZLIB
#include <zlib.h>
#endif
#ifdef TEST_PLUGIN_MID
extern "C" int vorn_test_plugin_mid();
#endif
#ifdef TEST_PLUGIN_SQLITE
#include <sqlite3.h>
#endif
#ifdef TEST_PLUGIN_LOAD_LOOP
#include <atomic>

namespace {

// The thread that loads and unloads libloop.so, from Start() until End() or
// the plug-in's unloading.
class LoadLoop {
 public:
  ~LoadLoop() { End(); }
  void Start() {
    Dl_info info{};
    if (thread_.joinable() || ::dladdr(reinterpret_cast<void*>(&Here), &info) == 0 || !info.dli_fname) return;
    std::string file = info.dli_fname;
    file = file.substr(0, file.rfind('/') + 1) + "libloop.so";
    // A pause after each load and unload leaves the loader's lock free for
    // the host's loads most of the time, as a worker that does more than
    // load does.
    thread_ = std::thread([this, file] {
      while (!ends_) {
        void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (library) ::dlclose(library);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  void End() {
    ends_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  static void Here() {}
  std::atomic<bool> ends_{false};
  std::thread thread_;
} loadLoop;

}  // namespace
#endif

#ifndef TEST_PLUGIN_NO_ENTRY
namespace {

// What "init" does first; its code is what $VORN_TEST_PLUGIN_SPOIL spoils.
[[gnu::noinline]] void Started() { Append(EnvironmentLog(), "init"); }

// Runs the script $VORN_TEST_PLUGIN_CHANGE names, when this is the first
// "init" to take it.
void RunChange() {
  const char* script = std::getenv("VORN_TEST_PLUGIN_CHANGE");
  if (!script) return;
  const std::string taken = std::string(script) + ".taken";
  if (std::rename(script, taken.c_str()) != 0) return;
  [[maybe_unused]] const int status = std::system(("/bin/sh '" + taken + "'").c_str());
}

}  // namespace

VORN_OUTPUT_PLUGIN_ENTRY Vorn::OutputPlugin* init() {
  Started();
  RunChange();
#ifdef TEST_PLUGIN_NEIGHBOUR
  if (vorn_test_plugin_neighbour() != 7) return nullptr;
#endif
#ifdef TEST_PLUGIN_ZLIB
  if (zlibVersion()[0] != ZLIB_VERSION[0]) return nullptr;
#endif
#ifdef TEST_PLUGIN_MID
  if (vorn_test_plugin_mid() != 7) return nullptr;
#endif
#ifdef TEST_PLUGIN_SQLITE
  if (sqlite3_libversion_number() < 3000000) return nullptr;
#endif
#ifdef TEST_PLUGIN_LOAD_LOOP
  loadLoop.Start();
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
VORN_OUTPUT_PLUGIN_ENTRY void destroy(Vorn::OutputPlugin* plugin) {
#ifdef TEST_PLUGIN_LOAD_LOOP
  loadLoop.End();
#endif
  delete plugin;
}
#endif
#endif

namespace {

// True in the first process that asks: the one that creates `marker`.
bool FirstToCreate(const char* marker) {
  const int created = ::open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (created < 0) return false;
  ::close(created);
  return true;
}

#ifndef TEST_PLUGIN_NO_ENTRY
// Spoils the code of Started() in the library's file, as
// $VORN_TEST_PLUGIN_SPOIL says; with `keepTime`, the file's modification
// time is put back.
void SpoilStarted(const char* marker, bool keepTime) {
  if (!FirstToCreate(marker)) return;  // an earlier process spoilt it
  Dl_info info{};
  void* code = reinterpret_cast<void*>(&Started);
  if (::dladdr(code, &info) == 0 || !info.dli_fname || !info.dli_fbase) return;
  // Its file offset, through the loadable segment that holds it.
  const auto* base = static_cast<const char*>(info.dli_fbase);
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(base);
  const auto* segments = reinterpret_cast<const ElfW(Phdr)*>(base + header->e_phoff);
  const uintptr_t address = reinterpret_cast<uintptr_t>(code) - reinterpret_cast<uintptr_t>(base);
  for (int i = 0; i < header->e_phnum; ++i) {
    const ElfW(Phdr)& segment = segments[i];
    if (segment.p_type != PT_LOAD || address < segment.p_vaddr || address >= segment.p_vaddr + segment.p_filesz)
      continue;
#if defined(__x86_64__) || defined(__i386__)
    const unsigned char trap[] = {0x0f, 0x0b};  // ud2
#else
    const unsigned char trap[] = {0, 0, 0, 0};  // udf #0 on AArch64
#endif
    const int file = ::open(info.dli_fname, O_WRONLY | O_CLOEXEC);
    if (file < 0) return;
    struct stat before {};
    ::fstat(file, &before);
    [[maybe_unused]] const ssize_t written =
        ::pwrite(file, trap, sizeof trap, static_cast<off_t>(address - segment.p_vaddr + segment.p_offset));
    if (keepTime) {
      const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
      ::futimens(file, times);
    }
    ::close(file);
    return;
  }
}
#endif

#ifdef TEST_PLUGIN_NEIGHBOUR
// Renames a copy of the library it depends on, cut to a third, over that
// library, as $VORN_TEST_PLUGIN_REPLACE_LIBRARY says.
void ReplaceNeighbour(const char* marker) {
  if (!FirstToCreate(marker)) return;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&vorn_test_plugin_neighbour), &info) == 0 || !info.dli_fname) return;
  const std::string path = info.dli_fname, copy = path + ".new";
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::ofstream(copy, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 3);
  ::chmod(copy.c_str(), 0755);
  std::rename(copy.c_str(), path.c_str());
}
#endif

// Defined last, so that it runs after the file's other static constructors.
struct Construction {
  Construction() {
    if (const char* file = std::getenv("VORN_TEST_PLUGIN_CONSTRUCTED")) {
      Dl_info info{};
      const bool named = ::dladdr(reinterpret_cast<void*>(&FirstToCreate), &info) != 0 && info.dli_fname;
      std::ofstream(file, std::ios::app)
          << "constructed " << ::getpid() << ' ' << (named ? info.dli_fname : "?") << '\n';
    }
    if (std::getenv("VORN_TEST_PLUGIN_HANG"))
      for (;;) ::pause();
    if (const char* marker = std::getenv("VORN_TEST_PLUGIN_JOIN_PARENT_GROUP"); marker && FirstToCreate(marker)) {
      ::setpgid(0, ::getpgid(::getppid()));
      for (;;) ::pause();
    }
#ifndef TEST_PLUGIN_NO_ENTRY
    if (const char* marker = std::getenv("VORN_TEST_PLUGIN_SPOIL"))
      SpoilStarted(marker, std::getenv("VORN_TEST_PLUGIN_SPOIL_KEEP_TIME") != nullptr);
#endif
#ifdef TEST_PLUGIN_NEIGHBOUR
    if (const char* marker = std::getenv("VORN_TEST_PLUGIN_REPLACE_LIBRARY")) ReplaceNeighbour(marker);
#endif
  }
} construction;

}  // namespace
