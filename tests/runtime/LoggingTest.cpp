/*
 * Tests logging at two levels. Some tests call the formatter directly and read back the buffered
 * lines; the others start the log thread, send records through a client and examine the file,
 * console or custom stream it wrote to. The order in those is to set the configuration, start
 * logging, open a client, send, and stop before reading the result, because stopping writes what
 * was sent before it. Further tests cover the timing of flushes and stops, restarts with old
 * clients, and console output shared with another thread.
 */
#include "runtime/Logging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "runtime/ConsoleOutput.h"
#include "tests/runtime/LoggingTestSupport.h"

namespace {

// A pattern check without std::regex: '9' stands for a digit, 'A' for an
// upper-case and 'a' for a lower-case letter; other characters match
// themselves.
bool Fits(const std::string& text, const std::string& pattern) {
  // With equal lengths settled here, one index serves both strings in the loop. As an example,
  // "2031-Jan-05 " fits "9999-Aaa-99 ", while "2031-JAN-05 " does not.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i], p = pattern[i];
    // The casts matter because the character tests are undefined for negative values, which a
    // plain char can hold.
    const bool ok = p == '9' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                    : p == 'A' ? std::isupper(static_cast<unsigned char>(c)) != 0
                    : p == 'a' ? std::islower(static_cast<unsigned char>(c)) != 0
                               : c == p;
    if (!ok) return false;
  }
  return true;
}

// "HH:MM:SS" with or without ".ffffff".
bool IsTimeText(const std::string& t) { return Fits(t, "99:99:99") || Fits(t, "99:99:99.999999"); }

// "YYYY-Mon-DD " and a time text.
bool IsDateText(const std::string& t) { return t.size() > 12 && Fits(t.substr(0, 12), "9999-Aaa-99 ") && IsTimeText(t.substr(12)); }

TEST(LoggingTest, ErrorCodeNames) {
  // The numbers run from 1 to 15 without 5, which has no name and is tested below with the other
  // unnamed codes.
  const std::pair<int32_t, const char*> named[] = {
      {1, "EC_GENERAL_ERROR"}, {2, "EC_IMAGE_ERROR"},      {3, "EC_PIPE_ERROR"},  {4, "EC_BAD_CALIB"},
      {6, "EC_BAD_CONNECT"},   {7, "EC_BAD_REPORT"},       {8, "EC_BAD_UPDATE"},  {9, "EC_BAD_LIGHTING"},
      {10, "EC_PROC_ERROR1"},  {11, "EC_PROC_ERROR2"},     {12, "EC_NO_DEVICE"},  {13, "EC_BAD_DEVICE_AUTH"},
      {14, "EC_FW_UPDATE"},    {15, "EC_CANNOT_STREAM"},
  };
  for (const auto& [code, name] : named) {
    ASSERT_NE(ErrorCodeName(code), nullptr) << code;
    EXPECT_STREQ(ErrorCodeName(code), name);
    std::ostringstream out;
    WriteErrorCodeName(code, out);
    EXPECT_EQ(out.str(), name);
  }
  // The lookup returns null for a code without a name, whereas the writer puts out "EC_NO_ERROR"
  // for it, be it zero, the gap at 5, a negative or a very large number.
  for (int32_t code : {0, 5, 16, -1, 1 << 30}) {
    EXPECT_EQ(ErrorCodeName(code), nullptr) << code;
    std::ostringstream out;
    WriteErrorCodeName(code, out);
    EXPECT_EQ(out.str(), "EC_NO_ERROR");
  }
}

TEST(LoggingTest, TimeTexts) {
  // The text is shown on failure by a second call, so the printed time may be slightly later than
  // the one that was tested.
  EXPECT_TRUE(IsTimeText(CurrentTimeText())) << CurrentTimeText();
  EXPECT_TRUE(IsDateText(CurrentDateText())) << CurrentDateText();
}

TEST_F(LoggingFixture, LineFormat) {
  struct Case {
    std::string text;
    int32_t frame, type, code;
    std::string line;
  };
  // A frame of -1 leaves out the frame prefix, but 0 is printed as a real frame. Code 0 adds no
  // code tag, while a nonzero code without a name leaves empty brackets. Profile samples carry no
  // type tag, and a text of 5000 characters is cut to 4096, not counting the prefix.
  const Case cases[] = {
      {"Initializing...", 12, kLogInfo, 0, "Frame 12 [Info] Initializing..."},
      {"Too bright", 3, kLogWarning, EC_BAD_LIGHTING, "Frame 3 [Warning] [EC_BAD_LIGHTING] Too bright"},
      {"No device", -1, kLogCritical, EC_NO_DEVICE, "[Critical] [EC_NO_DEVICE] No device"},
      {"Frame zero", 0, kLogInfo, 0, "Frame 0 [Info] Frame zero"},
      {"unknown code", -1, kLogWarning, 5, "[Warning] [] unknown code"},
      {"negative code", -1, kLogWarning, -4, "[Warning] [] negative code"},
      {"no tag", 7, kLogProfileSample, 0, "Frame 7 no tag"},
      {std::string(5000, 'x'), -1, kLogInfo, 0, "[Info] " + std::string(4096, 'x')},
  };
  // Without timestamps the lines are the same on every run and can be compared whole.
  SetPrintTimestamps(false);
  for (const auto& c : cases)
    FormatLogLine(c.text.data(), static_cast<int32_t>(c.text.size()), c.frame, c.type, c.code);
  std::ostringstream out;
  WriteNewLogLines(out);
  const std::vector<std::string> lines = SplitLines(out.str());
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line);

  std::ostringstream again;
  WriteNewLogLines(again);
  EXPECT_EQ(again.str(), "");  // written lines are not written twice

  SetPrintTimestamps(true);
  // The formatter takes the length separately; 15 is the number of characters in
  // "Initializing...".
  FormatLogLine("Initializing...", 15, 12, kLogInfo, 0);
  std::ostringstream stamped;
  WriteNewLogLines(stamped);
  const std::string line = stamped.str();
  const std::string rest = "] Frame 12 [Info] Initializing...\n";
  // The first "] " closes the timestamp, since the time text contains no bracket. What lies
  // between the brackets is checked for its shape only, the rest for its exact text.
  const size_t close = line.find("] ");
  ASSERT_NE(close, std::string::npos) << line;
  EXPECT_EQ(line[0], '[');
  EXPECT_TRUE(IsTimeText(line.substr(1, close - 1))) << line;
  EXPECT_EQ(line.substr(close), rest);
}

TEST_F(LoggingFixture, LineBufferIsBounded) {
  // Five lines too many push out the oldest five, frames 0 to 4. The output then holds one notice
  // of the loss followed by kMaxLogLines lines, from frame 5 to frame kMaxLogLines + 4.
  for (size_t i = 0; i < kMaxLogLines + 5; ++i) FormatLogLine("x", 1, static_cast<int32_t>(i), kLogInfo, 0);
  std::ostringstream out;
  WriteNewLogLines(out);
  const std::vector<std::string> lines = SplitLines(out.str());
  ASSERT_EQ(lines.size(), kMaxLogLines + 1);
  EXPECT_EQ(lines[0], "(5 log lines dropped)");
  EXPECT_EQ(lines[1], "Frame 5 [Info] x");
  EXPECT_EQ(lines.back(), "Frame " + std::to_string(kMaxLogLines + 4) + " [Info] x");
}

// Each debug level lets through the records at or above its severity.
TEST_F(LoggingFixture, DebugFileHoldsTheRecordsTheLevelAllows) {
  struct Case {
    int level;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {3, {"Frame 12 [Info] Initializing...", "Frame 3 [Warning] [EC_BAD_LIGHTING] Too bright",
           "[Critical] [EC_CANNOT_STREAM] Stream failed", "[Info] no frame"}},
      {2, {"Frame 3 [Warning] [EC_BAD_LIGHTING] Too bright", "[Critical] [EC_CANNOT_STREAM] Stream failed"}},
      {1, {"[Critical] [EC_CANNOT_STREAM] Stream failed"}},
  };
  Set("debug_output_mode", Value("file"));
  for (const auto& c : cases) {
    // The level is set before each start, so every case runs with a fresh log thread and its own
    // file.
    Set("debug_output_level", Value(c.level));
    StartLogging();
    LogClient client;
    ASSERT_TRUE(OpenLogClient(client));
    LogInfo(12, client, "Initializing...");
    LogWarning(3, EC_BAD_LIGHTING, client, "Too bright");
    // Critical records are sent without a frame number, which is why their expected lines have no
    // frame prefix.
    LogCritical(EC_CANNOT_STREAM, client, "Stream failed");
    LogInfo(-1, client, "no frame");
    StopLogging();
    std::vector<std::string> lines = TakeFileLines("debug_");
    ASSERT_FALSE(lines.empty());
    const std::string start = "Debugging log started ";
    // A reverse search limited to position 0 is a test for a prefix. The std::min below keeps
    // substr from throwing when the line is shorter than that prefix.
    EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
    EXPECT_TRUE(IsDateText(lines[0].substr(std::min(start.size(), lines[0].size())))) << lines[0];
    // The opening line carries the date and is checked by shape, so it is removed before the
    // records are compared exactly.
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines) << "level " << c.level;
  }
  EXPECT_TRUE(Files("profile_").empty());  // profiling output "none" by default
}

TEST_F(LoggingFixture, NoRecordMeansNoFlush) {
  Set("debug_output_mode", Value("file"));
  StartLogging();
  LogClient client;
  ASSERT_TRUE(OpenLogClient(client));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past a whole flush period
  StopLogging();
  // Only the opening line may be there: a flush period that passes without records must add
  // nothing.
  EXPECT_EQ(TakeFileLines("debug_").size(), 1u);
}

TEST_F(LoggingFixture, FlushesAboutOnceASecondWhileRunning) {
  Set("debug_output_mode", Value("file"));
  StartLogging();
  LogClient client;
  ASSERT_TRUE(OpenLogClient(client));
  LogInfo(1, client, "written without stopping");
  const auto files = Files("debug_");
  // The file must exist by the time a client has been opened, before any flush has taken place.
  ASSERT_EQ(files.size(), 1u);
  bool found = false;
  // Looks every 50 ms for up to 5 seconds, so a flush period of about one second passes even on a
  // slow machine. Logging is still running, which shows that the line did not need a stop to reach
  // the file.
  for (int i = 0; i < 100 && !found; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    found = fixtures::ReadFile(files[0]).find("Frame 1 [Info] written without stopping\n") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

// The log thread sleeps on its link between records and flushes; a stop
// wakes it at once, and what came before the stop is written.
TEST_F(LoggingFixture, AStopEndsTheWaitingLogThreadWithinATenthOfASecond) {
  Set("debug_output_mode", Value("file"));
  StartLogging();
  LogClient client;
  ASSERT_TRUE(OpenLogClient(client));
  LogInfo(1, client, "before the stop");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the log thread is back in its wait
  const auto start = std::chrono::steady_clock::now();
  StopLogging();
  // The limit lies far below the flush period of about a second, so a stop that only took effect
  // at the next flush would be too slow.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  const auto lines = TakeFileLines("debug_");
  // The opening line and the one record, which shows that the quick stop did not lose what was
  // still waiting.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Frame 1 [Info] before the stop");
}

// A stop that comes before the log thread has begun leaves logging stopped,
// so that a client of the next start waits for that start's thread and its
// lines arrive.
TEST_F(LoggingFixture, AStopBeforeTheLogThreadBeganLeavesLoggingStopped) {
  Set("debug_output_mode", Value("custom"));
  std::ostringstream custom;
  SetCustomLogStream(&custom);
  std::string expected;
  // Whether the stop overtakes the new thread depends on scheduling, so the sequence is repeated
  // to give that order many chances to occur.
  for (int round = 0; round < 100; ++round) {
    StartLogging();
    StopLogging();
    // If the first start's thread could still report itself as running, the next client might open
    // against it and its record would be lost.
    ASSERT_FALSE(LoggingRunning()) << "after the start and stop of round " << round;
    StartLogging();
    LogClient client;
    ASSERT_TRUE(OpenLogClient(client));
    LogInfo(round, client, "sent");
    StopLogging();
    expected += "Frame " + std::to_string(round) + " [Info] sent\n";
  }
  SetCustomLogStream(nullptr);
  // One stream collects all rounds, so a line that is missing, doubled or out of order in any of
  // the hundred shows up here.
  EXPECT_EQ(custom.str(), expected);
}

TEST_F(LoggingFixture, OutputModesConsoleCustomAndUnknown) {
  struct Case {
    const char* mode;
    bool console;
    bool custom;
  };
  // The mode is compared exactly: "File" with a capital is an unknown mode and, like "none",
  // produces no output at all.
  const Case cases[] = {{"console", true, false}, {"custom", false, true}, {"File", false, false}, {"none", false, false}};
  for (const auto& c : cases) {
    Set("debug_output_mode", Value(c.mode));
    std::ostringstream custom;
    // The custom stream is set in every case, so a mode that wrote to it without being asked would
    // be noticed.
    SetCustomLogStream(&custom);
    testing::internal::CaptureStdout();
    StartLogging();
    LogClient client;
    ASSERT_TRUE(OpenLogClient(client));
    LogWarning(4, EC_BAD_CALIB, client, "calibration");
    StopLogging();
    SetCustomLogStream(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "Frame 4 [Warning] [EC_BAD_CALIB] calibration\n";
    // The console is searched for the line, as other output may have been captured with it,
    // whereas the custom stream must hold this line and nothing else.
    EXPECT_EQ(out.find(line) != std::string::npos, c.console) << c.mode << ": " << out;
    EXPECT_EQ(custom.str() == line, c.custom) << c.mode << ": " << custom.str();
    EXPECT_TRUE(Files("debug_").empty()) << c.mode;
  }
}

// Log lines written to the console while the program writes its own lines
// there: every line comes out whole, and a block of the program's lines stays
// together. The program's first block is held once its writer has let go of
// the console's lock, until the log thread has written a line: a writer that
// let go between the block's lines has let that line in there.
TEST_F(LoggingFixture, ConsoleLogLinesAndTheProgramsOwnLinesNeverCutIntoEachOther) {
  Set("debug_output_mode", Value("console"));
  testing::internal::CaptureStdout();
  StartLogging();
  LogClient client;
  ASSERT_TRUE(OpenLogClient(client));
  // Written by the program thread and read in the hook, which also runs on the log thread, hence
  // atomic.
  std::atomic<std::thread::id> programThread{};
  std::atomic<bool> sent{false};
  std::mutex lock;
  std::condition_variable changed;
  bool logWritten = false, firstBlockDone = false;
  // Runs on whichever thread has just released the console lock. On the log thread it notes that a
  // line came out after the test record was sent; on the program thread it sends that record once
  // and waits for the note, which gives the log thread a sure chance to write between two lines if
  // the lock was released there.
  SetConsoleUnlockHook([&] {
    if (std::this_thread::get_id() != programThread.load()) {
      std::lock_guard<std::mutex> guard(lock);
      // A release from before the record was sent does not count, so the waiting thread is not let
      // go too early.
      logWritten = logWritten || sent.load();
      changed.notify_all();
      return;
    }
    // The exchange makes only the first release on this thread send and wait. The flag is set
    // before the record goes out, so the log thread's release for that very line is counted.
    if (sent.exchange(true)) return;
    LogInfo(-1, client, "logged 500");
    std::unique_lock<std::mutex> guard(lock);
    if (!changed.wait_for(guard, std::chrono::seconds(30), [&] { return logWritten; }))
      ADD_FAILURE() << "the log thread wrote no line within 30 s";
  });
  // The hook refers to local variables, so it must be removed before they are destroyed, even when
  // the test leaves early through a failed assertion.
  struct Unhook {
    ~Unhook() { SetConsoleUnlockHook({}); }
  } unhook;
  std::atomic<bool> stop{false};
  std::thread program([&] {
    // Must be stored before the first write, or the hook would take this thread for the log
    // thread.
    programThread = std::this_thread::get_id();
    WriteConsoleLines(ConsoleStream::Out, "block 0 a\nblock 0 b\n");
    {
      std::lock_guard<std::mutex> guard(lock);
      firstBlockDone = true;
      changed.notify_all();
    }
    // Runs through at least i = 199 and goes on until told to stop, so both threads keep writing
    // for as long as log lines are being put out. Even numbers give a single line, odd ones a
    // block of two.
    for (int i = 1; !stop.load() || i < 200; ++i) {
      if (i % 2 == 0) {
        WriteConsoleLine(ConsoleStream::Out, "written " + std::to_string(i));
      } else {
        const std::string n = std::to_string(i);
        WriteConsoleLines(ConsoleStream::Out, "block " + n + " a\nblock " + n + " b\n");
      }
    }
  });
  {
    // The client is the program thread's until its first block is done.
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return firstBlockDone; });
  }
  SetConsoleUnlockHook({});
  // Uses the numbers 0 to 499, so none of these repeats the 500 sent from the hook.
  for (int i = 0; i < 500; ++i) LogInfo(-1, client, "logged " + std::to_string(i));
  // Logging is stopped while the program thread is still writing, so the last log lines are put
  // out in competition with it as well.
  StopLogging();
  stop = true;
  program.join();
  const std::vector<std::string> lines = SplitLines(testing::internal::GetCapturedStdout());
  int logged = 0, written = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // The prefix is 14 characters long, and from there on only digits may follow. A line with a
    // piece of another attached therefore fails the test and ends in the last branch.
    if (line.rfind("[Info] logged ", 0) == 0 && line.find_first_not_of("0123456789", 14) == std::string::npos) {
      ++logged;
    } else if (line.rfind("written ", 0) == 0 && line.find_first_not_of("0123456789", 8) == std::string::npos) {
      ++written;
    } else if (line.rfind("block ", 0) == 0 && line.size() > 8 && line.compare(line.size() - 2, 2, " a") == 0) {
      // The shortest valid line, such as "block 7 a", has nine characters. Its partner is found by
      // replacing the last letter, giving "block 7 b", and must follow directly; the extra step of
      // the index then passes over it.
      ASSERT_LT(i + 1, lines.size()) << "the block ends after its first line";
      EXPECT_EQ(lines[i + 1], line.substr(0, line.size() - 1) + "b") << "a line came into the block";
      ++i;
    } else {
      ADD_FAILURE() << "a line cut into another: \"" << line << "\"";
    }
  }
  // Guards against a run in which one side wrote nothing and so could not have disturbed the
  // other.
  EXPECT_GT(logged, 0);
  EXPECT_GT(written, 0);
}

TEST_F(LoggingFixture, ClientsWaitForTheLogThreadButNotForever) {
  testing::internal::CaptureStderr();
  LogClient early;
  // Nothing has been started, so the wait runs out after 100 ms and the reason goes to stderr. The
  // client stays closed, and logging through it is harmless and has no effect.
  EXPECT_FALSE(OpenLogClient(early, 100));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("logging has not been started"), std::string::npos);
  LogInfo(1, early, "dropped: the client is not open");

  bool opened = false;
  LogClient waiting;
  // The result is written by this thread and read only after the join, so the plain bool needs no
  // lock.
  std::thread t([&] { opened = OpenLogClient(waiting, 10000); });
  // Gives the thread time to begin waiting, so that the start below happens during its wait and
  // not before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Set("debug_output_mode", Value("custom"));
  std::ostringstream custom;
  SetCustomLogStream(&custom);
  StartLogging();
  t.join();
  EXPECT_TRUE(opened);
  EXPECT_TRUE(LoggingRunning());
  LogInfo(2, waiting, "sent");
  StopLogging();
  EXPECT_EQ(custom.str(), "Frame 2 [Info] sent\n");

  // A client from before a restart is opened again before it sends.
  LogInfo(3, waiting, "dropped: logging stopped");
  // A second stream separates the two runs: whatever arrives here was accepted by the new start.
  // The record sent through the old client must be missing, and the one sent after opening that
  // client again must be present.
  std::ostringstream second;
  SetCustomLogStream(&second);
  StartLogging();
  LogInfo(4, waiting, "dropped: stale client");
  ASSERT_TRUE(OpenLogClient(waiting));
  LogInfo(5, waiting, "sent again");
  StopLogging();
  EXPECT_EQ(second.str(), "Frame 5 [Info] sent again\n");
}

TEST_F(LoggingFixture, UncreatableFileSwitchesTheOutputOff) {
  Set("debug_output_mode", Value("file"));
  // A working directory that no longer exists: no file can be made there.
  std::filesystem::create_directory(dir / "gone");
  // The directory has to be entered before it is removed; the process then stands in a place where
  // files can no longer be created.
  std::filesystem::current_path(dir / "gone");
  std::filesystem::remove(dir / "gone");
  StartLogging();
  LogClient client;
  // Opening a client still succeeds, so failing to create the file does not keep the log thread
  // from running.
  ASSERT_TRUE(OpenLogClient(client));
  LogCritical(1, client, "nowhere to go");
  StopLogging();
  // Returns to a directory that exists before the file check, and so that whatever runs next can
  // use relative paths again.
  std::filesystem::current_path(dir.path());
  EXPECT_TRUE(Files("debug_").empty());
  // The output is off, so records are not even formatted.
  std::ostringstream out;
  WriteNewLogLines(out);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
