// Wire messages over links, and frame notices.
//
// One message is one multi-part link message: its serialised bytes are cut
// into parts of exactly kLinkPartSize bytes, each sent with the more-flag,
// and a last part of the remaining 1 to kLinkPartSize bytes without it. The
// streams serialise into and parse out of their own part buffers, so a whole
// message is never copied.
//
// Threading: a LinkStreams pair, like its link handle, is used by one
// thread at a time.
#pragma once

#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message_lite.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "runtime/LinkTable.h"

inline constexpr int kLinkPartSize = 0x20000;

// Reads the parts of one link message at a time and hands each out whole.
class LinkEndpointCopyInputStream : public google::protobuf::io::ZeroCopyInputStream {
 public:
  // `waitForFirstPart` false: the first part of a message is taken only when
  // already queued. The handle is not owned.
  LinkEndpointCopyInputStream(LinkHandle handle, bool waitForFirstPart);
  ~LinkEndpointCopyInputStream() override;

  // Hands out the next part of the current message; false at the end of the
  // message, when nothing is queued, or after a failed read, and from then on
  // until BeginMessage() starts the next message.
  bool Next(const void** data, int* size) override;
  // Parts carry whole messages and nothing can be given back: marks the
  // current message as malformed.
  void BackUp(int count) override;
  // Receives parts until `count` bytes have been skipped; true only when the
  // part sizes add up to it exactly.
  bool Skip(int count) override;
  // Bytes handed out so far.
  int64_t ByteCount() const override;

  // Per-message state, for ReadLinkMessage.
  // Finishes what is left of the previous message and arms for the next.
  void BeginMessage();
  bool TookAnyPart() const { return tookPart_; }  // a part of this message was consumed
  bool Failed() const { return failed_; }          // a part of this message could not be read
  // Receives the first part of the next message and keeps it for Next();
  // false when no part with bytes came (nothing queued, an empty or a
  // failed part).
  bool PrimeFirstPart();
  bool PartsLeft() const { return !atMessageStart_ && moreQueued_; }  // unread parts of this message
  // Discards the unread parts of the current message, so the next read
  // starts at a message boundary.
  void DrainMessage();

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  int64_t bytesReceived_ = 0;
  LinkHandle handle_;
  int32_t partSize_ = 0;
  bool atMessageStart_ = true;
  bool lastPartSeen_ = false;
  bool waitForFirstPart_;
  bool moreQueued_ = false;  // the last part received came with the more-flag
  bool tookPart_ = false;
  bool failed_ = false;
  bool ended_ = false;  // the current message has ended; Next() says so until BeginMessage()

  bool pending_ = false;  // a received part waits to be handed out by Next()

  void EndMessage();
  bool ReceivePart();  // receives the next part of the message into the buffer
};

// Collects bytes into part-sized buffers and sends full buffers as parts.
class LinkEndpointCopyOutputStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  explicit LinkEndpointCopyOutputStream(LinkHandle handle);
  // Sends what is still buffered as a last part.
  ~LinkEndpointCopyOutputStream() override;

  // Sends a full buffer as a part with the more-flag, then hands out the
  // rest of the buffer. False when the part cannot be sent.
  bool Next(void** data, int* size) override;
  // Right after Next(): gives back the last `count` bytes handed out.
  void BackUp(int count) override;
  // Bytes sent plus bytes buffered.
  int64_t ByteCount() const override;

  // Sends the buffered bytes as one part (with the more-flag unless `last`);
  // an empty buffer sends nothing and succeeds.
  bool SendPart(bool last);
  // SendPart(true), ignoring the result.
  void Flush();

  // Per-message state, for WriteLinkMessage.
  void BeginMessage() { partsOpen_ = false; }
  // Drops what is buffered after a failed write; when parts of the message
  // already went out with the more-flag, ends the message with an empty part
  // so that the next message does not join it (the receiver sees one
  // malformed message).
  void Abandon();

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  int64_t bytesSent_ = 0;
  LinkHandle handle_;
  int32_t used_ = 0;
  int32_t lastHandedOut_ = 0;  // size handed out by the last Next(); 0 after BackUp
  bool partsOpen_ = false;      // a part with the more-flag went out for this message
};

// The two streams of one link handle. The output stream goes first on
// destruction, sending anything still buffered.
struct LinkStreams {
  std::unique_ptr<LinkEndpointCopyInputStream> input;
  std::unique_ptr<LinkEndpointCopyOutputStream> output;
  ~LinkStreams();
};

// Both streams on the handle. The input stream waits for the first part of
// a message except on Pub and Rep links, which are polled.
std::unique_ptr<LinkStreams> CreateLinkStreams(LinkHandle handle);
// Destroys the output stream (flushing it) and then the input stream.
void DestroyLinkStreams(std::unique_ptr<LinkStreams>& streams);

// Serialises the message as one link message. False when serialising or
// sending fails; an empty message sends nothing.
bool WriteLinkMessage(LinkStreams& streams, const google::protobuf::MessageLite& message);

// The outcome of reading one link message.
enum class LinkRead {
  kMessage,    // a whole, well-formed message was parsed
  kNothing,    // no message was waiting (or the wait failed); nothing consumed
  kMalformed,  // a message was taken off the link but could not be parsed or
               // read; its remaining parts were discarded. The message
               // object holds nothing usable.
};
LinkRead ReadLinkMessage(google::protobuf::MessageLite& message, LinkStreams& streams);

// The 16-byte notice that paces processing and tracking.
struct FrameNotice {
  int32_t status = 0;
  int32_t counter = 0;
  double timestamp = 0;  // microseconds
};
inline constexpr int kFrameNoticeSize = 16;

// Sends a notice as one part. -1 for a null or closed handle.
int32_t SendFrameNotice(LinkHandle handle, int32_t status, int32_t counter, double timestamp);
// Waits for one notice, then takes every notice already queued and reports
// the newest. Returns the size of the last notice received, -1 when the
// first receive fails or for a null or closed handle.
int32_t ReceiveLatestFrameNotice(LinkHandle handle, int32_t& status, int32_t& counter, double& timestamp);
// Without waiting: takes one notice when one is queued. Returns its size,
// -1 when none was queued or for a null or closed handle.
int32_t TryReceiveFrameNotice(LinkHandle handle, int32_t& status, int32_t& counter, double& timestamp);
// Without waiting: takes every notice already queued and reports the newest.
// Returns its size, -1 when none was queued or for a null or closed handle.
int32_t TryReceiveLatestFrameNotice(LinkHandle handle, int32_t& status, int32_t& counter, double& timestamp);
// Waits for one notice and reports it. Returns its size or -1.
int32_t ReceiveFrameNotice(LinkHandle handle, int32_t& status, int32_t& counter, double& timestamp);
// Sends the one-byte wake-up "a"; waits for one byte. Link results, -1 for
// a null or closed handle.
int32_t LinkSendWakeByte(LinkHandle handle);
int32_t LinkWaitWakeByte(LinkHandle handle);

// LinkGetType, LinkReceive and LinkSend on the slot a handle holds; false or
// -1 for a null or closed handle.
bool LinkGetTypeOf(LinkHandle handle, LinkType& type);
int32_t LinkReceiveOn(LinkHandle handle, void* buffer, int32_t size, bool wait, bool& more);
int32_t LinkSendOn(LinkHandle handle, const void* data, int32_t size, bool more);

// How long a link wait sleeps before it looks at its stop condition again
// when the condition can change without raising its waker.
inline constexpr int kLinkWaitPeriodMs = 50;

// Calls `attempt` until it returns true or `stopping` does. In between, the
// thread sleeps until the link is ready (readable, or writable with
// `writable`), `waker` (may be null) is raised, or `periodMs` passes (-1:
// no limit, for a caller whose every stop condition raises the waker;
// kLinkWaitPeriodMs without a waker, or when the system gave it none).
// True when the attempt succeeded; false when stopping, for a null or
// closed handle, or when the wait itself fails.
template <class Attempt, class Stopping>
bool WaitOnLinkUntil(LinkHandle link, bool writable, LinkWaker* waker, int periodMs, Attempt attempt,
                     Stopping stopping) {
  // Without a working waker, `stopping` is looked at every period.
  if (waker == nullptr || waker->Descriptor() < 0) periodMs = kLinkWaitPeriodMs;
  for (;;) {
    if (attempt()) return true;
    if (stopping()) return false;
    const LinkWaitResult result = LinkWaitOn(link, writable, waker, periodMs);
    if (result == kLinkWaitFailed) return false;
    // Cleared before the conditions are looked at again: a wake after this
    // ends the next wait at once.
    if (result == kLinkWaitWoken && waker != nullptr) waker->Clear();
  }
}

// Waits on a link for one part of at most `size` bytes until it comes or
// `stopping` says so; the rest of a multi-part message is dropped. Without
// a waker, `stopping` is looked at every kLinkWaitPeriodMs; with one, only
// when it is raised or `periodMs` passes. False when stopping or for a null
// or closed handle.
template <class Stopping>
bool WaitLinkReceive(LinkHandle link, void* buffer, int32_t size, Stopping stopping,
                     LinkWaker* waker = nullptr, int periodMs = kLinkWaitPeriodMs) {
  if (link == nullptr || *link < 0) return false;
  return WaitOnLinkUntil(
      link, false, waker, periodMs,
      [&] {
        bool more = false;
        if (LinkReceiveOn(link, buffer, size, false, more) < 0) return false;
        char sink[64];
        while (more && LinkReceiveOn(link, sink, sizeof(sink), false, more) >= 0) {
        }
        return true;
      },
      stopping);
}

// Sends a notice, waiting while the link cannot take it (no partner
// connected, or a full queue) until it goes out or `stopping` says so, so a
// partner that went away never holds the sender for good. The link must not
// block on sends: open it with `LinkSetTimeoutsOn(link, -1, 0)`. False when
// stopping, on another send error, or for a null or closed handle. The
// waker and the period as for WaitLinkReceive.
template <class Stopping>
bool WaitSendFrameNotice(LinkHandle link, int32_t status, int32_t counter, double timestamp,
                         Stopping stopping, LinkWaker* waker = nullptr, int periodMs = kLinkWaitPeriodMs) {
  if (link == nullptr || *link < 0) return false;
  bool sent = false;
  WaitOnLinkUntil(
      link, true, waker, periodMs,
      [&] {
        sent = SendFrameNotice(link, status, counter, timestamp) >= 0;
        return sent || errno != EAGAIN;
      },
      stopping);
  return sent;
}
