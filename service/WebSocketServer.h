// The WebSocket server: every tracking frame as one JSON text to each
// connected WebSocket client (server role, plain TCP).
//
// Threading: the endpoint's event loop runs on the WebSocket thread
// (RunWebSocketServer), which opens and closes connections and performs
// every send. Broadcast, ConnectionCount, HasNoConnections and Stop may be
// called from any thread; the connection set is guarded by the server's
// mutex, which Broadcast does not hold while it posts. Broadcast hands the text to the event loop and returns
// at once, so the caller never waits for a client.
//
// Backlog: a client whose unsent data exceeds kWebSocketBacklogLimit bytes
// misses frames until it has caught up, so a client that stops reading costs
// bounded memory and never slows the others. When the event loop itself
// falls behind, texts beyond kWebSocketPendingBroadcasts waiting for it are
// dropped. Incoming messages are dropped;
// one larger than kWebSocketMaxIncomingMessage closes its connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "service/websocket/WebSocketEndpoint.h"

struct LogClient;

inline constexpr size_t kWebSocketBacklogLimit = 256 * 1024;
inline constexpr size_t kWebSocketMaxIncomingMessage = 64 * 1024;
inline constexpr int kWebSocketPendingBroadcasts = 16;
// The first text on every connection.
inline constexpr const char* kWebSocketGreeting = "{\"version\":1}";

class WebSocketServer : public std::enable_shared_from_this<WebSocketServer> {
 public:
  WebSocketServer() = default;
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  // Endpoint callbacks (event loop). A new connection is greeted before it
  // joins the set, so no frame can reach it before the greeting.
  void OnOpen(const WebSocketEndpoint::Connection& connection);
  void OnClose(const WebSocketEndpoint::Connection& connection);
  void OnMessage(const WebSocketEndpoint::Connection& connection, const std::string& payload);  // dropped
  void SendGreeting(const WebSocketEndpoint::Connection& connection);

  // Sends `text` as a text message to every connection of the set, in set
  // order, on the event loop. Nothing without an endpoint or a connection.
  void Broadcast(std::string text);
  size_t ConnectionCount() const;
  bool HasNoConnections() const;

  // True while the endpoint listens.
  bool Listening() const { return listening_.load(); }
  // True once the endpoint has failed to listen on its port (the WebSocket
  // thread has then ended).
  bool ListenFailed() const { return listenFailed_.load(); }
  // Frames not sent to a connection because its backlog was over the limit.
  uint64_t SkippedSends() const { return skipped_.load(); }
  // Texts dropped because too many waited for the event loop.
  uint64_t DroppedBroadcasts() const { return dropped_.load(); }
  // Ends the endpoint's event loop, or keeps it from starting when it has
  // not yet; RunWebSocketServer then returns. The server itself stays usable
  // (without connections).
  void Stop();

 private:
  friend bool RunWebSocketServer(LogClient& log,
                                 const std::function<void(const std::shared_ptr<WebSocketServer>&)>& publish);
  struct EndpointScope;

  void SendToAll(const std::string& text);  // event loop

  // Held by Broadcast while it posts and by the endpoint's scope while it
  // sets or clears the endpoint, so a post never outlives the endpoint; the
  // event loop never takes it, so the thread a post wakes does not find the
  // connection set's mutex held by the poster. Taken before mutex_.
  std::mutex postLock_;
  mutable std::mutex mutex_;
  std::set<WebSocketEndpoint::Connection, std::owner_less<WebSocketEndpoint::Connection>> connections_;
  WebSocketEndpoint* endpoint_ = nullptr;  // while RunWebSocketServer runs it
  bool stopRequested_ = false;
  std::atomic<bool> listening_{false};
  std::atomic<bool> listenFailed_{false};
  std::atomic<int> pending_{0};  // broadcasts posted and not yet sent
  std::atomic<uint64_t> skipped_{0};
  std::atomic<uint64_t> dropped_{0};
};

// Reads "websockets_port": true with `port` set when it is a whole number
// from 1 to 65535 (or a text of only such a number). `shown` is the value as
// JSON text (cut after 40 characters), for messages either way.
bool ReadWebSocketPort(int32_t& port, std::string& shown);

// The WebSocket thread's body. Opens `log`; reads "websockets_port"
// (ReadWebSocketPort) and, when it is no port number, logs the warning
// "Invalid WebSocket port number: <value>" and returns false. Otherwise makes
// the server, hands it to `publish` (before listening, so the caller holds it
// whatever follows), listens on the interface named by "link_bind_interface"
// (loopback by default, "*" for every interface), logs "WebSocket server on
// port <n>" once the port is open, and runs the event loop until Stop; then
// returns true. An exception is logged as the critical record "WebSocket
// exception: <text>" and ends the function; one before the endpoint listened
// marks the server ListenFailed.
bool RunWebSocketServer(LogClient& log, const std::function<void(const std::shared_ptr<WebSocketServer>&)>& publish);
