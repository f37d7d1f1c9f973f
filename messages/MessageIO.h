// Reading and writing the wire messages of messages/Vorn.proto.
//
// Every program reads and writes messages through these helpers, never
// through the runtime's own ParseFrom*/Serialize* calls, so that all of them
// share one set of rules:
//   - a parse clears the target, reads the whole input, fails on a missing
//     required field at any depth, on an enum value outside its enum in a
//     required field, on truncated input, on a zero or end-group tag, past
//     64 MiB of input or past 64 levels of sub-message nesting;
//   - a parsed message keeps only declared fields: undeclared field numbers,
//     declared numbers with another wire type and enum values outside their
//     enum are dropped, at every depth, so writing it again never carries them;
//   - writing never checks required fields.
//
// Threading: the helpers keep no state; a message object must not be used by
// two threads at once. SetMessageLogHandler and SilenceMessageLog are meant
// for program start, before other threads use messages.
#pragma once

#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <string>

#include "messages/Vorn.pb.h"
#include "messages/Vorn.unknown.h"

// Most bytes one parse reads; a larger input fails.
inline constexpr int kMessageTotalBytesLimit = 64 << 20;
// A parse that reads more than this logs a warning.
inline constexpr int kMessageWarningBytes = 32 << 20;
// Deepest sub-message nesting below the top-level message.
inline constexpr int kMessageRecursionLimit = 64;

// Clears `target` and parses `size` bytes at `data` into it. True only when
// the bytes hold exactly one whole message with every required field present;
// on false the target holds what was read. Undeclared fields are dropped.
bool ParseMessageFromArray(google::protobuf::MessageLite& target, const void* data, size_t size);

// The same as ParseMessageFromArray, reading `input` to its end.
bool ParseMessageFromStream(google::protobuf::MessageLite& target, google::protobuf::io::ZeroCopyInputStream& input);

// Serialised size of `message` in bytes; also caches the sizes of all
// sub-messages for the next write.
size_t MessageByteSize(const google::protobuf::MessageLite& message);

// Writes the whole message to `output` without checking required fields;
// false only when the stream fails.
bool SerializeMessageToStream(const google::protobuf::MessageLite& message,
                              google::protobuf::io::ZeroCopyOutputStream& output);

// Writes the message into `size` bytes at `data` without checking required
// fields; false (nothing written) when the buffer is smaller than
// MessageByteSize(message).
bool SerializeMessageToArray(const google::protobuf::MessageLite& message, void* data, size_t size);

// Replaces `out` with the message's bytes without checking required fields;
// false only when the message is too large to write (2 GiB).
bool SerializeMessageToString(const google::protobuf::MessageLite& message, std::string& out);

// Merges `source` into `target` (repeated fields appended, present singular
// fields copied, sub-messages merged). Merging a message into itself is a
// programming error: it fails the runtime's fatal check, which throws
// google::protobuf::FatalException, instead of corrupting memory.
template <class M>
void MergeMessage(M& target, const M& source) {
  GOOGLE_CHECK_NE(&source, &target);
  target.MergeFrom(source);
}

// Removes undeclared fields from a message of this schema and from all its
// present sub-messages; false (nothing done) for a message of another schema.
// The parse helpers call it; a per-class overload comes from Vorn.unknown.h.
bool DropUnknownFields(google::protobuf::MessageLite& message);

// True when a message of this schema, or any present sub-message, holds
// undeclared fields; false for a message of another schema.
bool HasUnknownFields(const google::protobuf::MessageLite& message);

// Sends the runtime's log lines (missing required fields, oversized input,
// failed checks) to `handler`; nullptr discards them. Returns the previous
// handler. Fatal checks still throw google::protobuf::FatalException.
using MessageLogHandler = google::protobuf::LogHandler;
MessageLogHandler* SetMessageLogHandler(MessageLogHandler* handler);

// Discards the runtime's log lines from now on (the service and the client
// library do this when they start).
void SilenceMessageLog();
