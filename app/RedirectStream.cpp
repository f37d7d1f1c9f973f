#include "app/RedirectStream.h"

RedirectStream::RedirectStream(std::ostream& stream, StreamSignaller* signaller)
    : stream_(stream), saved_(stream.rdbuf()), signaller_(signaller) {
  stream_.rdbuf(this);
}

RedirectStream::~RedirectStream() {
  std::lock_guard<std::mutex> lock(lock_);
  stream_.rdbuf(saved_);
  if (!line_.empty()) Emit(line_);
  line_.clear();
}

void RedirectStream::Emit(std::string_view text) {
  if (signaller_ != nullptr)
    emit signaller_->UpdateStream(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

void RedirectStream::EmitCompleteLines() {
  size_t start = 0;
  for (size_t end = line_.find('\n'); end != std::string::npos; end = line_.find('\n', start)) {
    Emit(std::string_view(line_).substr(start, end - start));
    start = end + 1;
  }
  line_.erase(0, start);
}

RedirectStream::int_type RedirectStream::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  std::lock_guard<std::mutex> lock(lock_);
  const char ch = traits_type::to_char_type(c);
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
  line_.append(s, size_t(n));
  EmitCompleteLines();
  return n;
}

void RedirectStream::PutLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(lock_);
  Emit(line);
}

std::string RedirectStream::Pending() {
  std::lock_guard<std::mutex> lock(lock_);
  return line_;
}
