// The files behind a loaded library: a file's identity (device, inode, size,
// modification and change times), which tells whether the file a check saw
// is still the one that is loaded, and the files that a load mapped, each
// told apart from what its path names now by the mapping itself (the
// device and inode the kernel shows for it), not by the path alone. Shared
// by the plug-in host and its checking program.
//
// Threading: every function may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;  // nanoseconds since the epoch
  // The status change time (st_ctim), in nanoseconds since the epoch: the
  // kernel sets it to the time of every write and attribute change, and no
  // call sets it back, so a file rewritten with its modification time put
  // back (cp -p, rsync -t --inplace) still shows the change.
  int64_t changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& info);
// The identity of the file at `path` (following links); false with `why`
// (the system's error text) when it cannot be examined.
bool IdentityOf(const std::string& path, FileIdentity& identity, std::string& why);
// How `now` differs from `then`, for a line: "now 4096 bytes, 12288 when
// checked", "another file now (inode 12, 11 when checked)", "modified since
// its check", "rewritten or its attributes changed since its check, its
// modification time kept"; empty when they are the same.
std::string DescribeChange(const FileIdentity& then, const FileIdentity& now);

// The names (paths as the loader took them) of the objects loaded in this
// process now, the program itself included.
std::set<std::string> LoadedObjectNames();

// A file that the loader mapped into this process.
struct MappedFile {
  // As the loader named it: the path it opened, so a link (libx.so.1 to
  // libx.so.1.0, say) stays the link, which is what a later load opens.
  std::string path;
  FileIdentity identity;  // of the file that the path names now (links followed)
  // Empty when the path names the very file that is mapped (the same
  // device and inode as the mapping shows); else why not: "another file is
  // there now", or why it cannot be examined ("it cannot be opened: ...").
  std::string problem;
};

// The file of `module` (a handle that dlopen returned for `path`), named by
// `path`, and every other object loaded now that is among `reached` (what
// the load needs, see NeededLibraries) and whose name is not among
// `before`, as the files mapped for them: what that load brought in and
// needs. Objects that appeared meanwhile and that the load does not need
// (another thread's, or one that the library's own code loaded) are left
// out. False when `module` is not among the loaded objects.
bool FilesOfLoad(void* module, const std::string& path, const std::set<std::string>& before,
                 const std::set<std::string>& reached, MappedFile& own, std::vector<MappedFile>& others);

// A library that a loaded object needs by name (an entry of its dynamic
// section), and the loaded object that the loader took for that name.
struct NeededLibrary {
  std::string by;        // the object that needs it, as the loader named it
  std::string name;      // the name it is needed by, as written (a soname, a path, "$ORIGIN/lib/libx.so.1")
  std::string lookedUp;  // that name as the loader looks it up: $ORIGIN and ${ORIGIN} replaced (see below)
  std::string object;    // the object taken, as the loader named it; empty when none
};

// What the loaded `module` (a handle that dlopen returned) needs, as the
// loader resolved it in this process: first the module itself (`by` empty,
// `name` and `object` its name), then each library it needs by name, and
// those they need, recursively, each object followed once. A needed name is
// expanded as the loader expanded it for the load: $ORIGIN and ${ORIGIN}
// become the folder that the loader recorded for the object that needs it;
// $LIB and $PLATFORM, which stand for the same text in every object, are
// left to the loader, which expands them when it is asked. The object taken
// for a name is asked of the loader itself, which matches the name against
// the loaded objects (a name each was loaded under, its soname, or for a
// path the file it names) as it did for the load, and loads nothing for it.
// Empty when `module` is not among the loaded objects.
std::vector<NeededLibrary> NeededLibraries(void* module);

// The names of the objects that `needed` (from NeededLibraries) reached.
std::set<std::string> ObjectsReached(const std::vector<NeededLibrary>& needed);

// A moment (nanoseconds since the epoch) before which every change of a
// file so far was stamped, and after which every change from this call's
// return on will be: the clock read now, then waited for (one or two ticks
// of the file times) until the file times have passed it.
int64_t ChangesFromNowNs();
