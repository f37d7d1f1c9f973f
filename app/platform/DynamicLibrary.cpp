#include "app/platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <mutex>
#include <set>

namespace {

// Empty when `path` is the file `then` describes; else how it changed, with
// `what` naming it ("the file /p/x.so").
std::string Change(const std::string& what, const std::string& path, const FileIdentity& then,
                   const char* since) {
  FileIdentity now;
  std::string why;
  if (!IdentityOf(path, now, why)) return what + " " + path + " is gone " + since + " (" + why + ")";
  const std::string change = DescribeChange(then, now);
  return change.empty() ? std::string() : what + " " + path + " changed " + since + " (" + change + ")";
}

// Empty when the library at `path` and the other libraries its check
// loaded are the files `checked` saw, by the names the loader opens (a
// link that now names another file counts as changed); else how they
// differ.
std::string Differences(const std::string& path, const LibraryCheck& checked) {
  const char* since = "since its check";
  std::string change = Change("the file", path, checked.file, since);
  for (const auto& [library, identity] : checked.libraries)
    if (change.empty()) change = Change("its library", library, identity, since);
  return change;
}

// Empty when `file`, which a load mapped, is the file a check saw
// (`then`); else how it differs, `what` naming it ("its library").
std::string ChangeAsLoaded(const char* what, const MappedFile& file, const FileIdentity& then) {
  if (!file.problem.empty())
    return std::string(what) + " " + file.path + " changed as it was loaded (" + file.problem + ")";
  const std::string change = DescribeChange(then, file.identity);
  return change.empty() ? std::string()
                        : std::string(what) + " " + file.path + " changed as it was loaded (" + change + ")";
}

// Empty when what a load mapped is what `checked` saw: the library `own`
// and every other object the load brought in (`others`), each mapped from
// the file its path names, and that file the one checked; else how the
// first differs. The names of those that differ go to `unverified`.
std::string DifferencesOfLoad(const MappedFile& own, const std::vector<MappedFile>& others,
                              const LibraryCheck& checked, std::vector<std::string>& unverified) {
  std::string first;
  const auto note = [&](const MappedFile& file, const std::string& change) {
    if (change.empty()) return;
    unverified.push_back(file.path);
    if (first.empty()) first = change;
  };
  note(own, ChangeAsLoaded("the file", own, checked.file));
  for (const MappedFile& other : others) {
    const auto seen = checked.libraries.find(other.path);
    note(other, seen == checked.libraries.end()
                    ? "it brought in " + other.path + ", which its check did not load"
                    : ChangeAsLoaded("its library", other, seen->second));
  }
  return first;
}

// Empty when every library that a check loaded (`served`, from
// FilesOfNames) is served in this process by checked code: mapped from the
// file checked, whether this load brought it in or an earlier one did, or,
// where the loader took a library loaded before in its place, by one that
// is not among `unchecked` (the program's own, or one that another
// plug-in's load brought in and its check verified); else why not.
std::string DifferencesOfServed(const std::vector<MappedFile>& served, const LibraryCheck& checked,
                                const std::set<std::string>& unchecked) {
  for (const MappedFile& library : served) {
    std::string change;
    if (library.loaded) {
      change = ChangeAsLoaded("its library", library, checked.libraries.at(library.path));
    } else if (library.servedBy.empty()) {
      change = "its library " + library.path +
               " is not the one loaded in the program (a library loaded before serves in its place)";
    } else if (unchecked.count(library.servedBy)) {
      change = "its library " + library.path + " is not the one loaded in the program (" + library.servedBy +
               ", which a refused plug-in's load brought in unchecked, serves in its place)";
    }
    if (!change.empty()) return change;
  }
  return std::string();
}

class SystemLoader final : public LibraryLoader {
 public:
  bool readExports(const std::string& path, const std::vector<std::string>& names, FileExports& found,
                   FileIdentity& identity, std::string& error) override {
    return ReadElfFileExports(path, names, found, error, &identity);
  }
  LibraryCheck check(const std::string& path, const std::vector<std::string>& symbols,
                     std::chrono::steady_clock::time_point since, const CheckStop* stop) override {
    return RunLibraryCheck(LibraryCheckProgram(), path, symbols, kLibraryCheckBound, stop, since);
  }
  void* open(const std::string& path, const LibraryCheck& checked, std::string& error) override {
    // Before: what would be loaded is what was checked.
    if (error = Differences(path, checked); !error.empty()) return nullptr;
    const std::set<std::string> before = LoadedObjectNames();
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* text = ::dlerror();
      error = std::string("does not load: ") + (text ? text : "the library did not load");
      return nullptr;
    }
    // After: what was mapped is what was checked, told by the mappings:
    // what this load brought in, and what the loader took for each library
    // of the check, which may have been loaded before (the program's own
    // copy of a library, or another plug-in's, serves in its place). A
    // refused load is left loaded, since unloading would run its
    // destructors; what of it its check did not vouch for is remembered,
    // so that it serves no later plug-in.
    MappedFile own;
    std::vector<MappedFile> others;
    if (!FilesOfLoad(module, path, before, own, others)) {
      error = "the loaded library " + path + " is not among the loaded objects";
      std::vector<std::string> added;
      for (const std::string& name : LoadedObjectNames())
        if (!before.count(name)) added.push_back(name);
      rememberUnchecked(added);
      return nullptr;
    }
    std::vector<std::string> unverified;
    error = DifferencesOfLoad(own, others, checked, unverified);
    if (error.empty()) {
      std::vector<std::string> names;
      for (const auto& [name, identity] : checked.libraries) names.push_back(name);
      error = DifferencesOfServed(FilesOfNames(names), checked, unchecked());
    }
    if (!error.empty()) {
      rememberUnchecked(unverified);
      return nullptr;
    }
    return module;
  }
  void* symbol(void* module, const char* name) override {
    ::dlerror();
    return module ? ::dlsym(module, name) : nullptr;
  }
  std::string fileOf(const void* address) override {
    Dl_info info{};
    if (!address || ::dladdr(address, &info) == 0 || !info.dli_fname) return std::string();
    return info.dli_fname;
  }
  void close(void* module) override {
    if (module) ::dlclose(module);
  }

 private:
  std::set<std::string> unchecked() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return unchecked_;
  }
  void rememberUnchecked(const std::vector<std::string>& names) {
    const std::lock_guard<std::mutex> lock(mutex_);
    unchecked_.insert(names.begin(), names.end());
  }

  std::mutex mutex_;
  // Objects, as the loader names them, that refused loads brought in and
  // left loaded without their checks vouching for them; never unloaded,
  // so each name stays theirs.
  std::set<std::string> unchecked_;
};

// True when both paths name one existing file.
bool SameFile(const std::string& one, const std::string& other) {
  struct stat a {};
  struct stat b {};
  return ::stat(one.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

LibraryLoader& SystemLibraryLoader() {
  static SystemLoader loader;
  return loader;
}

DynamicLibrary::DynamicLibrary(LibraryLoader& loader, const std::string& path, const LibraryCheck& checked)
    : record_(std::make_shared<Record>()) {
  record_->loader = &loader;
  record_->path = path;
  if (!path.empty()) record_->module = loader.open(path, checked, record_->error);
}

DynamicLibrary::Record::~Record() {
  if (module) loader->close(module);
}

void* DynamicLibrary::getProc(const char* name) const {
  return isLoaded() ? record_->loader->symbol(record_->module, name) : nullptr;
}

void* DynamicLibrary::getOwnProc(const char* name) const {
  void* address = getProc(name);
  if (!address) return nullptr;
  const std::string file = record_->loader->fileOf(address);
  if (file.empty() || !SameFile(file, record_->path)) return nullptr;
  return address;
}
