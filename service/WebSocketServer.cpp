#include "service/WebSocketServer.h"

#include <cmath>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "runtime/ConfigStore.h"
#include "runtime/Json.h"
#include "runtime/LinkTable.h"
#include "runtime/Logging.h"

// Ties the endpoint to the server for the endpoint's life: the server drops
// its connections and its endpoint pointer before the endpoint goes away.
struct WebSocketServer::EndpointScope {
  EndpointScope(WebSocketServer& s, WebSocketEndpoint& e) : server(s) {
    std::lock_guard<std::mutex> post(server.postLock_);
    std::lock_guard<std::mutex> lock(server.mutex_);
    server.endpoint_ = &e;
    if (server.stopRequested_) e.Stop();  // a stop asked before the endpoint existed
  }
  ~EndpointScope() {
    server.listening_ = false;
    std::lock_guard<std::mutex> post(server.postLock_);
    std::lock_guard<std::mutex> lock(server.mutex_);
    server.endpoint_ = nullptr;
    server.connections_.clear();
  }
  WebSocketServer& server;
};

void WebSocketServer::OnOpen(const WebSocketEndpoint::Connection& connection) {
  SendGreeting(connection);
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.insert(connection);
}

void WebSocketServer::OnClose(const WebSocketEndpoint::Connection& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(connection);
}

void WebSocketServer::OnMessage(const WebSocketEndpoint::Connection&, const std::string&) {}

void WebSocketServer::SendGreeting(const WebSocketEndpoint::Connection& connection) {
  WebSocketEndpoint* endpoint;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    endpoint = endpoint_;
  }
  if (endpoint) endpoint->Send(connection, kWebSocketGreeting);
}

void WebSocketServer::Broadcast(std::string text) {
  // The post wakes the event loop, whose SendToAll takes the connection
  // set's mutex at once: that mutex is let go before the post, or the woken
  // thread would sleep on it again (two more switches per frame).
  std::lock_guard<std::mutex> post(postLock_);
  WebSocketEndpoint* endpoint;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!endpoint_ || connections_.empty()) return;
    endpoint = endpoint_;
  }
  if (pending_.load() >= kWebSocketPendingBroadcasts) {
    ++dropped_;
    return;
  }
  ++pending_;
  auto payload = std::make_shared<const std::string>(std::move(text));
  endpoint->Post([self = shared_from_this(), payload] {
    self->SendToAll(*payload);
    --self->pending_;
  });
}

void WebSocketServer::SendToAll(const std::string& text) {
  // Sent to without the mutex: a failing send may close its connection,
  // whose close handler takes the mutex.
  WebSocketEndpoint* endpoint;
  std::vector<WebSocketEndpoint::Connection> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    endpoint = endpoint_;
    targets.assign(connections_.begin(), connections_.end());
  }
  if (!endpoint) return;
  // Send queues are only touched on the event loop, so their sizes are exact here.
  for (const WebSocketEndpoint::Connection& c : targets) {
    if (endpoint->BufferedAmount(c) > kWebSocketBacklogLimit) {
      ++skipped_;
      continue;
    }
    endpoint->Send(c, text);
  }
}

size_t WebSocketServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

bool WebSocketServer::HasNoConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.empty();
}

void WebSocketServer::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopRequested_ = true;
  if (endpoint_) endpoint_->Stop();
}

bool ReadWebSocketPort(int32_t& port, std::string& shown) {
  Value v;
  LoadAttribute("websockets_port", v);
  shown = WriteJsonString(v, /*escapeSlash=*/false, /*pretty=*/false);
  if (shown.size() > 40) {
    size_t cut = 40;  // not inside a UTF-8 sequence
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut) + "...";
  }
  port = 0;
  double d = 0;
  if (v.isNumber()) {
    d = v.toDouble();
  } else if (const std::string* text = v.as<std::string>()) {
    // A number written as text, as the settings have always read it; the
    // whole text must be the number.
    if (text->empty() || text->size() > 5 ||
        text->find_first_not_of("0123456789") != std::string::npos)
      return false;
    d = std::stod(*text);
  } else {
    return false;
  }
  if (!(d >= 1 && d <= 65535) || d != std::floor(d)) return false;
  port = static_cast<int32_t>(d);
  return true;
}

bool RunWebSocketServer(LogClient& log,
                        const std::function<void(const std::shared_ptr<WebSocketServer>&)>& publish) {
  OpenLogClient(log);
  int32_t port = 0;
  std::string shown;
  if (!ReadWebSocketPort(port, shown)) {
    LogWarning(-1, EC_NO_ERROR, log, "Invalid WebSocket port number: " + shown);
    return false;
  }
  const std::shared_ptr<WebSocketServer> server = std::make_shared<WebSocketServer>();
  if (publish) publish(server);
  bool listened = false;
  try {
    WebSocketServer* s = server.get();
    WebSocketEndpoint::Handlers handlers;
    handlers.open = [s](const WebSocketEndpoint::Connection& c) { s->OnOpen(c); };
    handlers.close = [s](const WebSocketEndpoint::Connection& c) { s->OnClose(c); };
    handlers.message = [s](const WebSocketEndpoint::Connection& c, const std::string& m) { s->OnMessage(c, m); };
    WebSocketEndpoint endpoint(std::move(handlers), kWebSocketMaxIncomingMessage);
    WebSocketServer::EndpointScope scope(*server, endpoint);

    endpoint.Listen(LinkBindInterface(), static_cast<uint16_t>(port));
    listened = true;
    // Said once the port is open, and before Listening turns true, so whoever
    // sees the server listen finds the line already written.
    LogInfo(-1, log, "WebSocket server on port " + std::to_string(port));
    server->listening_ = true;
    endpoint.Run();
  } catch (const std::exception& e) {
    LogCritical(EC_NO_ERROR, log, std::string("WebSocket exception: ") + e.what());
    if (!listened) server->listenFailed_ = true;
  }
  return true;
}
