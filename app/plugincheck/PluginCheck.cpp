// The plug-in host's checking program: loads one library the way the host
// would (RTLD_NOW | RTLD_LOCAL), looks up the symbols it is given, calls none
// of them and ends, reporting on descriptor kCheckResultFd (see
// app/platform/LibraryCheck.h) the files its load mapped: the library and
// every other library that came with it and that it needs. Whatever the
// loader does to a damaged file, a crash included, ends this process only.
//
// The library's static constructors run here, and may change files: each
// file is told by its mapping (a path that names another file now is
// reported as changed) and by its change time (one that lies after the
// moment before the load is reported as changed), so what it reports is
// what was mapped, as it was before anything of the library ran.
//
// usage: vorn_plugin_check <host's process id> <library> [<symbol>...]
//
// It links the client library, as every host of plug-ins does, so that a
// plug-in finds it already loaded here as there. It ends with _exit: neither
// the library's static destructors nor a leak check run.
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/platform/LibraryCheck.h"
#include "app/platform/LibraryFiles.h"

// A crash is this program's answer, not a finding of the sanitizers: the
// process is to end by the signal itself.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "handle_segv=0:handle_sigbus=0:handle_abort=0"; }
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "handle_segv=0:handle_sigbus=0:handle_abort=0"; }
#endif

namespace {

void Report(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(kCheckResultFd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

std::string Record(const char* kind, const FileIdentity& identity) {
  return std::string(kind) + " " + std::to_string(identity.device) + " " + std::to_string(identity.inode) + " " +
         std::to_string(identity.size) + " " + std::to_string(identity.modifiedNs) + " " +
         std::to_string(identity.changedNs);
}

// The record of one mapped file, the library itself ("file") or another
// ("library"): its identity, or how it changed since `loadStartNs`.
std::string Records(const std::string& kind, const MappedFile& file, int64_t loadStartNs) {
  std::string problem = file.problem;
  if (problem.empty() && file.identity.changedNs > loadStartNs)
    problem = "it was written, or its attributes changed, during the check";
  if (problem.empty()) return Record(kind.c_str(), file.identity) + (kind == "file" ? "" : " " + file.path) + "\n";
  for (char& c : problem)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return "changed " + kind + " " + file.path + "\t" + problem + "\n";
}

[[noreturn]] void Refuse(std::string why) {
  for (char& c : why)
    if (c == '\n' || c == '\r') c = ' ';
  Report("refused " + why + "\n");
  ::_exit(kCheckRefused);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) ::_exit(kCheckUsage);
  // Killed when the host's thread that started it ends; a host gone before
  // that took effect shows as another parent.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != argv[1]) ::_exit(kCheckUsage);

  const std::string library = argv[2];
  // Every file changed from here on has a change time after this, every
  // file changed before it one before.
  const int64_t loadStartNs = ChangesFromNowNs();
  const std::set<std::string> before = LoadedObjectNames();
  void* module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* error = ::dlerror();
    Refuse(error ? error : "the library did not load");
  }
  for (int i = 3; i < argc; ++i) ::dlsym(module, argv[i]);

  // What the load needs, as the host judges it: what the library's own
  // constructors loaded themselves is left out.
  MappedFile own;
  std::vector<MappedFile> others;
  if (!FilesOfLoad(module, library, before, ObjectsReached(NeededLibraries(module)), own, others)) {
    const std::string why = "vorn_plugin_check: the loaded library is not among the loaded objects\n";
    [[maybe_unused]] const ssize_t written = ::write(2, why.data(), why.size());
    ::_exit(kCheckUsage);
  }
  std::string result = Records("file", own, loadStartNs);
  for (const MappedFile& other : others) result += Records("library", other, loadStartNs);
  Report(result + "loaded\n");
  ::_exit(0);
}
