// A library loaded once in a separate checking process before a host loads
// it: a file whose headers look sound can still crash the system's loader
// (a damaged dynamic section, tables outside its segments, a damaged
// library next to it), and in the checking process that ends only the
// check. The checking program (vorn_plugin_check, see
// app/plugincheck/PluginCheck.cpp) loads the file with every symbol bound now
// (RTLD_NOW), looks up the symbols it is given, calls none of them and ends;
// the library's static constructors do run there. It reports on descriptor
// kCheckResultFd, one record a line:
//   file <identity>                  the library, as it was mapped
//   library <identity> <path>        another library that its load brought in,
//                                    by the path the loader opened (a link
//                                    such as libx.so.1 stays the link)
//   changed file <path>\t<how>       the library, or another that came with
//   changed library <path>\t<how>    it: its path no longer names the file
//                                    that was mapped, or that file changed
//                                    while it was checked
//   refused <text>                   the loader's error; exit code 1
//   loaded                           the end of a good check; exit code 0
// where <identity> is <device> <inode> <size> <modified ns> <changed ns> of
// the file that was mapped (see FilesOfLoad in LibraryFiles.h), as it was
// before the check loaded anything: a file whose change time lies after
// that moment is reported as changed. "Another library" is every
// object the load brought in beyond what the checking program had loaded
// already, wherever it lies, that the library needs (by name, recursively,
// see NeededLibraries); what its own constructors load themselves is not
// reported. Its standard input and output are /dev/null;
// what it writes on standard error is kept (bounded) to say why a check
// ended without a result.
//
// Threading: RunLibraryCheck may run on several threads at once; each call
// waits for its own process. A CheckStop may be shared by them.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/platform/LibraryFiles.h"

// The descriptor on which the checking program writes its result.
inline constexpr int kCheckResultFd = 3;
// Its exit codes besides 0 (loaded).
inline constexpr int kCheckRefused = 1;  // the loader refused the library
inline constexpr int kCheckUsage = 2;    // wrong arguments, or the host is gone

// How long a check may take before its process is ended.
inline constexpr std::chrono::milliseconds kLibraryCheckBound{10000};

struct LibraryCheck {
  enum class Outcome {
    Loaded,    // loaded, symbols looked up, ended well
    Refused,   // the loader refused it: `message` is its error
    Crashed,   // the process ended by `signal`
    TimedOut,  // it did not end within the bound and was ended
    Failed,    // no check: the program could not start or ended without a result (`message`)
    Changed,   // loaded, but a file it mapped is not there any more or changed meanwhile (`message`)
    Stopped,   // ended early by a CheckStop
  };
  Outcome outcome = Outcome::Failed;
  int signal = 0;
  std::string message;
  FileIdentity file;                              // the library as the check mapped it
  // Every other library its load brought in and needs: the path the loader
  // opened -> the identity of the file mapped.
  std::map<std::string, FileIdentity> libraries;

  bool loaded() const { return outcome == Outcome::Loaded; }
  // What happened, for a line after "Plug-in "x.so": ", e.g. "the system
  // loader crashed on it (signal 11, Segmentation fault) in a checking
  // process"; empty for a good check.
  std::string describe() const;
};

// The checking program of this installation: "libexec/vornex/vorn_plugin_check"
// beside the running executable's folder (<prefix>/bin/VornApp finds
// <prefix>/libexec/vornex/, and a program of the build tree the build's own).
std::string LibraryCheckProgram();

// Ends checks early, all at once, as when the program ends: every check that
// runs with it ends its process at once once it is requested, and one that
// starts after that starts none.
class CheckStop {
 public:
  CheckStop();
  ~CheckStop();
  CheckStop(const CheckStop&) = delete;
  CheckStop& operator=(const CheckStop&) = delete;
  void request();
  bool requested() const { return requested_.load(); }
  // A descriptor that turns readable once requested; -1 when none could be
  // made (the checks then look at requested() every 50 ms).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> requested_{false};
};

// How long the host waits for a killed checking process to end before it
// leaves its reaping to a thread of its own (a process in an uninterruptible
// wait ends only when that wait does): after the bound, and, shorter, from a
// stop, whether it ended the check or came during that wait, since the
// program that requested it is to end within a second.
inline constexpr std::chrono::milliseconds kKilledCheckWait{2000};
inline constexpr std::chrono::milliseconds kStoppedCheckWait{250};

// Runs `program` on the library at `path` with the symbols `symbols`, in the
// process's environment (its library search path included), and waits for
// it until `bound` has passed since `since` (the start of the checks it
// belongs with; by default the call), or until `stop` is requested; a
// process still running then is killed, itself and its process group. No
// wait is unbounded: the process is reaped before this returns, unless it
// did not end within kKilledCheckWait of its kill (kStoppedCheckWait of a
// stop, should one come first), when a detached thread reaps it. It is
// killed should the calling thread end first.
LibraryCheck RunLibraryCheck(const std::string& program, const std::string& path,
                             const std::vector<std::string>& symbols,
                             std::chrono::milliseconds bound = kLibraryCheckBound, const CheckStop* stop = nullptr,
                             std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());
