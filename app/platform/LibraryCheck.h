// A library loaded once in a separate checking process before a host loads
// it: a file whose headers look sound can still crash the system's loader
// (a damaged dynamic section, tables outside its segments, a damaged
// library next to it), and in the checking process that ends only the
// check. The checking program (vorn_plugin_check, see
// app/plugincheck/PluginCheck.cpp) loads the file with every symbol bound now
// (RTLD_NOW), looks up the symbols it is given, calls none of them and ends;
// the library's static constructors do run there. It reports on descriptor
// kCheckResultFd, one record a line:
//   file <device> <inode> <size> <modified ns>               the library, as it was opened
//   neighbour <device> <inode> <size> <modified ns> <path>   a library of its folder that came with it
//   refused <text>                                           the loader's error; exit code 1
//   loaded                                                   the end of a good check; exit code 0
// Its standard input and output are /dev/null; what it writes on standard
// error is kept (bounded) to say why a check ended without a result.
//
// Threading: RunLibraryCheck may run on several threads at once; each call
// waits for its own process.
#pragma once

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
  };
  Outcome outcome = Outcome::Failed;
  int signal = 0;
  std::string message;
  FileIdentity file;                               // the library as the check opened it
  std::map<std::string, FileIdentity> neighbours;  // canonical path -> identity after the check's load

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

// Runs `program` on the library at `path` with the symbols `symbols`, in the
// process's environment (its library search path included), and waits for
// it at most `bound`; a process still running then is killed. The process
// never outlives the caller: it is reaped before this returns, and it is
// killed should the calling thread end first.
LibraryCheck RunLibraryCheck(const std::string& program, const std::string& path,
                             const std::vector<std::string>& symbols,
                             std::chrono::milliseconds bound = kLibraryCheckBound);
