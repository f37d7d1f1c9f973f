/*
 * Sends requests to the service over one socket and reads its events from another. A public
 * request goes through request(), which takes requestLock_, gets a session from authenticate() and
 * hands the message to exchange(); there a failed write or a missing reply replaces the socket.
 * The session id is the shared state: authenticate() stores it, while keepAlive() and the
 * heartbeat's callback clear it, the latter without the request lock, so it is atomic. Nothing is
 * sent before openLinkEndpoints(). Calling close() before closeLinkEndpoints() spares the latter
 * the wait for a pending reply.
 */
#include "client/ResourceClient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "client/Heartbeat.h"
#include "client/Implementations.h"
#include "client/ProcessInfo.h"
#include "runtime/ServicePorts.h"
#include "runtime/ValueMessages.h"

namespace Vorn {

namespace {

std::atomic<int> requestTimeoutMs{2000};
std::atomic<int32_t> commandPortSet{0};  // 0: from the environment or the standard port
std::atomic<int32_t> eventPortSet{0};

// Registering a name and opening it happen together, so that links of
// different hosts (which share the names) do not mix.
std::mutex& OpenLock() {
  // Allocated once and never deleted, so links can still use it while static objects are destroyed
  // at exit.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

LinkHandle OpenLink(const std::string& host, const char* name, LinkPattern pattern, int32_t port,
                    LinkType type, int receiveTimeoutMs) {
  std::lock_guard<std::mutex> guard(OpenLock());
  LinkRegister(host, kLinkTransportTcp, name, pattern, port);
  LinkHandle handle = LinkOpen(name, type);
  if (handle) LinkSetTimeoutsOn(handle, receiveTimeoutMs, receiveTimeoutMs);
  return handle;
}

// has_response() is tested because an absent response reads as a default message, whose status
// could pass for success.
bool IsSuccess(const Message::Message& reply) {
  return reply.type() == Message::Message::MESSAGE_RESPONSE && reply.has_response() &&
         reply.response().status() == 0;
}

}  // namespace

// An entry that is absent leaves its field unset: authenticate() passes only "version", so no user
// name, password or app key is sent.
void AuthenticateRequestFromValues(const Value::Object& values, Message::AuthenticateRequest* request) {
  if (!request) return;
  if (auto it = values.find("username"); it != values.end()) request->set_username(it->second.toString());
  if (auto it = values.find("password"); it != values.end()) request->set_password(it->second.toString());
  if (auto it = values.find("app_key"); it != values.end()) request->set_app_key(it->second.toString());
  if (auto it = values.find("version"); it != values.end()) request->set_version(it->second.toUInt());
}

void ResourceClient::setRequestTimeout(int milliseconds) { requestTimeoutMs = milliseconds; }

void ResourceClient::setServicePorts(int32_t command, int32_t event) {
  commandPortSet = command;
  eventPortSet = event;
}

void ResourceClient::servicePorts(int32_t& command, int32_t& event) {
  command = kCommandLinkPort;
  event = kEventLinkPort;
  // The ports count only as a pair: after setServicePorts(7000, 0) both come from
  // ServicePortsFromEnvironment().
  if (commandPortSet > 0 && eventPortSet > 0) {
    command = commandPortSet;
    event = eventPortSet;
  } else {
    const ServicePorts ports = ServicePortsFromEnvironment();
    command = ports.command;
    event = ports.event;
  }
}
int ResourceClient::requestTimeout() { return requestTimeoutMs; }

ResourceClient::ResourceClient() = default;

ResourceClient::~ResourceClient() = default;

// Returns a copy, so that the caller can run it with no handler lock held while close() clears the
// member.
ResourceClient::Handler ResourceClient::connectHandler() {
  std::lock_guard<std::mutex> guard(handlerLock_);
  return connect_;
}

ResourceClient::Handler ResourceClient::disconnectHandler() {
  std::lock_guard<std::mutex> guard(handlerLock_);
  return disconnect_;
}

void ResourceClient::openLinkEndpoints(const std::string& host, Handler connect, Handler disconnect) {
  std::lock_guard<std::mutex> guard(requestLock_);
  // While any endpoint exists, a further call keeps the sockets, the host and the ports; `host` is
  // then ignored and only the handlers and the open mark change.
  if (!commandHandle_ && !commandStreams_ && !eventHandle_ && !eventStreams_) {
    SilenceMessageLog();
    LinkInit();
    host_ = host;
    // The ports are chosen once here and kept, so reopenCommandLink() returns to the same service
    // even after a later setServicePorts().
    servicePorts(commandPort_, eventPort_);
    commandHandle_ = OpenLink(host_, "CommandLink", kLinkPatternRequestReply, commandPort_, kLinkReq,
                              requestTimeoutMs.load());
    if (commandHandle_) commandStreams_ = CreateLinkStreams(commandHandle_);
    eventHandle_ =
        OpenLink(host_, "EventLink", kLinkPatternPublishSubscribe, eventPort_, kLinkSub, kEventWaitMs);
    if (eventHandle_) {
      // receiveEvent() reads this pointer on other threads under the event lock alone, so holding
      // the request lock is not enough here.
      std::lock_guard<std::mutex> events(eventLock_);
      eventStreams_ = CreateLinkStreams(eventHandle_);
    }
    heartbeatOwner_ = std::make_unique<Heartbeat>();
    heartbeat_ = heartbeatOwner_.get();
  }
  {
    std::lock_guard<std::mutex> handlers(handlerLock_);
    connect_ = std::move(connect);
    disconnect_ = std::move(disconnect);
  }
  closing_.Clear();
  open_ = true;
}

// Call with the request lock held. The session id is left alone, so the next request goes out on
// the new socket under the same session.
void ResourceClient::reopenCommandLink() {
  DestroyLinkStreams(commandStreams_);
  if (commandHandle_) LinkClose(commandHandle_);
  commandHandle_ = OpenLink(host_, "CommandLink", kLinkPatternRequestReply, commandPort_, kLinkReq,
                            requestTimeoutMs.load());
  if (commandHandle_) commandStreams_ = CreateLinkStreams(commandHandle_);
}

bool ResourceClient::awaitReply() {
  // A close while the reply is awaited ends the wait (a closing link needs
  // no answer). The waker stays raised until the link opens again, so no
  // further request waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(requestTimeoutMs.load());
  for (;;) {
    // The time left is computed anew in each round, so a wait cut short does not lengthen the
    // total: with 2000 ms allowed and an interruption after 300 ms, the next wait lasts at most
    // 1700 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    switch (LinkWaitOn(commandHandle_, false, &closing_, int(std::max<int64_t>(left.count(), 0)))) {
      case kLinkWaitReady:
        return true;
      case kLinkWaitWoken:
        return false;
      case kLinkWaitFailed:
        return true;  // the read reports what is wrong with the link
      case kLinkWaitTimedOut:
        // The cast drops fractions, so 0.4 ms left counts as 0 and ends the wait here instead of
        // looping with waits of zero length.
        if (left.count() <= 0 || std::chrono::steady_clock::now() >= deadline) return false;
        break;  // a signal ended the wait early
    }
  }
}

bool ResourceClient::exchange(const Message::Message& request, Message::Message& reply) {
  if (!commandStreams_) return false;
  if (!WriteLinkMessage(*commandStreams_, request)) {
    reopenCommandLink();
    return false;
  }
  const LinkRead read = awaitReply() ? ReadLinkMessage(reply, *commandStreams_) : LinkRead::kNothing;
  if (read == LinkRead::kNothing) {
    // No reply in time: the request socket waits for it forever, so it is
    // replaced by a fresh one.
    reopenCommandLink();
    return false;
  }
  // A reply that did arrive completes the socket's turn even when it is refused here, so the
  // socket is kept and can send again.
  return read == LinkRead::kMessage && IsSuccess(reply);
}

bool ResourceClient::authenticate() {
  if (!open_) return false;
  // A held session costs no traffic, so request() can call this before each message.
  if (sessionId_ != 0) return true;
  Message::Message request;
  request.set_type(Message::Message::MESSAGE_REQUEST);
  request.mutable_request()->set_type(Message::Request::REQUEST_AUTHENTICATE);
  AuthenticateRequestFromValues({{"version", Value(kClientProtocolVersion)}},
                                request.mutable_request()->mutable_authenticate_request());
  Message::Message reply;
  if (exchange(request, reply) && reply.response().has_authenticate_response()) {
    const Message::AuthenticateResponse& answer = reply.response().authenticate_response();
    // Id 0 stands for "no session" throughout the class, so an answer carrying 0 is treated as a
    // failure.
    if (answer.has_session_id() && answer.has_version() && answer.session_id() != 0) {
      ++sessionsMade_;
      sessionId_ = answer.session_id();
      // Replies to requests do not rearm the heartbeat, only what receiveEvent() reads does. A
      // client that stops reading events therefore loses its session even while its requests
      // succeed.
      if (Heartbeat* heartbeat = heartbeat_.load()) heartbeat->start([this] { onHeartbeatTimeout(); });
      return true;
    }
  }
  sessionId_ = 0;
  return false;
}

// `fill` adds the request's own part once type and session id are set. `take` runs only after a
// successful exchange and can still turn the result into false; the callers' output parameters
// therefore stay unchanged when the exchange fails.
template <typename Fill, typename Take>
bool ResourceClient::request(Message::Request::RequestType type, Fill fill, Take take) {
  std::unique_lock<std::mutex> lock(requestLock_);
  // Noted before authenticate() stores a new id; otherwise a session made by this call could not
  // be told from an older one.
  const bool hadSession = sessionId_ != 0;
  if (!authenticate()) return false;
  Message::Message request;
  request.set_type(Message::Message::MESSAGE_REQUEST);
  Message::Request* body = request.mutable_request();
  body->set_type(type);
  body->set_session_id(sessionId_);
  fill(*body);
  Message::Message reply;
  const bool ok = exchange(request, reply) && take(reply.response());
  // The handler is called even when the request itself failed, since the session exists all the
  // same. The lock is released first because it is not recursive: a handler that sends a request
  // would deadlock.
  if (!hadSession) {
    Handler connect = connectHandler();
    lock.unlock();
    if (connect) connect();
  }
  return ok;
}

bool ResourceClient::requestEvents(const std::vector<std::string>& names, bool subscribe) {
  return request(
      Message::Request::REQUEST_EVENTS,
      [&](Message::Request& r) {
        Message::EventRequest* events = r.mutable_event_request();
        events->set_subscribe(subscribe);
        for (const std::string& name : names) events->add_events(name);
      },
      [](const Message::Response&) { return true; });
}

bool ResourceClient::setConfig(const Value::Object& values) {
  return request(
      Message::Request::REQUEST_SET_CONFIG,
      [&](Message::Request& r) { FillConfigSettings(values, r.mutable_config_settings()); },
      [](const Message::Response&) { return true; });
}

bool ResourceClient::getConfig(Message::ConfigSettings& out, const std::vector<std::string>& keys) {
  return request(
      Message::Request::REQUEST_GET_CONFIG,
      [&](Message::Request& r) {
        Message::ConfigKeys* list = r.mutable_config_keys();
        for (const std::string& key : keys) list->add_keys(key);
      },
      [&](const Message::Response& response) {
        if (!response.has_config_settings()) return false;
        // MergeFrom adds to what is there, so settings left in `out` by the caller would otherwise
        // survive.
        out.Clear();
        out.MergeFrom(response.config_settings());
        return true;
      });
}

bool ResourceClient::requestViewFrustum(std::vector<double>& out) {
  return request(
      Message::Request::REQUEST_VIEW_FRUSTUM, [](Message::Request&) {},
      [&](const Message::Response& response) {
        if (!response.has_view_frustum()) return false;
        out = ViewFrustumToDoubles(response.view_frustum());
        return true;
      });
}

bool ResourceClient::keepAlive() {
  std::unique_lock<std::mutex> lock(requestLock_);
  if (open_ && sessionId_ != 0) {
    Message::Message request;
    request.set_type(Message::Message::MESSAGE_REQUEST);
    request.mutable_request()->set_type(Message::Request::REQUEST_KEEP_ALIVE);
    request.mutable_request()->set_session_id(sessionId_);
    Message::Message reply;
    if (exchange(request, reply)) return sessionId_ != 0;
    // Cleared before the heartbeat is stopped: a timeout that comes after this finds 0 and returns
    // without a second disconnect call.
    sessionId_ = 0;
    if (Heartbeat* heartbeat = heartbeat_.load()) heartbeat->stop();
    if (Handler disconnect = disconnectHandler()) {
      lock.unlock();
      disconnect();
      lock.lock();
    }
  }
  // Read only after the lock is taken again: the disconnect handler may have sent a request, which
  // made a session and already called the connect handler.
  const bool hadSession = sessionId_ != 0;
  const bool ok = authenticate();
  if (!hadSession && ok) {
    if (Handler connect = connectHandler()) {
      lock.unlock();
      connect();
    }
  }
  return ok && sessionId_ != 0;
}

// Works without the request lock, so a lost session is noticed even while a request waits for its
// reply.
void ResourceClient::onHeartbeatTimeout() {
  if (!open_ || sessionId_ == 0) return;
  static const bool debugged = DebuggerAttached();  // asked once per process
  Heartbeat* heartbeat = heartbeat_.load();
  if (debugged) {
    // A process halted at a breakpoint reads no events, so under a debugger the period just starts
    // again and the session stays.
    if (heartbeat) heartbeat->rearm();
    return;
  }
  sessionId_ = 0;
  if (heartbeat) heartbeat->stop();
  if (Handler disconnect = disconnectHandler()) disconnect();
}

bool ResourceClient::receiveEvent(Message::Message& message) {
  LinkRead read;
  {
    // Held through the whole read, so closeLinkEndpoints() cannot destroy the streams in use; it
    // may have to wait for the read to end.
    std::lock_guard<std::mutex> guard(eventLock_);
    if (!eventStreams_) return false;
    read = ReadLinkMessage(message, *eventStreams_);
  }
  if (read == LinkRead::kNothing) return false;
  // Anything that arrives shows the service is there: a new period begins.
  if (Heartbeat* heartbeat = heartbeat_.load()) heartbeat->rearm();
  // A message of another type has rearmed the heartbeat but still gives false.
  return read == LinkRead::kMessage && message.type() == Message::Message::MESSAGE_EVENT;
}

void ResourceClient::close() {
  closing_.Wake();  // before the lock, which a request waiting for its reply holds
  std::lock_guard<std::mutex> guard(requestLock_);
  open_ = false;
  std::lock_guard<std::mutex> handlers(handlerLock_);
  // A heartbeat timeout that copies its handler after this gets an empty one and calls nothing; a
  // copy taken earlier may still run.
  connect_ = nullptr;
  disconnect_ = nullptr;
}

void ResourceClient::closeLinkEndpoints() {
  std::unique_ptr<Heartbeat> heartbeat;
  {
    std::lock_guard<std::mutex> guard(requestLock_);
    sessionId_ = 0;
    heartbeat_ = nullptr;
    heartbeat = std::move(heartbeatOwner_);
    DestroyLinkStreams(commandStreams_);
    if (commandHandle_) LinkClose(commandHandle_);
    commandHandle_ = nullptr;
    // Taken after the request lock, as in openLinkEndpoints(); the opposite order in one place
    // could deadlock the two.
    std::lock_guard<std::mutex> events(eventLock_);
    DestroyLinkStreams(eventStreams_);
    if (eventHandle_) LinkClose(eventHandle_);
    eventHandle_ = nullptr;
  }
  heartbeat.reset();  // joins its thread, outside the request lock
}

}  // namespace Vorn
