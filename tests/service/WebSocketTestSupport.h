// WebSocket test helpers: a free loopback port, polling, and a fixture that
// runs the WebSocket thread's body with logging into a string.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/Logging.h"
#include "service/WebSocketServer.h"
#include "tests/fixtures/WebSocketClient.h"

namespace wstest {

using namespace std::chrono_literals;
using fixtures::WebSocketClient;

// Polls `done` until it holds or `timeout` passes.
template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds timeout = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

using fixtures::FreePort;

// Runs RunWebSocketServer on a thread with fresh defaults, the given port and
// logging into `log`.
class WebSocketFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterConfigDefaults();
    ASSERT_TRUE(SetConfigValue("print_timestamps_in_log", Value(false), false));
    ASSERT_TRUE(SetConfigValue("debug_output_level", Value(3), false));
    ASSERT_TRUE(SetConfigValue("debug_output_mode", Value("custom"), false));
    ReadLogSettings();
    SetCustomLogStream(&log);
    StartLogging();
  }
  void TearDown() override {
    StopServer();
    StopLogging();
    SetCustomLogStream(nullptr);
    RegisterConfigDefaults();
    ReadLogSettings();
  }

  // Starts the thread on `port`; waits until the server listens unless the
  // port is refused (then the thread ends by itself).
  void StartServer(int port, bool expectListening = true) {
    ASSERT_TRUE(SetConfigValue("websockets_port", Value(port), false));
    thread_ = std::thread([this] {
      RunWebSocketServer(logClient_, [this](const std::shared_ptr<WebSocketServer>& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        server_ = s;
      });
      finished_ = true;
    });
    if (expectListening) {
      ASSERT_TRUE(WaitUntil([&] { return Server() && Server()->Listening(); })) << "server did not listen";
    }
  }
  std::shared_ptr<WebSocketServer> Server() {
    std::lock_guard<std::mutex> lock(mutex_);
    return server_;
  }
  void StopServer() {
    if (!thread_.joinable()) return;
    if (auto s = Server()) s->Stop();
    thread_.join();
  }
  // The log lines so far (logging is stopped and started again to flush).
  std::string LogText() {
    StopLogging();
    const std::string text = log.str();
    StartLogging();
    return text;
  }

  std::ostringstream log;
  std::atomic<bool> finished_{false};

 private:
  LogClient logClient_;
  std::thread thread_;
  std::mutex mutex_;
  std::shared_ptr<WebSocketServer> server_;
};

}  // namespace wstest
