// Standard output into the log window: RedirectStream replaces a stream's
// buffer and hands every complete line (without its line end, decoded as
// UTF-8) to a StreamSignaller, whose signal carries it to the GUI thread.
// Text after the last line end waits for the next one; the destructor hands
// out what is left and puts the stream's own buffer back.
//
// Threading: any number of threads may write at once; a lock serialises the
// writers, so every complete line is emitted whole and lines of one thread
// keep their order. The signal is emitted on the writing thread.
#pragma once

#include <QObject>
#include <QString>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

class StreamSignaller : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 signals:
  void UpdateStream(const QString& text);
};

class RedirectStream : public std::streambuf {
 public:
  RedirectStream(std::ostream& stream, StreamSignaller* signaller);
  ~RedirectStream() override;
  RedirectStream(const RedirectStream&) = delete;
  RedirectStream& operator=(const RedirectStream&) = delete;

  // Emits `line` as one whole line (for writers that produce whole lines,
  // such as the runtime's console lines); text waiting for its line end
  // stays waiting.
  void PutLine(std::string_view line);
  // The text received since the last line end.
  std::string Pending();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  void EmitCompleteLines();  // with lock_ held
  void Emit(std::string_view text);

  std::ostream& stream_;
  std::streambuf* saved_;
  StreamSignaller* signaller_;
  std::mutex lock_;
  std::string line_;
};
