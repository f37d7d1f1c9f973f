#include "app/platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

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

// Empty when the library at `path` and its neighbours are the files
// `checked` saw, and no other library of its folder came with it (of those
// that `loaded` names, when given); else how they differ.
std::string Differences(const std::string& path, const LibraryCheck& checked, const char* since,
                        const std::map<std::string, FileIdentity>* loaded) {
  std::string change = Change("the file", path, checked.file, since);
  for (const auto& [neighbour, identity] : checked.neighbours)
    if (change.empty()) change = Change("its library", neighbour, identity, since);
  if (change.empty() && loaded)
    for (const auto& [neighbour, identity] : *loaded)
      if (change.empty() && !checked.neighbours.count(neighbour))
        change = "it brought in " + neighbour + ", which its check did not load";
  return change;
}

class SystemLoader final : public LibraryLoader {
 public:
  bool readExports(const std::string& path, const std::vector<std::string>& names, FileExports& found,
                   FileIdentity& identity, std::string& error) override {
    return ReadElfFileExports(path, names, found, error, &identity);
  }
  LibraryCheck check(const std::string& path, const std::vector<std::string>& symbols) override {
    return RunLibraryCheck(LibraryCheckProgram(), path, symbols);
  }
  void* open(const std::string& path, const LibraryCheck& checked, std::string& error) override {
    // Before: what would be loaded is what was checked.
    if (error = Differences(path, checked, "since its check", nullptr); !error.empty()) return nullptr;
    const std::set<std::string> before = LoadedObjectNames();
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* text = ::dlerror();
      error = std::string("does not load: ") + (text ? text : "the library did not load");
      return nullptr;
    }
    // After: what was loaded is what was checked. A file changed in the
    // moment between is left loaded: unloading would run its destructors.
    const std::map<std::string, FileIdentity> loaded = NeighboursLoadedSince(before, path);
    if (error = Differences(path, checked, "as it was loaded", &loaded); !error.empty()) return nullptr;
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
