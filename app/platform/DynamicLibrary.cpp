#include "app/platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace {

class SystemLoader final : public LibraryLoader {
 public:
  bool readExports(const std::string& path, const std::vector<std::string>& names, FileExports& found,
                   std::string& error) override {
    return ReadElfFileExports(path, names, found, error);
  }
  void* open(const std::string& path, std::string& error) override {
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* text = ::dlerror();
      error = text ? text : "the library did not load";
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

DynamicLibrary::DynamicLibrary(LibraryLoader& loader, const std::string& path)
    : record_(std::make_shared<Record>()) {
  record_->loader = &loader;
  record_->path = path;
  if (!path.empty()) record_->module = loader.open(path, record_->error);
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
