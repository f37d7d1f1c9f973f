#include "app/platform/LibraryFiles.h"

#include <link.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

FileIdentity IdentityOf(const struct stat& info) {
  FileIdentity identity;
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.inode = static_cast<uint64_t>(info.st_ino);
  identity.size = static_cast<int64_t>(info.st_size);
  identity.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return identity;
}

bool IdentityOf(const std::string& path, FileIdentity& identity, std::string& why) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    why = std::strerror(errno);
    return false;
  }
  identity = IdentityOf(info);
  return true;
}

std::string DescribeChange(const FileIdentity& then, const FileIdentity& now) {
  if (now == then) return std::string();
  if (now.device != then.device || now.inode != then.inode)
    return "another file now (inode " + std::to_string(now.inode) + ", " + std::to_string(then.inode) +
           " when checked)";
  if (now.size != then.size)
    return "now " + std::to_string(now.size) + " bytes, " + std::to_string(then.size) + " when checked";
  return "modified since its check";
}

namespace {

int AddName(struct dl_phdr_info* info, size_t, void* data) {
  if (info->dlpi_name && info->dlpi_name[0] != '\0')
    static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
  return 0;
}

// The folder of `path`, resolved through its links; empty when it cannot be.
fs::path FolderOf(const std::string& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  return ec ? fs::path() : canonical.parent_path();
}

}  // namespace

std::set<std::string> LoadedObjectNames() {
  std::set<std::string> names;
  ::dl_iterate_phdr(AddName, &names);
  return names;
}

std::map<std::string, FileIdentity> NeighboursLoadedSince(const std::set<std::string>& before,
                                                          const std::string& library) {
  std::map<std::string, FileIdentity> neighbours;
  const fs::path folder = FolderOf(library);
  if (folder.empty()) return neighbours;
  std::error_code ec;
  const fs::path self = fs::canonical(library, ec);
  for (const std::string& name : LoadedObjectNames()) {
    if (before.count(name)) continue;
    const fs::path canonical = fs::canonical(name, ec);
    if (ec || canonical == self || canonical.parent_path() != folder) continue;
    FileIdentity identity;
    std::string why;
    IdentityOf(canonical.string(), identity, why);
    neighbours.emplace(canonical.string(), identity);
  }
  return neighbours;
}
