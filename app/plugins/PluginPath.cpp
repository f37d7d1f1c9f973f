#include "app/plugins/PluginPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Empty when `path` belongs to the user or root and only its owner may
// write it; else why not.
std::string OwnershipProblem(const fs::path& path, const char* what) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::string(what) + " " + path.string() + " cannot be examined";
  if (info.st_uid != ::getuid() && info.st_uid != 0)
    return std::string(what) + " " + path.string() + " belongs to another user";
  if (info.st_mode & (S_IWGRP | S_IWOTH))
    return std::string(what) + " " + path.string() + " may be written by others than its owner";
  return std::string();
}

}  // namespace

bool ResolvePluginPath(const std::string& text, const std::string& pluginsFile, std::string& path,
                       std::string& why) {
  if (text.empty()) {
    why = "no library named";
    return false;
  }
  std::error_code ec;
  fs::path file = fs::path(pluginsFile).parent_path();
  fs::path named(text);
  const fs::path joined = named.is_absolute() ? named : file / named;
  const fs::path canonical = fs::canonical(joined, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    why = "the library " + joined.string() + " does not exist";
    return false;
  }
  if (ec) {
    // Such as a loop of symbolic links, or a folder on the way that may not
    // be searched.
    why = "the library " + joined.string() + " cannot be reached: " + ec.message();
    return false;
  }
  if (!fs::is_regular_file(canonical, ec)) {
    why = "the library " + canonical.string() + " is not a regular file";
    return false;
  }
  // Whoever may write a folder may put another file in place of one in it.
  const fs::path list = fs::absolute(pluginsFile, ec);
  for (const auto& [checked, what] : {std::pair<fs::path, const char*>{canonical, "the library"},
                                      {canonical.parent_path(), "the library's folder"},
                                      {list, "the plug-in list"},
                                      {list.parent_path(), "the plug-in list's folder"}}) {
    why = OwnershipProblem(checked, what);
    if (!why.empty()) return false;
  }
  path = canonical.string();
  return true;
}
