/*
 * Wraps Linux and POSIX calls for locating folders and files, naming and clearing out files, and
 * describing the system. The path helpers build on each other: the user folder starts from the
 * data home, and data files are sought from the executable's location. Failures mostly come back
 * as empty strings, false or a fallback value rather than exceptions, so callers need to test
 * results. The functions keep no state of their own between calls; the environment and the file
 * system are consulted afresh.
 */
#include "runtime/SystemUtilities.h"

#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "runtime/ConsoleOutput.h"

namespace fs = std::filesystem;

std::string AppDataDirectory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return xdg;  // relative values are to be ignored
  const char* home = std::getenv("HOME");
  std::string base;
  if (home && home[0] != '\0') {
    base = home;
  } else {
    // getpwuid_r fills this local buffer instead of static storage, which keeps concurrent callers
    // apart; pw_dir points into it, so it is copied into base before the block ends.
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) base = found->pw_dir;
  }
  if (base.empty()) base = "/tmp";
  // Avoids a double slash in the result: "/home/u/" becomes "/home/u/.local/share".
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/.local/share";
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CurrentDirectory() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return std::string();
  return buf;
}

std::string ExecutableDirectory() {
  std::error_code ec;
  // On Linux this link names the running program's file, independent of argv[0] and the working
  // directory.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::string();
  return exe.parent_path().string();
}

std::string DataDirectory() {
  const char* env = std::getenv("VORN_DATA_DIR");
  if (env && env[0] != '\0') return env;
  const std::string exe = ExecutableDirectory();
  if (exe.empty()) return std::string();
  // The first parent_path already removed the program name and this one removes "bin":
  // /opt/x/bin/program leads to /opt/x/share/vornex.
  return (fs::path(exe).parent_path() / "share" / "vornex").lexically_normal().string();
}

std::string FindDataFile(const std::string& name) {
  // Only plain names: a data file never comes from another folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::string();
  const auto isFile = [](const fs::path& path) {
    std::error_code ec;
    // The error-code overload turns an unreadable path into false instead of throwing.
    return fs::is_regular_file(path, ec);
  };
  if (isFile(name)) return name;
  const std::string data = DataDirectory();
  if (!data.empty() && isFile(fs::path(data) / name)) return (fs::path(data) / name).string();
  return std::string();
}

std::string& SlashPath(std::string& path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string UserFilePath(const std::string& name) {
  const std::string folder = AppDataDirectory() + "/Vornex";
  if (!DirectoryExists(folder)) {
    std::error_code ec;
    fs::create_directories(folder, ec);  // not reported: later file operations fail instead
  }
  std::string path = folder + "/" + name;
  // SlashPath returns a reference to the local string; the return by value copies it before the
  // local goes away.
  return SlashPath(path);
}

std::string TimestampedNameAt(const std::string& prefix, const std::string& suffix, const std::tm& local) {
  // asctime_r is locale-independent: English names whatever the locale.
  char buf[64];
  std::string date;
  // The text ends in a newline, which must go before it can be part of a file name. "Thu Feb  7
  // 14:03:55 2013" becomes "Thu_Feb__7_14-03-55_2013", the padded day leaving two underscores.
  if (::asctime_r(&local, buf)) date = buf;
  while (!date.empty() && (date.back() == '\n' || date.back() == '\r')) date.pop_back();
  for (char& c : date) {
    if (c == ' ') c = '_';
    if (c == ':') c = '-';
  }
  return prefix + date + suffix;
}

std::string TimestampedName(const std::string& prefix, const std::string& suffix) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return TimestampedNameAt(prefix, suffix, local);
}

namespace {
// The last dot of the file name and what follows; empty without a dot.
std::string ExtensionOf(const std::string& fileName) {
  const auto dot = fileName.rfind('.');
  return dot == std::string::npos ? std::string() : fileName.substr(dot);
}
}  // namespace

int FindOldFiles(const std::string& extension, const std::string& directory, std::vector<std::string>& paths) {
  paths.clear();
  if (!DirectoryExists(directory)) return 0;
  // 604800 seconds are seven days; a file written exactly at the limit is not yet old.
  const auto limit = fs::file_time_type::clock::now() - std::chrono::seconds(604800);
  std::error_code ec;
  fs::directory_iterator it(directory, ec), end;
  int count = 0;
  // increment reports through ec, so a listing that breaks off midway ends the loop and keeps the
  // paths found so far.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code entryEc;
    if (!it->is_regular_file(entryEc)) continue;
    if (!extension.empty() && ExtensionOf(it->path().filename().string()) != extension) continue;
    const auto written = it->last_write_time(entryEc);
    // A file whose time cannot be read, perhaps because it has just vanished, is left out rather
    // than treated as old.
    if (entryEc || written >= limit) continue;
    paths.push_back(it->path().string());
    ++count;
  }
  return count;
}

bool RemoveFileIfExists(const std::string& path) {
  std::error_code ec;
  // Looks at a symbolic link itself, so a dangling link still counts as existing and is removed
  // without touching its target.
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return true;
  // remove returns false without an error when the path was already gone, for instance after
  // another process deleted it; that counts as success.
  if (fs::remove(path, ec) || !ec) return true;
  WriteConsoleLine(ConsoleStream::Out, "Could not remove " + path + ": " + ec.message());
  return false;
}

int RemoveFiles(const std::vector<std::string>& paths) {
  for (const auto& p : paths) RemoveFileIfExists(p);
  return static_cast<int>(paths.size());
}

namespace {
std::string ReadWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One os-release value: quotes removed, backslash escapes resolved.
std::string UnquoteOsReleaseValue(const std::string& raw) {
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    std::string out;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
      // Backslashes escape inside double quotes only. The bound keeps the closing quote from being
      // taken as the escaped character; "a\"b" yields a"b.
      if (quote == '"' && raw[i] == '\\' && i + 2 < raw.size()) ++i;
      out += raw[i];
    }
    return out;
  }
  return raw;
}
}  // namespace

std::string ParseOsReleaseName(const std::string& osRelease) {
  std::map<std::string, std::string> values;
  std::istringstream lines(osRelease);
  std::string line;
  // Lines without '=' and comments are skipped, and a repeated key keeps its last value.
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    values[line.substr(0, eq)] = UnquoteOsReleaseValue(line.substr(eq + 1));
  }
  // Indexing the map adds missing keys as empty strings, so an absent key and an empty value take
  // the same fallback.
  if (!values["PRETTY_NAME"].empty()) return values["PRETTY_NAME"];
  std::string name = values["NAME"];
  const std::string& version = values["VERSION"];
  if (!name.empty() && !version.empty()) name += " ";
  return name + version;
}

std::string FormatSystemVersionText(const SystemVersionInfo& info) {
  if (!info.unameOk) return "Linux";
  std::string text = info.prettyName.empty() ? (info.sysname.empty() ? std::string("Linux") : info.sysname)
                                             : info.prettyName;
  if (!info.release.empty()) text += " (kernel " + info.release + ")";
  const std::string& m = info.machine;
  // A machine name in neither list adds no word size. The prefix test covers the 32-bit ARM names,
  // such as armv7l.
  if (m == "x86_64" || m == "aarch64" || m == "ppc64le" || m == "ppc64" || m == "s390x" || m == "riscv64" ||
      m == "loongarch64" || m == "mips64") {
    text += ", 64-bit";
  } else if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m.rfind("armv", 0) == 0) {
    text += ", 32-bit";
  }
  return text;
}

std::string SystemVersionText() {
  SystemVersionInfo info;
  struct utsname u;
  if (::uname(&u) == 0) {
    info.unameOk = true;
    info.sysname = u.sysname;
    info.release = u.release;
    info.version = u.version;
    info.machine = u.machine;
  }
  std::string osRelease = ReadWholeFile("/etc/os-release");
  // An empty first file triggers the fallback just as a missing one does, since both read as an
  // empty string.
  if (osRelease.empty()) osRelease = ReadWholeFile("/usr/lib/os-release");
  info.prettyName = ParseOsReleaseName(osRelease);
  return FormatSystemVersionText(info);
}

void NameThisThread(const char* name) {
  // Linux limits a thread name to 16 bytes including the terminator and rejects longer ones, so
  // the name is cut here first.
  char shortName[16] = {};
  std::snprintf(shortName, sizeof shortName, "%s", name);
  pthread_setname_np(pthread_self(), shortName);
}
