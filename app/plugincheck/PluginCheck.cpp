// The plug-in host's checking program: loads one library the way the host
// would (RTLD_NOW | RTLD_LOCAL), looks up the symbols it is given, calls none
// of them and ends, reporting on descriptor kCheckResultFd (see
// app/platform/LibraryCheck.h). Whatever the loader does to a damaged file,
// a crash included, ends this process only.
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
         std::to_string(identity.size) + " " + std::to_string(identity.modifiedNs);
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
  FileIdentity file;
  std::string why;
  if (!IdentityOf(library, file, why)) Refuse(library + ": " + why);
  const std::set<std::string> before = LoadedObjectNames();
  void* module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* error = ::dlerror();
    Refuse(error ? error : "the library did not load");
  }
  for (int i = 3; i < argc; ++i) ::dlsym(module, argv[i]);

  std::string result = Record("file", file) + "\n";
  for (const auto& [path, identity] : NeighboursLoadedSince(before, library))
    result += Record("neighbour", identity) + " " + path + "\n";
  Report(result + "loaded\n");
  ::_exit(0);
}
