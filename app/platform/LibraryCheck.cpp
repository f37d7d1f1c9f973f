#include "app/platform/LibraryCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "runtime/SystemUtilities.h"

extern char** environ;

namespace {

// What is kept of the process's result and of its standard error; the rest
// is read and dropped, so that the process never blocks on a full pipe.
constexpr size_t kMaxResultBytes = 64 * 1024;
constexpr size_t kMaxErrorBytes = 4 * 1024;
// Descriptors of the pipes' ends lie at or above this, clear of the
// descriptors the process gets (0 to kCheckResultFd).
constexpr int kFirstPipeFd = 10;

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe whose ends are close-on-exec and lie at kFirstPipeFd or above; its
// read end does not block.
bool MakePipe(Descriptor& read, Descriptor& write) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  Descriptor first(ends[0]), second(ends[1]);
  read.reset(::fcntl(first.get(), F_DUPFD_CLOEXEC, kFirstPipeFd));
  write.reset(::fcntl(second.get(), F_DUPFD_CLOEXEC, kFirstPipeFd));
  return read.get() >= 0 && write.get() >= 0 && ::fcntl(read.get(), F_SETFL, O_NONBLOCK) == 0;
}

// Reads what `fd` holds now, at most 256 KiB a call, into `kept`, up to one
// byte past `limit` (enough to tell that there was more), dropping the rest;
// false once it reached its end.
bool Drain(int fd, std::string& kept, size_t limit) {
  char buffer[4096];
  for (int reads = 0; reads < 64; ++reads) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const size_t room = limit + 1 - std::min(limit + 1, kept.size());
      kept.append(buffer, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

bool ParseIdentity(std::istringstream& in, FileIdentity& identity) {
  return static_cast<bool>(in >> identity.device >> identity.inode >> identity.size >> identity.modifiedNs >>
                           identity.changedNs);
}

// "changed file <path>\t<how>" or "changed library <path>\t<how>": the
// phrase for a line, e.g. "its library /p/libx.so changed while it was
// checked (another file is there now)"; empty when it cannot be read.
std::string ParseChange(std::istringstream& in, bool& ofTheFile) {
  std::string which, rest;
  if (!(in >> which) || (which != "file" && which != "library") || in.get() != ' ' || !std::getline(in, rest))
    return std::string();
  ofTheFile = which == "file";
  const size_t tab = rest.rfind('\t');
  if (tab == std::string::npos || tab == 0 || tab + 1 == rest.size()) return std::string();
  return (which == "file" ? "the file " : "its library ") + rest.substr(0, tab) + " changed while it was checked (" +
         rest.substr(tab + 1) + ")";
}

// The records of a result; false when one cannot be read.
bool ParseResult(const std::string& text, LibraryCheck& check, bool& haveFile, bool& loadedMark,
                 std::string& change) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "file") {
      if (!ParseIdentity(in, check.file)) return false;
      haveFile = true;
    } else if (kind == "library") {
      FileIdentity identity;
      std::string path;
      if (!ParseIdentity(in, identity) || in.get() != ' ' || !std::getline(in, path) || path.empty()) return false;
      check.libraries[path] = identity;
    } else if (kind == "changed") {
      bool ofTheFile = false;
      const std::string phrase = ParseChange(in, ofTheFile);
      if (phrase.empty()) return false;
      haveFile = haveFile || ofTheFile;
      if (change.empty()) change = phrase;
    } else if (kind == "refused") {
      check.message = line.size() > 8 ? line.substr(8) : "no reason given";
    } else if (kind == "loaded") {
      loadedMark = true;
    } else {
      return false;
    }
  }
  return true;
}

// The first line of what the process wrote on standard error, shortened.
std::string FirstLine(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line.erase(0, line.find_first_not_of(" \t\r"));
    if (line.empty()) continue;
    if (line.size() > 200) line = line.substr(0, 200) + "...";
    return line;
  }
  return std::string();
}

// "10", "2.5": seconds to a tenth.
std::string Seconds(std::chrono::milliseconds bound) {
  const long tenths = (bound.count() + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : std::string());
}

LibraryCheck Failed(std::string why) {
  LibraryCheck check;
  check.outcome = LibraryCheck::Outcome::Failed;
  check.message = std::move(why);
  return check;
}

// Waits for the end of process `pid`, killed just now, seen through
// `endSeen` (a process descriptor, or -1 to ask every 10 ms), and reaps it:
// at most kKilledCheckWait, or kStoppedCheckWait from the moment `stop` is
// requested, should that come first (the program is ending and promises to
// within a second); false when it has not ended by then.
bool ReapWithin(pid_t pid, int endSeen, const CheckStop* stop, int& status) {
  auto deadline = std::chrono::steady_clock::now() + kKilledCheckWait;
  bool stopSeen = false;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!stopSeen && stop && stop->requested()) {
      stopSeen = true;
      deadline = std::min(deadline, now + kStoppedCheckWait);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) return false;
    // The stop's descriptor stays readable once requested: watched until
    // then only.
    const bool watchStop = stop && !stopSeen;
    long wait = left.count();
    if (endSeen < 0) wait = std::min<long>(wait, 10);
    if (watchStop && stop->fd() < 0) wait = std::min<long>(wait, 50);
    pollfd fds[2];
    nfds_t count = 0;
    if (endSeen >= 0) fds[count++] = {endSeen, POLLIN, 0};
    if (watchStop && stop->fd() >= 0) fds[count++] = {stop->fd(), POLLIN, 0};
    ::poll(fds, count, static_cast<int>(wait));
  }
}

}  // namespace

CheckStop::CheckStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CheckStop::~CheckStop() {
  if (fd_ >= 0) ::close(fd_);
}

void CheckStop::request() {
  requested_.store(true);
  // Never read: the descriptor stays readable for every check.
  const uint64_t one = 1;
  if (fd_ >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
  }
}

std::string LibraryCheck::describe() const {
  switch (outcome) {
    case Outcome::Loaded:
      return std::string();
    case Outcome::Refused:
      return "the system loader refused it in a checking process: " + message;
    case Outcome::Crashed: {
      const char* name = ::strsignal(signal);
      return "the system loader crashed on it (signal " + std::to_string(signal) +
             (name ? std::string(", ") + name : std::string()) + ") in a checking process";
    }
    case Outcome::TimedOut:
      return "loading it in a checking process " + message;
    case Outcome::Failed:
      return "it could not be checked: " + message;
    case Outcome::Changed:
      return message;
    case Outcome::Stopped:
      return "its check was ended as the program ends";
  }
  return message;
}

std::string LibraryCheckProgram() {
  const std::string folder = ExecutableDirectory();
  if (folder.empty()) return std::string();
  return (std::filesystem::path(folder).parent_path() / "libexec" / "vornex" / "vorn_plugin_check")
      .lexically_normal()
      .string();
}

LibraryCheck RunLibraryCheck(const std::string& program, const std::string& path,
                             const std::vector<std::string>& symbols, std::chrono::milliseconds bound,
                             const CheckStop* stop, std::chrono::steady_clock::time_point since) {
  if (stop && stop->requested()) {
    LibraryCheck check;
    check.outcome = LibraryCheck::Outcome::Stopped;
    return check;
  }
  if (program.empty()) return Failed("the checking program was not found");
  Descriptor resultRead, resultWrite, errorRead, errorWrite;
  if (!MakePipe(resultRead, resultWrite) || !MakePipe(errorRead, errorWrite))
    return Failed(std::string("no pipe for the checking process: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errorWrite.get(), 2);
  posix_spawn_file_actions_adddup2(&actions, resultWrite.get(), kCheckResultFd);
  // Nothing else of this process: descriptors that lack close-on-exec would
  // otherwise stay open in it (and keep a reader of ours waiting).
  posix_spawn_file_actions_addclosefrom_np(&actions, kCheckResultFd + 1);
  // Default handling of every signal and none blocked, whatever this
  // process set; a process group of its own, so that a terminal's Ctrl+C
  // meant for the host does not end the check as if it had crashed.
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  const std::string parent = std::to_string(::getpid());
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(parent.c_str()),
                          const_cast<char*>(path.c_str())};
  for (const std::string& symbol : symbols) argv.push_back(const_cast<char*>(symbol.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0)
    return Failed("the checking program " + program + " could not be started: " + std::strerror(spawned));
  resultWrite.reset();
  errorWrite.reset();

  // Its end is seen through a descriptor where the kernel has them (5.3 and
  // later), else by asking every 20 ms.
  const Descriptor endSeen(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::string result, errors;
  bool resultOpen = true, errorOpen = true;
  bool ended = false, lost = false, stopped = false;
  const int stopFd = stop ? stop->fd() : -1;
  const auto deadline = since + bound;
  while (!ended && !lost && !stopped) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[4];
    nfds_t count = 0;
    if (resultOpen) fds[count++] = {resultRead.get(), POLLIN, 0};
    if (errorOpen) fds[count++] = {errorRead.get(), POLLIN, 0};
    if (endSeen.get() >= 0) fds[count++] = {endSeen.get(), POLLIN, 0};
    if (stopFd >= 0) fds[count++] = {stopFd, POLLIN, 0};
    long wait = endSeen.get() >= 0 ? left.count() : std::min<long>(left.count(), 20);
    if (stop && stopFd < 0) wait = std::min<long>(wait, 50);
    ::poll(fds, count, static_cast<int>(std::min<long>(wait, 1000)));
    if (resultOpen) resultOpen = Drain(resultRead.get(), result, kMaxResultBytes);
    if (errorOpen) errorOpen = Drain(errorRead.get(), errors, kMaxErrorBytes);
    // Ended, but not reaped yet: its process id still names its group.
    siginfo_t info{};
    const int seen = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    ended = seen == 0 && info.si_pid == pid;
    lost = seen < 0 && errno != EINTR;  // reaped by someone else (SIGCHLD ignored)
    stopped = !ended && stop && stop->requested();
  }
  // Whatever it started in its process group ends with it; so does the
  // process itself when it runs on past the bound, even when it left its
  // group (for the host's, say).
  int status = 0;
  bool reaped = false;
  if (!lost) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reaped = ReapWithin(pid, endSeen.get(), stop, status);
    if (!reaped) {
      // Still in an uninterruptible wait: reaped once it ends, without
      // holding up this thread.
      std::thread([pid] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  if (stopped) {
    LibraryCheck check;
    check.outcome = LibraryCheck::Outcome::Stopped;
    return check;
  }
  if (!ended && !lost) {
    LibraryCheck check;
    check.outcome = LibraryCheck::Outcome::TimedOut;
    check.message = "did not end within " + Seconds(bound) + " s and was ended";
    if (!reaped) check.message = "did not end within " + Seconds(bound) + " s, nor when it was killed";
    return check;
  }
  if (resultOpen) Drain(resultRead.get(), result, kMaxResultBytes);
  if (errorOpen) Drain(errorRead.get(), errors, kMaxErrorBytes);
  if (lost || !reaped) return Failed("the end of the checking process could not be seen");

  LibraryCheck check;
  if (WIFSIGNALED(status)) {
    check.outcome = LibraryCheck::Outcome::Crashed;
    check.signal = WTERMSIG(status);
    return check;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  bool haveFile = false, loadedMark = false;
  std::string change;
  const bool readable =
      result.size() <= kMaxResultBytes && ParseResult(result, check, haveFile, loadedMark, change);
  if (readable && code == 0 && loadedMark && haveFile) {
    check.outcome = change.empty() ? LibraryCheck::Outcome::Loaded : LibraryCheck::Outcome::Changed;
    check.message = change;
    return check;
  }
  if (readable && code == kCheckRefused && !check.message.empty()) {
    check.outcome = LibraryCheck::Outcome::Refused;
    return check;
  }
  std::string why = "the checking process ended with code " + std::to_string(code) + " without a result";
  if (const std::string said = FirstLine(errors); !said.empty()) why += " (it wrote \"" + said + "\")";
  return Failed(why);
}
