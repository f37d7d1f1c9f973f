// Standard output into the log window: RedirectStream replaces a stream's
// buffer and hands every complete line (without its line end, decoded as
// UTF-8) to a StreamSignaller, whose signal carries it to the GUI thread.
// Text after the last line end waits for the next one; the destructor hands
// out what is left and puts the stream's own buffer back.
//
// A redirect may start without a signaller, from the program's first line
// on, before there is a log window: it then keeps the complete lines (the
// newest kMaxKeptLines) and also writes all text through to the stream's own
// buffer, so the terminal sees it as before. Attach hands the kept lines to
// a signaller, in order, ahead of every later line.
//
// Threading: any number of threads may write at once; a lock serialises the
// writers, so every complete line is emitted whole and lines of one thread
// keep their order. The signal is emitted on the writing thread (the kept
// lines on the thread that attaches).
#pragma once

#include <QObject>
#include <QString>
#include <cstddef>
#include <deque>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "runtime/ConsoleOutput.h"

class StreamSignaller : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 signals:
  void UpdateStream(const QString& text);
};

class RedirectStream : public std::streambuf {
 public:
  // As many lines as the log window holds.
  static constexpr size_t kMaxKeptLines = 100000;

  // `signaller` null: lines are kept and the text is written through until
  // Attach.
  RedirectStream(std::ostream& stream, StreamSignaller* signaller);
  // Puts the console sink found by CaptureConsoleLines back, emits the text
  // still waiting for its line end and gives the stream its own buffer.
  ~RedirectStream() override;
  RedirectStream(const RedirectStream&) = delete;
  RedirectStream& operator=(const RedirectStream&) = delete;

  // Emits the kept lines to `signaller`, then every later line; the text is
  // no longer written through.
  void Attach(StreamSignaller* signaller);
  // The runtime's console lines (WriteConsoleLine) from now on: standard
  // output's come here as whole lines, standard error's go to standard
  // error.
  void CaptureConsoleLines();
  // Emits `line` as one whole line (for writers that produce whole lines,
  // such as the runtime's console lines); text waiting for its line end
  // stays waiting.
  void PutLine(std::string_view line);
  // The text received since the last line end.
  std::string Pending();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // All with lock_ held.
  void EmitCompleteLines();
  void Emit(std::string_view text);
  void WriteThrough(const char* s, std::streamsize n);

  std::ostream& stream_;
  std::streambuf* saved_;
  StreamSignaller* signaller_;
  std::mutex lock_;
  std::string line_;
  std::deque<std::string> kept_;  // complete lines while there is no signaller
  bool capturesConsole_ = false;
  ConsoleLineSink previousSink_;
};
