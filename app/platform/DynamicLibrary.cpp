#include "app/platform/DynamicLibrary.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace {

class SystemLoader final : public LibraryLoader {
 public:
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

std::string CanonicalOrSame(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical.string();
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
  if (file.empty() || CanonicalOrSame(file) != CanonicalOrSame(record_->path)) return nullptr;
  return address;
}
