// Small operating-system helpers: the per-user folder, time-stamped file
// names, the search and removal of old files, and a description of the
// running system for bug reports. Paths are byte strings.
// All functions may be called from any thread.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// The user's data directory: $XDG_DATA_HOME when set to an absolute path,
// else $HOME/.local/share (the home directory from the password database
// when HOME is unset).
std::string AppDataDirectory();

// True when the path names an existing directory. Does not touch the
// process's working directory.
bool DirectoryExists(const std::string& path);

// The process's working directory; empty when it cannot be read.
std::string CurrentDirectory();

// The folder of the running executable; empty when it cannot be found.
std::string ExecutableDirectory();

// The installed data folder: $VORN_DATA_DIR when set and not empty, else
// "../share/vornex" beside the running executable's folder (so
// <prefix>/bin/program finds <prefix>/share/vornex, in an installation and in
// the build tree alike). Empty when neither can be found.
std::string DataDirectory();

// Where a program's data file is read from: `name` in the working directory
// when a regular file of that name is there, else the same name in
// DataDirectory() when it is there; empty when neither exists. `name` is a
// plain file name (no folders); anything else is not looked up.
std::string FindDataFile(const std::string& name);

// Replaces every backslash by '/', in place; returns the string.
std::string& SlashPath(std::string& path);

// The user folder ("Vornex" under AppDataDirectory(), created with its
// parents when missing) followed by '/' and the name. An empty name gives
// the folder with a trailing '/'.
std::string UserFilePath(const std::string& name);

// prefix + the local time in the fixed 24-character C date form
// ("Thu Feb  7 14:03:55 2013") with blanks turned into '_' and colons into
// '-' + suffix.
std::string TimestampedName(const std::string& prefix, const std::string& suffix);
// The same for a given broken-down local time.
std::string TimestampedNameAt(const std::string& prefix, const std::string& suffix, const std::tm& local);

// Empties `paths`, then appends the full path of every regular file directly
// in `directory` whose extension (the last dot and what follows, compared
// byte for byte) equals `extension` (every file when it is empty) and that
// was last written more than seven days ago. Returns the number appended;
// 0 when the directory does not exist or cannot be listed.
int FindOldFiles(const std::string& extension, const std::string& directory, std::vector<std::string>& paths);

// Removes the path (a file or an empty directory) when it exists. A removal
// that fails is reported on standard output and skipped; returns false then.
bool RemoveFileIfExists(const std::string& path);

// RemoveFileIfExists for each path in order; returns the number of paths.
int RemoveFiles(const std::vector<std::string>& paths);

// What SystemVersionText() is built from.
struct SystemVersionInfo {
  bool unameOk = false;     // false when the kernel could not be asked
  std::string sysname;      // kernel name, e.g. "Linux"
  std::string release;      // kernel release
  std::string version;      // kernel build text
  std::string machine;      // hardware name, e.g. "x86_64"
  std::string prettyName;   // the distribution's PRETTY_NAME, may be empty
};

// The description of the running system used in bug reports, from uname()
// and /etc/os-release (falling back to /usr/lib/os-release).
std::string SystemVersionText();
// Formats the description: "<distribution> (kernel <release>)" followed by
// ", 64-bit" or ", 32-bit" when the machine name says so; the distribution
// falls back to the kernel name. "Linux" when uname failed.
std::string FormatSystemVersionText(const SystemVersionInfo& info);
// The PRETTY_NAME value of an os-release text (quotes and escapes removed),
// or, without one, NAME and VERSION joined by a blank; empty when neither.
std::string ParseOsReleaseName(const std::string& osRelease);

// Names the calling thread for the system's tools (process listings,
// profilers); at most 15 characters are kept.
void NameThisThread(const char* name);
