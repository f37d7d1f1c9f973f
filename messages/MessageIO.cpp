#include "messages/MessageIO.h"

#include <google/protobuf/io/coded_stream.h>

#include <climits>

namespace {

using google::protobuf::MessageLite;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::ZeroCopyInputStream;

// True when `input` holds at least one more byte; leaves it where it was.
bool HasMoreInput(ZeroCopyInputStream& input) {
  const void* data = nullptr;
  int size = 0;
  while (input.Next(&data, &size)) {
    if (size > 0) {
      input.BackUp(size);
      return true;
    }
  }
  return false;
}

// Clears the target and parses under the system's limits; true when every
// required field is present and the coded stream's input was read to its end.
bool ParseCoded(MessageLite& target, CodedInputStream& coded) {
  coded.SetTotalBytesLimit(kMessageTotalBytesLimit);
  coded.SetRecursionLimit(kMessageRecursionLimit);
  // Clears, merges and checks required fields (logging the missing ones).
  const bool ok = target.ParseFromCodedStream(&coded) && coded.ConsumedEntireMessage();
  const int read = coded.CurrentPosition();
  if (read > kMessageWarningBytes) {
    GOOGLE_LOG(WARNING) << "Read a large message of type \"" << target.GetTypeName() << "\": " << read
                        << " bytes (limit " << kMessageTotalBytesLimit << ")";
  }
  return ok;
}

}  // namespace

// The runtime stops at the total limit as if the input ended there, so both
// parses below also fail when input is left past the limit.

bool ParseMessageFromArray(MessageLite& target, const void* data, size_t size) {
  bool ok = false;
  if (size <= static_cast<size_t>(INT_MAX)) {
    CodedInputStream coded(static_cast<const uint8_t*>(data), static_cast<int>(size));
    ok = ParseCoded(target, coded) && size <= static_cast<size_t>(kMessageTotalBytesLimit);
  } else {
    target.Clear();
  }
  DropUnknownFields(target);
  return ok;
}

bool ParseMessageFromStream(MessageLite& target, ZeroCopyInputStream& input) {
  bool ok = false;
  bool at_limit = false;
  {
    // The coded stream hands back what it buffered but did not read when it
    // goes away; only then can the stream be asked for more.
    CodedInputStream coded(&input);
    ok = ParseCoded(target, coded);
    at_limit = coded.CurrentPosition() >= kMessageTotalBytesLimit;
  }
  if (ok && at_limit && HasMoreInput(input)) ok = false;
  DropUnknownFields(target);
  return ok;
}

size_t MessageByteSize(const MessageLite& message) { return message.ByteSizeLong(); }

bool SerializeMessageToStream(const MessageLite& message, google::protobuf::io::ZeroCopyOutputStream& output) {
  return message.SerializePartialToZeroCopyStream(&output);
}

bool SerializeMessageToArray(const MessageLite& message, void* data, size_t size) {
  const int bounded = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  return message.SerializePartialToArray(data, bounded);
}

bool SerializeMessageToString(const MessageLite& message, std::string& out) {
  return message.SerializePartialToString(&out);
}

bool DropUnknownFields(MessageLite& message) { return DropUnknownFieldsOfVorn(message); }

bool HasUnknownFields(const MessageLite& message) { return HasUnknownFieldsOfVorn(message); }

MessageLogHandler* SetMessageLogHandler(MessageLogHandler* handler) {
  return google::protobuf::SetLogHandler(handler);
}

void SilenceMessageLog() { google::protobuf::SetLogHandler(nullptr); }
