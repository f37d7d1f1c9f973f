#include "runtime/ConsoleOutput.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace {

struct ConsoleState {
  std::mutex mutex;
  ConsoleLineSink sink;
};

ConsoleState& State() {
  static ConsoleState state;
  return state;
}

// With the console's lock held: `text` and a line end, flushed at once.
void WriteToStreamLocked(ConsoleStream stream, std::string_view text) {
  std::FILE* file = stream == ConsoleStream::Error ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fputc('\n', file);
  std::fflush(file);
}

}  // namespace

void WriteConsoleLine(ConsoleStream stream, std::string_view line) {
  ConsoleState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.sink) {
    state.sink(stream, line);
    return;
  }
  WriteToStreamLocked(stream, line);
}

void WriteConsoleLines(ConsoleStream stream, std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  ConsoleState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.sink) {
    for (;;) {
      const size_t end = text.find('\n');
      state.sink(stream, text.substr(0, end));
      if (end == std::string_view::npos) return;
      text.remove_prefix(end + 1);
    }
  }
  WriteToStreamLocked(stream, text);
}

ConsoleLineSink SetConsoleLineSink(ConsoleLineSink sink) {
  ConsoleState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return std::exchange(state.sink, std::move(sink));
}
