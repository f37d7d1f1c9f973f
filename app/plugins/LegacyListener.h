// The plug-in host: loads the output plug-ins listed in "plugins.json",
// forwards the client library's callbacks to them, makes the plug-in of the
// foreground application the active one, and gives each plug-in the host's
// outputs and its own settings.
//
// "plugins.json": an object whose member "plugins" is an array; each object
// element names a plug-in: "title" and "app" (parts of the foreground
// window's title and executable file name for which it is active; an element
// with neither is the default plug-in), "plugin" (its library, relative to
// the file's folder), "enabled" (default true) and "config" (its settings).
//
// Before any plug-in is loaded, each is loaded once in a checking process
// (LibraryLoader::check); the checks of one construction run side by side,
// all within one bound (kLibraryCheckBound), on threads of their own that
// end with the construction.
//
// Threading: construction and destruction on the program's entry thread (the
// GUI thread). onInit, onConnect and onDisconnect may come from any client
// thread; onFrame from one thread at a time (the active plug-in is touched
// only there). savePlugins and the plug-ins' settings share one lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Vorn/OutputPlugin.h"
#include "app/output/OutputContext.h"
#include "app/platform/DynamicLibrary.h"
#include "app/plugins/ConfigPluginHandler.h"
#include "runtime/Value.h"

struct PluginEntry {
  DynamicLibrary library;                // shared with copies
  Vorn::OutputPlugin* object = nullptr;  // what "init" returned; null when none
  VornOutputPluginDestroy destroy = nullptr;
  std::string title;
  std::string app;
  std::shared_ptr<ConfigPluginHandler> settings;
  int index = 0;         // 0 for the default plug-in
  bool enabled = false;  // false unless there is an object
};

class LegacyListener final : public Vorn::Listener {
 public:
  // "plugins.json" of the user folder, with the system's outputs.
  LegacyListener();
  // The same, asking `ending` (on this thread, every 50 ms while the checks
  // run, and before each load) whether the program is ending: once it says
  // so, the checks running are ended at once and nothing more is loaded.
  explicit LegacyListener(std::function<bool()> ending);
  LegacyListener(const std::string& fileName, OutputPlatform platform,
                 LibraryLoader& loader = SystemLibraryLoader(), std::function<bool()> ending = {});
  ~LegacyListener() override;
  LegacyListener(const LegacyListener&) = delete;
  LegacyListener& operator=(const LegacyListener&) = delete;

  void onInit(const Vorn::Controller& controller) override;
  void onConnect(const Vorn::Controller& controller) override;
  void onDisconnect(const Vorn::Controller& controller) override;
  void onFrame(const Vorn::Controller& controller) override;

  // Writes every plug-in's settings into its element's "config" (removing
  // it for empty settings) and the whole document back to the file, through
  // a temporary file renamed over it. False when the document is not an
  // object or the file cannot be written (the file then stays as it was).
  bool savePlugins();

  // The user folder's "plugins.json".
  static std::string DefaultFileName();

  OutputContext& outputContext() { return context_; }
  const std::map<int, PluginEntry>& entries() const { return entriesByIndex_; }
  // The active plug-in's index; none while no plug-in is active.
  std::optional<int> activeIndex() const { return active_; }

 private:
  struct Pending;
  // Resolves the plug-in's path and reads its interface version from its
  // file; false, after a line, when it is not to be checked.
  bool prepare(Pending& pending, LibraryLoader& loader);
  // Loads a plug-in whose check ended (well or not).
  void load(Pending& pending, LibraryLoader& loader);
  // Calls `call` on every plug-in object, dropping what it throws.
  template <typename Call>
  void forEachObject(Call call);

  OutputContext context_;
  Vorn::OutputPeripheral peripheral_;
  std::shared_ptr<std::recursive_mutex> settingsLock_;
  std::map<int, PluginEntry> entriesByIndex_;
  std::optional<int> active_;
  std::map<unsigned, PluginEntry> entriesByPosition_;
  std::string fileName_;
  Value document_;
};
