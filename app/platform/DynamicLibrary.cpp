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
// first differs.
std::string DifferencesOfLoad(const MappedFile& own, const std::vector<MappedFile>& others,
                              const LibraryCheck& checked) {
  std::string change = ChangeAsLoaded("the file", own, checked.file);
  for (const MappedFile& other : others) {
    if (!change.empty()) break;
    const auto seen = checked.libraries.find(other.path);
    change = seen == checked.libraries.end()
                 ? "it brought in " + other.path + ", which its check did not load"
                 : ChangeAsLoaded("its library", other, seen->second);
  }
  return change;
}

// The library of the check that a needed name (as the loader looks it up)
// stands for: the one the loader opened by that file name (or by that
// path); empty when none.
std::string CheckedLibraryNamed(const LibraryCheck& checked, const std::string& name) {
  const bool byPath = name.find('/') != std::string::npos;
  for (const auto& [path, identity] : checked.libraries) {
    if (byPath ? path == name : path.substr(path.rfind('/') + 1) == name) return path;
  }
  return std::string();
}

// Empty when every object that the program's load of the plug-in needs
// (`needed`, from NeededLibraries: the plug-in and what it needs by name,
// recursively, as the loader resolved it) is checked code: brought in by
// this load, which DifferencesOfLoad found to be the files checked, or
// loaded before and not among `unchecked` (the program's own, another
// plug-in's verified library, or one that an accepted plug-in loaded
// itself); else why not. A library that the check loaded and the load
// never needs (where a library loaded before serves in the place of one
// that needs it) is not required.
std::string DifferencesOfNeeded(const std::vector<NeededLibrary>& needed, const LibraryCheck& checked,
                                const std::set<std::string>& unchecked) {
  for (const NeededLibrary& library : needed) {
    if (library.object.empty())
      return "the loader names no loaded object for " + library.name + ", which " + library.by + " needs";
    if (!unchecked.count(library.object)) continue;
    if (library.by.empty())
      return "the file " + library.object + " is one that a refused plug-in's load brought in unchecked";
    const std::string own = CheckedLibraryNamed(checked, library.lookedUp);
    if (!own.empty() && own != library.object)
      return "its library " + own + " is not the one loaded in the program (" + library.object +
             ", which a refused plug-in's load brought in unchecked, serves in its place)";
    return "its library " + library.object + " is one that a refused plug-in's load brought in unchecked";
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
    // One load at a time: what a load brought in is told by the loaded
    // objects before and after it, which another load of the host would mix
    // in.
    const std::lock_guard<std::mutex> lock(load_);
    // Before: what would be loaded is what was checked.
    if (error = Differences(path, checked); !error.empty()) return nullptr;
    const std::set<std::string> before = LoadedObjectNames();
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* text = ::dlerror();
      error = std::string("does not load: ") + (text ? text : "the library did not load");
      return nullptr;
    }
    // After: the load is judged by what it needs, which the loader resolved
    // (NeededLibraries): what of that this load brought in is what was
    // checked, told by the mappings, and the rest is checked code (see
    // DifferencesOfNeeded): the loader may have taken a library loaded
    // before (the program's own copy of a library, or another plug-in's) in
    // the place of one of the check. Objects that appeared meanwhile and
    // that the load does not need are not its own: another thread's loads,
    // or what the plug-in's constructors loaded themselves.
    const std::vector<NeededLibrary> needed = NeededLibraries(module);
    const std::set<std::string> reached = ObjectsReached(needed);
    MappedFile own;
    std::vector<MappedFile> others;
    if (!FilesOfLoad(module, path, before, reached, own, others)) {
      error = "the loaded library " + path + " is not among the loaded objects";
    } else if (error = DifferencesOfLoad(own, others, checked); error.empty()) {
      error = DifferencesOfNeeded(needed, checked, unchecked_);
    }
    if (error.empty()) return module;
    // A refused load is left loaded, since unloading would run its
    // destructors; what it brought in and needs is remembered, so that none
    // of it serves a later plug-in (a library of the check may be bound to
    // one its check did not see).
    for (const std::string& name : reached)
      if (!before.count(name)) unchecked_.insert(name);
    return nullptr;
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
  // Held over each load, and over what is remembered of the refused ones.
  std::mutex load_;
  // Objects, as the loader names them, that refused loads brought in and
  // left loaded; never unloaded, so each name stays theirs.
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
