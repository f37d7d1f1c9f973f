// Starting another program of the system when the tool ends: an interface
// with a POSIX back end (posix_spawn of an absolute path, in a session of
// its own, without arguments and without a shell) and, in the tests, a fake.
#pragma once

#include <memory>
#include <string>

class ProgramLauncher {
 public:
  virtual ~ProgramLauncher() = default;
  // Starts the program and returns at once; false (with a line on standard
  // output) when it could not be started.
  virtual bool Launch() = 0;
};

// Starts the executable at `path` (absolute) with no arguments, in a new
// session, with the caller's environment; the child is not waited for.
class PosixProgramLauncher : public ProgramLauncher {
 public:
  explicit PosixProgramLauncher(std::string path);
  bool Launch() override;
  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
};

// The launcher of the tray program: "VornApp" beside the running executable.
std::unique_ptr<ProgramLauncher> MakeVornAppLauncher();
