// Reads untrusted bytes as a received link message. The input is cut into
// the parts of one multi-part message and sent over an in-process pair link;
// the other end reads it as an envelope. Whatever the outcome, a good message
// sent next must then be read whole: a bad message never leaves parts behind.
//
// Input: byte 0 chooses the shape (bits 0-1: one to four parts; bit 2: a
// first part longer than a part may be; bit 3: an empty part inside the
// message); the rest is cut evenly into the parts.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "messages/MessageIO.h"
#include "runtime/LinkStreams.h"

namespace {

struct Ends {
  LinkHandle sender = nullptr;
  LinkHandle reader = nullptr;
  std::unique_ptr<LinkStreams> senderStreams;
  std::unique_ptr<LinkStreams> readerStreams;
  Ends() {
    SilenceMessageLog();
    LinkInit();
    LinkRegister("", kLinkTransportInProcess, "FuzzLinkMessage", kLinkPatternPair, -1);
    sender = LinkOpen("FuzzLinkMessage", kLinkPair);
    reader = LinkOpen("FuzzLinkMessage", kLinkPair);
    if (!sender || !reader) std::abort();
    senderStreams = CreateLinkStreams(sender);
    readerStreams = CreateLinkStreams(reader);
  }
};

Ends& GetEnds() {
  static Ends* ends = new Ends();
  return *ends;
}

Vorn::Message::Message GoodMessage() {
  Vorn::Message::Message m;
  m.set_type(Vorn::Message::Message::MESSAGE_REQUEST);
  m.mutable_request()->set_type(Vorn::Message::Request::REQUEST_KEEP_ALIVE);
  m.mutable_request()->set_session_id(77);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Ends& ends = GetEnds();
  const uint8_t shape = size > 0 ? data[0] : 0;
  const std::string body = size > 1 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1) : std::string();
  const size_t count = 1 + (shape & 3);
  std::vector<std::string> parts;
  for (size_t i = 0; i < count; ++i) parts.push_back(body.substr(body.size() * i / count, body.size() * (i + 1) / count - body.size() * i / count));
  if (shape & 4) parts[0].append(static_cast<size_t>(kLinkPartSize) + 1 - std::min(parts[0].size(), static_cast<size_t>(kLinkPartSize)), '\x0a');
  if ((shape & 8) && count > 1) parts.insert(parts.begin() + 1, std::string());

  for (size_t i = 0; i < parts.size(); ++i) {
    const bool more = i + 1 < parts.size();
    if (LinkSendOn(ends.sender, parts[i].data(), static_cast<int32_t>(parts[i].size()), more) < 0) std::abort();
  }
  Vorn::Message::Message received;
  const LinkRead first = ReadLinkMessage(received, *ends.readerStreams);
  if (first == LinkRead::kNothing) std::abort();  // a message was sent: it must be taken
  if (first == LinkRead::kMessage) {
    std::string again;
    SerializeMessageToString(received, again);
    Vorn::Message::Message reparsed;
    if (!ParseMessageFromArray(reparsed, again.data(), again.size())) std::abort();
  }

  const Vorn::Message::Message good = GoodMessage();
  if (!WriteLinkMessage(*ends.senderStreams, good)) std::abort();
  Vorn::Message::Message next;
  if (ReadLinkMessage(next, *ends.readerStreams) != LinkRead::kMessage) std::abort();
  if (next.request().session_id() != 77) std::abort();
  return 0;
}
