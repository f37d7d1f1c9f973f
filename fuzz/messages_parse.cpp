// Parses untrusted bytes as each kind of message the programs receive (link
// envelopes, dump records, calibrations) and writes back what parsed.
// The first input byte chooses the kind, the second the stream chunk size;
// the rest is the message. Checks: both parse paths agree; a parsed message
// holds no undeclared fields, writes exactly MessageByteSize bytes, and those
// bytes parse again and write back unchanged.
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "messages/MessageIO.h"

namespace {

using google::protobuf::MessageLite;
using namespace Vorn::Message;

std::unique_ptr<MessageLite> MakeKind(uint8_t selector) {
  switch (selector % 10) {
    case 0: return std::make_unique<Message>();
    case 1: return std::make_unique<Frame>();
    case 2: return std::make_unique<DumpHeader>();
    case 3: return std::make_unique<Calibration>();
    case 4: return std::make_unique<CameraInfo>();
    case 5: return std::make_unique<Request>();
    case 6: return std::make_unique<Response>();
    case 7: return std::make_unique<Event>();
    case 8: return std::make_unique<Value>();
    default: return std::make_unique<Image>();
  }
}

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool silenced = (SilenceMessageLog(), true);
  (void)silenced;
  if (size < 2) return 0;
  const uint8_t kind = data[0];
  const int chunk = 1 + data[1] % 64;
  data += 2;
  size -= 2;

  std::unique_ptr<MessageLite> from_array = MakeKind(kind);
  std::unique_ptr<MessageLite> from_stream = MakeKind(kind);
  const bool parsed = ParseMessageFromArray(*from_array, data, size);
  google::protobuf::io::ArrayInputStream input(data, static_cast<int>(size), chunk);
  Require(ParseMessageFromStream(*from_stream, input) == parsed);
  Require(!HasUnknownFields(*from_array) && !HasUnknownFields(*from_stream));

  std::string written;
  Require(SerializeMessageToString(*from_array, written));  // partial messages too
  if (!parsed) return 0;

  std::string streamed;
  Require(SerializeMessageToString(*from_stream, streamed));
  Require(streamed == written);
  Require(MessageByteSize(*from_array) == written.size());

  std::unique_ptr<MessageLite> again = MakeKind(kind);
  Require(ParseMessageFromArray(*again, written.data(), written.size()));
  std::string rewritten;
  Require(SerializeMessageToString(*again, rewritten));
  Require(rewritten == written);
  return 0;
}
