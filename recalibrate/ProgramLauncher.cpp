/*
 * Starts a program as a detached child with posix_spawn and reports a failure as one console line.
 * Launch refuses relative paths, sets up session and signals through spawn attributes, and does
 * not wait for the child. MakeVornAppLauncher supplies the path, and without a known folder it
 * yields a bare name that Launch refuses.
 */
#include "recalibrate/ProgramLauncher.h"

#include <signal.h>
#include <spawn.h>

#include <cstring>

#include "runtime/ConsoleOutput.h"
#include "runtime/SystemUtilities.h"

extern char** environ;

PosixProgramLauncher::PosixProgramLauncher(std::string path) : path_(std::move(path)) {}

bool PosixProgramLauncher::Launch() {
  if (path_.empty() || path_[0] != '/') {
    WriteConsoleLine(ConsoleStream::Out, "Could not start \"" + path_ + "\": not an absolute path.");
    return false;
  }
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  // Its own session, and default signal handling (ours may be changed).
  sigset_t defaults;
  // Ignored signals and the signal mask survive an exec, so both are reset for the child.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags the attributes set above would have no effect.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(path_.c_str()), nullptr};
  pid_t pid = 0;
  // The error number is the return value; errno is not used.
  const int result = posix_spawn(&pid, path_.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    WriteConsoleLine(ConsoleStream::Out, "Could not start \"" + path_ + "\": " + std::strerror(result));
    return false;
  }
  return true;
}

std::unique_ptr<ProgramLauncher> MakeVornAppLauncher() {
  const std::string folder = ExecutableDirectory();
  return std::make_unique<PosixProgramLauncher>(folder.empty() ? std::string("VornApp")
                                                               : folder + "/VornApp");
}
