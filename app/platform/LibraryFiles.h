// The files behind a loaded library: a file's identity (device, inode, size,
// modification time), which tells whether the file a check saw is still the
// one that is loaded, and the libraries that a load brought in from the
// library's own folder (its dependencies found next to it, as through a run
// path of $ORIGIN). Shared by the plug-in host and its checking program.
//
// Threading: every function may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;  // nanoseconds since the epoch
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& info);
// The identity of the file at `path` (following links); false with `why`
// (the system's error text) when it cannot be examined.
bool IdentityOf(const std::string& path, FileIdentity& identity, std::string& why);
// How `now` differs from `then`, for a line: "now 4096 bytes, 12288 when
// checked", "another file now (inode 12, 11 when checked)", "modified since
// its check"; empty when they are the same.
std::string DescribeChange(const FileIdentity& then, const FileIdentity& now);

// The names (paths as the loader took them) of the objects loaded in this
// process now, the program itself included.
std::set<std::string> LoadedObjectNames();
// The objects loaded now, and not among `before`, whose file lies in the
// folder of `library`, other than `library` itself: the canonical path of
// each with its identity now. One that cannot be examined has an identity of
// zeros.
std::map<std::string, FileIdentity> NeighboursLoadedSince(const std::set<std::string>& before,
                                                          const std::string& library);
