// The service end of the client protocol: the reply socket of "CommandLink"
// and the publish socket of "EventLink", the client sessions, and the event
// kinds with the number of sessions subscribed to each. The OR of the bits of
// every subscribed kind selects the parts of each frame event.
//
// Sessions: a client authenticates (request 200, protocol versions 701 to
// 2234) and gets a random non-zero 32-bit id from the system's secure random
// source. Every other request must carry a known id. A session that sends no
// request for kSessionTimeout handling cycles (one cycle per frame) is
// removed, and its subscriptions with it. At most kMaxSessions exist at once;
// authentication beyond that, or while the random source fails, gets no
// session.
//
// Settings over "CommandLink": request 202 cannot change the settings that
// name files or folders, choose the capture source, the interface the
// service listens on or the link key (IsProtectedSetting), and answers 203
// and configuration events never carry secret settings (IsSecretSetting:
// the link key and the device's authentication values).
//
// Threading: every operation runs on the pipeline thread, except the
// accessors marked otherwise; a reader-writer lock guards both tables so
// that the accessors may be called from other threads (tests, diagnostics).
// The two sockets are used by the pipeline thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "messages/Vorn.pb.h"
#include "runtime/LinkStreams.h"
#include "runtime/LinkTable.h"
#include "service/FrameMessages.h"

struct EventSubscription {
  std::string name;
  int32_t bit = 0;
  int32_t count = 0;  // sessions subscribed
};

struct ClientSession {
  std::set<std::string> events;
  uint32_t id = 0;
  uint32_t lastSeen = 0;  // cycle of the last request
};

class LinkServer {
 public:
  static constexpr const char* kCommandLink = "CommandLink";
  static constexpr const char* kEventLink = "EventLink";
  static constexpr uint32_t kSessionTimeout = 1200;
  static constexpr size_t kMaxSessions = 1024;
  static constexpr uint32_t kMinClientVersion = 701;
  static constexpr int kSessionIdAttempts = 8;

  LinkServer();
  // Frees the streams and closes both sockets.
  ~LinkServer();
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  // Opens "CommandLink" (Rep) and "EventLink" (Pub) with their streams and
  // registers the nine event kinds. False when a link could not be opened
  // (the other one is kept).
  bool Open();
  // The links Open could not open, described with their ports ("port 6438
  // (\"CommandLink\"), port 6439 (\"EventLink\")"); empty when both are open.
  std::string UnopenedLinks() const;
  // Adds or overwrites the kind with that bit and no subscribers.
  void AddEventName(const std::string& name, int32_t bit);
  bool IsEventName(const std::string& name) const;
  // A random non-zero id not in the session table (table lock held by the
  // caller); 0 when the random source gave none after kSessionIdAttempts.
  uint32_t NewSessionId();
  // Replaces the secure random source of session ids (tests); an empty one
  // restores it.
  void SetRandomSource(std::function<uint32_t()> source);

  // Answers every request waiting on "CommandLink" without waiting (each one
  // exactly one reply, an unreadable one the empty reply), then expires
  // silent sessions and recomputes the bits.
  void ServiceRequests();
  // Fills `reply` for `request`; false (reply untouched) when the request is
  // not a request envelope.
  bool HandleRequest(const Vorn::Message::Message& request, Vorn::Message::Message* reply);
  // Removes the sessions silent for kSessionTimeout cycles; advances the cycle.
  void ExpireSessions();
  void RecomputeSubscriptionBits();
  // The OR of the bits of every kind with subscribers (any thread).
  int32_t SubscriptionBits() const { return bits_.load(); }

  void SetViewFrustum(const ViewFrustumRecord& record);
  // Writes an event envelope (type 102) on "EventLink"; other messages and a
  // server without the link are ignored. False when nothing was sent.
  bool PublishEvent(const Vorn::Message::Message& message);

  // Settings that request 202 may not change.
  static bool IsProtectedSetting(std::string_view key);
  // Settings that are never sent to clients.
  static bool IsSecretSetting(std::string_view key);

  // Inspection (any thread).
  size_t SessionCount() const;
  bool HasSession(uint32_t id) const;
  int32_t SubscriberCount(const std::string& name) const;
  uint32_t Cycle() const;
  // Moves the cycle counter (tests of its wrap-around).
  void SetCycle(uint32_t cycle);

 private:
  void Reply(const Vorn::Message::Message& reply);
  void HandleSetConfig(const Vorn::Message::Request& request, Vorn::Message::Response* response);
  void HandleGetConfig(const Vorn::Message::Request& request, Vorn::Message::Response* response);
  void HandleEvents(ClientSession& session, const Vorn::Message::Request& request,
                    Vorn::Message::Response* response);

  LinkHandle commandLink_ = nullptr;
  std::unique_ptr<LinkStreams> commandStreams_;
  LinkHandle eventLink_ = nullptr;
  std::unique_ptr<LinkStreams> eventStreams_;
  std::map<std::string, EventSubscription> kinds_;
  std::map<uint32_t, ClientSession> sessions_;
  mutable std::shared_mutex lock_;
  ViewFrustumRecord frustum_{};
  std::atomic<int32_t> bits_{0};
  uint32_t cycle_ = 0;
  bool bitsDirty_ = true;
  std::function<uint32_t()> randomSource_;  // 0 when it fails
};
