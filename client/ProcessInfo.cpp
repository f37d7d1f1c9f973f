/*
 * Answers two questions about the calling process by reading Linux's /proc afresh on each call.
 */
#include "client/ProcessInfo.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace Vorn {

int CountProcessThreads(int limit) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  int count = 0;
  while (count < limit) {
    const dirent* entry = readdir(dir);
    if (!entry) break;
    // Each thread is one numbered directory; this passes over "." and "..".
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

bool DebuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix has 10 characters, so strtol starts after the colon and skips the blank itself.
    if (line.rfind("TracerPid:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
  }
  return false;
}

}  // namespace Vorn
