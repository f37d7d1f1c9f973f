/*
 * Keeps named settings in one map and carries them between memory and JSON files. LoadConfigFile
 * passes each member of a file's section to SetConfigValue; accepted persistent changes gather in
 * persisted_, which SaveConfig puts into the section's file by way of ReplaceFileContent. Defaults
 * have to be registered before a file is loaded, because a key without an entry is refused.
 * SaveConfig takes writerMutex_ before mutex_, and failureMutex_ only after both are released,
 * while RunSaver calls it with saverMutex_ released. Free functions at the end give access to one
 * store shared by the process.
 */
#include "runtime/ConfigStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "runtime/ConsoleOutput.h"
#include "runtime/Json.h"
#include "runtime/ValueHelpers.h"

namespace {

// LoadAttribute picks one of these overloads by the static type of `out`, so a type added to
// ConfigAttributeType needs its own overload here.
void Convert(const Value& v, std::string& out) { out = v.toString(); }
void Convert(const Value& v, bool& out) { out = v.toBool(); }
void Convert(const Value& v, int& out) { out = v.toInt(); }
void Convert(const Value& v, double& out) { out = v.toDouble(); }
void Convert(const Value& v, float& out) { out = v.toFloat(); }
void Convert(const Value& v, Value& out) { out = v; }

// Reads a JSON document from `file`; null when the file cannot be opened or
// does not begin with a JSON value. `openError` gets the system's error
// number when it cannot be opened.
Value ReadJsonFile(const std::string& file, bool* opened, int* openError = nullptr) {
  // Cleared first so that a number left by an earlier call is not taken for this open's error; 0
  // after a failed open means the reason is unknown.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (opened) *opened = in.is_open();
  if (openError) *openError = in.is_open() ? 0 : errno;
  Value doc;
  if (in.is_open()) ReadJson(doc, in);
  return doc;
}

// What a settings file gives: the members of its object `section`, or why
// there are none.
enum class SettingsFile { kSettings, kUnopened, kNoObject, kNoSection };
// Use `members` only on kSettings. With section "core", {"core": {"x": 1}} gives the members {"x":
// 1}, while {"core": 5} gives kNoSection.
SettingsFile ReadSettingsFile(const std::string& file, const std::string& section, Value& members,
                              int* openError = nullptr) {
  bool opened = false;
  const Value doc = ReadJsonFile(file, &opened, openError);
  // Tested before the document's type, because an unopened file also leaves a null document and
  // would otherwise be reported as kNoObject.
  if (!opened) return SettingsFile::kUnopened;
  if (!doc.isObject()) return SettingsFile::kNoObject;
  members = doc.get(section);
  return members.isObject() ? SettingsFile::kSettings : SettingsFile::kNoSection;
}

// Shared by LoadConfigFile and SettingsFileProblem, so both explain a missing section in the same
// words.
std::string NoSectionReason(const std::string& section) {
  return "it holds no object \"" + section + "\" (the settings go in {\"" + section + "\": {...}})";
}

// A single write may take fewer bytes than asked, so the loop moves on by what was taken: of 10
// bytes with 4 written, `p` advances by 4 and 6 are left. Empty text succeeds without a call. On
// false, errno is that of the failed write.
bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal interrupted the call before any byte was taken, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Creates a new file beside `file` under a name no one can have planted
// beforehand ("<file>.tmp-" and six random characters), exclusively and
// without following links, with the permission bits of `file` (0600 when
// there is none yet), so a private file stays private once replaced. The
// open descriptor, its name in `tmp`; -1 when no file could be made.
int CreateTemporaryBeside(const std::string& file, std::string& tmp) {
  mode_t mode = 0600;
  struct stat existing {};
  // The mask drops the file type and the set-id and sticky bits: 0100644 becomes 0644.
  if (::stat(file.c_str(), &existing) == 0) mode = existing.st_mode & 0777;
  // Being in the same directory keeps the later rename within one file system. mkostemp overwrites
  // the six X characters in place, so it needs this writable copy.
  std::string name = file + ".tmp-XXXXXX";
  // mkostemp opens with O_CREAT | O_EXCL and mode 0600, trying new names
  // while one exists.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  // fchmod is not subject to the umask, so the new file gets exactly the bits in `mode`.
  if (::fchmod(fd, mode) != 0) {
    // close and unlink may change errno, and the caller is to see why fchmod failed.
    const int error = errno;
    ::close(fd);
    ::unlink(name.c_str());
    errno = error;
    return -1;
  }
  // Set only on success; after -1 there is no temporary file for the caller to remove.
  tmp = std::move(name);
  return fd;
}

}  // namespace

// The new content is completed under another name and then renamed, so whoever opens `file` finds
// either the whole old text or the whole new one.
bool ReplaceFileContent(const std::string& file, const std::string& text) {
  std::string tmp;
  int fd = CreateTemporaryBeside(file, tmp);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text);
  // The call stands left of && so that it runs even after a failed write, and the close below
  // likewise, which releases the descriptor on every path. Syncing before the rename keeps a crash
  // from leaving the final name on data that never reached the disk.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  // Skipped once an earlier step has failed, which is what leaves the old file in place.
  ok = ok && std::rename(tmp.c_str(), file.c_str()) == 0;
  if (!ok) {
    const int error = errno;  // the failed step's reason, for the caller
    ::unlink(tmp.c_str());
    errno = error;
  }
  return ok;
}

// The value is converted under the lock, so a concurrent change cannot alter it halfway. The error
// line is also written with mutex_ held, so a console sink must not call the store.
template <ConfigAttributeType T>
bool ConfigStore::LoadAttribute(std::string_view key, T& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    std::string line = "Error loading attribute <";
    line.append(key);
    line += ">";
    WriteConsoleLine(ConsoleStream::Out, line);
    return false;
  }
  Convert(it->second.value, out);
  return true;
}

// The template's body is visible only in this source file, so each permitted type is instantiated
// here for the other sources to link against.
template bool ConfigStore::LoadAttribute<std::string>(std::string_view, std::string&);
template bool ConfigStore::LoadAttribute<bool>(std::string_view, bool&);
template bool ConfigStore::LoadAttribute<int>(std::string_view, int&);
template bool ConfigStore::LoadAttribute<double>(std::string_view, double&);
template bool ConfigStore::LoadAttribute<float>(std::string_view, float&);
template bool ConfigStore::LoadAttribute<Value>(std::string_view, Value&);

bool ConfigStore::SetConfigValue(std::string_view key, const Value& v, bool persist) {
  // A NaN or an infinity would be written into the file as text no reader
  // accepts; refusing it keeps every saved file readable.
  if (HasNonFiniteNumber(v)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  ConfigEntry& entry = it->second;
  if (entry.access == ConfigAccess::Fixed) return false;
  if (entry.access == ConfigAccess::RunTimeOnly && persist) return false;
  // An equal value counts as success but calls no callback, so listeners hear only of real
  // changes.
  if (!ValuesDiffer(entry.value, v)) return true;
  entry.value = v;
  // A change without `persist` leaves an earlier persisted value alone: after persisting 5 and
  // then setting 7 without persisting, readers get 7 and a save writes 5.
  if (persist) persisted_.insert_or_assign(it->first, v);
  for (auto& [name, callback] : callbacks_) callback(it->first, v);
  return true;
}

void ConfigStore::GetAllConfigValues(Value::Object& out) {
  // One lock over the whole loop makes the result a consistent picture of all settings at one
  // moment.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, entry] : values_) out.insert_or_assign(key, entry.value);
}

// Replaces value and access class without calling callbacks or recording a persisted change.
void ConfigStore::RegisterConfigDefault(std::string_view key, const Value& v, ConfigAccess access) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.insert_or_assign(std::string(key), ConfigEntry{v, access});
}

void ConfigStore::ResetToDefaults(const std::vector<ConfigDefault>& table) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.clear();
  sectionFiles_.clear();
  persisted_.clear();
  // When a key occurs twice in the table, the later row wins.
  for (const ConfigDefault& row : table) values_.insert_or_assign(row.key, ConfigEntry{row.value, row.access});
}

void ConfigStore::RegisterConfigFile(const std::string& file, const std::string& section) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Registering a.json for "core" and then b.json for "ui" maps "" and "core" to a.json and "ui"
  // to b.json.
  if (sectionFiles_.empty()) sectionFiles_[""] = file;
  sectionFiles_.insert_or_assign(section, file);
}

bool ConfigStore::AddConfigCallback(const std::string& name, ConfigCallback callback) {
  // Calling an empty std::function throws, so refusing it here lets SetConfigValue call each
  // stored callback without a test.
  if (!callback) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_.insert_or_assign(name, std::move(callback));
  return true;
}

// Callbacks run with mutex_ held, so once this returns the removed one is neither running nor
// called again. For the same reason a callback cannot remove itself.
void ConfigStore::RemoveConfigCallbacks(std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = callbacks_.find(name);
  if (it != callbacks_.end()) callbacks_.erase(it);
}

bool ConfigStore::SaveConfig(std::string_view section) {
  std::string file;
  int error = 0;
  {
    // One writer at a time, each writing what it copied after the one
    // before: the file never goes back to older values. Readers of the
    // settings wait only for the copy, not for the disk.
    std::lock_guard<std::mutex> writer(writerMutex_);
    Value::Object changes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (persisted_.empty()) return false;
      auto it = sectionFiles_.find(section);
      // A section without a file of its own falls back to the default file, but its changes are
      // still stored there under the section's own name.
      if (it == sectionFiles_.end()) it = sectionFiles_.find(std::string_view());
      if (it == sectionFiles_.end()) return false;
      file = it->second;
      // A copy, since persisted_ is not emptied by saving: each save carries all persisted changes
      // since the last ResetToDefaults, and a failed save loses none.
      changes = persisted_;
    }
    // A missing or broken file is started afresh; a readable one keeps its
    // other members.
    Value doc = ReadJsonFile(file, nullptr);
    if (!doc.isObject()) doc = Value(Value::Object());
    SetMember(doc, std::string(section), Value(std::move(changes)));
    // Cleared so that 0 after a failure means no reason was given, which the handler receives as
    // "unknown error".
    errno = 0;
    if (ReplaceFileContent(file, WriteJsonString(doc, /*escapeSlash=*/false, /*pretty=*/true))) return true;
    error = errno;
  }
  // Reached only when writing failed; having nothing to save or no file returns earlier and is not
  // reported.
  std::lock_guard<std::mutex> hold(failureMutex_);
  if (saveFailureHandler_) {
    saveFailureHandler_(file, error != 0 ? std::error_code(error, std::generic_category()).message()
                                         : std::string("unknown error"));
  }
  return false;
}

void ConfigStore::SetSaveFailureHandler(SaveFailureHandler handler) {
  std::lock_guard<std::mutex> hold(failureMutex_);
  saveFailureHandler_ = std::move(handler);
}

void ConfigStore::RequestSave(std::string_view section) {
  {
    std::lock_guard<std::mutex> lock(saverMutex_);
    // The set merges repeats: "core", "core" and "ui" requested before the writer wakes cost two
    // saves.
    saveSections_.insert(std::string(section));
    // Tested and set under saverMutex_, so two simultaneous first requests cannot start two
    // threads.
    if (!saverStarted_) {
      saverStarted_ = true;
      // Lives as long as the store, which lives until the process ends.
      std::thread([this] { RunSaver(); }).detach();
    }
  }
  // FlushSaves waits on the same condition variable; waking just one waiter might reach a flusher
  // and leave the writer asleep.
  saverCondition_.notify_all();
}

void ConfigStore::FlushSaves() {
  std::unique_lock<std::mutex> lock(saverMutex_);
  // Both parts are needed, because RunSaver empties the set before it writes. Never call this from
  // the writer thread, for example in a save-failure handler: saving_ would stay true and the wait
  // would not end.
  saverCondition_.wait(lock, [this] { return saveSections_.empty() && !saving_; });
}

void ConfigStore::RunSaver() {
  std::unique_lock<std::mutex> lock(saverMutex_);
  for (;;) {
    saverCondition_.wait(lock, [this] { return !saveSections_.empty(); });
    // Every request that came meanwhile is served by this one write.
    std::set<std::string> sections;
    sections.swap(saveSections_);
    // Set before the lock is released, so FlushSaves cannot find an empty set while the batch is
    // still unwritten.
    saving_ = true;
    lock.unlock();
    for (const std::string& section : sections) SaveConfig(section);
    lock.lock();
    saving_ = false;
    // Adds one per batch, whatever the number of sections and whether or not their saves
    // succeeded.
    ++savesWritten_;
    saverCondition_.notify_all();
  }
}

uint64_t ConfigStore::SavesWritten() {
  std::lock_guard<std::mutex> lock(saverMutex_);
  return savesWritten_;
}

bool ConfigStore::LoadConfigFile(const std::string& file, const std::string& section) {
  Value members;
  const SettingsFile read = ReadSettingsFile(file, section, members);
  // Registered even if reading failed, so that a later SaveConfig can create the missing file.
  RegisterConfigFile(file, section);
  // A file that is there but gives nothing says why, naming the file: a
  // wrongly shaped file would otherwise look like one that sets nothing.
  if (read == SettingsFile::kUnopened) return false;
  if (read == SettingsFile::kNoObject) {
    WriteConsoleLine(ConsoleStream::Out, "No settings taken from " + file + ": it does not hold a JSON object");
    return false;
  }
  if (read == SettingsFile::kNoSection) {
    WriteConsoleLine(ConsoleStream::Out, "No settings taken from " + file + ": " + NoSectionReason(section));
    return false;
  }
  // kSettings guarantees that `members` is an object, on which the dereference below relies. The
  // pointer refers into that local value.
  const Value::Object* settings = members.as<Value::Object>();
  // The refused keys that only a running program may set are named in one
  // line after the members, as such, and not as invalid ones.
  std::string runTimeOnly;
  for (const auto& [key, value] : *settings) {
    // mutex_ is taken anew for each key, so other threads can see a partly applied file. Accepted
    // values that differ from the stored ones become persisted changes.
    if (SetConfigValue(key, value, /*persist=*/true)) continue;
    bool runTime = false;
    {
      // SetConfigValue returns no reason for a refusal, so the access class is looked up again,
      // under a lock that ends before the console is written.
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = values_.find(key);
      runTime = it != values_.end() && it->second.access == ConfigAccess::RunTimeOnly;
    }
    if (runTime) {
      runTimeOnly += (runTimeOnly.empty() ? "" : ", ") + key;
    } else {
      WriteConsoleLine(ConsoleStream::Out, "Ignoring invalid attribute: " + key);
    }
  }
  if (!runTimeOnly.empty()) {
    WriteConsoleLine(ConsoleStream::Out, "Ignoring run-time-only settings of " + file +
                                             " (never taken from a file): " + runTimeOnly);
  }
  std::function<bool(ConfigStore&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that the hook runs without mutex_: it is handed the store and could not call its
    // locking methods otherwise.
    hook = loadHook_;
  }
  return hook ? hook(*this) : true;
}

// A load that has already copied the earlier hook may still run it after this returns.
void ConfigStore::SetLoadHook(std::function<bool(ConfigStore&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadHook_ = std::move(hook);
}

Value::Object ConfigStore::PersistedChanges() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The returned copy is built before the guard releases the lock.
  return persisted_;
}

// Relaxed stores keep each value whole but do not tie them together: a concurrent reader may see
// the new width with the old height.
void ConfigStore::SetImageSize(int32_t width, int32_t height) {
  imageWidth_.store(width, std::memory_order_relaxed);
  imageHeight_.store(height, std::memory_order_relaxed);
  sizeFactor_.store(1, std::memory_order_relaxed);
}

void ConfigStore::GetImageSize(int32_t* width, int32_t* height, int32_t* factor) const {
  if (width) *width = imageWidth_.load(std::memory_order_relaxed);
  if (height) *height = imageHeight_.load(std::memory_order_relaxed);
  if (factor) *factor = sizeFactor_.load(std::memory_order_relaxed);
}

void ConfigStore::SetSourceImageSize(int32_t width, int32_t height) {
  sourceWidth_.store(width, std::memory_order_relaxed);
  sourceHeight_.store(height, std::memory_order_relaxed);
}

void ConfigStore::GetSourceImageSize(int32_t* width, int32_t* height) const {
  if (width) *width = sourceWidth_.load(std::memory_order_relaxed);
  if (height) *height = sourceHeight_.load(std::memory_order_relaxed);
}

void ConfigStore::SetCalibImageSize(int32_t width, int32_t height) {
  calibWidth_.store(width, std::memory_order_relaxed);
  calibHeight_.store(height, std::memory_order_relaxed);
}

void ConfigStore::GetCalibImageSize(int32_t* width, int32_t* height) const {
  if (width) *width = calibWidth_.load(std::memory_order_relaxed);
  if (height) *height = calibHeight_.load(std::memory_order_relaxed);
}

// Stores the fields directly instead of calling SetImageSize, which would set the size factor to 1
// before the real one arrived.
void ConfigStore::SetImageGeometry(const ImageGeometry& g) {
  imageWidth_.store(g.imageWidth, std::memory_order_relaxed);
  imageHeight_.store(g.imageHeight, std::memory_order_relaxed);
  sourceWidth_.store(g.sourceWidth, std::memory_order_relaxed);
  sourceHeight_.store(g.sourceHeight, std::memory_order_relaxed);
  calibWidth_.store(g.calibWidth, std::memory_order_relaxed);
  calibHeight_.store(g.calibHeight, std::memory_order_relaxed);
  sizeFactor_.store(g.sizeFactor, std::memory_order_relaxed);
}

ImageGeometry ConfigStore::GetImageGeometry() const {
  ImageGeometry g;
  GetImageSize(&g.imageWidth, &g.imageHeight, &g.sizeFactor);
  GetSourceImageSize(&g.sourceWidth, &g.sourceHeight);
  GetCalibImageSize(&g.calibWidth, &g.calibHeight);
  return g;
}

// Initialization of the local static is thread-safe, so simultaneous first calls still construct a
// single store.
ConfigStore& GetConfigStore() {
  // Never destroyed: detached worker threads may still read settings while
  // the process exits.
  static ConfigStore* store = new ConfigStore();
  return *store;
}

bool SetConfigValue(std::string_view key, const Value& v, bool persist) {
  return GetConfigStore().SetConfigValue(key, v, persist);
}
void GetAllConfigValues(Value::Object& out) { GetConfigStore().GetAllConfigValues(out); }
void RegisterConfigDefault(std::string_view key, const Value& v, ConfigAccess access) {
  GetConfigStore().RegisterConfigDefault(key, v, access);
}
void RegisterConfigFile(const std::string& file, const std::string& section) {
  GetConfigStore().RegisterConfigFile(file, section);
}
bool AddConfigCallback(const std::string& name, ConfigCallback callback) {
  return GetConfigStore().AddConfigCallback(name, std::move(callback));
}
void RemoveConfigCallbacks(std::string_view name) { GetConfigStore().RemoveConfigCallbacks(name); }
bool SaveConfig(std::string_view section) { return GetConfigStore().SaveConfig(section); }
void RequestConfigSave(std::string_view section) { GetConfigStore().RequestSave(section); }
void FlushConfigSaves() { GetConfigStore().FlushSaves(); }
// Goes through the same ReadSettingsFile as LoadConfigFile, so both judge a file alike; the
// members read are discarded.
std::string SettingsFileProblem(const std::string& file, const std::string& section) {
  Value members;
  int openError = 0;
  switch (ReadSettingsFile(file, section, members, &openError)) {
    case SettingsFile::kSettings:
      return std::string();
    case SettingsFile::kUnopened:
      return std::string("it cannot be opened (") + (openError != 0 ? std::strerror(openError) : "unknown error") +
             ")";
    case SettingsFile::kNoObject:
      return "it does not hold a JSON object";
    case SettingsFile::kNoSection:
      return NoSectionReason(section);
  }
  // Each enumerator returns inside the switch; this gives the function a result on the path the
  // compiler still sees.
  return std::string();
}
bool LoadConfigFile(const std::string& file, const std::string& section) {
  return GetConfigStore().LoadConfigFile(file, section);
}

void SetImageSize(int32_t width, int32_t height) { GetConfigStore().SetImageSize(width, height); }
void GetImageSize(int32_t* width, int32_t* height, int32_t* factor) {
  GetConfigStore().GetImageSize(width, height, factor);
}
void SetSourceImageSize(int32_t width, int32_t height) { GetConfigStore().SetSourceImageSize(width, height); }
void GetSourceImageSize(int32_t* width, int32_t* height) { GetConfigStore().GetSourceImageSize(width, height); }
void SetCalibImageSize(int32_t width, int32_t height) { GetConfigStore().SetCalibImageSize(width, height); }
void GetCalibImageSize(int32_t* width, int32_t* height) { GetConfigStore().GetCalibImageSize(width, height); }
ImageGeometry GetImageGeometry() { return GetConfigStore().GetImageGeometry(); }
