/*
 * Answers client requests on one socket and publishes events on another. On each ServiceRequests
 * call the waiting requests go through HandleRequest and Reply, then silent sessions are expired,
 * then the subscription counts are folded into the bit mask that frame building reads. Sessions
 * and event kinds are tied by name: a session holds the names it subscribed to, and a kind's count
 * is the number of sessions holding its name. HandleRequest keeps the table lock while its
 * handlers run, so they touch both tables directly and must not call the methods that lock. Open
 * comes before any request is served.
 */
#include "service/LinkServer.h"

#include <sys/random.h>

#include <array>
#include <mutex>

#include "capture/device/DeviceRegisters.h"
#include "runtime/ConfigStore.h"
#include "runtime/UserInterfaceLink.h"
#include "runtime/ValueMessages.h"
#include "runtime/Version.h"

namespace {

using Vorn::Message::Message;
using Vorn::Message::Request;
using Vorn::Message::Response;

// One event name a client may subscribe to, with the bit it adds to the subscription mask; Open
// turns each row into a kind without subscribers.
struct EventKindRow {
  const char* name;
  int32_t bit;
};
// The size is spelled out, so a new row needs a new count: one row too many does not compile, and
// one too few leaves a null name that AddEventName cannot take as a string.
constexpr std::array<EventKindRow, 9> kEventKinds = {{
    {"FingerPoints", kFingerPointsBit},
    {"PalmPoints", kPalmPointsBit},
    {"Deinotheriums", kDeinotheriumsBit},
    {"Bones", kBonesBit},
    {"EdgePoints", kEdgePointsBit},
    {"ProfilingStatistics", kProfilingStatisticsBit},
    {"Felines", kFelinesBit},
    {"ExclusionBox", kExclusionBoxBit},
    {"Motions", kMotionsBit},
}};

// Paths, the capture source and its device, the listening interface, the
// link key and the web service the tray program trusts and sends reports to:
// a client must not be able to redirect files, sockets or web requests.
constexpr std::array<std::string_view, 16> kProtectedSettings = {
    "camera_type",           "camera_specification_0", "camera_specification_1",  "camera_calib_file",
    "bmpcamera_path",        "vorn_user_directory",    "uvcicamera_vid",          "uvcicamera_pid",
    "uvccamera_subtype",     "panacamera_com_port",    kLinkBindInterfaceSetting, kLinkKeySeedSetting,
    "auto_send_bug_reports", "web_service_url",        "web_service_ca_file",     "web_service_timeout_ms",
};

// Keys that let a program speak to the device or to the links: never sent.
constexpr std::array<std::string_view, 3> kSecretSettings = {
    kLinkKeySeedSetting,
    kDeviceAuthConstantSetting,
    kDeviceAuthMessageBytesSetting,
};

// A secure random 32-bit number; 0 when the source fails.
uint32_t SecureRandom32() {
  uint32_t value = 0;
  size_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  // getrandom may deliver fewer bytes than asked for: after 3 of the 4 bytes, the next call asks
  // for one byte at offset 3.
  while (got < sizeof(value)) {
    const ssize_t n = getrandom(bytes + got, sizeof(value) - got, 0);
    // An error, also an interruption by a signal, gives 0, which NewSessionId counts as a failed
    // attempt before it draws again.
    if (n <= 0) return 0;
    got += static_cast<size_t>(n);
  }
  return value;
}

}  // namespace

LinkServer::LinkServer() : randomSource_(SecureRandom32) {}

void LinkServer::SetRandomSource(std::function<uint32_t()> source) {
  std::unique_lock lock(lock_);
  // Calling an empty std::function throws, so an empty source is replaced here and NewSessionId
  // can call it unchecked.
  randomSource_ = source ? std::move(source) : std::function<uint32_t()>(SecureRandom32);
}

LinkServer::~LinkServer() {
  // The streams were made on the link handles, so they go before the handles are closed.
  commandStreams_.reset();
  eventStreams_.reset();
  if (commandLink_ != nullptr) LinkClose(commandLink_);
  if (eventLink_ != nullptr) LinkClose(eventLink_);
}

bool LinkServer::Open() {
  commandLink_ = LinkOpen(kCommandLink, kLinkRep);
  if (commandLink_ != nullptr) commandStreams_ = CreateLinkStreams(commandLink_);
  eventLink_ = LinkOpen(kEventLink, kLinkPub);
  if (eventLink_ != nullptr) eventStreams_ = CreateLinkStreams(eventLink_);
  // Registered even when a link failed to open: HandleEvents skips names that are not in the
  // table.
  for (const EventKindRow& row : kEventKinds) AddEventName(row.name, row.bit);
  return commandLink_ != nullptr && eventLink_ != nullptr;
}

std::string LinkServer::UnopenedLinks() const {
  std::string text;
  for (const auto& [name, handle] : {std::pair<const char*, LinkHandle>{kCommandLink, commandLink_},
                                     std::pair<const char*, LinkHandle>{kEventLink, eventLink_}}) {
    if (handle != nullptr) continue;
    if (!text.empty()) text += ", ";
    LinkDefinition d;
    // A link without a table entry is still listed, just without its port.
    if (LinkTable::Instance().Definition(name, d)) text += "port " + std::to_string(d.port) + " ";
    text += std::string("(\"") + name + "\")";
  }
  return text;
}

void LinkServer::AddEventName(const std::string& name, int32_t bit) {
  std::unique_lock lock(lock_);
  // The count restarts at 0, so a kind has to be added before sessions subscribe to it; sessions
  // that already hold the name would no longer be counted.
  kinds_[name] = EventSubscription{name, bit, 0};
}

bool LinkServer::IsEventName(const std::string& name) const {
  std::shared_lock lock(lock_);
  return kinds_.count(name) != 0;
}

uint32_t LinkServer::NewSessionId() {
  // A random source that keeps failing (or answering ids in use) must not
  // hold the pipeline thread: the authentication fails instead.
  for (int attempt = 0; attempt < kSessionIdAttempts; ++attempt) {
    // Called with the table lock held during authentication, so a replaced source must not call
    // back into the locking methods.
    const uint32_t id = randomSource_();
    // 0 is ruled out because a request with id 0 carries no session, and because 0 is how this
    // method reports failure.
    if (id != 0 && sessions_.count(id) == 0) return id;
  }
  return 0;
}

void LinkServer::Reply(const Message& reply) {
  LinkStreams& streams = *commandStreams_;
  streams.output->BeginMessage();
  // The reply socket takes the next request only after this one is answered,
  // so a reply that serialises to nothing still goes out as one empty part.
  if (MessageByteSize(reply) == 0 || !WriteLinkMessage(streams, reply)) {
    // A partly written reply is given up first, then the empty part goes straight out on the link.
    streams.output->Abandon();
    LinkSendOn(commandLink_, "", 0, false);
  }
}

void LinkServer::ServiceRequests() {
  if (commandStreams_ != nullptr && commandStreams_->input != nullptr && commandStreams_->output != nullptr) {
    for (;;) {
      Message request;
      const LinkRead read = ReadLinkMessage(request, *commandStreams_);
      if (read == LinkRead::kNothing) break;
      Message reply;
      // The result can be ignored: a refused request leaves the reply untouched, and Reply turns
      // that into the empty part.
      if (read == LinkRead::kMessage) HandleRequest(request, &reply);
      Reply(reply);
    }
  }
  // Runs after the requests, so a session that asked for something in this very cycle has been
  // stamped and survives. The bits come last because both steps before can change the counts. All
  // this happens even without the command link.
  ExpireSessions();
  RecomputeSubscriptionBits();
}

bool LinkServer::HandleRequest(const Message& request, Message* reply) {
  if (request.type() != Message::MESSAGE_REQUEST || !request.has_request()) return false;
  const Request& in = request.request();
  reply->set_type(Message::MESSAGE_RESPONSE);
  Response* response = reply->mutable_response();
  // Failure is the default: the handlers can simply return early, and each success path sets 0.
  response->set_status(-1);
  uint32_t session = in.session_id();
  std::unique_lock lock(lock_);

  if (in.type() == Request::REQUEST_AUTHENTICATE) {
    response->set_type(Response::RESPONSE_AUTHENTICATE);
    response->mutable_authenticate_response()->set_version(vorn_version::kProtocolVersion);
    bool created = false;
    if (in.has_authenticate_request()) {
      Value::Object values;
      AuthenticateRequestToValues(in.authenticate_request(), &values);
      const auto found = values.find("version");
      // A request without a version counts as version 0, which is below the minimum and is
      // refused.
      const uint32_t version = found == values.end() ? 0u : found->second.toUInt();
      // With the range 701 to 2234, version 700 is just refused, 701 and 2234 get a session, and
      // 2235 is refused too but also triggers the update notice below.
      if (version >= kMinClientVersion && version <= uint32_t(vorn_version::kProtocolVersion)) {
        // A full table and a failed random source both end as id 0, so the status stays -1 and no
        // session is made.
        const uint32_t id = sessions_.size() < kMaxSessions ? NewSessionId() : 0;
        if (id != 0) {
          ClientSession& s = sessions_[id];
          s.id = id;
          s.lastSeen = cycle_;
          response->mutable_authenticate_response()->set_session_id(id);
          response->set_status(0);
          session = id;
          created = true;
        }
      } else if (version > uint32_t(vorn_version::kProtocolVersion)) {
        NotifyCheckForUpdates();
      }
    }
    // A session id that came with the request is never adopted: only ids
    // handed out here are valid.
    if (!created && in.session_id() == 0) response->set_type(Response::RESPONSE_NO_SESSION);
    // After a success `session` is the new id, so an older session named in the request is not
    // refreshed and runs out by itself. After a failure a known session named in the request is
    // still kept alive.
    if (created) sessions_[session].lastSeen = cycle_;
    else if (sessions_.count(session) != 0) sessions_[session].lastSeen = cycle_;
    return true;
  }

  const auto it = session == 0 ? sessions_.end() : sessions_.find(session);
  // An expired id ends here like one that was never given out; the client has to authenticate
  // again.
  if (it == sessions_.end()) {
    response->set_type(Response::RESPONSE_NO_SESSION);
    return true;
  }
  // The reference stays valid through the switch: the lock is held and no handler removes
  // sessions.
  ClientSession& client = it->second;
  switch (in.type()) {
    case Request::REQUEST_KEEP_ALIVE:
      response->set_type(Response::RESPONSE_KEEP_ALIVE);
      response->set_status(0);
      break;
    case Request::REQUEST_SET_CONFIG:
      response->set_type(Response::RESPONSE_SET_CONFIG);
      HandleSetConfig(in, response);
      break;
    case Request::REQUEST_GET_CONFIG:
      response->set_type(Response::RESPONSE_GET_CONFIG);
      HandleGetConfig(in, response);
      break;
    case Request::REQUEST_EVENTS:
      response->set_type(Response::RESPONSE_EVENTS);
      HandleEvents(client, in, response);
      break;
    case Request::REQUEST_VIEW_FRUSTUM:
      response->set_type(Response::RESPONSE_VIEW_FRUSTUM);
      FillViewFrustum(response->mutable_view_frustum(), frustum_);
      response->set_status(0);
      break;
    default:
      // Returns before the stamp below, so unknown request types do not keep a session alive.
      response->set_type(Response::RESPONSE_NO_SESSION);
      return true;
  }
  // Reached also when a handler left the status at -1: a failed request still counts as a sign of
  // life.
  client.lastSeen = cycle_;
  return true;
}

void LinkServer::HandleSetConfig(const Request& in, Response* response) {
  // Created before the check, so the reply carries a key list even when nothing was set.
  Vorn::Message::ConfigKeys* keys = response->mutable_config_keys();
  if (!in.has_config_settings()) return;
  Value::Object values;
  ConfigSettingsToValues(in.config_settings(), &values);
  for (const auto& [key, value] : values) {
    // Skipped without an error: the client learns it from the key's absence in the reply. Of three
    // settings, one protected and one refused by the store, the reply names the third and the
    // status is 0.
    if (IsProtectedSetting(key)) continue;
    if (SetConfigValue(key, value, true)) keys->add_keys(key);
  }
  if (keys->keys_size() > 0) {
    response->set_status(0);
    // Written by the store's writer thread, not on the pipeline thread.
    RequestConfigSave("configuration");
  }
}

void LinkServer::HandleGetConfig(const Request& in, Response* response) {
  if (!in.has_config_keys()) return;
  Value::Object values;
  if (in.config_keys().keys_size() == 0) {
    // An empty key list asks for all settings; the loop below then takes the secret ones out.
    GetAllConfigValues(values);
  } else {
    for (const std::string& key : in.config_keys().keys()) {
      Value v;
      if (!IsSecretSetting(key) && LoadAttribute(key, v)) values[key] = v;
    }
  }
  for (auto it = values.begin(); it != values.end();) {
    it = IsSecretSetting(it->first) ? values.erase(it) : std::next(it);
  }
  // When no requested key can be given, the status stays -1 and no settings block is added.
  if (values.empty()) return;
  FillConfigSettings(values, response->mutable_config_settings());
  response->set_status(0);
}

void LinkServer::HandleEvents(ClientSession& session, const Request& in, Response* response) {
  Vorn::Message::EventResponse* out = response->mutable_event_response();
  if (!in.has_event_request()) return;
  const Vorn::Message::EventRequest& events = in.event_request();
  const bool subscribe = events.has_subscribe() ? events.subscribe() : true;
  out->set_subscribe(subscribe);
  for (const std::string& name : events.events()) {
    const auto kind = kinds_.find(name);
    if (kind == kinds_.end()) continue;
    // The set's answer decides whether to count, so a repeated name counts once. Subscribing twice
    // to "Bones" gives 1 and one unsubscribe gives 0; without this, expiry, which subtracts one
    // per name, would leave the kind switched on.
    if (subscribe && session.events.insert(name).second) {
      ++kind->second.count;
    } else if (!subscribe && session.events.erase(name) != 0) {
      --kind->second.count;
    }
    // Known names are echoed even when the subscription did not change; unknown ones are left out.
    out->add_events(name);
  }
  response->set_status(0);
  bitsDirty_ = true;
}

void LinkServer::ExpireSessions() {
  std::unique_lock lock(lock_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // A session last seen at cycle 10 is removed in the pass that runs at cycle 1210.
    if (uint32_t(cycle_ - it->second.lastSeen) >= kSessionTimeout) {
      for (const std::string& name : it->second.events) {
        const auto kind = kinds_.find(name);
        // The mask changes only when a kind loses its last subscriber, so only then is it marked
        // for recomputing.
        if (kind != kinds_.end() && kind->second.count > 0 && --kind->second.count == 0) bitsDirty_ = true;
      }
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  // Before the counter would wrap, all times move down together, which keeps the differences. With
  // the oldest session at 4294967000 the counter becomes 295, that session 0. Without sessions the
  // counter becomes 0.
  if (cycle_ == UINT32_MAX) {
    uint32_t smallest = UINT32_MAX;
    for (const auto& entry : sessions_) smallest = std::min(smallest, entry.second.lastSeen);
    for (auto& entry : sessions_) entry.second.lastSeen -= smallest;
    cycle_ -= smallest;
  }
  ++cycle_;
}

void LinkServer::RecomputeSubscriptionBits() {
  std::unique_lock lock(lock_);
  if (!bitsDirty_) return;
  int32_t bits = 0;
  for (const auto& entry : kinds_) {
    if (entry.second.count > 0) bits |= entry.second.bit;
  }
  // Stored in one step, since SubscriptionBits reads it without the lock and must not see a
  // half-built mask.
  bits_ = bits;
  bitsDirty_ = false;
}

void LinkServer::SetViewFrustum(const ViewFrustumRecord& record) {
  std::unique_lock lock(lock_);
  frustum_ = record;
}

bool LinkServer::PublishEvent(const Message& message) {
  if (eventStreams_ == nullptr || eventStreams_->output == nullptr) return false;
  if (message.type() != Message::MESSAGE_EVENT) return false;
  // No lock here: the streams belong to the pipeline thread, and the tables are not touched.
  eventStreams_->output->BeginMessage();
  if (WriteLinkMessage(*eventStreams_, message)) return true;
  eventStreams_->output->Abandon();
  return false;
}

bool LinkServer::IsProtectedSetting(std::string_view key) {
  for (std::string_view k : kProtectedSettings) {
    if (k == key) return true;
  }
  return false;
}

// Also used by Pipeline::OnConfigChanged, which keeps these keys out of configuration events.
bool LinkServer::IsSecretSetting(std::string_view key) {
  for (std::string_view k : kSecretSettings) {
    if (k == key) return true;
  }
  return false;
}

size_t LinkServer::SessionCount() const {
  std::shared_lock lock(lock_);
  return sessions_.size();
}

bool LinkServer::HasSession(uint32_t id) const {
  std::shared_lock lock(lock_);
  return sessions_.count(id) != 0;
}

int32_t LinkServer::SubscriberCount(const std::string& name) const {
  std::shared_lock lock(lock_);
  const auto it = kinds_.find(name);
  // An unregistered name gives 0, like a kind without subscribers; IsEventName tells them apart.
  return it == kinds_.end() ? 0 : it->second.count;
}

uint32_t LinkServer::Cycle() const {
  std::shared_lock lock(lock_);
  return cycle_;
}

void LinkServer::SetCycle(uint32_t cycle) {
  std::unique_lock lock(lock_);
  // The sessions' times stay as they are. Moving 1200 or more ahead of them expires them in the
  // next pass, and so does moving behind them, because the unsigned difference becomes huge.
  cycle_ = cycle;
}
