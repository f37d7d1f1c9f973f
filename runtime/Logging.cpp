/*
 * Carries log records from the threads that log to one background thread, which turns them into
 * text lines and writes them out. Senders check the level, the running flag and the generation
 * through atomics, then push a header and a payload over the link. The log thread pulls them, adds
 * lines or profile samples to the shared State under its mutex, and flushes that State about once
 * a second. StartLogging must run before a client can open. Each start and each stop changes the
 * generation, so clients opened earlier fall silent until they are opened again.
 */
#include "runtime/Logging.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"
#include "runtime/LinkStreams.h"
#include "runtime/LoggingState.h"
#include "runtime/SystemUtilities.h"
#include "runtime/ThreadBase.h"

namespace logging_detail {

// The State is never deleted, so a thread that still logs while the process exits finds it intact.
State& GetState() {
  static State* state = new State();
  return *state;
}

// Drops the record without an error when the client is closed, logging is stopped or the client
// belongs to an earlier log thread. For example, a client opened at generation n is stale after a
// stop (n+1) and still stale after the next start (n+2).
void SendRecord(LogClient& client, int32_t type, int32_t frame, int32_t code, const void* data, int32_t size) {
  State& s = GetState();
  if (!client.open || !s.running.load(std::memory_order_acquire) ||
      client.generation != s.generation.load(std::memory_order_acquire))
    return;
  const LogRecordHeader header{type, frame, code};
  // If the header fails, the payload must not follow, since the log thread would take it for the
  // header of a new record.
  if (LinkSendOn(client.handle, &header, sizeof header, true) != static_cast<int32_t>(sizeof header)) return;
  LinkSendOn(client.handle, data, size, false);
}

}  // namespace logging_detail

using logging_detail::GetState;
using logging_detail::State;

namespace {

int32_t DebugOutputFromText(const std::string& mode) {
  if (mode == "file") return 1;
  if (mode == "console") return 2;
  if (mode == "custom") return 3;
  return 0;
}

// Needs the mutex held. Levels start from 0 on each read, while the modes and the timestamp switch
// keep their current value when no setting is found.
void ReadLogSettingsLocked(State& s) {
  int debugLevel = 0, profilingLevel = 0;
  LoadAttribute("debug_output_level", debugLevel);
  std::string mode;
  if (LoadAttribute("debug_output_mode", mode)) s.debugOutput = DebugOutputFromText(mode);
  LoadAttribute("profiling_output_level", profilingLevel);
  if (LoadAttribute("profiling_output_mode", mode)) {
    if (mode == "filecsv") {
      s.profilingOutput = 1;
      s.csv = true;
    } else {
      s.profilingOutput = DebugOutputFromText(mode);
      // Only "file" turns CSV off again; "console", "custom" and unknown texts leave the flag as
      // it was.
      if (mode == "file") s.csv = false;
    }
  }
  bool timestamps = s.printTimestamps;
  if (LoadAttribute("print_timestamps_in_log", timestamps)) s.printTimestamps = timestamps;
  s.debugLevel = debugLevel;
  s.profilingLevel = profilingLevel;
}

// Creates an output file with its first line; false when it cannot be made.
bool CreateOutputFile(const std::string& name, const std::string& firstLine) {
  std::ofstream file(name, std::ios::out | std::ios::trunc);
  if (!file) return false;
  if (!firstLine.empty()) file << firstLine << '\n';
  return true;
}

// Builds the prefixes in a fixed order. With timestamps on, a warning for frame 12 with code 12
// and text "lens lost" gives "[<time>] Frame 12 [Warning] [EC_NO_DEVICE] lens lost". A non-zero
// code that has no name gives "[] ".
void FormatLogLineLocked(State& s, const char* text, int32_t length, int32_t frame, int32_t type, int32_t code) {
  std::string line;
  line.reserve(64 + static_cast<size_t>(length));
  if (s.printTimestamps) line += "[" + CurrentTimeText() + "] ";
  if (frame >= 0) line += "Frame " + std::to_string(frame) + " ";
  if (type == kLogCritical) line += "[Critical] ";
  if (type == kLogWarning) line += "[Warning] ";
  if (type == kLogInfo) line += "[Info] ";
  if (code != 0) {
    const char* name = ErrorCodeName(code);
    line += "[";
    line += name ? name : "";
    line += "] ";
  }
  if (length > kMaxLogTextSize) length = kMaxLogTextSize;
  if (text && length > 0) line.append(text, static_cast<size_t>(length));
  // The oldest line makes room before the new one is added, so the buffer never exceeds its limit.
  // With 20001 lines between two writes, the next write reports 1 dropped line and then writes
  // 20000.
  if (s.lines.size() >= kMaxLogLines) {
    s.lines.pop_front();
    ++s.droppedLines;
  }
  s.lines.push_back(std::move(line));
}

// Empties the buffer whether or not the stream took the text, so each line is offered for writing
// once.
void WriteNewLogLinesLocked(State& s, std::ostream& stream) {
  if (s.droppedLines > 0) {
    stream << "(" << s.droppedLines << " log lines dropped)" << std::endl;
    s.droppedLines = 0;
  }
  for (const auto& line : s.lines) stream << line << std::endl;
  s.lines.clear();
}

// Writes through the output chosen by `mode`: appends to the file, writes
// standard output, or the custom stream when one is installed.
template <typename Write>
void WriteToOutput(State& s, int32_t mode, const std::string& fileName, Write write) {
  // `write` is not called when the file cannot be opened, no custom stream is installed or the
  // mode is 0. Debug lines then stay buffered for a later flush, up to the buffer's limit.
  if (mode == 1) {
    std::ofstream file(fileName, std::ios::out | std::ios::app);
    if (file) write(file);  // later append failures are ignored
  } else if (mode == 2) {
    // One block through the console writer, so that a line of the program's
    // own written meanwhile never cuts into a log line or between its lines.
    std::ostringstream text;
    write(text);
    if (!text.view().empty()) WriteConsoleLines(ConsoleStream::Out, text.view());
  } else if (mode == 3 && s.customOutput) {
    write(*s.customOutput);
  }
}

// Needs the mutex held, and keeps it during the output. The flush time is set even when nothing
// was written, so the next attempt waits its full interval too.
void FlushLocked(State& s) {
  if (s.profilingLevel.load() > 0 && s.profilingOutput.load() != 0) {
    WriteToOutput(s, s.profilingOutput, s.profileFileName,
                  [&s](std::ostream& out) { logging_detail::WriteProfileSummaryLocked(s, out); });
  }
  if (s.debugLevel.load() > 0) {
    WriteToOutput(s, s.debugOutput, s.debugFileName, [&s](std::ostream& out) { WriteNewLogLinesLocked(s, out); });
  }
  s.lastFlushMs = elapsedSeconds() * 1000.0;
}

// Discards the rest of a record whose parts do not fit.
void DrainRest(LinkHandle handle, bool more) {
  char scrap[64];
  while (more) {
    bool next = false;
    // A part longer than 64 bytes fails with EMSGSIZE but still sets `next`, so draining goes on;
    // any other error ends it.
    if (LinkReceiveOn(handle, scrap, sizeof scrap, false, next) < 0 && errno != EMSGSIZE) return;
    more = next;
  }
}

// Reads records without waiting until a receive fails for a reason other than an oversized part,
// normally because the queue is empty. Returns true when at least one part was taken, even one
// that was discarded; the log thread uses this to choose how it sleeps.
bool DrainLogRecords(State& s) {
  bool took = false;
  // Static storage is enough because only the log thread runs this function, and StartLogging
  // starts no second thread before the first is joined.
  static char text[kMaxLogTextSize];
  for (;;) {
    LogRecordHeader header{};
    bool more = false;
    int32_t n = LinkReceiveOn(s.pullHandle, &header, sizeof header, false, more);
    took = took || n >= 0 || errno == EMSGSIZE;
    if (n < 0) {
      if (errno != EMSGSIZE) return took;
      DrainRest(s.pullHandle, more);
      continue;
    }
    if (!more) return took;  // a header without its second part: dropped
    if (n != static_cast<int32_t>(sizeof header)) {
      DrainRest(s.pullHandle, more);
      continue;
    }
    if (header.type == kLogProfileSample) {
      ProfileSample sample{};
      // A sample of the wrong size is discarded whole: a short one fails the size test, a long one
      // returns -1 with EMSGSIZE.
      n = LinkReceiveOn(s.pullHandle, &sample, sizeof sample, false, more);
      if (n < 0 && errno != EMSGSIZE) return took;
      DrainRest(s.pullHandle, more);
      if (n != static_cast<int32_t>(sizeof sample)) continue;
      std::lock_guard<std::mutex> lock(s.mutex);
      logging_detail::AddProfileSampleLocked(s, header.frame, sample);
      s.anythingReceived = true;
    } else {
      n = LinkReceiveOn(s.pullHandle, text, kMaxLogTextSize, false, more);
      if (n < 0 && errno != EMSGSIZE) return took;
      DrainRest(s.pullHandle, more);
      if (n < 0) continue;
      // Locked per record and not during the receive, so other users of the State get in between
      // records.
      std::lock_guard<std::mutex> lock(s.mutex);
      FormatLogLineLocked(s, text, n, header.frame, header.type, header.code);
      s.anythingReceived = true;
    }
  }
}

void RunLogThread() {
  NameThisThread("log");
  State& s = GetState();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Stopped before this thread began: it ends at once, and logging stays
    // stopped. Begun anyway, it would mark logging running with no thread
    // behind it, and a client opened on that mark before the next start's
    // thread began would have its records dropped as stale.
    if (s.stopRequested) return;
    // The pull side binds before `running` is set, so clients connect only to a bound link. The
    // link table's own mutex is taken inside this one; code that holds the table's mutex must not
    // take the logging mutex.
    s.pullHandle = LinkOpen(kLogLinkName, kLinkPull);
    if (!s.pullHandle) {
      std::fprintf(stderr, "Logging not started: \"%s\" could not be bound\n", kLogLinkName);
      return;
    }
    // The generation changes before `running` is published with release order, so a sender that
    // sees logging running also sees the new generation.
    s.generation.fetch_add(1);
    s.running.store(true, std::memory_order_release);
  }
  s.started.notify_all();
  for (;;) {
    const bool took = DrainLogRecords(s);
    // -1 means no time limit, used until a first record has come. After that the wait ends just
    // past the next flush time: with the last flush at 5000 ms and the clock at 5400 ms it is 601
    // ms.
    int waitMs = -1;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.anythingReceived && elapsedSeconds() * 1000.0 - s.lastFlushMs > 1000.0) FlushLocked(s);
      if (s.stopRequested) break;
      // Sleeps until records come (or 50 ms after the last), the stop, or the
      // next flush is due.
      if (s.anythingReceived)
        waitMs = std::max(1, int(s.lastFlushMs + 1000.0 - elapsedSeconds() * 1000.0) + 1);
      // A waker the system could not make: the stop flag is read every 50 ms.
      if (s.wake.Descriptor() < 0 && (waitMs < 0 || waitMs > 50)) waitMs = 50;
    }
    // While records come they are taken in batches, 50 ms apart: a busy
    // service wakes this thread 20 times a second, not once per record. The
    // waker is cleared before the stop flag is read again: a stop after that
    // raises it anew.
    if (took) {
      // Watches only the waker, not the link, so records arriving meanwhile gather for the next
      // batch.
      if (s.wake.WaitFor(waitMs < 0 ? 50 : std::min(waitMs, 50))) s.wake.Clear();
    } else if (LinkWaitOn(s.pullHandle, false, &s.wake, waitMs) == kLinkWaitWoken) {
      s.wake.Clear();
    }
  }
  // Stopping: take what is still queued and write it out.
  DrainLogRecords(s);
  // The last flush ignores the one-second interval. The link is closed under the same lock, which
  // leaves the name unbound for the next start.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.anythingReceived) FlushLocked(s);
  LinkClose(s.pullHandle);
  s.pullHandle = nullptr;
}

}  // namespace

void ReadLogSettings() {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  ReadLogSettingsLocked(s);
}

void StartLogging() {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A thread that has ended but was not joined still counts as started, so StopLogging must run
  // before logging can start again.
  if (s.thread.joinable()) return;
  ReadLogSettingsLocked(s);
  s.profileFileName = TimestampedName("profile_", s.csv ? ".csv" : ".log");
  s.debugFileName = TimestampedName("debug_", ".log");
  const std::string startText = CurrentDateText();
  // When the file cannot be made, output and level both go to 0. For the debug log this also makes
  // the level tests in the senders filter everything.
  if (s.profilingOutput == 1 && s.profilingLevel > 0 &&
      !CreateOutputFile(s.profileFileName, s.csv ? std::string() : "Profiling log started " + startText)) {
    s.profilingOutput = 0;
    s.profilingLevel = 0;
  }
  if (s.debugOutput == 1 && s.debugLevel > 0 && !CreateOutputFile(s.debugFileName, "Debugging log started " + startText)) {
    s.debugOutput = 0;
    s.debugLevel = 0;
  }
  s.latencyWindow.SetSpan(0.2);
  s.intervalWindow.SetSpan(0.2);
  LinkInit();
  LinkDefinition existing;
  // Registering replaces an entry, so a definition the program made earlier is kept.
  if (!LinkTable::Instance().Definition(kLogLinkName, existing))
    LinkRegister("", kLinkTransportInProcess, kLogLinkName, kLinkPatternPushPull, -1);
  // Both flags are reset before the thread exists, since a stop request left from the last run
  // would end it at once.
  s.stopRequested = false;
  s.anythingReceived = false;
  s.thread = std::thread(RunLogThread);
}

// Clears `running` first so that senders stop adding records, then lets the thread drain what is
// queued. Does nothing when no thread was started.
void StopLogging() {
  State& s = GetState();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.thread.joinable()) return;
    s.running.store(false, std::memory_order_release);
    s.generation.fetch_add(1);
    s.stopRequested = true;
  }
  // The stop flag is set before the wake, so the woken thread finds it. The join happens without
  // the mutex, because the thread needs that mutex to finish.
  s.wake.Wake();
  s.thread.join();
}

bool LoggingRunning() { return GetState().running.load(std::memory_order_acquire); }

bool OpenLogClient(LogClient& client, int waitMs) {
  State& s = GetState();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (client.open && client.generation == s.generation.load() && s.running.load()) return true;
  // A stale client may still hold a live link from an earlier generation; a handle that holds -1
  // is already closed.
  if (client.handle && *client.handle >= 0) LinkClose(client.handle);
  client.handle = nullptr;
  client.open = false;
  if (!s.running.load()) {
    // The wait releases the mutex, which the log thread needs in order to set `running`.
    s.started.wait_for(lock, std::chrono::milliseconds(waitMs), [&s] { return s.running.load(); });
    if (!s.running.load()) {
      std::fprintf(stderr, "Log client not opened: logging has not been started\n");
      return false;
    }
  }
  client.handle = LinkOpen(kLogLinkName, kLinkPush);
  if (!client.handle) {
    std::fprintf(stderr, "Log client not opened: \"%s\" could not be opened\n", kLogLinkName);
    return false;
  }
  client.open = true;
  // Starts and stops change the generation under the mutex held here, so the link and the number
  // belong to the same log thread.
  client.generation = s.generation.load();
  return true;
}

// May be called repeatedly, as the destructor does after an explicit close: the null handle makes
// the second call do nothing.
void CloseLogClient(LogClient& client) {
  if (client.handle && *client.handle >= 0) LinkClose(client.handle);
  client.handle = nullptr;
  client.open = false;
}

LogClient::~LogClient() { CloseLogClient(*this); }

namespace {
// Cuts the text to 4096 bytes so that it fits the log thread's buffer; the cut counts bytes and
// can split a multi-byte character.
void SendText(LogClient& client, int32_t type, int32_t frame, int32_t code, std::string_view text) {
  const size_t size = text.size() > static_cast<size_t>(kMaxLogTextSize) ? kMaxLogTextSize : text.size();
  logging_detail::SendRecord(client, type, frame, code, text.data(), static_cast<int32_t>(size));
}
}  // namespace

// At level 2, for instance, info is filtered here while warnings and critical records pass.
void LogInfo(int32_t frame, LogClient& client, std::string_view text) {
  if (GetState().debugLevel.load(std::memory_order_relaxed) >= 3) SendText(client, kLogInfo, frame, 0, text);
}

void LogWarning(int32_t frame, int32_t code, LogClient& client, std::string_view text) {
  if (GetState().debugLevel.load(std::memory_order_relaxed) >= 2) SendText(client, kLogWarning, frame, code, text);
}

// Sends frame -1, so the line carries no "Frame" prefix.
void LogCritical(int32_t code, LogClient& client, std::string_view text) {
  if (GetState().debugLevel.load(std::memory_order_relaxed) >= 1) SendText(client, kLogCritical, -1, code, text);
}

// With type kLogProfileSample the text must be exactly the bytes of a ProfileSample, or the log
// thread discards the record.
void LogRecord(int32_t type, int32_t frame, int32_t code, LogClient& client, std::string_view text) {
  SendText(client, type, frame, code, text);
}

void SetPrintTimestamps(bool on) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.printTimestamps = on;
}

// Flushes hold the same mutex, so once this returns the log thread no longer writes to the
// previous stream, which may then be destroyed.
void SetCustomLogStream(std::ostream* stream) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.customOutput = stream;
}

const char* ErrorCodeName(int32_t code) {
  switch (code) {
    case EC_GENERAL_ERROR: return "EC_GENERAL_ERROR";
    case EC_IMAGE_ERROR: return "EC_IMAGE_ERROR";
    case EC_PIPE_ERROR: return "EC_PIPE_ERROR";
    case EC_BAD_CALIB: return "EC_BAD_CALIB";
    case EC_BAD_CONNECT: return "EC_BAD_CONNECT";
    case EC_BAD_REPORT: return "EC_BAD_REPORT";
    case EC_BAD_UPDATE: return "EC_BAD_UPDATE";
    case EC_BAD_LIGHTING: return "EC_BAD_LIGHTING";
    case EC_PROC_ERROR1: return "EC_PROC_ERROR1";
    case EC_PROC_ERROR2: return "EC_PROC_ERROR2";
    case EC_NO_DEVICE: return "EC_NO_DEVICE";
    case EC_BAD_DEVICE_AUTH: return "EC_BAD_DEVICE_AUTH";
    case EC_FW_UPDATE: return "EC_FW_UPDATE";
    case EC_CANNOT_STREAM: return "EC_CANNOT_STREAM";
  }
  // Reached for 0 and for numbers outside the table, such as 5.
  return nullptr;
}

void WriteErrorCodeName(int32_t code, std::ostream& stream) {
  const char* name = ErrorCodeName(code);
  stream << (name ? name : "EC_NO_ERROR");
}

std::string CurrentTimeText() {
  return boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::local_time().time_of_day());
}

std::string CurrentDateText() {
  return boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::local_time());
}

// The line waits in the buffer shared with the log thread, but does not count as a received
// record: until one arrives over the link, no flush writes it.
void FormatLogLine(const char* text, int32_t length, int32_t frame, int32_t type, int32_t code) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  FormatLogLineLocked(s, text, length, frame, type, code);
}

// Takes the lines out of the shared buffer, so the log thread's next flush does not write them
// again.
void WriteNewLogLines(std::ostream& stream) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  WriteNewLogLinesLocked(s, stream);
}
