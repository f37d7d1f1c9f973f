#include "app/plugins/LegacyListener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>
#include <vector>

#include "app/plugins/PluginPath.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"
#include "runtime/Json.h"
#include "runtime/SystemUtilities.h"

namespace {

// Indices of plug-ins other than the default one, for the whole process.
std::atomic<int> pluginCounter{0};

// The largest plug-in list read; a larger file is refused whole.
constexpr size_t kMaxPluginListBytes = size_t{1} << 20;

// The document of `file` when it holds an object; else an empty object. A
// missing file says nothing; one that is not a regular file or is larger
// than kMaxPluginListBytes is refused with a line that names it.
Value ReadPluginList(const std::string& file) {
  const Value none(Value::Object{});
  // Not blocking: a FIFO in the file's place must not hold up the start.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return none;
  std::string text;
  std::string problem;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    problem = "is not a regular file";
  } else {
    // At most one byte more than allowed: enough to tell a file that is too large.
    char buffer[65536];
    while (text.size() <= kMaxPluginListBytes) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    if (text.size() > kMaxPluginListBytes) problem = "is larger than 1 MiB";
  }
  ::close(fd);
  if (!problem.empty()) {
    WriteConsoleLine(ConsoleStream::Out, "Plug-in list " + file + " " + problem + "; no plug-ins loaded");
    return none;
  }
  try {
    Value document = Value::parse(text);
    if (document.isObject()) return document;
  } catch (...) {
  }
  return none;
}

std::shared_ptr<Vorn::Interface::Implementation> MakePeripheral(Vorn::OutputContextInterface* context) {
  auto implementation = std::make_shared<Vorn::OutputPeripheralImplementation>();
  implementation->context = context;
  implementation->reserved = 0;
  return implementation;
}

void Say(const std::string& pluginText, const std::string& what) {
  WriteConsoleLine(ConsoleStream::Out, "Plug-in \"" + pluginText + "\": " + what);
}

// Plug-ins of interface version 3 declare their version only through the
// function the header then defined.
constexpr uint32_t kVersionOfTheFunctionAlone = 3;

// The interface version that the library at `path` declares in its file,
// read without loading it; false, after a line that says why, when it
// declares none or cannot be read.
bool InterfaceVersionOf(LibraryLoader& loader, const std::string& path, const std::string& pluginText,
                        uint32_t& version, FileIdentity& identity) {
  FileExports exports;
  std::string error;
  if (!loader.readExports(path, {VornOutputPluginInterfaceName, VornOutputPluginInterfaceVersionName},
                          exports, identity, error)) {
    Say(pluginText, "cannot be read as a library: the file " + path + " " + error + "; not used");
    return false;
  }
  if (const auto constant = exports.find(VornOutputPluginInterfaceName); constant != exports.end()) {
    if (constant->second.function || !constant->second.word) {
      Say(pluginText, std::string("exports \"") + VornOutputPluginInterfaceName +
                          "\", but not as a 4-byte constant in its file; not used");
      return false;
    }
    version = *constant->second.word;
    return true;
  }
  if (const auto function = exports.find(VornOutputPluginInterfaceVersionName);
      function != exports.end() && function->second.function) {
    version = kVersionOfTheFunctionAlone;
    return true;
  }
  Say(pluginText, std::string("exports no plug-in interface version symbol (\"") +
                      VornOutputPluginInterfaceName + "\"): it was built for an interface before version " +
                      std::to_string(kVersionOfTheFunctionAlone) +
                      ", or its list of exports leaves the symbol out; not used");
  return false;
}

// Runs `call`, dropping whatever it throws.
template <typename Call>
void Guarded(Call call) {
  try {
    call();
  } catch (...) {
  }
}

// Checking processes that run at once: as many as the machine has cores,
// but never fewer than 8, so that a few plug-ins whose checks hang (and use
// no processor) do not hold back the others.
size_t ChecksAtOnce() { return std::max<size_t>(8, std::thread::hardware_concurrency()); }

LibraryCheck Unchecked(LibraryCheck::Outcome outcome, std::string message) {
  LibraryCheck check;
  check.outcome = outcome;
  check.message = std::move(message);
  return check;
}

// The checks of `paths`, side by side on threads of their own, at most
// ChecksAtOnce() at a time and all within one bound: kLibraryCheckBound from
// the start of the first. `ending` is asked every 50 ms; once it says so,
// every check is ended at once.
std::vector<LibraryCheck> CheckSideBySide(LibraryLoader& loader, const std::vector<std::string>& paths,
                                          const std::function<bool()>& ending) {
  std::vector<LibraryCheck> results(paths.size());
  if (paths.empty()) return results;
  CheckStop stop;
  const auto since = std::chrono::steady_clock::now();
  std::mutex mutex;
  std::condition_variable done;
  size_t next = 0, finished = 0;
  const auto work = [&] {
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (next == paths.size()) return;
        i = next++;
      }
      LibraryCheck result;
      if (stop.requested()) {
        result = Unchecked(LibraryCheck::Outcome::Stopped, std::string());
      } else if (std::chrono::steady_clock::now() >= since + kLibraryCheckBound) {
        result = Unchecked(LibraryCheck::Outcome::Failed,
                           "the other plug-ins' checks took all of the " +
                               std::to_string(kLibraryCheckBound.count() / 1000) + " s given to the checks");
      } else {
        try {
          result = loader.check(paths[i], {"init", "destroy"}, since, &stop);
        } catch (const std::exception& e) {
          result = Unchecked(LibraryCheck::Outcome::Failed, e.what());
        } catch (...) {
          result = Unchecked(LibraryCheck::Outcome::Failed, "its check failed");
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        results[i] = std::move(result);
        ++finished;
      }
      done.notify_all();
    }
  };
  std::vector<std::thread> workers;
  try {
    for (size_t n = std::min(paths.size(), ChecksAtOnce()); workers.size() < n;) workers.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads: those made share the checks.
  }
  if (workers.empty()) work();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (done.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished == paths.size(); })) break;
    }
    if (!stop.requested() && ending && ending()) stop.request();
  }
  for (std::thread& worker : workers) worker.join();
  return results;
}

}  // namespace

std::string LegacyListener::DefaultFileName() { return UserFilePath("plugins.json"); }

// An element of "plugins", on its way from the list to the entry maps.
struct LegacyListener::Pending {
  unsigned position = 0;  // in "plugins"
  PluginEntry entry;
  std::string pluginText;
  bool enabled = true;
  std::string path;    // resolved; empty when nothing is to be loaded
  FileIdentity read;   // the file as its exports were read
  LibraryCheck checked;
};

LegacyListener::LegacyListener() : LegacyListener(DefaultFileName(), SystemOutputPlatform()) {}

LegacyListener::LegacyListener(std::function<bool()> ending)
    : LegacyListener(DefaultFileName(), SystemOutputPlatform(), SystemLibraryLoader(), std::move(ending)) {}

LegacyListener::LegacyListener(const std::string& fileName, OutputPlatform platform, LibraryLoader& loader,
                               std::function<bool()> ending)
    : context_(std::move(platform)),
      peripheral_(MakePeripheral(&context_)),
      settingsLock_(std::make_shared<std::recursive_mutex>()),
      fileName_(fileName) {
  document_ = ReadPluginList(fileName_);
  const Value plugins = document_.get("plugins");
  context_.setUp();
  context_.setDefaults();
  const Value::Array* elements = plugins.as<Value::Array>();
  if (!elements) return;
  std::vector<Pending> pending;
  for (size_t i = 0; i < elements->size(); ++i) {
    const Value& element = (*elements)[i];
    if (!element.isObject()) continue;
    Pending& p = pending.emplace_back();
    p.position = static_cast<unsigned>(i);
    PluginEntry& entry = p.entry;
    entry.settings = std::make_shared<ConfigPluginHandler>(settingsLock_);
    if (const Value title = element.get("title"); title.isScalar()) entry.title = title.toString();
    if (const Value app = element.get("app"); app.isScalar()) entry.app = app.toString();
    if (const Value plugin = element.get("plugin"); plugin.isScalar()) p.pluginText = plugin.toString();
    if (const Value flag = element.get("enabled"); flag.isScalar()) p.enabled = flag.toBool();
    if (const Value config = element.get("config"); const Value::Object* members = config.as<Value::Object>())
      for (const auto& [key, value] : *members) entry.settings->set(key, value);
    if (!p.pluginText.empty() && !prepare(p, loader)) p.path.clear();
  }

  // Every plug-in's check at once, then the loads in the list's order.
  std::vector<std::string> paths;
  for (const Pending& p : pending)
    if (!p.path.empty()) paths.push_back(p.path);
  std::vector<LibraryCheck> checks = CheckSideBySide(loader, paths, ending);
  size_t next = 0;
  for (Pending& p : pending)
    if (!p.path.empty()) p.checked = std::move(checks[next++]);

  bool defaultTaken = false;
  for (Pending& p : pending) {
    PluginEntry& entry = p.entry;
    if (!p.path.empty()) {
      if (ending && ending()) {
        Say(p.pluginText, "the program is ending; not loaded");
      } else {
        load(p, loader);
      }
    }
    if (!defaultTaken && entry.title.empty() && entry.app.empty()) {
      entry.index = 0;
      defaultTaken = true;
    } else {
      entry.index = ++pluginCounter;
    }
    if (!context_.addApplication(entry.title, entry.app, entry.index))
      WriteConsoleLine(ConsoleStream::Out, "Plug-in list " + fileName_ + ", element " +
                                               std::to_string(p.position + 1) +
                                               " of \"plugins\" (counted from 1): its \"title\" or \"app\" is "
                                               "not UTF-8 text, so it never becomes active");
    entriesByIndex_.emplace(entry.index, entry);
    entriesByPosition_.emplace(p.position, entry);
  }
}

bool LegacyListener::prepare(Pending& pending, LibraryLoader& loader) {
  std::string why;
  if (!ResolvePluginPath(pending.pluginText, fileName_, pending.path, why)) {
    Say(pending.pluginText, why + "; not loaded");
    return false;
  }
  // The version comes first, from the file alone: loading runs the
  // library's static constructors and unloading its destructors, which in a
  // library of another interface make and tear down objects of a layout this
  // host does not share.
  uint32_t built = 0;
  if (!InterfaceVersionOf(loader, pending.path, pending.pluginText, built, pending.read)) return false;
  if (built != Vorn::OutputPluginAbiVersion) {
    Say(pending.pluginText, "was built for plug-in interface version " + std::to_string(built) + ", not " +
                                std::to_string(Vorn::OutputPluginAbiVersion) + "; not used");
    return false;
  }
  return true;
}

void LegacyListener::load(Pending& pending, LibraryLoader& loader) {
  PluginEntry& entry = pending.entry;
  const std::string& pluginText = pending.pluginText;
  const std::string& path = pending.path;
  // The library was loaded once in a checking process, where the loader
  // may crash on a damaged file or a damaged library next to it without
  // taking this program down; only a library whose check ended well, and
  // that is still the file the checks saw, is loaded here.
  const LibraryCheck& checked = pending.checked;
  if (!checked.loaded()) {
    Say(pluginText, checked.describe() + "; not loaded");
    return;
  }
  if (const std::string change = DescribeChange(pending.read, checked.file); !change.empty()) {
    Say(pluginText, "the file " + path + " changed while it was checked (" + change + "); not loaded");
    return;
  }
  // Released at the end unless the entry keeps it: a library without a
  // usable object is freed at once.
  DynamicLibrary library(loader, path, checked);
  if (!library.isLoaded()) {
    Say(pluginText, library.error() + "; not used");
    return;
  }
  const auto init = reinterpret_cast<VornOutputPluginInit>(library.getOwnProc("init"));
  const auto destroy = reinterpret_cast<VornOutputPluginDestroy>(library.getOwnProc("destroy"));
  if (!init) {
    Say(pluginText, "defines no \"init\" of its own; not used");
    return;
  }
  Vorn::OutputPlugin* object = nullptr;
  try {
    object = init();
    if (!object) Say(pluginText, "\"init\" returned no object");
  } catch (const std::exception& e) {
    Say(pluginText, std::string("\"init\" failed: ") + e.what());
  } catch (...) {
    Say(pluginText, "\"init\" failed");
  }
  if (!object) return;
  auto* implementation =
      dynamic_cast<Vorn::OutputPluginImplementation*>(Vorn::InterfaceAccess::reference(*object));
  if (!implementation) {
    Say(pluginText, "returned an object without implementation; not used");
    if (destroy) Guarded([&] { destroy(object); });
    return;
  }
  entry.settings->setOwner(this);
  implementation->peripheral = &peripheral_;
  implementation->config.setHandler(entry.settings);
  entry.library = library;
  entry.object = object;
  entry.destroy = destroy;
  entry.enabled = pending.enabled;
}

LegacyListener::~LegacyListener() {
  for (auto& item : entriesByIndex_) {
    PluginEntry& entry = item.second;  // captured below: clang 14 captures no binding
    if (entry.destroy) Guarded([&] { entry.destroy(entry.object); });
  }
  for (auto& [index, entry] : entriesByIndex_) entry.settings->setOwner(nullptr);
  {
    std::lock_guard<std::recursive_mutex> lock(*settingsLock_);
    document_ = Value();
    fileName_.clear();
  }
}

template <typename Call>
void LegacyListener::forEachObject(Call call) {
  for (auto& item : entriesByIndex_) {
    PluginEntry& entry = item.second;
    if (entry.object) Guarded([&] { call(*entry.object); });
  }
}

void LegacyListener::onInit(const Vorn::Controller& controller) {
  forEachObject([&](Vorn::OutputPlugin& plugin) { plugin.onInit(controller); });
}

void LegacyListener::onConnect(const Vorn::Controller& controller) {
  forEachObject([&](Vorn::OutputPlugin& plugin) { plugin.onConnect(controller); });
}

void LegacyListener::onDisconnect(const Vorn::Controller& controller) {
  forEachObject([&](Vorn::OutputPlugin& plugin) { plugin.onDisconnect(controller); });
}

void LegacyListener::onFrame(const Vorn::Controller& controller) {
  int k = context_.foregroundApplicationIndex();
  if (k < 0) k = 0;
  const auto usable = [](const PluginEntry& entry) { return entry.enabled && entry.object; };
  if (!active_ || *active_ != k) {
    if (active_) {
      PluginEntry& old = entriesByIndex_.at(*active_);
      if (usable(old)) Guarded([&] { old.object->onDeactivate(controller); });
    }
    const auto found = entriesByIndex_.find(k);
    if (found == entriesByIndex_.end()) {
      active_.reset();
      return;
    }
    active_ = k;
    if (!usable(found->second)) return;
    Guarded([&] { found->second.object->onActivate(controller); });
  }
  PluginEntry& current = entriesByIndex_.at(*active_);
  if (usable(current)) Guarded([&] { current.object->onFrame(controller); });
}

bool LegacyListener::savePlugins() {
  std::lock_guard<std::recursive_mutex> lock(*settingsLock_);
  Value::Object* root = document_.as<Value::Object>();
  if (!root) return false;
  if (auto plugins = root->find("plugins"); plugins != root->end()) {
    if (Value::Array* elements = plugins->second.as<Value::Array>()) {
      for (size_t b = 0; b < elements->size(); ++b) {
        const auto stored = entriesByPosition_.find(static_cast<unsigned>(b));
        if (stored == entriesByPosition_.end() || !stored->second.settings) continue;
        Value::Object* element = (*elements)[b].as<Value::Object>();
        if (!element) continue;
        Value::Object settings = stored->second.settings->snapshot();
        if (settings.empty()) {
          element->erase("config");
        } else {
          (*element)["config"] = Value(std::move(settings));
        }
      }
    }
  }
  try {
    return ReplaceFileContent(fileName_, WriteJsonString(document_, /*escapeSlash=*/false, /*pretty=*/true));
  } catch (...) {
    return false;
  }
}
