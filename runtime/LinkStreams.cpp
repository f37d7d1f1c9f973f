/*
 * Carries protobuf messages and small fixed-layout notices over link handles. The output stream
 * collects serialized bytes in one buffer and sends them as parts, each marked with whether more
 * follow; the input stream hands received parts to the parser one at a time and works out where
 * the message ends. WriteLinkMessage and ReadLinkMessage each begin a message, move it through the
 * stream, and on failure abandon or drain it so that the next one starts at a message boundary.
 * Notices and wake bytes bypass the streams and travel as single parts.
 */
#include "runtime/LinkStreams.h"

#include <cerrno>
#include <cstring>

#include "messages/MessageIO.h"

namespace {
// Sets errno itself because callers decide by it after a -1. With a stale EMSGSIZE left in errno,
// TryReceiveLatestFrameNotice would loop forever on a dead handle.
bool LiveHandle(LinkHandle handle) {
  if (handle && *handle >= 0) return true;
  errno = ENOTSOCK;
  return false;
}
}  // namespace

bool LinkGetTypeOf(LinkHandle handle, LinkType& type) { return LiveHandle(handle) && LinkGetType(type, *handle); }

int32_t LinkReceiveOn(LinkHandle handle, void* buffer, int32_t size, bool wait, bool& more) {
  return LiveHandle(handle) ? LinkReceive(size, *handle, buffer, wait, more) : -1;
}

int32_t LinkSendOn(LinkHandle handle, const void* data, int32_t size, bool more) {
  return LiveHandle(handle) ? LinkSend(data, *handle, size, more) : -1;
}

// ---------------------------------------------------------------- input

LinkEndpointCopyInputStream::LinkEndpointCopyInputStream(LinkHandle handle, bool waitForFirstPart)
    : buffer_(new uint8_t[kLinkPartSize]), handle_(handle), waitForFirstPart_(waitForFirstPart) {}

LinkEndpointCopyInputStream::~LinkEndpointCopyInputStream() = default;

// Hands out the part taken by PrimeFirstPart, if there is one, before receiving another. The data
// stays valid only until the next receive, which reuses the buffer.
bool LinkEndpointCopyInputStream::Next(const void** data, int* size) {
  if (!pending_ && !ReceivePart()) return false;
  pending_ = false;
  *data = buffer_.get();
  *size = partSize_;
  return true;
}

// Receives the first part ahead of the parser and keeps it for Next. Repeated calls don't receive
// again while that part is waiting.
bool LinkEndpointCopyInputStream::PrimeFirstPart() {
  if (pending_) return true;
  if (!atMessageStart_ || tookPart_) return false;
  pending_ = ReceivePart();
  return pending_;
}

// Returns true only for a part with bytes in it. False covers the end of the message, an empty
// poll and a broken message; tookPart_ and failed_ tell them apart.
bool LinkEndpointCopyInputStream::ReceivePart() {
  // After the end of a message (or a failed read) every call says "end"
  // until the next message is begun, so a reader that asks again never
  // runs into the following message.
  if (failed_ || ended_) return false;
  // After a message of two parts, the third call ends here without touching the link, where a
  // receive would take the next message's first part.
  if (!atMessageStart_ && !moreQueued_) {
    EndMessage();  // the previous part was the last one
    return false;
  }
  // Only the first part may be polled for. Once a message has begun, its further parts are waited
  // for.
  const bool continuation = !atMessageStart_;
  bool more = false;
  const int32_t n = LinkReceiveOn(handle_, buffer_.get(), kLinkPartSize, continuation || waitForFirstPart_, more);
  if (n < 0) {
    if (errno == EMSGSIZE) {
      // A part longer than the buffer: the message cannot be read.
      tookPart_ = true;
      failed_ = true;
      // Keeps the message open, so that the next BeginMessage drains the parts still to come.
      atMessageStart_ = false;
      moreQueued_ = more;
      return false;
    }
    // A failure before any part is just an empty poll or a link error, not a malformed message.
    if (continuation) failed_ = true;  // a message without its end
    EndMessage();
    return false;
  }
  tookPart_ = true;
  if (n == 0) {
    // An empty part ends the message; one that claims more parts follow
    // makes it malformed.
    if (more) {
      failed_ = true;
      atMessageStart_ = false;
      moreQueued_ = true;
      return false;
    }
    EndMessage();
    return false;
  }
  bytesReceived_ += n;
  partSize_ = n;
  atMessageStart_ = false;
  moreQueued_ = more;
  lastPartSeen_ = !more;
  return true;
}

void LinkEndpointCopyInputStream::EndMessage() {
  atMessageStart_ = true;
  lastPartSeen_ = false;
  moreQueued_ = false;
  ended_ = true;
}

// Bytes the parser gives back are not offered again. They mean that the message ended before its
// part did, so the read counts as failed.
void LinkEndpointCopyInputStream::BackUp(int count) {
  if (count > 0) {
    failed_ = true;
    pending_ = false;
  }
}

// Works in whole parts and succeeds only when count ends on a part boundary: with parts of 4 and 6
// bytes, skipping 10 succeeds and skipping 8 fails.
bool LinkEndpointCopyInputStream::Skip(int count) {
  if (count < 0) return false;
  while (count > 0) {
    const void* data = nullptr;
    int size = 0;
    if (!Next(&data, &size)) return false;
    bytesReceived_ -= size;
    count -= size;
  }
  return count == 0;
}

int64_t LinkEndpointCopyInputStream::ByteCount() const { return bytesReceived_; }

void LinkEndpointCopyInputStream::BeginMessage() {
  // Parts left by a reader that stopped early must go first, or they would be taken for the start
  // of the new message.
  if (!atMessageStart_) DrainMessage();
  tookPart_ = false;
  failed_ = false;
  ended_ = false;
  pending_ = false;
}

void LinkEndpointCopyInputStream::DrainMessage() {
  bool more = moreQueued_;
  while (more) {
    bool next = false;
    // The parts of a message arrive together, so what is left is queued.
    const int32_t n = LinkReceiveOn(handle_, buffer_.get(), kLinkPartSize, false, next);
    // An oversized part is dropped like the others and its flag followed; any other error ends the
    // draining.
    if (n < 0 && errno != EMSGSIZE) break;
    more = next;
  }
  atMessageStart_ = true;
  lastPartSeen_ = false;
  moreQueued_ = false;
  partSize_ = 0;
}

// ---------------------------------------------------------------- output

LinkEndpointCopyOutputStream::LinkEndpointCopyOutputStream(LinkHandle handle)
    : buffer_(new uint8_t[kLinkPartSize]), handle_(handle) {}

// Sends bytes still buffered as a last part, so the handle must still be usable here.
LinkEndpointCopyOutputStream::~LinkEndpointCopyOutputStream() { Flush(); }

bool LinkEndpointCopyOutputStream::Next(void** data, int* size) {
  if (used_ == kLinkPartSize && !SendPart(false)) return false;
  *data = buffer_.get() + used_;
  *size = kLinkPartSize - used_;
  lastHandedOut_ = *size;
  // The whole remaining space counts as used until BackUp returns what was not filled. Writing 100
  // bytes into an empty buffer ends with BackUp(size - 100), which leaves used_ at 100.
  used_ = kLinkPartSize;
  return true;
}

void LinkEndpointCopyOutputStream::BackUp(int count) {
  if (count > 0 && count <= lastHandedOut_) used_ -= count;
  // A second BackUp without a Next in between has no effect.
  lastHandedOut_ = 0;
}

int64_t LinkEndpointCopyOutputStream::ByteCount() const { return bytesSent_ + used_; }

bool LinkEndpointCopyOutputStream::SendPart(bool last) {
  // Nothing buffered counts as success, so the Flush in the destructor sends nothing after a
  // completed message.
  if (used_ == 0) return true;
  if (!handle_) return false;
  if (LinkSendOn(handle_, buffer_.get(), used_, !last) != used_) return false;
  bytesSent_ += used_;
  used_ = 0;
  lastHandedOut_ = 0;
  // Remembers that the receiver has been promised another part; Abandon relies on it.
  partsOpen_ = !last;
  return true;
}

void LinkEndpointCopyOutputStream::Flush() { SendPart(true); }

void LinkEndpointCopyOutputStream::Abandon() {
  used_ = 0;
  lastHandedOut_ = 0;
  // Closes a message whose earlier parts are already out with an empty last part. Otherwise the
  // next message would be taken as its continuation.
  if (partsOpen_) LinkSendOn(handle_, nullptr, 0, false);
  partsOpen_ = false;
}

// ---------------------------------------------------------------- pairs

LinkStreams::~LinkStreams() {
  // The output goes first, as its destructor may still send.
  output.reset();
  input.reset();
}

std::unique_ptr<LinkStreams> CreateLinkStreams(LinkHandle handle) {
  LinkType type = kLinkPair;
  // On these two types the first receive doesn't block. If the type cannot be read, the stream
  // waits.
  const bool polled = LinkGetTypeOf(handle, type) && (type == kLinkPub || type == kLinkRep);
  auto streams = std::make_unique<LinkStreams>();
  streams->input = std::make_unique<LinkEndpointCopyInputStream>(handle, !polled);
  streams->output = std::make_unique<LinkEndpointCopyOutputStream>(handle);
  return streams;
}

void DestroyLinkStreams(std::unique_ptr<LinkStreams>& streams) { streams.reset(); }

bool WriteLinkMessage(LinkStreams& streams, const google::protobuf::MessageLite& message) {
  LinkEndpointCopyOutputStream& out = *streams.output;
  out.BeginMessage();
  const bool ok = SerializeMessageToStream(message, out) && out.SendPart(true);
  if (!ok) out.Abandon();
  return ok;
}

LinkRead ReadLinkMessage(google::protobuf::MessageLite& message, LinkStreams& streams) {
  LinkEndpointCopyInputStream& in = *streams.input;
  in.BeginMessage();
  // Take the first part before parsing, so that an empty poll costs one
  // receive and no parse.
  if (!in.PrimeFirstPart() && !in.TookAnyPart()) return LinkRead::kNothing;
  const bool parsed = ParseMessageFromStream(message, in);
  // A good message has been read through its last part; parts left over
  // would mean the message did not end where its bytes did.
  if (parsed && !in.Failed() && !in.PartsLeft()) {
    in.DrainMessage();  // only re-arms: nothing is left
    return LinkRead::kMessage;
  }
  in.DrainMessage();
  // The parser may have filled some fields before it failed; the caller must not see them.
  message.Clear();
  return LinkRead::kMalformed;
}

// ---------------------------------------------------------------- notices

namespace {
// Lays out 16 bytes, lowest byte first: status at 0, counter at 4, the bits of the timestamp at 8.
// Shifting makes the layout independent of the host's byte order; a counter of 258 is written as
// 02 01 00 00.
void EncodeNotice(uint8_t* out, int32_t status, int32_t counter, double timestamp) {
  uint64_t bits = 0;
  std::memcpy(&bits, &timestamp, 8);
  const uint32_t s = static_cast<uint32_t>(status), c = static_cast<uint32_t>(counter);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(s >> (8 * i));
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(c >> (8 * i));
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(bits >> (8 * i));
}

void DecodeNotice(const uint8_t* in, int32_t& status, int32_t& counter, double& timestamp) {
  uint32_t s = 0, c = 0;
  uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) s |= static_cast<uint32_t>(in[i]) << (8 * i);
  for (int i = 0; i < 4; ++i) c |= static_cast<uint32_t>(in[4 + i]) << (8 * i);
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(in[8 + i]) << (8 * i);
  status = static_cast<int32_t>(s);
  counter = static_cast<int32_t>(c);
  std::memcpy(&timestamp, &bits, 8);
}

// One notice part; a part of another size leaves the outputs unchanged.
int32_t ReceiveNotice(LinkHandle handle, bool wait, int32_t& status, int32_t& counter, double& timestamp) {
  uint8_t buffer[kFrameNoticeSize];
  bool more = false;
  const int32_t n = LinkReceiveOn(handle, buffer, kFrameNoticeSize, wait, more);
  if (n == kFrameNoticeSize) DecodeNotice(buffer, status, counter, timestamp);
  // The size is returned even when nothing was decoded, so a result of 0 or more doesn't by itself
  // mean that the outputs are new.
  return n;
}
}  // namespace

int32_t SendFrameNotice(LinkHandle handle, int32_t status, int32_t counter, double timestamp) {
  uint8_t buffer[kFrameNoticeSize];
  EncodeNotice(buffer, status, counter, timestamp);
  return LinkSendOn(handle, buffer, kFrameNoticeSize, false);
}

// Waits for one notice, then empties the queue. If nothing newer is queued, the outputs keep the
// values of the first.
int32_t ReceiveLatestFrameNotice(LinkHandle handle, int32_t& status, int32_t& counter, double& timestamp) {
  const int32_t first = ReceiveNotice(handle, true, status, counter, timestamp);
  if (first < 0) return -1;
  const int32_t newer = TryReceiveLatestFrameNotice(handle, status, counter, timestamp);
  return newer >= 0 ? newer : first;
}

int32_t TryReceiveFrameNotice(LinkHandle handle, int32_t& status, int32_t& counter, double& timestamp) {
  return ReceiveNotice(handle, false, status, counter, timestamp);
}

// Each notice overwrites the one before: with counters 7, 8 and 9 queued, the caller gets 9.
// Oversized parts are skipped, and any other failure, such as an empty queue, ends the loop. The
// result is -1 if nothing was received.
int32_t TryReceiveLatestFrameNotice(LinkHandle handle, int32_t& status, int32_t& counter, double& timestamp) {
  int32_t result = -1;
  for (;;) {
    const int32_t n = ReceiveNotice(handle, false, status, counter, timestamp);
    if (n >= 0) {
      result = n;
    } else if (errno != EMSGSIZE) {
      return result;
    }
  }
}

int32_t ReceiveFrameNotice(LinkHandle handle, int32_t& status, int32_t& counter, double& timestamp) {
  return ReceiveNotice(handle, true, status, counter, timestamp);
}

int32_t LinkSendWakeByte(LinkHandle handle) { return LinkSendOn(handle, "a", 1, false); }

// Blocks until a part arrives. The byte itself is dropped; only its arrival matters.
int32_t LinkWaitWakeByte(LinkHandle handle) {
  char byte = 0;
  bool more = false;
  return LinkReceiveOn(handle, &byte, 1, true, more);
}
