// ConfigStore: the process-wide registry of named settings.
//
// Every setting is registered once with a default value and an access class
// (runtime/ConfigDefaults.h registers the whole table). Components read
// settings where they use them with LoadAttribute, change them with
// SetConfigValue and learn of changes through change callbacks. Changes made
// with persisting are remembered and written into the JSON file of a section
// by SaveConfig; LoadConfigFile reads such a file and applies its section.
// The store also carries the image geometry of the current camera mode.
//
// Threading: one non-recursive mutex guards the settings, the persisted
// changes, the section files and the callbacks, for the whole of every
// operation except the file input and output of SaveConfig, which copies
// what it writes under it and writes outside it (one writer at a time).
// RequestSave hands saves to a writer thread of the store's own. Change callbacks
// run on the thread that sets the value, with that mutex held: a callback must
// not call the store, and a callback that takes a lock of its own orders it
// after the store's. The image geometry is read and written without the mutex,
// each field as one atomic 32-bit value.
//
// The free functions below work on the process-wide store (GetConfigStore),
// which lives until the process ends.
#pragma once

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Value.h"

// Who may change a setting.
enum class ConfigAccess : int32_t {
  Fixed = 0,        // SetConfigValue always refuses it
  RunTimeOnly = 1,  // may be set without persisting; never taken from a file nor saved
  User = 2,         // may be set and persisted, taken from files and saved
};

struct ConfigEntry {
  Value value;
  ConfigAccess access = ConfigAccess::Fixed;
};

// One row of a defaults table.
struct ConfigDefault {
  std::string key;
  Value value;
  ConfigAccess access;
};

// Called with the key and its new value after a setting changed.
using ConfigCallback = std::function<void(const std::string& key, const Value& value)>;

// Told that a save could not write its file: the file and the reason (the
// system's error text).
using SaveFailureHandler = std::function<void(const std::string& file, const std::string& reason)>;

// The image sizes of the current camera mode, in pixels. The size factor is 2
// in the 640-pixel-wide modes, 1 in the 320-pixel-wide ones and after
// SetImageSize, 0 until either sets it.
struct ImageGeometry {
  int32_t imageWidth = 0;
  int32_t imageHeight = 0;
  int32_t sourceWidth = 0;
  int32_t sourceHeight = 0;
  int32_t calibWidth = 0;
  int32_t calibHeight = 0;
  int32_t sizeFactor = 0;
};

// The types a setting can be read as.
template <typename T>
concept ConfigAttributeType = std::same_as<T, std::string> || std::same_as<T, bool> ||
                              std::same_as<T, int> || std::same_as<T, double> ||
                              std::same_as<T, float> || std::same_as<T, Value>;

class ConfigStore {
 public:
  ConfigStore() = default;
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Reads setting `key` into `out`, converted by Value::toString, toBool,
  // toInt, toDouble, toFloat or copied. When the key is not registered, writes
  // "Error loading attribute <key>" as a console line, leaves `out` unchanged
  // and returns false.
  template <ConfigAttributeType T>
  bool LoadAttribute(std::string_view key, T& out);

  // Sets `key` to `v`. False for an unregistered key, a fixed key, a
  // run-time-only key with `persist`, and a value holding an infinite or NaN
  // double. When the value's compact JSON text differs from the stored one,
  // stores it, records it as a persisted change when `persist`, and calls
  // every callback in ascending order of name; true otherwise too.
  bool SetConfigValue(std::string_view key, const Value& v, bool persist);

  // Sets out[key] to a copy of every setting; other members of `out` stay.
  void GetAllConfigValues(Value::Object& out);

  // Registers (or replaces) setting `key` with value `v` and class `access`.
  void RegisterConfigDefault(std::string_view key, const Value& v, ConfigAccess access);

  // Empties the settings, the section files and the persisted changes (the
  // callbacks stay), then registers every row of `table`, all under one lock.
  void ResetToDefaults(const std::vector<ConfigDefault>& table);

  // Makes `file` the file of `section`; the first file registered also
  // becomes the file of the default section "".
  void RegisterConfigFile(const std::string& file, const std::string& section);

  // Stores `callback` under `name`, replacing one of the same name. An empty
  // callback is refused (false).
  bool AddConfigCallback(const std::string& name, ConfigCallback callback);
  // Removes the callback stored under `name`, if any.
  void RemoveConfigCallbacks(std::string_view name);

  // Writes the persisted changes as the member `section` of the section's
  // file (else the default section's file), keeping the file's other
  // members, through ReplaceFileContent. False, with the file untouched and
  // no temporary file left, when there are no persisted changes, no file is
  // registered, or writing or renaming fails; a failure to write also goes
  // to the save-failure handler.
  bool SaveConfig(std::string_view section);
  // Installs the handler every failed write of SaveConfig reports to (on the
  // saving thread, after the store's locks are released; it must not save
  // nor install a handler); an empty handler removes it. Every save counts,
  // also those made inside the service or on the writer thread, whose
  // callers do not look at the result.
  void SetSaveFailureHandler(SaveFailureHandler handler);
  // SaveConfig(section) soon, on the store's writer thread; requests that
  // arrive while it writes are served by one more write. The thread lives
  // until the process ends: only for a store that does too (the
  // process-wide one).
  void RequestSave(std::string_view section);
  // Returns once every requested save has been written (or has failed).
  void FlushSaves();
  // Writes done by the writer thread so far (each may serve many requests).
  uint64_t SavesWritten();

  // Registers `file` for `section`, then sets every member of the file's
  // object `section` with persisting (writing "Ignoring invalid attribute: "
  // and the key for each refused one that is not run-time-only, then one
  // line naming the file and the refused run-time-only keys) and runs the
  // load hook. False when the
  // file cannot be read or holds no object `section` (a file that exists
  // but gives nothing writes a line naming it and why); else the hook's
  // result (true without a hook).
  bool LoadConfigFile(const std::string& file, const std::string& section);

  // What every LoadConfigFile applies after setting the file's members:
  // the registered defaults install the camera mode's geometry here
  // (ApplyCameraMode), so the store itself knows nothing of camera modes.
  // An empty hook removes it.
  void SetLoadHook(std::function<bool(ConfigStore&)> hook);

  // A copy of the persisted changes (what the next SaveConfig writes).
  Value::Object PersistedChanges();

  // Image geometry, without the lock. Null pointers are skipped.
  void SetImageSize(int32_t width, int32_t height);  // also sets the size factor to 1
  void GetImageSize(int32_t* width, int32_t* height, int32_t* factor) const;
  void SetSourceImageSize(int32_t width, int32_t height);
  void GetSourceImageSize(int32_t* width, int32_t* height) const;
  void SetCalibImageSize(int32_t width, int32_t height);
  void GetCalibImageSize(int32_t* width, int32_t* height) const;
  void SetImageGeometry(const ImageGeometry& g);
  ImageGeometry GetImageGeometry() const;

 private:
  void RunSaver();

  std::mutex mutex_;
  std::mutex writerMutex_;  // one SaveConfig writes at a time
  std::mutex saverMutex_;   // guards the members of the writer thread below
  std::condition_variable saverCondition_;
  std::set<std::string> saveSections_;  // requested, not yet being written
  bool saving_ = false;
  bool saverStarted_ = false;
  uint64_t savesWritten_ = 0;
  std::function<bool(ConfigStore&)> loadHook_;  // see SetLoadHook
  std::mutex failureMutex_;  // held while the handler runs, so removing it waits for a call
  SaveFailureHandler saveFailureHandler_;
  std::map<std::string, ConfigEntry, std::less<>> values_;
  Value::Object persisted_;
  std::map<std::string, std::string, std::less<>> sectionFiles_;
  std::map<std::string, ConfigCallback, std::less<>> callbacks_;

  std::atomic<int32_t> imageWidth_{0};
  std::atomic<int32_t> imageHeight_{0};
  std::atomic<int32_t> sourceWidth_{0};
  std::atomic<int32_t> sourceHeight_{0};
  std::atomic<int32_t> calibWidth_{0};
  std::atomic<int32_t> calibHeight_{0};
  std::atomic<int32_t> sizeFactor_{0};
};

// Writes `text` to a new temporary file beside `file` (a unique name, made
// exclusively, links not followed, with the permission bits of `file` or
// 0600 for a new one), flushes it to the disk and renames it over `file`.
// On any failure the temporary file is removed, `file` keeps its earlier
// content, the result is false and errno tells why. The store's file writer,
// also used for other files that must never be left half written.
bool ReplaceFileContent(const std::string& file, const std::string& text);

// The process-wide store, created on first use.
ConfigStore& GetConfigStore();

// The operations of the process-wide store (see ConfigStore for contracts).
template <ConfigAttributeType T>
bool LoadAttribute(std::string_view key, T& out) {
  return GetConfigStore().LoadAttribute(key, out);
}
bool SetConfigValue(std::string_view key, const Value& v, bool persist);
void GetAllConfigValues(Value::Object& out);
void RegisterConfigDefault(std::string_view key, const Value& v, ConfigAccess access);
void RegisterConfigFile(const std::string& file, const std::string& section);
bool AddConfigCallback(const std::string& name, ConfigCallback callback);
void RemoveConfigCallbacks(std::string_view name);
bool SaveConfig(std::string_view section);
void RequestConfigSave(std::string_view section);
void FlushConfigSaves();
bool LoadConfigFile(const std::string& file, const std::string& section);
// Why `file` gives no settings of `section` as LoadConfigFile reads it (it
// cannot be opened, holds no JSON object, or no object `section`); empty
// when it gives them. Reads the file only: writes nothing, sets nothing.
std::string SettingsFileProblem(const std::string& file, const std::string& section);

void SetImageSize(int32_t width, int32_t height);
void GetImageSize(int32_t* width, int32_t* height, int32_t* factor);
void SetSourceImageSize(int32_t width, int32_t height);
void GetSourceImageSize(int32_t* width, int32_t* height);
void SetCalibImageSize(int32_t width, int32_t height);
void GetCalibImageSize(int32_t* width, int32_t* height);
ImageGeometry GetImageGeometry();
