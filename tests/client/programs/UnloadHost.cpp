// Loads the unload test's library (not linked with the client library
// itself), lets its last controller be destroyed inside a callback, and then
// at once either unloads the library ("unload") or ends ("exit").
//
// usage: client_unload_host LIBRARY COMMAND-PORT EVENT-PORT unload|exit
// Exit codes: 0 done; 2 usage or load failure; 3 the controller was not
// destroyed; 4 the client library was unmapped by the unload; 5 the link's
// threads did not end within a minute.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fixtures/ThreadCount.h"

namespace {

using fixtures::ThreadCount;

bool ClientLibraryMapped() {
  return dl_iterate_phdr(
             [](dl_phdr_info* info, size_t, void*) {
               return info->dlpi_name && std::strstr(info->dlpi_name, "libVorn.so") ? 1 : 0;
             },
             nullptr) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[4], "unload") != 0 && std::strcmp(argv[4], "exit") != 0)) {
    std::fprintf(stderr, "usage: %s LIBRARY COMMAND-PORT EVENT-PORT unload|exit\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  using Run = int (*)(int, int, int*);
  auto run = reinterpret_cast<Run>(dlsym(library, "vorn_unload_test_run"));
  if (!run) {
    std::fprintf(stderr, "%s has no vorn_unload_test_run\n", argv[1]);
    return 2;
  }
  int threadsWhileRunning = 0;
  if (run(std::atoi(argv[2]), std::atoi(argv[3]), &threadsWhileRunning) != 0) {
    std::fprintf(stderr, "the controller was not destroyed in its callback\n");
    return 3;
  }
  if (std::strcmp(argv[4], "exit") == 0) return 0;  // the process ends while its link stops
  dlclose(library);
  if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD)) {
    std::fprintf(stderr, "%s stayed loaded: the test cannot show what an unload does\n", argv[1]);
    return 2;
  }
  if (!ClientLibraryMapped()) {
    std::fprintf(stderr, "the client library was unmapped while its link stopped\n");
    return 4;
  }
  // The command worker, event, dispatch and heartbeat threads end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (ThreadCount() > threadsWhileRunning - 4) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "%d threads still run a minute after the unload (%d while the link ran)\n",
                   ThreadCount(), threadsWhileRunning);
      return 5;
    }
    usleep(1000);
  }
  std::printf("unloaded; %d threads left\n", ThreadCount());
  return 0;
}
