// The library that the test plug-in variant TEST_PLUGIN_NEIGHBOUR depends on,
// found next to it. Built in versions (TEST_NEIGHBOUR_VERSION, 1 unless
// set) that differ in what vorn_test_plugin_neighbour returns (7 in version
// 1, which the plug-in's "init" expects; 1000 + the version in the others)
// and in the line that their static construction appends to the file named
// by $VORN_TEST_PLUGIN_CONSTRUCTED, when it is set:
// "dependency-<version> <process id> <file, as the loader named it>".
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#ifndef TEST_NEIGHBOUR_VERSION
#define TEST_NEIGHBOUR_VERSION 1
#endif

extern "C" __attribute__((visibility("default"))) int vorn_test_plugin_neighbour() {
  return TEST_NEIGHBOUR_VERSION == 1 ? 7 : 1000 + TEST_NEIGHBOUR_VERSION;
}

namespace {

struct Construction {
  Construction() {
    const char* record = std::getenv("VORN_TEST_PLUGIN_CONSTRUCTED");
    if (!record) return;
    Dl_info info{};
    const char* file =
        ::dladdr(reinterpret_cast<void*>(&vorn_test_plugin_neighbour), &info) != 0 && info.dli_fname
            ? info.dli_fname
            : "?";
    char line[4096];
    const int length = std::snprintf(line, sizeof line, "dependency-%d %ld %s\n", TEST_NEIGHBOUR_VERSION,
                                     static_cast<long>(::getpid()), file);
    // One write in append mode: lines of processes that run at once stay whole.
    const int fd = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (length > 0) {
      [[maybe_unused]] const ssize_t written =
          ::write(fd, line, std::min(static_cast<size_t>(length), sizeof line - 1));
    }
    ::close(fd);
  }
} construction;

}  // namespace
