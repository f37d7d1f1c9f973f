// Link clients for the service's tests: a request client on "CommandLink"
// and an event client on "EventLink", both polled with deadlines so that a
// silent service fails a test instead of hanging it, and builders of the
// request envelopes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messages/MessageIO.h"
#include "runtime/LinkStreams.h"
#include "runtime/LinkTable.h"
#include "runtime/ValueMessages.h"
#include "runtime/Value.h"

namespace servicetest {

using Vorn::Message::Message;
using Vorn::Message::Request;
using Vorn::Message::Response;
using namespace std::chrono_literals;

// Streams whose reads never wait (the library's Req and Sub streams would).
inline std::unique_ptr<LinkStreams> PolledStreams(LinkHandle handle) {
  auto streams = std::make_unique<LinkStreams>();
  streams->input = std::make_unique<LinkEndpointCopyInputStream>(handle, false);
  streams->output = std::make_unique<LinkEndpointCopyOutputStream>(handle);
  return streams;
}

// Polls `read` until it yields a message or the deadline passes; `pump` runs
// before each poll (to drive a server on the test's thread).
inline bool PollMessage(LinkStreams& streams, Message& out, std::chrono::milliseconds timeout,
                        const std::function<void()>& pump = {}) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pump) pump();
    const LinkRead r = ReadLinkMessage(out, streams);
    if (r == LinkRead::kMessage) return true;
    if (r == LinkRead::kMalformed) {
      out.Clear();
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class RequestClient {
 public:
  RequestClient() : handle_(LinkOpen("CommandLink", kLinkReq)) {
    if (handle_ != nullptr) streams_ = PolledStreams(handle_);
  }
  ~RequestClient() {
    streams_.reset();
    if (handle_ != nullptr) LinkClose(handle_);
  }
  bool ok() const { return handle_ != nullptr; }
  LinkHandle handle() const { return handle_; }

  // Sends `request` and waits for its reply; false when none came.
  bool Exchange(const Message& request, Message& reply, std::chrono::milliseconds timeout = 10000ms,
                const std::function<void()>& pump = {}) {
    if (!WriteLinkMessage(*streams_, request)) return false;
    return PollMessage(*streams_, reply, timeout, pump);
  }
  bool Receive(Message& reply, std::chrono::milliseconds timeout = 10000ms, const std::function<void()>& pump = {}) {
    return PollMessage(*streams_, reply, timeout, pump);
  }

  uint32_t session = 0;

 private:
  LinkHandle handle_ = nullptr;
  std::unique_ptr<LinkStreams> streams_;
};

class EventClient {
 public:
  EventClient() : handle_(LinkOpen("EventLink", kLinkSub)) {
    if (handle_ != nullptr) streams_ = PolledStreams(handle_);
  }
  ~EventClient() {
    streams_.reset();
    if (handle_ != nullptr) LinkClose(handle_);
  }
  bool ok() const { return handle_ != nullptr; }
  // The next event whose type is `type` (400 frame, 403 configuration).
  bool NextEvent(int type, Message& out, std::chrono::milliseconds timeout = 10000ms,
                 const std::function<void()>& pump = {}) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (!PollMessage(*streams_, out, 50ms, pump)) continue;
      if (out.has_event() && int(out.event().type()) == type) return true;
    }
    return false;
  }

 private:
  LinkHandle handle_ = nullptr;
  std::unique_ptr<LinkStreams> streams_;
};

// Sends command `command` on "ControllerLink" (as registered), with `text`
// as its second part unless `withText` is false; true once it was handed on.
inline bool SendControllerCommand(int32_t command, const std::string& text, bool withText = true) {
  LinkHandle push = LinkOpen("ControllerLink", kLinkPush);
  if (push == nullptr) return false;
  const uint8_t part[8] = {0, 0, 0, 0, uint8_t(command), uint8_t(command >> 8), uint8_t(command >> 16),
                           uint8_t(command >> 24)};
  LinkSendOn(push, part, 8, withText);
  if (withText) LinkSendOn(push, text.data(), int32_t(text.size()), false);
  std::this_thread::sleep_for(300ms);  // delivered before the socket goes
  LinkClose(push);
  return true;
}

inline Message MakeRequest(Request::RequestType type, uint32_t session) {
  Message m;
  m.set_type(Message::MESSAGE_REQUEST);
  m.mutable_request()->set_type(type);
  if (session != 0) m.mutable_request()->set_session_id(session);
  return m;
}

inline Message Authenticate(uint32_t version) {
  Message m = MakeRequest(Request::REQUEST_AUTHENTICATE, 0);
  m.mutable_request()->mutable_authenticate_request()->set_version(version);
  return m;
}

inline Message Subscribe(uint32_t session, const std::vector<std::string>& names, bool subscribe = true) {
  Message m = MakeRequest(Request::REQUEST_EVENTS, session);
  auto* events = m.mutable_request()->mutable_event_request();
  for (const std::string& name : names) events->add_events(name);
  events->set_subscribe(subscribe);
  return m;
}

inline Message SetConfig(uint32_t session, const Value::Object& values) {
  Message m = MakeRequest(Request::REQUEST_SET_CONFIG, session);
  FillConfigSettings(values, m.mutable_request()->mutable_config_settings());
  m.mutable_request()->mutable_config_settings();  // present even when empty
  return m;
}

inline Message GetConfig(uint32_t session, const std::vector<std::string>& keys) {
  Message m = MakeRequest(Request::REQUEST_GET_CONFIG, session);
  auto* out = m.mutable_request()->mutable_config_keys();
  for (const std::string& key : keys) out->add_keys(key);
  return m;
}

// The settings of a configuration message as a map.
inline Value::Object SettingsOf(const Vorn::Message::ConfigSettings& settings) {
  Value::Object values;
  ConfigSettingsToValues(settings, &values);
  return values;
}

}  // namespace servicetest
