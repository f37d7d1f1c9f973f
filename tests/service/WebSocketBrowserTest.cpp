// A web page in headless Chromium connects to the WebSocket server and
// counts the frames it receives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/FrameJson.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/service/WebSocketTestSupport.h"

extern char** environ;

namespace {

using namespace wstest;

constexpr const char* kChromium = "/usr/bin/chromium";

// The page: checks the greeting, then counts frame documents (each must
// carry hands, pointables and a rising id) and reports on the console.
std::string Page(int port, int frames) {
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
// children (one process group) are killed when the object goes away.
class BrowserProcess {
 public:
  BrowserProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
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

class WebSocketBrowserTest : public WebSocketFixture {};

TEST_F(WebSocketBrowserTest, HeadlessChromiumCountsFrames) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is missing (scripts/setup installs chromium)";
  const int port = FreePort();
  StartServer(port);

  fixtures::TempDir dir;
  const int frames = 30;
  fixtures::WriteFile(dir / "page.html", Page(port, frames));

  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    TrackedPointable tool;
    tool.id = 4;
    tool.tool = true;
    tool.width = 3;
    for (int64_t id = 1; !stop; ++id) {
      Server()->Broadcast(FrameJsonText(id, id * 1000, {}, {}, {tool}, HandTransform{}));
      std::this_thread::sleep_for(5ms);
    }
  });

  BrowserProcess browser({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                          "--user-data-dir=" + (dir / "profile").string(), "--enable-logging=stderr", "--v=0",
                          "file://" + (dir / "page.html").string()});
  ASSERT_TRUE(browser.started());
  std::string seen;
  const bool greeted = browser.WaitForLine("\"greeting ", 60s, seen);
  const bool counted = greeted && browser.WaitForLine("\"counted " + std::to_string(frames) + " frames\"", 60s, seen);
  stop = true;
  feeder.join();
  EXPECT_TRUE(greeted) << seen;
  EXPECT_NE(seen.find("\"greeting {\"version\":1}\""), std::string::npos) << seen;
  EXPECT_TRUE(counted) << seen;
  EXPECT_EQ(seen.find("bad frame"), std::string::npos) << seen;
}

}  // namespace
