// Fakes of the plug-in host's platform layers.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/output/OutputContext.h"
#include "app/platform/DynamicLibrary.h"
#include "app/platform/ForegroundSource.h"
#include "app/platform/HidBackend.h"
#include "app/platform/OverlayBackend.h"

namespace apptest {

// HID interfaces as a test lists them; every write is recorded.
struct FakeHid {
  // With `opens` false, open() finds no connection here; with `takesReports` false, the device
  // opens and records its reports, but each write returns false.
  struct Device {
    HidDeviceInfo info;
    bool opens = true;
    bool takesReports = true;
  };
  std::vector<Device> devices;
  // path -> reports written to it, in order
  std::map<std::string, std::vector<std::vector<uint8_t>>> writes;
  // Guards `writes`; the device list is read without it, so set the list up before the host
  // enumerates.
  std::mutex mutex;
};

// Shares its state with the test, which can still read the writes after the host has destroyed the
// backend.
class FakeHidBackend final : public HidBackend {
 public:
  explicit FakeHidBackend(std::shared_ptr<FakeHid> hid) : hid_(std::move(hid)) {}
  std::vector<HidDeviceInfo> enumerate() override {
    std::vector<HidDeviceInfo> out;
    for (const auto& device : hid_->devices) out.push_back(device.info);
    return out;
  }
  // Matches by path alone and passes over entries that do not open, so of two entries with one
  // path the first with `opens` set wins.
  std::unique_ptr<HidConnection> open(const HidDeviceInfo& info) override {
    for (const auto& device : hid_->devices)
      if (device.info.path == info.path && device.opens)
        return std::make_unique<Connection>(hid_, device.info.path, device.takesReports);
    return nullptr;
  }

 private:
  // Copies `takes` when opened: changing takesReports later affects new connections, not this one.
  struct Connection final : HidConnection {
    Connection(std::shared_ptr<FakeHid> h, std::string p, bool t)
        : hid(std::move(h)), path(std::move(p)), takes(t) {}
    bool write(const uint8_t* data, size_t size) override {
      std::lock_guard<std::mutex> lock(hid->mutex);
      // Recorded before the result is given, so refused reports show up in `writes` too.
      hid->writes[path].emplace_back(data, data + size);
      return takes;
    }
    std::shared_ptr<FakeHid> hid;
    std::string path;
    bool takes;
  };
  std::shared_ptr<FakeHid> hid_;
};

// Devices made here differ in nothing but their path, which is also the key for open() and
// `writes`.
inline HidDeviceInfo Compliant(const std::string& path) { return {path, 0xF182, 0x1000, uint16_t{1}}; }

// The foreground window a test sets; none while `present` is false.
struct FakeForeground {
  std::mutex mutex;
  bool present = false;
  ForegroundWindowInfo window;
  // Counts queries that found no window as well, so a test can tell that polling goes on.
  int queries = 0;
  // To go back to no window, a test clears `present` itself, under the mutex.
  void set(const std::string& title, const std::string& fileName) {
    std::lock_guard<std::mutex> lock(mutex);
    present = true;
    window.title = title;
    window.fileName = fileName;
  }
};

class FakeForegroundSource final : public ForegroundSource {
 public:
  explicit FakeForegroundSource(std::shared_ptr<FakeForeground> state) : state_(std::move(state)) {}
  // Copies under the lock, so title and file name come from the same set(); `info` stays untouched
  // when there is no window.
  bool query(ForegroundWindowInfo& info) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->queries;
    if (!state_->present) return false;
    info = state_->window;
    return true;
  }
  void keepDisplayOn() override {}

 private:
  std::shared_ptr<FakeForeground> state_;
};

// Overlay windows as records; posted tasks wait until the test runs them.
struct FakeOverlays {
  struct Window {
    std::shared_ptr<const OverlayImage> image;
    std::optional<std::pair<int, int>> position;
    // Showing an image 64 pixels wide, moving to 10, 20 and then setting a null image leaves
    // "image 64", "move 10 20", "hide".
    std::vector<std::string> calls;  // "image <n>" (pixel width) / "hide" / "move x y"
  };
  // Guards the task queue; the other members are read and written without it.
  std::mutex mutex;
  bool available = true;
  int displayWidth = 1600, displayHeight = 1000;
  std::map<std::string, DecodedImage> files;  // path -> image
  std::vector<std::shared_ptr<Window>> windows;
  std::deque<std::function<void()>> tasks;
  // The fake just stores this: after changing displayWidth or displayHeight, a test has to call it
  // itself.
  std::function<void(int, int)> displayHandler;

  // Runs the queued tasks (as the GUI thread would).
  int runTasks() {
    // Counts the tasks run, including those queued meanwhile: one task that posts a second gives
    // 2. A task that keeps posting itself would keep this loop from ending.
    int n = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (tasks.empty()) return n;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      // Run with the mutex released, because a task may call post(), which locks it again and
      // would deadlock.
      task();
      ++n;
    }
  }
};

class FakeOverlayBackend final : public OverlayBackend {
 public:
  explicit FakeOverlayBackend(std::shared_ptr<FakeOverlays> state) : state_(std::move(state)) {}
  bool available() override { return state_->available; }
  // Gives the same numbers as displaySize, as if a single display made up the whole desktop.
  void desktopSize(double& width, double& height) override {
    width = state_->displayWidth;
    height = state_->displayHeight;
  }
  void displaySize(int& width, int& height) override {
    width = state_->displayWidth;
    height = state_->displayHeight;
  }
  void onDisplayChange(std::function<void(int, int)> handler) override {
    state_->displayHandler = std::move(handler);
  }
  // Looks the exact path up in `files`, never on disk; for an unlisted path `image` stays as it
  // was.
  bool loadImage(const std::string& path, DecodedImage& image) override {
    const auto it = state_->files.find(path);
    if (it == state_->files.end()) return false;
    image = it->second;
    return true;
  }
  // The record is held by `windows` as well as by the surface, so its calls remain readable after
  // the host drops the surface.
  std::unique_ptr<OverlaySurface> createWindow() override {
    auto window = std::make_shared<FakeOverlays::Window>();
    state_->windows.push_back(window);
    return std::make_unique<Surface>(window);
  }
  void post(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }

 private:
  struct Surface final : OverlaySurface {
    explicit Surface(std::shared_ptr<FakeOverlays::Window> w) : window(std::move(w)) {}
    void setImage(std::shared_ptr<const OverlayImage> image) override {
      // Must come before the move below, which leaves `image` null and would make each call read
      // as "hide".
      window->calls.push_back(image ? "image " + std::to_string(image->width) : "hide");
      window->image = std::move(image);
    }
    void move(int x, int y) override {
      window->calls.push_back("move " + std::to_string(x) + " " + std::to_string(y));
      // Empty until the first move, which tells a window never placed from one at 0, 0.
      window->position = std::make_pair(x, y);
    }
    std::shared_ptr<FakeOverlays::Window> window;
  };
  std::shared_ptr<FakeOverlays> state_;
};

// Everything a test context runs on, kept by the test.
struct FakePlatform {
  std::shared_ptr<FakeHid> hid = std::make_shared<FakeHid>();
  std::shared_ptr<FakeForeground> foreground = std::make_shared<FakeForeground>();
  std::shared_ptr<FakeOverlays> overlays = std::make_shared<FakeOverlays>();
  std::string imageFolder = "/images";

  // Starts with one device that opens and takes reports; a test that wants none clears the list.
  FakePlatform() { hid->devices.push_back({Compliant("/dev/hidraw0")}); }

  // Each call makes new backends over the same three states, so contexts built from one
  // FakePlatform see each other's effects. The image folder is copied, so set it beforehand.
  OutputPlatform make() const {
    OutputPlatform platform;
    platform.hid = std::make_unique<FakeHidBackend>(hid);
    platform.foreground = std::make_unique<FakeForegroundSource>(foreground);
    platform.overlays = std::make_unique<FakeOverlayBackend>(overlays);
    platform.imageFolder = imageFolder;
    return platform;
  }
};

// A loader over plain functions of the test program: each module is a path
// with the symbols a test gives it, the file each symbol belongs to, what
// its file exports as read without loading it, and how its check ends.
class FakeLibraryLoader final : public LibraryLoader {
 public:
  struct Module {
    std::map<std::string, void*> symbols;
    std::map<std::string, std::string> symbolFiles;  // symbol -> defining file; the module's path by default
    FileExports exports;                             // what its file exports
    FileIdentity identity;                           // of its file, as read
    std::optional<LibraryCheck> check;               // how its check ends; loaded, seeing `identity`, by default
    std::string openError;                           // when not empty, open() fails with it
  };
  // open() hands out pointers to these map entries. Adding modules leaves them valid; erasing a
  // module that is still open does not.
  std::map<std::string, Module> modules;  // canonical path -> module
  std::map<std::string, int> openCount;   // opened and not yet closed
  // Counts failed attempts and unknown paths too, unlike openCount.
  std::map<std::string, int> opened;      // every open
  std::map<std::string, int> checked;     // every check

  bool readExports(const std::string& path, const std::vector<std::string>& names, FileExports& found,
                   FileIdentity& identity, std::string& error) override {
    found.clear();
    const auto it = modules.find(path);
    if (it == modules.end()) {
      error = "is not an ELF file";
      return false;
    }
    // A requested name the file does not export is left out without an error: asking for a and b
    // where only a is exported finds a and returns true.
    for (const std::string& name : names)
      if (const auto symbol = it->second.exports.find(name); symbol != it->second.exports.end())
        found.insert(*symbol);
    identity = it->second.identity;
    return true;
  }
  // Called on the host's checking threads, several at once.
  LibraryCheck check(const std::string& path, const std::vector<std::string>&, std::chrono::steady_clock::time_point,
                     const CheckStop*) override {
    // Guards `checked`, which this call changes; `modules` is merely read, so it must not be
    // altered while checks run.
    std::lock_guard<std::mutex> lock(checkMutex_);
    ++checked[path];
    const auto it = modules.find(path);
    LibraryCheck result;
    if (it == modules.end()) {
      result.outcome = LibraryCheck::Outcome::Refused;
      result.message = "no such module";
      return result;
    }
    // A preset result is returned as it stands, without the module's identity filled in.
    if (it->second.check) return *it->second.check;
    result.outcome = LibraryCheck::Outcome::Loaded;
    result.file = it->second.identity;
    return result;
  }
  void* open(const std::string& path, const LibraryCheck&, std::string& error) override {
    const auto it = modules.find(path);
    ++opened[path];
    if (it == modules.end()) {
      error = "does not load: no such module";
      return nullptr;
    }
    if (!it->second.openError.empty()) {
      error = it->second.openError;
      return nullptr;
    }
    // Reached only on success, so a failed open leaves nothing to close.
    ++openCount[path];
    // The handle is the map's path and module pair; symbol() and close() cast back to exactly that
    // type to recover the path.
    return &*it;
  }
  void* symbol(void* module, const char* name) override {
    auto* entry = static_cast<std::pair<const std::string, Module>*>(module);
    const auto it = entry->second.symbols.find(name);
    if (it == entry->second.symbols.end()) return nullptr;
    lastModule_[it->second] = entry->first;
    const auto file = entry->second.symbolFiles.find(name);
    // Remembered per address for fileOf(). If two modules offer the same function, the latest
    // lookup decides its file.
    files_[it->second] = file == entry->second.symbolFiles.end() ? entry->first : file->second;
    return it->second;
  }
  // Knows just the addresses symbol() has returned; others give an empty string.
  std::string fileOf(const void* address) override {
    const auto it = files_.find(const_cast<void*>(address));
    return it == files_.end() ? std::string() : it->second;
  }
  void close(void* module) override {
    auto* entry = static_cast<std::pair<const std::string, Module>*>(module);
    // Leaves files_ alone, so fileOf() still answers for the module's symbols after it is closed.
    --openCount[entry->first];
  }

 private:
  std::mutex checkMutex_;
  std::map<void*, std::string> lastModule_;
  std::map<void*, std::string> files_;
};

}  // namespace apptest
