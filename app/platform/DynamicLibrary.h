// Shared objects loaded at run time: the system's loader behind a small
// interface (tests give a fake one), and DynamicLibrary, a shared handle that
// unloads its library when the last copy goes.
//
// Threading: a LibraryLoader may be used from any thread. One DynamicLibrary
// object is not to be assigned on one thread while another uses it; copies
// may live on different threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/platform/ElfExports.h"
#include "app/platform/LibraryCheck.h"

class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  // The symbols among `names` that the file at `path` defines and exports,
  // read from the file without loading it (nothing of it runs), and the
  // identity of the file read; false with `error` when the file cannot be
  // read as a library.
  virtual bool readExports(const std::string& path, const std::vector<std::string>& names, FileExports& found,
                           FileIdentity& identity, std::string& error) = 0;
  // Loads the file at `path` once in a separate checking process, as open()
  // would, looks up `symbols` there, calls none of them and says how that
  // ended (see LibraryCheck.h), within kLibraryCheckBound of `since` or
  // until `stop` is requested. The library's static constructors run there.
  // May be called from several threads at once.
  virtual LibraryCheck check(const std::string& path, const std::vector<std::string>& symbols,
                             std::chrono::steady_clock::time_point since, const CheckStop* stop) = 0;
  // Loads the file at `path` (used as given, no search) with every symbol
  // bound now and kept private to it, when it and every library that its
  // check loaded with it are still the files `checked` saw: before the load
  // by the names the loader opened in the check (links followed), and after
  // it by what the program's load needs (the plug-in and each library it
  // needs by name, recursively, as the loader resolved them here, tokens
  // such as $ORIGIN expanded as it expands them). Each of those must be an
  // object that this load brought in, one of the check mapped from the file
  // checked, or one loaded before that no refused load brought in: the
  // program's own, another plug-in's checked library, or one that an
  // accepted plug-in loaded itself, which the plug-in then runs against in
  // the place of its own copy. A library that the check loaded and the
  // program's load never needs is not required; what else appears during
  // the load (another thread's loads, what the plug-in's constructors load
  // themselves) is not the load's and is not judged. Null with `error` set
  // (a phrase such as "does not load: <why>" or "the file <path> changed
  // since its check (<how>)") otherwise; a load refused once loaded stays
  // loaded, nothing of it is ever called, and nothing that it brought in
  // and needs serves a later load. One load at a time: calls from several
  // threads wait for each other.
  virtual void* open(const std::string& path, const LibraryCheck& checked, std::string& error) = 0;
  // The address of `name` in the module or the libraries it depends on;
  // null when absent.
  virtual void* symbol(void* module, const char* name) = 0;
  // The file that holds the code or data at `address`; empty when unknown.
  virtual std::string fileOf(const void* address) = 0;
  // Unloads a module that open() returned.
  virtual void close(void* module) = 0;
};

// The system's loader (dlopen with RTLD_NOW | RTLD_LOCAL, dlsym, dladdr,
// dlclose; the ELF reader for exports; LibraryCheckProgram() run by
// RunLibraryCheck for checks).
LibraryLoader& SystemLibraryLoader();

class DynamicLibrary {
 public:
  // A handle without a module.
  DynamicLibrary() = default;
  // Loads `path` through `loader` when it is still what `checked` saw; an
  // empty path loads nothing.
  DynamicLibrary(LibraryLoader& loader, const std::string& path, const LibraryCheck& checked);
  DynamicLibrary(const DynamicLibrary&) = default;
  DynamicLibrary& operator=(const DynamicLibrary&) = default;
  ~DynamicLibrary() = default;

  bool isLoaded() const { return record_ && record_->module; }
  // The symbol `name` as the loader finds it (the library or a dependency);
  // null without a module.
  void* getProc(const char* name) const;
  // getProc, but only a symbol defined in the library's own file: the file
  // that holds it is the library's (the same device and inode, so that a
  // second name of an already loaded file counts as that file).
  void* getOwnProc(const char* name) const;
  // Why loading failed, a phrase (see LibraryLoader::open); empty after
  // success.
  std::string error() const { return record_ ? record_->error : std::string(); }
  // Handles sharing this library, this one included (0 without a record).
  long useCount() const { return record_.use_count(); }

 private:
  struct Record {
    LibraryLoader* loader = nullptr;
    void* module = nullptr;
    std::string path;
    std::string error;
    ~Record();
  };
  std::shared_ptr<Record> record_;
};
