// The pipeline's WebSocket side: the WebSocket thread runs the server, and
// the pipeline thread broadcasts each frame's JSON text while anybody is
// connected.
#include <chrono>
#include <thread>

#include "runtime/SystemUtilities.h"
#include "service/FrameJson.h"
#include "service/Pipeline.h"
#include "service/WebSocketServer.h"

void Pipeline::RunWebSocketServer() {
  NameThisThread("websocket");
  const bool portValid =
      ::RunWebSocketServer(webSocketLog_, [this](const std::shared_ptr<WebSocketServer>& server) {
        std::lock_guard<std::mutex> lock(webSocketLock_);
        webSocketServer_ = server;
      });
  webSocketPortInvalid_ = !portValid;  // before the thread counts as done
  CloseLogClient(webSocketLog_);
  webSocketDone_ = true;
}

void Pipeline::StopWebSocketServer() {
  // The server may not have entered its event loop yet; a stop before that
  // would be lost, so it is repeated until the thread has ended.
  while (!webSocketDone_) {
    std::shared_ptr<WebSocketServer> server;
    {
      std::lock_guard<std::mutex> lock(webSocketLock_);
      server = webSocketServer_;
    }
    if (server != nullptr) server->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Pipeline::BroadcastFrame() {
  std::shared_ptr<WebSocketServer> server;
  {
    std::lock_guard<std::mutex> lock(webSocketLock_);
    server = webSocketServer_;
  }
  if (server == nullptr || server->HasNoConnections()) return;
  server->Broadcast(FrameJsonText(*tracker_, frameCounter_.load(), timestamp_));
}

std::shared_ptr<WebSocketServer> Pipeline::WebSockets() {
  std::lock_guard<std::mutex> lock(webSocketLock_);
  return webSocketServer_;
}

bool Pipeline::WebSocketStarting() {
  if (!webSocketsEnabled_ || webSocketDone_) return false;
  const std::shared_ptr<WebSocketServer> server = WebSockets();
  return server == nullptr || !server->Listening();
}

bool Pipeline::WebSocketPortInvalid() const { return webSocketPortInvalid_.load(); }

bool Pipeline::WebSocketListenFailed() {
  const std::shared_ptr<WebSocketServer> server = WebSockets();
  return server != nullptr && server->ListenFailed();
}
