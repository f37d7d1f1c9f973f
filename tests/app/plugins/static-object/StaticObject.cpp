// A plug-in whose object lives as long as the library: made by the library's
// static constructors when it is loaded, destroyed when it is unloaded.
#include <cstdlib>
#include <fstream>

#include "Vorn/OutputPlugin.h"

namespace {

struct Mine : Vorn::OutputPlugin {
#ifdef STATIC_OBJECT_CALLS_CONFIG
  Mine() {
    if (const char* marker = std::getenv("VORN_TEST_PLUGIN_MARKER")) std::ofstream(marker) << "constructed\n";
    config();
  }
#endif
};

Mine instance;

}  // namespace

VORN_OUTPUT_PLUGIN_ENTRY Vorn::OutputPlugin* init() { return &instance; }

VORN_OUTPUT_PLUGIN_ENTRY void destroy(Vorn::OutputPlugin*) {}
