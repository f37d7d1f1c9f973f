// Sends untrusted bytes to the service's WebSocket server as a connected
// client would, after a valid opening handshake: the first byte chooses
// whether the rest goes out as one text message (even) or as raw bytes of
// the WebSocket framing (odd). Afterwards a well-behaved client must still
// be greeted and receive what the server broadcasts: nothing a client sends
// may crash the server or stop it serving the others.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/Logging.h"
#include "service/WebSocketServer.h"
#include "tests/fixtures/WebSocketClient.h"

namespace {

struct Server {
  int port = 0;
  LogClient log;
  std::mutex lock;
  std::shared_ptr<WebSocketServer> server;
  std::thread thread;
  std::atomic<bool> done{false};

  Server() {
    RegisterConfigDefaults();
    SetConfigValue("debug_output_mode", Value(std::string("none")), false);
    StartLogging();  // the server's log client needs the log thread
    port = fixtures::FreePort();
    SetConfigValue("websockets_port", Value(port), false);
    thread = std::thread([this] {
      RunWebSocketServer(log, [this](const std::shared_ptr<WebSocketServer>& s) {
        std::lock_guard<std::mutex> guard(lock);
        server = s;
      });
      done = true;
    });
    for (int i = 0; i < 1000 && !Listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!Listening()) std::abort();
  }
  std::shared_ptr<WebSocketServer> Get() {
    std::lock_guard<std::mutex> guard(lock);
    return server;
  }
  // At exit, before other static objects go: the event loop ends.
  void Stop() {
    while (!done) {
      if (std::shared_ptr<WebSocketServer> s = Get()) s->Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread.join();
  }
  bool Listening() {
    std::shared_ptr<WebSocketServer> s = Get();
    return s && s->Listening();
  }
};

Server* theServer = nullptr;

Server& GetServer() {
  if (theServer == nullptr) {
    theServer = new Server();  // lives until the process ends
    std::atexit([] { theServer->Stop(); });
  }
  return *theServer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Server& server = GetServer();
  {
    fixtures::WebSocketClient hostile;
    if (!hostile.Connect(server.port)) std::abort();
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
      hostile.SendRaw(bytes);
    } else {
      hostile.SendText(bytes);
    }
    std::string text;
    hostile.Read(text, 20);  // the greeting, or the server's answer to what it got
  }
  // A well-behaved client is greeted and gets a broadcast.
  fixtures::WebSocketClient reader;
  if (!reader.Connect(server.port)) std::abort();
  std::string text;
  if (reader.Read(text) != fixtures::WebSocketClient::Result::Text || text != "{\"version\":1}") std::abort();
  const std::shared_ptr<WebSocketServer> s = server.Get();
  for (int i = 0; i < 500 && s->ConnectionCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s->Broadcast("{\"id\":1}");
  for (;;) {
    const fixtures::WebSocketClient::Result r = reader.Read(text);
    if (r != fixtures::WebSocketClient::Result::Text) std::abort();
    if (text == "{\"id\":1}") break;
  }
  return 0;
}
