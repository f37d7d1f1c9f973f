// A WebSocket server endpoint (server role, plain TCP) and its event loop,
// on websocketpp with Boost.Asio. The library's headers are not valid C++20,
// so its one source is built as C++17 and this header names none of its
// types.
//
// Threading: Run drives the event loop on the calling thread; the handlers
// and every Send and BufferedAmount run there. Stop and Post may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class WebSocketEndpoint {
 public:
  // A connection's handle, ordered with std::owner_less (the library's own
  // handle type).
  using Connection = std::weak_ptr<void>;
  struct Handlers {
    std::function<void(const Connection&)> open;   // after the opening handshake
    std::function<void(const Connection&)> close;  // an opened connection ended
    std::function<void(const Connection&, const std::string&)> message;
  };

  // Access and error logging off; an incoming message longer than
  // `maxIncomingMessage` bytes closes its connection. Throws on failure.
  WebSocketEndpoint(Handlers handlers, size_t maxIncomingMessage);
  ~WebSocketEndpoint();
  WebSocketEndpoint(const WebSocketEndpoint&) = delete;
  WebSocketEndpoint& operator=(const WebSocketEndpoint&) = delete;

  // Listens on `port` of the interface: "*" every IPv4 interface, otherwise
  // the first address the name resolves to. Throws std::runtime_error with
  // the reason when that fails.
  void Listen(const std::string& interfaceName, uint16_t port);
  // Accepts and serves connections until Stop.
  void Run();
  // Ends Run (also when called before it).
  void Stop();
  // Runs `task` on the event loop.
  void Post(std::function<void()> task);

  // Queues `text` as a text message; false when the connection is gone.
  bool Send(const Connection& connection, const std::string& text);
  // Bytes queued on the connection and not yet handed to the socket; 0 for
  // a connection that is gone.
  size_t BufferedAmount(const Connection& connection) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
