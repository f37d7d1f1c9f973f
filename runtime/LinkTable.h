// Named message links: endpoints of the message-socket library kept in one
// process-wide table and reached through small integer handles.
//
// A link is registered by name (address, pattern, transport) and opened by
// the role it plays (LinkType); the table creates the socket and binds or
// connects it as the pattern and the role require. Parts on TCP links are
// enciphered (see LinkCipher.h); in-process links are plain.
//
// Threading: one mutex guards registration, opening and closing. Sending
// and receiving take no lock: a socket is used by one thread at a time (it
// may be handed from the opening thread to the thread that uses it).
//
// Results follow the errno convention: false or -1 with errno set (the
// socket library's codes; ENOTSOCK for a slot without a live socket).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/LinkCipher.h"

enum LinkPattern : int32_t {
  kLinkPatternPair = 0,
  kLinkPatternPublishSubscribe = 1,
  kLinkPatternPushPull = 2,
  kLinkPatternRequestReply = 3,
};

enum LinkTransport : int32_t {
  kLinkTransportInProcess = 0,
  kLinkTransportTcp = 1,
};

// The role of an opened socket.
enum LinkType : int32_t {
  kLinkPub = 0,
  kLinkSub = 1,
  kLinkPair = 2,
  kLinkPush = 3,
  kLinkPull = 4,
  kLinkReq = 5,
  kLinkRep = 6,
  kLinkXReq = 7,
  kLinkXRep = 8,
};

// What ended a LinkWaitOn.
enum LinkWaitResult : int32_t {
  kLinkWaitFailed = -1,   // a null or closed handle (errno ENOTSOCK), or the wait failed
  kLinkWaitTimedOut = 0,  // the time ran out, or a signal interrupted the wait
  kLinkWaitReady = 1,     // the link has a part to read (or can take one)
  kLinkWaitWoken = 2,     // the waker is raised (and the link not ready)
};

// The registry record of one link name.
struct LinkDefinition {
  std::string bindAddress;
  std::string connectAddress;
  LinkPattern pattern = kLinkPatternPair;
  LinkTransport transport = kLinkTransportInProcess;
  int32_t port = -1;
  int32_t openCount = 0;  // binds and connects made for this name since it was registered
  int32_t boundSlot = -1;  // the open socket bound to this name, -1: none
};

// A link handle points at the slot index of an opened link. The table owns
// the storage; a closed link's handle holds -1.
using LinkHandle = int32_t*;

inline constexpr int kLinkSlotCount = 100;
inline constexpr int kFirstAutomaticLinkPort = 51000;

// The settings the links read (registered with the configuration defaults;
// a program without settings uses the built-in values).
inline constexpr const char* kLinkKeySeedSetting = "link_key_seed";
inline constexpr const char* kLinkBindInterfaceSetting = "link_bind_interface";
inline constexpr const char* kDefaultLinkBindInterface = "127.0.0.1";

// The interface the service's listening sockets bind: the setting's text,
// or the loopback default when it is unset or empty; "*" means every
// interface.
std::string LinkBindInterface();

class LinkTable {
 public:
  // The table, built on first use and kept until the process ends.
  static LinkTable& Instance();

  // The request envelope a reply socket keeps until it has answered.
  struct ReplyState {
    std::vector<std::string> envelope;  // routing frames up to and with the empty delimiter
    bool inRequest = false;             // body parts of a request are being read
    bool replyPending = false;          // a whole request was read; its answer is due
    bool replyStarted = false;          // the envelope of the answer went out
  };

  struct Slot {
    void* socket = nullptr;
    int32_t kind = 0;  // 0 free, 1 plain, 2 enciphered
    LinkType role = kLinkPair;
    std::string name;                   // the registered name it was opened for
    std::string boundAddress;           // what the socket was bound to, to unbind on close
    std::unique_ptr<ReplyState> reply;  // reply role only
  };

  // See the free functions below, which call these.
  bool Init();
  bool Register(const std::string& host, LinkTransport transport, const std::string& name, LinkPattern pattern,
                int32_t port);
  LinkHandle Open(const std::string& name, LinkType type);
  bool Close(LinkHandle handle);
  bool CreateSocket(LinkType type, int slot);
  bool Bind(const LinkDefinition& definition, int slot);
  bool Connect(const std::string& address, int slot);
  bool SetBlockingReceive(int slot);
  bool SetTimeouts(int slot, int receiveMs, int sendMs);
  bool GetType(LinkType& type, int slot);
  int32_t Send(const void* data, int slot, int32_t length, bool more);
  int32_t Receive(int32_t size, int slot, void* buffer, bool wait, bool& more);
  LinkWaitResult Wait(int slot, bool writable, int wakeDescriptor, int timeoutMs);

  // A copy of the registry entry of `name`; false when it is not registered.
  bool Definition(const std::string& name, LinkDefinition& out);
  // The key material built by the last Init().
  const LinkKeyMaterial& KeyMaterial() const { return keyMaterial_; }
  bool EncryptionOn() const { return encryptionOn_; }

 private:
  LinkTable();
  void* LiveSocket(int slot);  // null (errno ENOTSOCK) for a bad or free slot
  int TakeSlot();              // under mutex_; -1 when every slot is in use
  // The reply role's side of Receive and Send (see the .cpp).
  int32_t ReceiveRequestPart(Slot& s, int32_t size, void* buffer, bool wait, bool& more);
  int32_t SendReplyPart(Slot& s, const void* data, int32_t length, bool more);
  int SendPlainOrEnciphered(const Slot& s, const void* data, int32_t length, int flags);
  // After binding a TCP link registered with port 0: records the port the
  // system chose, so that later opens connect to it.
  void TakeBoundPort(LinkDefinition& d, int slot);

  void* context_ = nullptr;
  Slot slots_[kLinkSlotCount];
  LinkKeyMaterial keyMaterial_{};
  std::map<std::string, LinkDefinition> registry_;
  int32_t nextSlot_ = 0;
  int32_t nextAutomaticPort_ = 0;
  std::mutex mutex_;
  LinkCipher cipher_;
  std::atomic<bool> encryptionOn_{false};
  int32_t freeSlots_[kLinkSlotCount];  // closed slots, ready to be taken again
  int freeSlotCount_ = 0;
  std::deque<int32_t> handles_;  // stable storage for every handle handed out
};

// A wake-up that a link wait watches besides its link. Any thread may raise
// it; it stays raised until the waiting thread clears it, so a wake given
// between the waiter's last look at its conditions and its wait is not lost:
// the wait then ends at once. A waiter clears it when a wait reports it
// raised, then looks at its conditions again.
class LinkWaker {
 public:
  LinkWaker();
  ~LinkWaker();
  LinkWaker(const LinkWaker&) = delete;
  LinkWaker& operator=(const LinkWaker&) = delete;

  void Wake();   // any thread
  void Clear();  // the waiting thread
  // Sleeps until raised or `timeoutMs` passes (-1: no limit); true when
  // raised. Does not clear it.
  bool WaitFor(int timeoutMs) const;
  int Descriptor() const { return descriptor_; }

 private:
  int descriptor_ = -1;
};

// Sleeps until the handle's link has a part to read (with `writable`: can
// take a part), the waker (may be null) is raised, or `timeoutMs` passes
// (-1: no limit).
LinkWaitResult LinkWaitOn(LinkHandle handle, bool writable, const LinkWaker* waker, int timeoutMs);

// Builds the key material and schedule (every call); the first call also
// creates the socket context, sets the next automatic port to 51000 and turns
// encryption on. True only for the call that created the context.
bool LinkInit();
// Registers (or replaces) a link name. In-process: both addresses are
// "inproc://" + name. TCP: a negative port takes the next automatic port; the
// bind address is "tcp://" + the bind interface setting + ":" + port, the
// connect address "tcp://" + host ("localhost" when empty) + ":" + port.
// Port 0 lets the system choose a free port when the binding side opens;
// both addresses then carry the chosen port. Always true.
bool LinkRegister(const std::string& host, LinkTransport transport, const std::string& name, LinkPattern pattern,
                  int32_t port);
// Opens a socket of the given role on a registered link and binds or
// connects it (pair: an open binds while no open socket of the name is
// bound, others connect; Pub, Pull, Rep and XRep bind; Sub, Push, Req and
// XReq connect). Null for an unregistered name, no free slot, a failed
// socket or a failed bind/connect.
LinkHandle LinkOpen(const std::string& name, LinkType type);
// Closes the link's socket and frees its slot for a later open; the handle
// then holds -1. False for a null or already closed handle.
bool LinkClose(LinkHandle handle);
// Creates a socket of the role in the slot (a Sub subscribes to everything;
// linger 0, send high-water mark 5000).
bool LinkCreateSocket(LinkType type, int slot);
bool LinkBind(const LinkDefinition& definition, int slot);
bool LinkConnect(const std::string& address, int slot);
// Receives on the slot wait without limit.
bool LinkSetBlockingReceive(int slot);
// Receives and sends on the handle's socket give up after the given
// milliseconds (-1: wait without limit); a receive that gives up fails with
// errno EAGAIN. False for a null or closed handle.
bool LinkSetTimeoutsOn(LinkHandle handle, int receiveMs, int sendMs);
// The role of the slot's socket.
bool LinkGetType(LinkType& type, int slot);
// Sends one part (with the more-flag when `more`). On an enciphered slot a
// copy is enciphered; the caller's buffer is never changed. Returns the
// bytes sent, 0 for a free slot, -1 on failure.
int32_t LinkSend(const void* data, int slot, int32_t length, bool more);
// Receives one part into `buffer` (at most `size` bytes), waiting only when
// `wait`. Returns the part's size and sets `more`; 0 for a free slot (more
// untouched); -1 on failure or when nothing is queued (errno EAGAIN). A part
// longer than `size` is a failed read: -1 with errno EMSGSIZE, `more` set so
// the caller can drain the rest of the message, and the buffer's content
// is not to be used.
int32_t LinkReceive(int32_t size, int slot, void* buffer, bool wait, bool& more);
