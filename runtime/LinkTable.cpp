#include "runtime/LinkTable.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "runtime/ConfigStore.h"

// Under ThreadSanitizer the messaging library is not instrumented, so what a
// message hands from one thread to another (an in-process link's images and
// clouds) would look unordered. Each send is marked as a release and each
// successful receive as an acquire on one address per link name.
#if defined(__SANITIZE_THREAD__)
#define VORN_LINK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORN_LINK_TSAN 1
#endif
#endif
#ifdef VORN_LINK_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace {
constexpr uint32_t kLinkSyncPoints = 256;
[[maybe_unused]] char linkSyncPoints[kLinkSyncPoints];
// The sync point of each slot's link, set when the slot is opened (under the
// table's lock, before the handle is handed out).
uint32_t slotSyncIndex[kLinkSlotCount];

uint32_t LinkSyncIndex(const std::string& name) {
  return uint32_t(std::hash<std::string>{}(name) % kLinkSyncPoints);
}

inline void LinkReleased([[maybe_unused]] uint32_t index) {
#ifdef VORN_LINK_TSAN
  __tsan_release(&linkSyncPoints[index]);
#endif
}

inline void LinkAcquired([[maybe_unused]] uint32_t index) {
#ifdef VORN_LINK_TSAN
  __tsan_acquire(&linkSyncPoints[index]);
#endif
}
}  // namespace

namespace {

int ToSocketType(LinkType type) {
  switch (type) {
    case kLinkPub: return ZMQ_PUB;
    case kLinkSub: return ZMQ_SUB;
    case kLinkPair: return ZMQ_PAIR;
    case kLinkPush: return ZMQ_PUSH;
    case kLinkPull: return ZMQ_PULL;
    case kLinkReq: return ZMQ_REQ;
    case kLinkRep: return ZMQ_ROUTER;  // the reply role is kept by the table (see ReceiveRequestPart)
    case kLinkXReq: return ZMQ_DEALER;
    case kLinkXRep: return ZMQ_ROUTER;
  }
  return -1;
}

// Which side of the pattern a role takes: +1 binds, -1 connects, 0 neither.
// A pair binds while no open socket of its name is bound: a pair opened
// again after its binding end closed binds anew instead of connecting to
// nobody (a connection made before any bind is kept by the messaging
// library and would take the next bound end's one place).
int BindOrConnect(LinkPattern pattern, LinkType type, bool bound) {
  switch (pattern) {
    case kLinkPatternPair:
      return type == kLinkPair ? (bound ? -1 : 1) : 0;
    case kLinkPatternPublishSubscribe:
      return type == kLinkPub ? 1 : type == kLinkSub ? -1 : 0;
    case kLinkPatternPushPull:
      return type == kLinkPull ? 1 : type == kLinkPush ? -1 : 0;
    case kLinkPatternRequestReply:
      return (type == kLinkRep || type == kLinkXRep) ? 1 : (type == kLinkReq || type == kLinkXReq) ? -1 : 0;
  }
  return 0;
}

// The link settings, read quietly: a program that registered no settings
// (a program using only the client library) gets the built-in values.
Value QuietSetting(const char* key) {
  Value::Object all;
  GetAllConfigValues(all);
  const auto it = all.find(key);
  return it == all.end() ? Value() : it->second;
}

int32_t LinkKeySeed() {
  const Value v = QuietSetting(kLinkKeySeedSetting);
  return v.isNumber() ? v.toInt() : kDefaultLinkKeySeed;
}

}  // namespace

std::string LinkBindInterface() {
  const Value v = QuietSetting(kLinkBindInterfaceSetting);
  const std::string text = v.isString() ? v.toString() : std::string();
  return text.empty() ? std::string(kDefaultLinkBindInterface) : text;
}

LinkTable& LinkTable::Instance() {
  // Never destroyed: detached threads may use their links until the process
  // ends.
  static LinkTable* table = new LinkTable();
  return *table;
}

LinkTable::LinkTable() : keyMaterial_(BuildLinkKeyMaterial(kDefaultLinkKeySeed)) {}

bool LinkTable::Init() {
  const int32_t seed = LinkKeySeed();  // before the table's lock: the store has its own
  std::lock_guard<std::mutex> lock(mutex_);
  // The schedule is rebuilt only when the seed changed, so a repeated call
  // does not rewrite it under threads that are enciphering.
  const LinkKeyMaterial material = BuildLinkKeyMaterial(seed);
  if (material != keyMaterial_) {
    keyMaterial_ = material;
    cipher_.SetKey(keyMaterial_);
  }
  if (context_) return false;
  void* context = zmq_ctx_new();
  if (!context) return false;
  zmq_ctx_set(context, ZMQ_IO_THREADS, 1);
  context_ = context;
  nextAutomaticPort_ = kFirstAutomaticLinkPort;
  encryptionOn_.store(true);
  return true;
}

bool LinkTable::Register(const std::string& host, LinkTransport transport, const std::string& name,
                         LinkPattern pattern, int32_t port) {
  const std::string bindInterface = transport == kLinkTransportTcp ? LinkBindInterface() : std::string();
  std::lock_guard<std::mutex> lock(mutex_);
  LinkDefinition d;
  if (transport == kLinkTransportTcp && port < 0) port = nextAutomaticPort_++;
  if (transport == kLinkTransportInProcess) {
    d.bindAddress = d.connectAddress = "inproc://" + name;
  } else if (transport == kLinkTransportTcp) {
    d.bindAddress = "tcp://" + bindInterface + ":" + std::to_string(port);
    d.connectAddress = "tcp://" + (host.empty() ? std::string("localhost") : host) + ":" + std::to_string(port);
  }
  d.pattern = pattern;
  d.transport = transport;
  d.port = port;
  d.openCount = 0;
  registry_[name] = d;
  return true;
}

bool LinkTable::Definition(const std::string& name, LinkDefinition& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = registry_.find(name);
  if (it == registry_.end()) return false;
  out = it->second;
  return true;
}

void LinkTable::TakeBoundPort(LinkDefinition& d, int slot) {
  char endpoint[256] = {0};
  size_t size = sizeof endpoint - 1;
  if (zmq_getsockopt(slots_[slot].socket, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0) return;
  const std::string bound(endpoint);
  const auto colon = bound.rfind(':');
  if (colon == std::string::npos) return;
  const std::string port = bound.substr(colon + 1);
  d.port = std::atoi(port.c_str());
  d.bindAddress = d.bindAddress.substr(0, d.bindAddress.rfind(':') + 1) + port;
  d.connectAddress = d.connectAddress.substr(0, d.connectAddress.rfind(':') + 1) + port;
}

int LinkTable::TakeSlot() {
  if (nextSlot_ < kLinkSlotCount) return nextSlot_++;
  if (freeSlotCount_ > 0) return freeSlots_[--freeSlotCount_];
  return -1;
}

LinkHandle LinkTable::Open(const std::string& name, LinkType type) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = registry_.find(name);
  if (it == registry_.end()) return nullptr;
  LinkDefinition& d = it->second;
  const int slot = TakeSlot();
  if (slot < 0) {
    errno = EMFILE;
    return nullptr;
  }
  bool ok = CreateSocket(type, slot);
  const int side = BindOrConnect(d.pattern, type, d.boundSlot >= 0);
  if (ok && side > 0) ok = Bind(d, slot);
  if (ok && side > 0 && d.transport == kLinkTransportTcp && d.port == 0) TakeBoundPort(d, slot);
  if (ok && side < 0) ok = Connect(d.connectAddress, slot);
  if (ok) ok = SetBlockingReceive(slot);
  if (!ok) {
    const int error = errno;
    if (slots_[slot].socket) zmq_close(slots_[slot].socket);
    slots_[slot] = Slot{};
    freeSlots_[freeSlotCount_++] = slot;
    errno = error;
    return nullptr;
  }
  if (side != 0) ++d.openCount;
  if (side > 0) d.boundSlot = slot;
  slots_[slot].name = name;
  slots_[slot].kind = (encryptionOn_ && d.transport == kLinkTransportTcp) ? 2 : 1;
  slotSyncIndex[slot] = LinkSyncIndex(name);
  handles_.push_back(slot);
  return &handles_.back();
}

bool LinkTable::Close(LinkHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handle || *handle < 0 || *handle >= kLinkSlotCount || !slots_[*handle].socket) {
    errno = ENOTSOCK;
    return false;
  }
  const int slot = *handle;
  const auto it = registry_.find(slots_[slot].name);
  if (it != registry_.end() && it->second.boundSlot == slot) it->second.boundSlot = -1;
  // Closing is finished by the library's own thread; unbinding first frees
  // the address at once, so it can be bound again right away.
  if (!slots_[slot].boundAddress.empty()) zmq_unbind(slots_[slot].socket, slots_[slot].boundAddress.c_str());
  zmq_close(slots_[slot].socket);
  slots_[slot] = Slot{};
  freeSlots_[freeSlotCount_++] = slot;
  *handle = -1;
  return true;
}

bool LinkTable::CreateSocket(LinkType type, int slot) {
  if (slot < 0 || slot >= kLinkSlotCount) {
    errno = ENOTSOCK;
    return false;
  }
  const int socketType = ToSocketType(type);
  if (socketType < 0 || !context_) {
    errno = socketType < 0 ? EINVAL : EFAULT;
    return false;
  }
  if (slots_[slot].socket) {
    errno = EBUSY;
    return false;
  }
  void* socket = zmq_socket(context_, socketType);
  if (!socket) return false;
  slots_[slot].socket = socket;
  slots_[slot].role = type;
  if (type == kLinkRep) slots_[slot].reply = std::make_unique<ReplyState>();
  if (type == kLinkSub) zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
  const int linger = 0;
  const int sendHighWaterMark = 5000;
  zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(socket, ZMQ_SNDHWM, &sendHighWaterMark, sizeof sendHighWaterMark);
  return true;
}

void* LinkTable::LiveSocket(int slot) {
  if (slot < 0 || slot >= kLinkSlotCount || !slots_[slot].socket) {
    errno = ENOTSOCK;
    return nullptr;
  }
  return slots_[slot].socket;
}

bool LinkTable::Bind(const LinkDefinition& definition, int slot) {
  void* socket = LiveSocket(slot);
  if (!socket || zmq_bind(socket, definition.bindAddress.c_str()) != 0) return false;
  char endpoint[256] = {0};
  size_t size = sizeof endpoint - 1;
  slots_[slot].boundAddress = zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size) == 0
                                  ? std::string(endpoint)
                                  : definition.bindAddress;
  return true;
}

bool LinkTable::Connect(const std::string& address, int slot) {
  void* socket = LiveSocket(slot);
  return socket && zmq_connect(socket, address.c_str()) == 0;
}

bool LinkTable::SetBlockingReceive(int slot) {
  void* socket = LiveSocket(slot);
  const int timeout = -1;
  return socket && zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

bool LinkTable::SetTimeouts(int slot, int receiveMs, int sendMs) {
  void* socket = LiveSocket(slot);
  return socket && zmq_setsockopt(socket, ZMQ_RCVTIMEO, &receiveMs, sizeof receiveMs) == 0 &&
         zmq_setsockopt(socket, ZMQ_SNDTIMEO, &sendMs, sizeof sendMs) == 0;
}

bool LinkTable::GetType(LinkType& type, int slot) {
  if (!LiveSocket(slot)) return false;
  type = slots_[slot].role;
  return true;
}

int LinkTable::SendPlainOrEnciphered(const Slot& s, const void* data, int32_t length, int flags) {
  if (s.kind == 2 && encryptionOn_ && length > 0) {
    // Encipher straight into the outgoing part: the caller's bytes stay.
    zmq_msg_t part;
    if (zmq_msg_init_size(&part, static_cast<size_t>(length)) != 0) return -1;
    cipher_.Encipher(data, zmq_msg_data(&part), static_cast<size_t>(length));
    const int sent = zmq_msg_send(&part, s.socket, flags);
    if (sent < 0) {
      const int error = errno;
      zmq_msg_close(&part);
      errno = error;
    }
    return sent;
  }
  return zmq_send(s.socket, data, static_cast<size_t>(length), flags);
}

int32_t LinkTable::Send(const void* data, int slot, int32_t length, bool more) {
  if (slot < 0 || slot >= kLinkSlotCount) {
    errno = ENOTSOCK;
    return -1;
  }
  Slot& s = slots_[slot];
  if (s.kind == 0 || !s.socket) {
    errno = ENOTSOCK;
    return 0;
  }
  if (length < 0 || (length > 0 && !data)) {
    errno = EINVAL;
    return -1;
  }
  LinkReleased(slotSyncIndex[slot]);
  if (s.reply) return SendReplyPart(s, data, length, more);
  return SendPlainOrEnciphered(s, data, length, more ? ZMQ_SNDMORE : 0);
}

int32_t LinkTable::Receive(int32_t size, int slot, void* buffer, bool wait, bool& more) {
  if (slot < 0 || slot >= kLinkSlotCount) {
    errno = ENOTSOCK;
    return -1;
  }
  Slot& s = slots_[slot];
  if (s.kind == 0 || !s.socket) {
    errno = ENOTSOCK;
    return 0;
  }
  if (size < 0 || (size > 0 && !buffer)) {
    errno = EINVAL;
    return -1;
  }
  int received = 0;
  if (s.reply) {
    received = ReceiveRequestPart(s, size, buffer, wait, more);
    if (received < 0) return -1;
  } else {
    received = zmq_recv(s.socket, buffer, static_cast<size_t>(size), wait ? 0 : ZMQ_DONTWAIT);
    if (received < 0) return -1;
    int rcvMore = 0;
    size_t optionSize = sizeof rcvMore;
    if (zmq_getsockopt(s.socket, ZMQ_RCVMORE, &rcvMore, &optionSize) != 0) rcvMore = 0;
    more = rcvMore != 0;
  }
  if (received > size) {
    errno = EMSGSIZE;
    return -1;
  }
  LinkAcquired(slotSyncIndex[slot]);
  if (s.kind == 2 && encryptionOn_ && received > 0) cipher_.Decipher(buffer, buffer, static_cast<size_t>(received));
  return received;
}

LinkWaitResult LinkTable::Wait(int slot, bool writable, int wakeDescriptor, int timeoutMs) {
  void* socket = LiveSocket(slot);
  if (!socket) return kLinkWaitFailed;
  zmq_pollitem_t items[2] = {};
  items[0].socket = socket;
  items[0].events = writable ? ZMQ_POLLOUT : ZMQ_POLLIN;
  int count = 1;
  if (wakeDescriptor >= 0) {
    items[1].fd = wakeDescriptor;
    items[1].events = ZMQ_POLLIN;
    count = 2;
  }
  if (zmq_poll(items, count, timeoutMs) < 0) return errno == EINTR ? kLinkWaitTimedOut : kLinkWaitFailed;
  if ((items[0].revents & items[0].events) != 0) return kLinkWaitReady;
  return (items[1].revents & ZMQ_POLLIN) != 0 ? kLinkWaitWoken : kLinkWaitTimedOut;
}

LinkWaker::LinkWaker() : descriptor_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

LinkWaker::~LinkWaker() {
  if (descriptor_ >= 0) close(descriptor_);
}

void LinkWaker::Wake() {
  const uint64_t one = 1;
  if (descriptor_ < 0) return;
  // A full counter is still raised; nothing else can fail here.
  [[maybe_unused]] const ssize_t n = write(descriptor_, &one, sizeof one);
}

void LinkWaker::Clear() {
  uint64_t count = 0;
  if (descriptor_ < 0) return;
  // Fails only when nothing was raised.
  [[maybe_unused]] const ssize_t n = read(descriptor_, &count, sizeof count);
}

bool LinkWaker::WaitFor(int timeoutMs) const {
  // Without a descriptor (the system gave none), only the time passes.
  pollfd item{descriptor_, POLLIN, 0};
  return poll(&item, descriptor_ >= 0 ? 1 : 0, timeoutMs) > 0 && (item.revents & POLLIN) != 0;
}

LinkWaitResult LinkWaitOn(LinkHandle handle, bool writable, const LinkWaker* waker, int timeoutMs) {
  if (handle == nullptr || *handle < 0) {
    errno = ENOTSOCK;
    return kLinkWaitFailed;
  }
  return LinkTable::Instance().Wait(*handle, writable, waker != nullptr ? waker->Descriptor() : -1,
                                    timeoutMs);
}

// The reply role sits on a routing socket, and the table keeps the request
// envelope itself: every message starts with the peer's routing id, then
// any labels, then an empty delimiter, then the body. Messages without that
// shape are dropped whole. A peer that vanishes in the middle of a message
// can therefore never misroute the next answer.
namespace {
constexpr size_t kMaxEnvelopeFrames = 16;
constexpr size_t kMaxEnvelopeFrameSize = 256;

// Receives one frame into `frame`; -1 (errno) when none.
int ReceiveFrame(void* socket, std::string& frame, bool wait, bool& more) {
  zmq_msg_t msg;
  zmq_msg_init(&msg);
  const int n = zmq_msg_recv(&msg, socket, wait ? 0 : ZMQ_DONTWAIT);
  if (n < 0) {
    const int error = errno;
    zmq_msg_close(&msg);
    errno = error;
    return -1;
  }
  more = zmq_msg_more(&msg) != 0;
  if (static_cast<size_t>(n) <= kMaxEnvelopeFrameSize) {
    frame.assign(static_cast<const char*>(zmq_msg_data(&msg)), static_cast<size_t>(n));
  } else {
    frame.clear();
  }
  zmq_msg_close(&msg);
  return n;
}
}  // namespace

int32_t LinkTable::ReceiveRequestPart(Slot& s, int32_t size, void* buffer, bool wait, bool& more) {
  ReplyState& r = *s.reply;
  if (!r.inRequest) {
    if (r.replyPending) {
      errno = EFSM;  // the last request has not been answered yet
      return -1;
    }
    for (;;) {
      r.envelope.clear();
      bool frameMore = false;
      bool wellFormed = true;
      std::string frame;
      // The routing id; the rest of a message is queued once its first
      // frame is, so only this receive may wait.
      int n = ReceiveFrame(s.socket, frame, wait, frameMore);
      if (n < 0) return -1;
      if (static_cast<size_t>(n) > kMaxEnvelopeFrameSize) wellFormed = false;
      r.envelope.push_back(frame);
      while (frameMore) {
        n = ReceiveFrame(s.socket, frame, false, frameMore);
        if (n < 0) {
          wellFormed = false;
          break;
        }
        if (n == 0) break;  // the delimiter: the body follows
        if (static_cast<size_t>(n) > kMaxEnvelopeFrameSize || r.envelope.size() >= kMaxEnvelopeFrames)
          wellFormed = false;
        r.envelope.push_back(frame);
      }
      if (wellFormed && frameMore) {
        r.envelope.emplace_back();  // the delimiter
        break;
      }
      // No delimiter, or nothing after it: drop what is left of the message.
      while (frameMore) {
        if (ReceiveFrame(s.socket, frame, false, frameMore) < 0) break;
      }
      r.envelope.clear();
    }
    r.inRequest = true;
  }
  const int received = zmq_recv(s.socket, buffer, static_cast<size_t>(size), ZMQ_DONTWAIT);
  if (received < 0) {
    // The message ended inside its envelope handling; start afresh.
    r.inRequest = false;
    r.envelope.clear();
    return -1;
  }
  int rcvMore = 0;
  size_t optionSize = sizeof rcvMore;
  if (zmq_getsockopt(s.socket, ZMQ_RCVMORE, &rcvMore, &optionSize) != 0) rcvMore = 0;
  more = rcvMore != 0;
  if (!more) {
    r.inRequest = false;
    r.replyPending = true;
  }
  return received;
}

int32_t LinkTable::SendReplyPart(Slot& s, const void* data, int32_t length, bool more) {
  ReplyState& r = *s.reply;
  if (!r.replyPending) {
    errno = EFSM;  // nothing to answer
    return -1;
  }
  if (!r.replyStarted) {
    for (const std::string& frame : r.envelope) {
      if (zmq_send(s.socket, frame.data(), frame.size(), ZMQ_SNDMORE) < 0) return -1;
    }
    r.replyStarted = true;
  }
  const int sent = SendPlainOrEnciphered(s, data, length, more ? ZMQ_SNDMORE : 0);
  if (sent >= 0 && !more) {
    r.replyPending = false;
    r.replyStarted = false;
    r.envelope.clear();
  }
  return sent;
}

bool LinkInit() { return LinkTable::Instance().Init(); }

bool LinkRegister(const std::string& host, LinkTransport transport, const std::string& name, LinkPattern pattern,
                  int32_t port) {
  return LinkTable::Instance().Register(host, transport, name, pattern, port);
}

LinkHandle LinkOpen(const std::string& name, LinkType type) { return LinkTable::Instance().Open(name, type); }

bool LinkClose(LinkHandle handle) { return LinkTable::Instance().Close(handle); }

bool LinkCreateSocket(LinkType type, int slot) { return LinkTable::Instance().CreateSocket(type, slot); }

bool LinkBind(const LinkDefinition& definition, int slot) { return LinkTable::Instance().Bind(definition, slot); }

bool LinkConnect(const std::string& address, int slot) { return LinkTable::Instance().Connect(address, slot); }

bool LinkSetBlockingReceive(int slot) { return LinkTable::Instance().SetBlockingReceive(slot); }

bool LinkSetTimeoutsOn(LinkHandle handle, int receiveMs, int sendMs) {
  return handle && *handle >= 0 && LinkTable::Instance().SetTimeouts(*handle, receiveMs, sendMs);
}

bool LinkGetType(LinkType& type, int slot) { return LinkTable::Instance().GetType(type, slot); }

int32_t LinkSend(const void* data, int slot, int32_t length, bool more) {
  return LinkTable::Instance().Send(data, slot, length, more);
}

int32_t LinkReceive(int32_t size, int slot, void* buffer, bool wait, bool& more) {
  return LinkTable::Instance().Receive(size, slot, buffer, wait, more);
}
