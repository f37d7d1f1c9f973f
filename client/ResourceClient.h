// The request side of a client's link to the service: the "CommandLink"
// request socket (TCP 6438) and the "EventLink" subscribe socket (TCP 6439),
// the session id, one blocking exchange per request, and event reads. A
// service on other ports is reached through "VORN_SERVICE_PORTS".
//
// Every request first makes sure a session exists (authenticating when none
// is held) and calls the connect handler, after the request, when it made
// one. A request gives up when no reply comes within the request timeout;
// the request socket is then reopened, since it cannot send again before a
// reply. A session ends when a keep-alive fails or no event arrives for one
// heartbeat period (500 ms), unless a debugger is attached.
//
// Threading: the request lock serialises requests and the opening and
// closing of the endpoints; event reads take only the event lock, so
// requests and event reads never wait for each other. The handlers are
// called without the request lock. close() ends a request that waits for
// its reply at once, so a controller ends quickly while no service answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messages/MessageIO.h"
#include "runtime/LinkStreams.h"
#include "runtime/Value.h"

namespace Vorn {

class Heartbeat;

inline constexpr uint32_t kClientProtocolVersion = 2234;
inline constexpr int32_t kCommandLinkPort = 6438;
inline constexpr int32_t kEventLinkPort = 6439;

// Fills the text fields "username", "password", "app_key" and the number
// "version" of `request` from the entries of `values` that name them.
void AuthenticateRequestFromValues(const Value::Object& values, Message::AuthenticateRequest* request);

class ResourceClient {
 public:
  using Handler = std::function<void()>;

  ResourceClient();
  ~ResourceClient();
  ResourceClient(const ResourceClient&) = delete;
  ResourceClient& operator=(const ResourceClient&) = delete;

  // Opens both endpoints for `host` unless they exist, stores the handlers
  // and marks the link open.
  void openLinkEndpoints(const std::string& host, Handler connect, Handler disconnect);

  // Requests 204, 202, 203 (no keys: every setting) and 205.
  bool requestEvents(const std::vector<std::string>& names, bool subscribe);
  bool setConfig(const Value::Object& values);
  bool getConfig(Message::ConfigSettings& out, const std::vector<std::string>& keys = {});
  bool requestViewFrustum(std::vector<double>& out);
  // Request 201; a failure drops the session and authenticates afresh.
  // Without a session only authenticates. True when a session is held
  // afterwards (the heartbeat may have dropped it meanwhile).
  bool keepAlive();
  // The heartbeat's callback: drops the session unless a debugger is attached.
  void onHeartbeatTimeout();

  // Reads one message from "EventLink", waiting at most kEventWaitMs; true
  // when an event envelope was read.
  bool receiveEvent(Message::Message& message);

  // Marks the link closed and forgets the handlers; requests then fail,
  // one waiting for its reply included.
  void close();
  // Closes both endpoints, drops the session and the heartbeat.
  void closeLinkEndpoints();

  bool hasSession() const { return sessionId_.load() != 0; }
  uint32_t sessionId() const { return sessionId_.load(); }
  // How many sessions this link has made: it grows before a new session id
  // is stored. A reader takes hasSession() first and this count second: a
  // held session is then never paired with a count older than its own (a
  // count taken first could be, when a new session is made in between).
  uint64_t sessionsMade() const { return sessionsMade_.load(); }

  // How long a request waits for its reply (milliseconds); process-wide.
  static void setRequestTimeout(int milliseconds);
  static int requestTimeout();
  // The service's ports that links opened from now on connect to: the ones
  // set here, else those of "VORN_SERVICE_PORTS" (runtime/ServicePorts.h),
  // else 6438 and 6439. Setting 0 returns to that choice.
  static void setServicePorts(int32_t command, int32_t event);
  static void servicePorts(int32_t& command, int32_t& event);
  static constexpr int kEventWaitMs = 100;

 protected:
  // With the request lock held: true when a session is held afterwards.
  bool authenticate();

 private:
  // Sends `request` and reads the reply into `reply`; true when the reply is
  // a response envelope with a response of status 0. Request lock held.
  bool exchange(const Message::Message& request, Message::Message& reply);
  // Waits for the reply to the request just sent: true when it can be read,
  // false when the request time-out passed or the link is closing.
  bool awaitReply();
  // The shape of requests 202 to 205: authenticate, build and exchange, then
  // the connect handler when the session is new.
  template <typename Fill, typename Take>
  bool request(Message::Request::RequestType type, Fill fill, Take take);
  void reopenCommandLink();
  Handler connectHandler();
  Handler disconnectHandler();

  std::string host_;
  int32_t commandPort_ = kCommandLinkPort;
  int32_t eventPort_ = kEventLinkPort;
  LinkHandle commandHandle_ = nullptr;
  std::unique_ptr<LinkStreams> commandStreams_;
  LinkHandle eventHandle_ = nullptr;
  std::unique_ptr<LinkStreams> eventStreams_;
  std::unique_ptr<Heartbeat> heartbeatOwner_;
  std::atomic<Heartbeat*> heartbeat_{nullptr};
  std::atomic<uint32_t> sessionId_{0};
  std::atomic<uint64_t> sessionsMade_{0};
  std::mutex requestLock_;
  std::mutex eventLock_;
  std::mutex handlerLock_;  // over the two handlers only, held just to copy them
  Handler connect_;
  Handler disconnect_;
  std::atomic<bool> open_{false};
  LinkWaker closing_;  // raised by close(), cleared when the link opens again
};

}  // namespace Vorn
