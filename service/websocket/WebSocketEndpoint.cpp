/*
 * Runs a plain-TCP WebSocket server on the Asio io_service inside the library's server object. The
 * constructor sets options and handlers, Listen binds and queues the first accept, and Run then
 * blocks its caller while handlers and posted tasks take turns on that thread. Callers hold
 * connections as weak handles that are looked up again at each use, so a closed one gives false or
 * 0 instead of a dangling pointer.
 */
#include "service/websocket/WebSocketEndpoint.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <stdexcept>

namespace {

using Server = websocketpp::server<websocketpp::config::asio>;
using boost::asio::ip::tcp;

// "*" skips the resolver and gives an IPv4 address; a name may resolve to IPv6, so Listen opens
// its probe with address.protocol().
tcp::endpoint ListenAddress(boost::asio::io_service& io, const std::string& interfaceName, uint16_t port) {
  if (interfaceName == "*") return tcp::endpoint(tcp::v4(), port);
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(interfaceName, std::to_string(port), ec);
  if (ec || results.empty())
    throw std::runtime_error("cannot resolve interface \"" + interfaceName + "\": " + ec.message());
  return results.begin()->endpoint();
}

}  // namespace

struct WebSocketEndpoint::Impl {
  Server server;

  Server::connection_ptr Find(const Connection& connection) {
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = server.get_con_from_hdl(connection, ec);
    return ec ? nullptr : con;
  }
};

WebSocketEndpoint::WebSocketEndpoint(Handlers handlers, size_t maxIncomingMessage) : impl_(std::make_unique<Impl>()) {
  Server& s = impl_->server;
  s.clear_access_channels(websocketpp::log::alevel::all);
  s.clear_error_channels(websocketpp::log::elevel::all);
  s.init_asio();
  // Lets a restarted server bind while connections of the previous run still linger in TIME_WAIT.
  s.set_reuse_addr(true);
  s.set_max_message_size(maxIncomingMessage);
  // Frames are small and go out one by one: without this each would wait
  // for the client's delayed acknowledgement of the previous one.
  s.set_socket_init_handler([](websocketpp::connection_hdl, boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
  });
  if (handlers.open) s.set_open_handler(handlers.open);
  if (handlers.close) s.set_close_handler(handlers.close);
  if (handlers.message)
    s.set_message_handler([m = handlers.message](websocketpp::connection_hdl h, Server::message_ptr msg) {
      // `m` is the lambda's own copy, because `handlers` ends with the constructor.
      m(h, msg->get_payload());
    });
}

WebSocketEndpoint::~WebSocketEndpoint() = default;

void WebSocketEndpoint::Listen(const std::string& interfaceName, uint16_t port) {
  Server& s = impl_->server;
  boost::system::error_code bec;
  const tcp::endpoint address = ListenAddress(s.get_io_service(), interfaceName, port);
  // Bound by hand first so that the failure carries the system's reason;
  // the probe is closed again before the endpoint binds.
  {
    // Sets the same reuse option as the real listener, or it could refuse a port that listen would
    // get. Each step runs only while bec is clear, so the first failure is the one reported.
    tcp::acceptor probe(s.get_io_service());
    probe.open(address.protocol(), bec);
    if (!bec) probe.set_option(tcp::acceptor::reuse_address(true), bec);
    if (!bec) probe.bind(address, bec);
    if (bec) throw std::runtime_error("cannot listen on " + interfaceName + " port " + std::to_string(port) + ": " +
                                      bec.message());
  }
  websocketpp::lib::error_code ec;
  s.listen(address, ec);
  if (ec)
    throw std::runtime_error("cannot listen on " + interfaceName + " port " + std::to_string(port) + ": " +
                             ec.message());
  s.start_accept(ec);
  if (ec) throw std::runtime_error("cannot accept connections: " + ec.message());
}

// Needs Listen first: an io_service without pending work returns from run at once.
void WebSocketEndpoint::Run() { impl_->server.run(); }

void WebSocketEndpoint::Stop() { impl_->server.stop(); }

void WebSocketEndpoint::Post(std::function<void()> task) {
  boost::asio::post(impl_->server.get_io_service(), std::move(task));
}

bool WebSocketEndpoint::Send(const Connection& connection, const std::string& text) {
  Server::connection_ptr con = impl_->Find(connection);
  if (!con) return false;
  // send returns an error code, so true means queued, not delivered.
  return !con->send(text, websocketpp::frame::opcode::text);
}

// A gone connection counts as 0, so it passes SendToAll's backlog test and is then turned down by
// Send.
size_t WebSocketEndpoint::BufferedAmount(const Connection& connection) const {
  Server::connection_ptr con = impl_->Find(connection);
  return con ? con->get_buffered_amount() : 0;
}
