/*
 * Takes over a std::ostream's buffer and cuts what is written into lines. Characters come in
 * through overflow and xsputn, gather in line_ up to a line end and leave through Emit, which
 * signals them or stores them in kept_; PutLine goes to Emit directly and leaves line_ alone. The
 * entry points take lock_ and the private helpers rely on it, because a std::mutex must not be
 * locked twice by one thread.
 */
#include "app/RedirectStream.h"

#include <cstdio>
#include <utility>

RedirectStream::RedirectStream(std::ostream& stream, StreamSignaller* signaller)
    : stream_(stream), saved_(stream.rdbuf()), signaller_(signaller) {
  stream_.rdbuf(this);
}

RedirectStream::~RedirectStream() {
  // Before the lock: a console line holds the console's lock while it waits
  // for this one.
  if (capturesConsole_) SetConsoleLineSink(std::move(previousSink_));
  std::lock_guard<std::mutex> lock(lock_);
  stream_.rdbuf(saved_);
  if (!line_.empty()) Emit(line_);
  line_.clear();
}

void RedirectStream::Attach(StreamSignaller* signaller) {
  std::lock_guard<std::mutex> lock(lock_);
  signaller_ = signaller;
  // kept_ is emptied before the loop and signaller_ is already set, so Emit signals these lines;
  // with a null signaller it would put them back in the same order.
  for (const std::string& line : std::exchange(kept_, {})) Emit(line);
}

void RedirectStream::CaptureConsoleLines() {
  if (capturesConsole_) return;
  capturesConsole_ = true;
  previousSink_ = SetConsoleLineSink([this](ConsoleStream stream, std::string_view line) {
    if (stream == ConsoleStream::Out) {
      PutLine(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fputc('\n', stderr);
    }
  });
}

void RedirectStream::Emit(std::string_view text) {
  if (signaller_ != nullptr) {
    // Runs with lock_ held, so a directly connected slot must not write to this stream.
    emit signaller_->UpdateStream(QString::fromUtf8(text.data(), qsizetype(text.size())));
    return;
  }
  kept_.emplace_back(text);
  if (kept_.size() > kMaxKeptLines) kept_.pop_front();
}

void RedirectStream::WriteThrough(const char* s, std::streamsize n) {
  if (signaller_ == nullptr && saved_ != nullptr) saved_->sputn(s, n);
}

void RedirectStream::EmitCompleteLines() {
  size_t start = 0;
  for (size_t end = line_.find('\n'); end != std::string::npos; end = line_.find('\n', start)) {
    Emit(std::string_view(line_).substr(start, end - start));
    start = end + 1;
  }
  // With "ab\ncd\ne" in line_, the loop emits "ab" and "cd" and ends with start at 6, so only "e"
  // stays.
  line_.erase(0, start);
}

RedirectStream::int_type RedirectStream::overflow(int_type c) {
  // An eof argument carries no character; returning eof as well would tell the stream that the
  // write failed.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  std::lock_guard<std::mutex> lock(lock_);
  const char ch = traits_type::to_char_type(c);
  WriteThrough(&ch, 1);
  if (ch == '\n') {
    Emit(line_);
    line_.clear();
  } else {
    line_.push_back(ch);
  }
  return c;
}

std::streamsize RedirectStream::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> lock(lock_);
  WriteThrough(s, n);
  line_.append(s, size_t(n));
  EmitCompleteLines();
  return n;
}

int RedirectStream::sync() {
  std::lock_guard<std::mutex> lock(lock_);
  // Once a signaller is set nothing is written through, so there is nothing to flush.
  if (signaller_ == nullptr && saved_ != nullptr) return saved_->pubsync();
  return 0;
}

void RedirectStream::PutLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(lock_);
  if (signaller_ == nullptr && saved_ != nullptr) {
    // As the console writes it: the line, its end, at once.
    WriteThrough(line.data(), std::streamsize(line.size()));
    WriteThrough("\n", 1);
    saved_->pubsync();
  }
  Emit(line);
}

std::string RedirectStream::Pending() {
  std::lock_guard<std::mutex> lock(lock_);
  return line_;
}
