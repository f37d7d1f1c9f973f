// Logging: components send log records over the in-process link "LogLink"
// to one log thread, which formats each into a line and, about once a
// second, writes the new lines to the output the settings choose (a file,
// standard output or a stream installed by the program). Profiling samples
// (runtime/Profiling.h) are folded by the thread that takes them; the log
// thread still folds a profile record that comes over the link.
//
// A record is two parts: a 12-byte LogRecordHeader with the more-flag, then
// the text (at most kMaxLogTextSize bytes) or a 24-byte profile sample.
// Levels are applied by the sender, so a filtered record costs one integer
// comparison and is never sent.
//
// Threading: every thread that logs owns its LogClient; sending takes no
// lock. One logging mutex guards the line buffer, the profiling statistics,
// starting and stopping the log thread and opening clients.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "runtime/LinkTable.h"

// The codes log records carry.
enum ErrorCode : int32_t {
  EC_NO_ERROR = 0,
  EC_GENERAL_ERROR = 1,
  EC_IMAGE_ERROR = 2,
  EC_PIPE_ERROR = 3,
  EC_BAD_CALIB = 4,
  EC_BAD_CONNECT = 6,
  EC_BAD_REPORT = 7,
  EC_BAD_UPDATE = 8,
  EC_BAD_LIGHTING = 9,
  EC_PROC_ERROR1 = 10,
  EC_PROC_ERROR2 = 11,
  EC_NO_DEVICE = 12,
  EC_BAD_DEVICE_AUTH = 13,
  EC_FW_UPDATE = 14,
  EC_CANNOT_STREAM = 15,
};

// Record types.
enum LogRecordType : int32_t {
  kLogCritical = 0,
  kLogWarning = 1,
  kLogInfo = 2,
  kLogProfileSample = 3,
};

// The first part of every record (native little-endian, 12 bytes).
struct LogRecordHeader {
  int32_t type;
  int32_t frame;  // -1: no frame
  int32_t code;   // ErrorCode, 0 for none
};
static_assert(sizeof(LogRecordHeader) == 12);

inline constexpr int kMaxLogTextSize = 4096;
inline constexpr const char* kLogLinkName = "LogLink";

// The sender state of one component. Opened once, used by one thread.
// Closing it (or destroying it) releases its link.
struct LogClient {
  LinkHandle handle = nullptr;  // "LogLink", Push
  bool open = false;
  int32_t generation = 0;  // the log thread this client was opened for
  // Profiling (runtime/Profiling.h).
  int32_t section = -1;
  int32_t frame = -1;
  double startTime = 0;  // ms
  double lapTime = 0;    // ms
  int32_t lapCounter = 0;

  LogClient() = default;
  ~LogClient();
  LogClient(const LogClient&) = delete;
  LogClient& operator=(const LogClient&) = delete;
};

// Reads the settings, creates the output files (with their first lines) and
// starts the log thread, unless one runs already. Registers "LogLink" (in
// process, push/pull) when nobody has.
void StartLogging();
// Ends the log thread after a last drain and flush (the flush only when a
// record ever arrived). Clients opened before must be opened again. For
// orderly shutdown and tests; the system itself never stops logging.
void StopLogging();
// True while the log thread runs.
bool LoggingRunning();
// Reads "debug_output_level", "debug_output_mode", "profiling_output_level",
// "profiling_output_mode" and "print_timestamps_in_log". Modes compare
// exactly: "file", "console", "custom" (and "filecsv" for profiling); any
// other text selects no output.
void ReadLogSettings();

// Opens the client's "LogLink" sender. When the log thread is not running
// yet, waits for it up to `waitMs`; when it still does not run, writes a
// line on standard error and returns false. An open client is left as it is.
bool OpenLogClient(LogClient& client, int waitMs = 5000);
// Closes the client's link.
void CloseLogClient(LogClient& client);

// Senders: each sends only when the client is open, the log thread runs and
// the debug level allows it (info 3, warning 2, critical 1).
void LogInfo(int32_t frame, LogClient& client, std::string_view text);
void LogWarning(int32_t frame, int32_t code, LogClient& client, std::string_view text);
void LogCritical(int32_t code, LogClient& client, std::string_view text);
// Sends a record of any type with no level test.
void LogRecord(int32_t type, int32_t frame, int32_t code, LogClient& client, std::string_view text);

// Switches the time prefix of lines formatted from now on.
void SetPrintTimestamps(bool on);
// The stream for output "custom"; null writes nothing. The stream must
// outlive its use; the log thread writes to it.
void SetCustomLogStream(std::ostream* stream);

// The name of a code of the table, or null for 0 and unknown codes.
const char* ErrorCodeName(int32_t code);
// Writes the code's name; "EC_NO_ERROR" for 0 and unknown codes.
void WriteErrorCodeName(int32_t code, std::ostream& stream);
// The local time of day: "HH:MM:SS" and ".ffffff" unless the microseconds
// are zero.
std::string CurrentTimeText();
// The local date and time: "YYYY-Mon-DD " followed by CurrentTimeText().
std::string CurrentDateText();

// Formats one line as the log thread does and appends it to the line
// buffer: "[time] " when timestamps are on, "Frame <n> " for frame >= 0, the
// level tag, "[<code name>] " for a non-zero code, then the text.
void FormatLogLine(const char* text, int32_t length, int32_t frame, int32_t type, int32_t code);
// Writes the lines added since the last write, each followed by a line end.
void WriteNewLogLines(std::ostream& stream);

// The line buffer keeps at most this many lines; when more arrive before
// they are written, the oldest are dropped and the next write says how many.
inline constexpr size_t kMaxLogLines = 20000;
