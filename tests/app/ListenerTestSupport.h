// A folder for "plugins.json" and plug-in files, made safe for loading
// (owned by the user, writable by the owner only), and console capture.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/ConsoleOutput.h"
#include "runtime/Json.h"
#include "runtime/Value.h"

namespace apptest {

namespace fs = std::filesystem;

// True when the file is mapped into this process.
inline bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path) != std::string::npos) return true;
  return false;
}

class PluginFolder {
 public:
  PluginFolder() {
    static int serial = 0;
    path_ = fs::temp_directory_path() /
            ("vorn-plugins-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    fs::remove_all(path_);
    fs::create_directories(path_);
    ::chmod(path_.c_str(), 0700);
  }
  ~PluginFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PluginFolder(const PluginFolder&) = delete;
  PluginFolder& operator=(const PluginFolder&) = delete;

  const fs::path& path() const { return path_; }
  std::string json() const { return (path_ / "plugins.json").string(); }

  // Writes "plugins.json" with mode 0644.
  void writeJson(const Value& document) const { writeText(WriteJsonString(document, false, true)); }
  void writeText(const std::string& text) const {
    std::ofstream(json(), std::ios::binary | std::ios::trunc) << text;
    ::chmod(json().c_str(), 0644);
  }
  std::string readText() const {
    std::ifstream in(json(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Value readJson() const { return Value::parse(readText()); }

  // An empty file standing for a library; its canonical path.
  std::string addFile(const std::string& name, mode_t mode = 0755) const {
    const fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "";
    ::chmod(file.c_str(), mode);
    return fs::canonical(file).string();
  }
  // A copy of a real file; its canonical path.
  std::string copyFile(const std::string& from, const std::string& name, mode_t mode = 0755) const {
    const fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    fs::copy_file(from, file, fs::copy_options::overwrite_existing);
    ::chmod(file.c_str(), mode);
    return fs::canonical(file).string();
  }

 private:
  fs::path path_;
};

// One element of "plugins".
inline Value Element(const std::string& title, const std::string& app, const std::string& plugin,
                     Value::Object extra = {}) {
  Value::Object element = std::move(extra);
  if (!title.empty()) element["title"] = Value(title);
  if (!app.empty()) element["app"] = Value(app);
  if (!plugin.empty()) element["plugin"] = Value(plugin);
  return Value(element);
}

inline Value Document(Value::Array elements, Value::Object extra = {}) {
  Value::Object root = std::move(extra);
  root["plugins"] = Value(std::move(elements));
  return Value(root);
}

// Collects the console lines written while it lives.
struct ConsoleCapture {
  std::vector<std::string> lines;
  ConsoleLineSink previous;
  ConsoleCapture() {
    previous = SetConsoleLineSink([this](ConsoleStream, std::string_view line) { lines.emplace_back(line); });
  }
  ~ConsoleCapture() { SetConsoleLineSink(previous); }
  bool has(const std::string& text) const {
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string all() const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }
};

}  // namespace apptest
