// Small questions about the running process, answered from /proc.
#pragma once

namespace Vorn {

// The number of threads of this process, counting at most up to `limit`;
// -1 when /proc/self/task cannot be read.
int CountProcessThreads(int limit);
// True when a tracer (a debugger) is attached: TracerPid in
// /proc/self/status is not 0.
bool DebuggerAttached();

}  // namespace Vorn
