/*
 * Writes lines to stdout or stderr, or hands them to an installed sink instead, under one lock so
 * that output from different threads does not mix. Both write functions hold a WriteLock, whose
 * destructor releases the lock and then runs the unlock hook. A sink runs with the lock held, so
 * it must neither write through these functions nor replace the sink.
 */
#include "runtime/ConsoleOutput.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

namespace {

struct ConsoleState {
  std::mutex mutex;
  ConsoleLineSink sink;
  // Lets a write without a hook skip hookMutex and the copying.
  std::atomic<bool> hooked{false};
  std::mutex hookMutex;  // over `unlockHook`, held just to copy it
  std::function<void()> unlockHook;
};

ConsoleState& State() {
  static ConsoleState state;
  return state;
}

// The console's lock, held for one write; the test hook runs once it is let
// go.
class WriteLock {
 public:
  explicit WriteLock(ConsoleState& state) : state_(state), lock_(state.mutex) {}
  ~WriteLock() {
    lock_.unlock();
    if (!state_.hooked.load()) return;
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guard(state_.hookMutex);
      hook = state_.unlockHook;
    }
    if (hook) hook();
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  ConsoleState& state_;
  std::unique_lock<std::mutex> lock_;
};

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
  WriteLock lock(state);
  if (state.sink) {
    state.sink(stream, line);
    return;
  }
  WriteToStreamLocked(stream, line);
}

void WriteConsoleLines(ConsoleStream stream, std::string_view text) {
  // Just one line end is dropped: "a\nb\n" gives "a" and "b", "a\n\n" gives "a" and an empty line.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  ConsoleState& state = State();
  WriteLock lock(state);
  if (state.sink) {
    for (;;) {
      const size_t end = text.find('\n');
      // Without a further line end, `end` is npos and substr yields the rest.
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

void SetConsoleUnlockHook(std::function<void()> hook) {
  ConsoleState& state = State();
  std::lock_guard<std::mutex> guard(state.hookMutex);
  // Read before the move below, which leaves `hook` unspecified.
  state.hooked = static_cast<bool>(hook);
  state.unlockHook = std::move(hook);
}
