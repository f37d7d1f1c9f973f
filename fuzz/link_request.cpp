// Sends untrusted frames to a reply link as a raw routing peer would, and
// checks that a well-behaved requester is answered afterwards: envelopes
// without a delimiter, oversized labels and odd bodies never stall or
// misroute the reply side.
//
// Input: frames separated by the byte 0xFF; the last frame goes without the
// more-flag.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messages/MessageIO.h"
#include "runtime/LinkStreams.h"

namespace {

struct Ends {
  LinkHandle reply = nullptr;
  LinkHandle raw = nullptr;
  LinkHandle requester = nullptr;
  std::unique_ptr<LinkStreams> replyStreams;
  std::unique_ptr<LinkStreams> requesterStreams;
  Ends() {
    SilenceMessageLog();
    LinkInit();
    LinkRegister("", kLinkTransportInProcess, "FuzzLinkRequest", kLinkPatternRequestReply, -1);
    reply = LinkOpen("FuzzLinkRequest", kLinkRep);
    raw = LinkOpen("FuzzLinkRequest", kLinkXReq);
    requester = LinkOpen("FuzzLinkRequest", kLinkReq);
    if (!reply || !raw || !requester) std::abort();
    replyStreams = CreateLinkStreams(reply);
    requesterStreams = CreateLinkStreams(requester);
  }
};

Ends& GetEnds() {
  static Ends* ends = new Ends();
  return *ends;
}

Vorn::Message::Message Answer(int32_t status) {
  Vorn::Message::Message m;
  m.set_type(Vorn::Message::Message::MESSAGE_RESPONSE);
  m.mutable_response()->set_type(Vorn::Message::Response::RESPONSE_KEEP_ALIVE);
  m.mutable_response()->set_status(status);
  return m;
}

// Serves what is queued on the reply link: every request read, good or
// malformed, is answered. Returns how many were.
int Serve(Ends& ends) {
  int served = 0;
  for (int idle = 0; idle < 20;) {
    Vorn::Message::Message request;
    const LinkRead r = ReadLinkMessage(request, *ends.replyStreams);
    if (r == LinkRead::kNothing) {
      ++idle;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    const int32_t status = r == LinkRead::kMessage ? static_cast<int32_t>(request.request().session_id()) : -1;
    if (!WriteLinkMessage(*ends.replyStreams, Answer(status))) std::abort();
    ++served;
  }
  return served;
}

void DrainRaw(Ends& ends) {
  std::vector<char> buffer(kLinkPartSize);
  bool more = false;
  while (LinkReceiveOn(ends.raw, buffer.data(), kLinkPartSize, false, more) >= 0 || errno == EMSGSIZE) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Ends& ends = GetEnds();
  std::vector<std::string> frames(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF) {
      frames.emplace_back();
    } else {
      frames.back() += static_cast<char>(data[i]);
    }
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    const bool more = i + 1 < frames.size();
    if (LinkSendOn(ends.raw, frames[i].data(), static_cast<int32_t>(frames[i].size()), more) < 0) std::abort();
  }
  Serve(ends);
  DrainRaw(ends);

  Vorn::Message::Message request;
  request.set_type(Vorn::Message::Message::MESSAGE_REQUEST);
  request.mutable_request()->set_type(Vorn::Message::Request::REQUEST_KEEP_ALIVE);
  request.mutable_request()->set_session_id(1234);
  if (!WriteLinkMessage(*ends.requesterStreams, request)) std::abort();
  if (Serve(ends) != 1) std::abort();
  Vorn::Message::Message answer;
  if (ReadLinkMessage(answer, *ends.requesterStreams) != LinkRead::kMessage) std::abort();
  if (answer.response().status() != 1234) std::abort();
  return 0;
}
