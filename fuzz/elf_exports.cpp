// Feeds arbitrary bytes to the reader of a shared object's exports, as the
// plug-in host reads a library's file before it loads it. A read either
// fails with an error and finds nothing, or succeeds without an error and
// finds only the names asked for.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/ElfExports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> names = {"vorn_output_plugin_interface",
                                                 "vorn_output_plugin_interface_version", "init", "destroy"};
  FileExports found;
  std::string error;
  const bool ok =
      ReadElfExports(std::string_view(reinterpret_cast<const char*>(data), size), names, found, error);
  if (!ok && (error.empty() || !found.empty())) std::abort();
  for (const auto& [name, entry] : found) {
    bool asked = false;
    for (const std::string& n : names) asked = asked || n == name;
    if (!asked || (entry.function && entry.word)) std::abort();
  }
  return 0;
}
