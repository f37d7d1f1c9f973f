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

}  // namespace

void WriteConsoleLine(ConsoleStream stream, std::string_view line) {
  ConsoleState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.sink) {
    state.sink(stream, line);
    return;
  }
  std::FILE* file = stream == ConsoleStream::Error ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fputc('\n', file);
  std::fflush(file);
}

ConsoleLineSink SetConsoleLineSink(ConsoleLineSink sink) {
  ConsoleState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return std::exchange(state.sink, std::move(sink));
}
