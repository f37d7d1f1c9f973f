// Plain diagnostic lines of the runtime ("Error loading attribute <key>",
// "Ignoring invalid attribute: key") go through WriteConsoleLine. By default a
// line goes to standard output or standard error with a line end; a program
// (or the logging) may install a sink that receives the lines instead.
//
// Thread-safe: lines are handed out one at a time under a mutex. The sink
// may be called while the configuration store's lock is held, so a sink must
// not call the configuration store, nor WriteConsoleLine.
#pragma once

#include <functional>
#include <string_view>

enum class ConsoleStream { Out, Error };

// Receives one line without its line end.
using ConsoleLineSink = std::function<void(ConsoleStream stream, std::string_view line)>;

// Writes `line` plus a line end to `stream`, or hands it to the installed sink.
void WriteConsoleLine(ConsoleStream stream, std::string_view line);

// Writes the lines of `text` (separated by line ends; a last line end is
// optional) as one block: no other console line lands between them.
void WriteConsoleLines(ConsoleStream stream, std::string_view text);

// Installs `sink` for every later line and returns the sink it replaces; an
// empty sink restores standard output and standard error.
ConsoleLineSink SetConsoleLineSink(ConsoleLineSink sink);

// For tests: `hook` runs on the writing thread each time a write has let go
// of the console's lock; an empty one removes it. A test holds a writer there
// to let another writer in before the first one writes again. It runs in the
// destructor of the write's lock: a hook that throws ends the program
// (std::terminate), and one that writes to the console runs again as that
// write lets go of the lock, calling itself until it no longer writes.
void SetConsoleUnlockHook(std::function<void()> hook);
