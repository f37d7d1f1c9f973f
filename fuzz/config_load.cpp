// Fuzzes loading a config.json into the configuration store, then checks the
// save: it succeeds when something was persisted, leaves no temporary file,
// writes exactly the persisted changes, and the saved file loads back to the
// same changes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"
#include "runtime/Json.h"

namespace {

// A private folder for the file, removed when the process exits. The path is
// never destroyed, so the exit handler can still use it.
const std::filesystem::path& Folder() {
  static const std::filesystem::path* folder = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    SetConsoleLineSink([](ConsoleStream, std::string_view) {});
    auto* path = new std::filesystem::path(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Folder(), ec);
    });
    return path;
  }();
  return *folder;
}

std::string Text(const Value::Object& changes) { return WriteJsonString(Value(changes), true, false); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = (Folder() / "config.json").string();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  RegisterConfigDefaults();
  LoadConfigFile(file, "configuration");
  const Value::Object persisted = GetConfigStore().PersistedChanges();
  if (persisted.empty()) return 0;

  if (!SaveConfig("configuration")) std::abort();
  // Nothing but the file itself is left in its folder.
  if (std::distance(std::filesystem::directory_iterator(Folder()), std::filesystem::directory_iterator()) != 1) std::abort();
  std::ifstream in(file, std::ios::binary);
  Value doc;
  ReadJson(doc, in);
  const Value section = doc.get("configuration");
  if (!section.isObject() || Text(*section.as<Value::Object>()) != Text(persisted)) std::abort();

  RegisterConfigDefaults();
  if (!LoadConfigFile(file, "configuration")) std::abort();
  if (Text(GetConfigStore().PersistedChanges()) != Text(persisted)) std::abort();
  return 0;
}
