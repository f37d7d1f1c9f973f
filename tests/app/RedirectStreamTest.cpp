// The standard-output redirect: lines cut at their line ends, partial text
// kept, UTF-8 decoded, several writers at once, the destructor's last line;
// a redirect without a signaller keeps its lines (and writes them through)
// until one is attached; the runtime's console lines.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "app/RedirectStream.h"
#include "runtime/ConsoleOutput.h"
#include "tests/app/AppTestSupport.h"

namespace {

struct Collected {
  StreamSignaller signaller;
  std::vector<QString> lines;
  std::mutex lock;
  Collected() {
    QObject::connect(
        &signaller, &StreamSignaller::UpdateStream, &signaller,
        [this](const QString& text) {
          std::lock_guard<std::mutex> guard(lock);
          lines.push_back(text);
        },
        Qt::DirectConnection);
  }
};

TEST(RedirectStreamTest, LinesAreCutAtTheirEndsAndTheRestWaits) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<QString> lines;
    std::string pending;
  };
  const Case cases[] = {
      {{"abc"}, {}, "abc"},
      {{"abc", "\n"}, {"abc"}, ""},
      {{"a\nb\nc"}, {"a", "b"}, "c"},
      {{"\n"}, {""}, ""},
      {{"x", "y", "z\n\n"}, {"xyz", ""}, ""},
      // UTF-8 split across two writes comes out whole.
      {{"gr\xc3", "\xbc\xc3\x9f\n"}, {QString::fromUtf8("gr\xc3\xbc\xc3\x9f")}, ""},
  };
  for (const Case& c : cases) {
    Collected out;
    std::ostringstream stream;
    RedirectStream redirect(stream, &out.signaller);
    for (const std::string& w : c.writes) stream << w;
    EXPECT_EQ(out.lines, c.lines) << c.writes.front();
    EXPECT_EQ(redirect.Pending(), c.pending);
  }
}

TEST(RedirectStreamTest, SingleCharactersAndTheLastLineAtTheEnd) {
  Collected out;
  std::ostringstream stream;
  {
    RedirectStream redirect(stream, &out.signaller);
    stream.put('o').put('k').put('\n').put('t');
    stream << std::endl;
    stream << "tail";
    EXPECT_EQ(out.lines, (std::vector<QString>{"ok", "t"}));
  }
  EXPECT_EQ(out.lines, (std::vector<QString>{"ok", "t", "tail"}));
  // The stream writes into its own buffer again.
  stream << "after";
  EXPECT_EQ(stream.str(), "after");
}

// Before there is a log window: the text still reaches the stream's own
// buffer as written, and the lines come out, in order, once attached; from
// then on only to the signaller.
TEST(RedirectStreamTest, WithoutASignallerLinesWaitForOneAndStillReachTheStream) {
  std::ostringstream stream;
  Collected out;
  {
    RedirectStream redirect(stream, nullptr);
    redirect.CaptureConsoleLines();
    stream << "first" << std::endl;
    WriteConsoleLine(ConsoleStream::Out, "a console line");
    stream.put('p');
    stream << "art";
    EXPECT_EQ(stream.str(), "first\na console line\npart");
    redirect.Attach(&out.signaller);
    EXPECT_EQ(out.lines, (std::vector<QString>{"first", "a console line"}));
    stream << "ial\nlater\n";
    WriteConsoleLine(ConsoleStream::Out, "a later console line");
    EXPECT_EQ(out.lines,
              (std::vector<QString>{"first", "a console line", "partial", "later", "a later console line"}));
    EXPECT_EQ(stream.str(), "first\na console line\npart") << "nothing more written through";
  }
}

// A sink installed before the redirect is put back when it goes.
TEST(RedirectStreamTest, TheConsoleSinkFoundIsPutBack) {
  std::vector<std::string> console;
  SetConsoleLineSink([&console](ConsoleStream, std::string_view line) { console.emplace_back(line); });
  std::ostringstream stream;
  Collected out;
  {
    RedirectStream redirect(stream, &out.signaller);
    redirect.CaptureConsoleLines();
    redirect.CaptureConsoleLines();  // a second call changes nothing
    WriteConsoleLine(ConsoleStream::Out, "to the redirect");
  }
  WriteConsoleLine(ConsoleStream::Out, "to the sink");
  SetConsoleLineSink(ConsoleLineSink());
  EXPECT_EQ(out.lines, std::vector<QString>{"to the redirect"});
  EXPECT_EQ(console, std::vector<std::string>{"to the sink"});
}

// Lines kept without a signaller are bounded as the log window is: the
// oldest go first.
TEST(RedirectStreamTest, KeptLinesAreBoundedOldestFirst) {
  std::ostringstream stream;
  RedirectStream redirect(stream, nullptr);
  const size_t total = RedirectStream::kMaxKeptLines + 5;
  for (size_t i = 0; i < total; ++i) stream << i << '\n';
  Collected out;
  redirect.Attach(&out.signaller);
  ASSERT_EQ(out.lines.size(), RedirectStream::kMaxKeptLines);
  EXPECT_EQ(out.lines.front(), "5");
  EXPECT_EQ(out.lines.back(), QString::number(total - 1));
}

// Eight writers with a signaller from the start, and eight that began
// before one was attached: every line arrives once, whole, and each
// thread's lines in their order.
TEST(RedirectStreamTest, EightWritersAtOnceKeepEveryLineWhole) {
  for (const bool attachWhileWriting : {false, true}) {
    SCOPED_TRACE(attachWhileWriting ? "attached while they write" : "attached from the start");
    Collected out;
    std::ostringstream stream;
    RedirectStream redirect(stream, attachWhileWriting ? nullptr : &out.signaller);
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&stream, t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                   std::string(40, char('a' + t)) + "\n";
          stream.write(line.data(), std::streamsize(line.size()));
        }
      });
    }
    if (attachWhileWriting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      redirect.Attach(&out.signaller);
    }
    for (std::thread& w : writers) w.join();
    ASSERT_EQ(out.lines.size(), size_t(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const QString& line : out.lines) {
      const QStringList parts = line.split(' ');
      ASSERT_EQ(parts.size(), 5) << line.toStdString();
      const int t = parts[1].toInt();
      EXPECT_EQ(parts[3].toInt(), next[t]++) << "lines of one thread keep their order";
      EXPECT_EQ(parts[4], QString(40, QChar('a' + t)));
    }
  }
}

}  // namespace
