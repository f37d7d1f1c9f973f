// Headless Chromium for WebSocket tests: a page that checks the greeting and
// counts frame documents, and the browser as a child process whose console
// lines the test reads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/fixtures/ChildProcess.h"

namespace browsertest {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// The page at ws://127.0.0.1:<port>/: checks the greeting, then counts frame documents (each must
// carry hands, pointables and a rising id) and reports on the console.
inline std::string Page(int port, int frames) {
  return R"(<!doctype html><html><body><script>
let count = 0, lastId = -1, greeted = false;
const ws = new WebSocket("ws://127.0.0.1:)" +
         std::to_string(port) + R"(/");
ws.onmessage = (event) => {
  const doc = JSON.parse(event.data);
  if (!greeted) {
    greeted = true;
    console.log("greeting " + JSON.stringify(doc));
    return;
  }
  if (!Array.isArray(doc.hands) || !Array.isArray(doc.pointables) || !(doc.id > lastId)) {
    console.log("bad frame " + event.data);
    return;
  }
  lastId = doc.id;
  if (++count === )" +
         std::to_string(frames) + R"() console.log("counted " + count + " frames");
};
ws.onerror = () => console.log("websocket error");
</script></body></html>
)";
}

// A child process whose standard error the test reads; it and its own
// children (one process group) are killed when the object goes away, and it
// with the test program (ChildProcess.h).
class BrowserProcess {
 public:
  explicit BrowserProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    fixtures::ChildOptions options;
    options.args = args;
    options.error = fds[1];
    pid_ = fixtures::StartChild(options);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~BrowserProcess() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool started() const { return pid_ > 0; }

  // Reads standard error until a line contains `needle`; false at the
  // timeout or end of output. `seen` collects every line read.
  bool WaitForLine(const std::string& needle, std::chrono::seconds timeout, std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t eol;
      while ((eol = pending_.find('\n')) != std::string::npos) {
        const std::string line = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        seen += line + "\n";
        if (line.find(needle) != std::string::npos) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      pending_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
};

// The command line that opens `page` in a headless browser keeping its
// profile in `profileDir`.
inline std::vector<std::string> HeadlessCommand(const std::string& page, const std::string& profileDir) {
  return {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
          "--user-data-dir=" + profileDir, "--enable-logging=stderr", "--v=0", "file://" + page};
}

}  // namespace browsertest
