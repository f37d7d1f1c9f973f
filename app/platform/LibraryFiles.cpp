#include "app/platform/LibraryFiles.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>

FileIdentity IdentityOf(const struct stat& info) {
  FileIdentity identity;
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.inode = static_cast<uint64_t>(info.st_ino);
  identity.size = static_cast<int64_t>(info.st_size);
  identity.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  identity.changedNs = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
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
  if (now.modifiedNs != then.modifiedNs) return "modified since its check";
  return "rewritten or its attributes changed since its check, its modification time kept";
}

int64_t ChangesFromNowNs() {
  const auto read = [](clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  // A file system stamps changes from the coarse clock (or, finely, from the
  // clock itself), which lags the clock by one or two ticks (5 ms on
  // average, 8 ms at the most with a tick of 4 ms): once the coarse clock
  // has passed the moment read here, every change stamps a later time,
  // while every change before it stamped an earlier one. Bounded, should
  // the clock be set back meanwhile.
  const int64_t now = read(CLOCK_REALTIME);
  timespec tick{};
  ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (read(CLOCK_REALTIME_COARSE) <= now && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<long>(tick.tv_nsec / 8, 100000)));
  return now;
}

namespace {

int AddName(struct dl_phdr_info* info, size_t, void* data) {
  if (info->dlpi_name && info->dlpi_name[0] != '\0')
    static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
  return 0;
}

// A loaded object: its name and an address inside the first mapping of its
// file (where its lowest loadable segment begins).
struct Object {
  std::string name;
  uintptr_t base = 0;  // the loader's load bias, as the link map holds it
  uintptr_t address = 0;
};

int AddObject(struct dl_phdr_info* info, size_t, void* data) {
  if (!info->dlpi_name || info->dlpi_name[0] == '\0') return 0;
  const ElfW(Phdr)* lowest = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD && (!lowest || segment.p_vaddr < lowest->p_vaddr)) lowest = &segment;
  }
  if (lowest)
    static_cast<std::vector<Object>*>(data)->push_back(
        {info->dlpi_name, static_cast<uintptr_t>(info->dlpi_addr),
         static_cast<uintptr_t>(info->dlpi_addr + lowest->p_vaddr)});
  return 0;
}

// One line of /proc/self/maps: an address range and the device and inode
// of the file mapped there, as the kernel shows them.
struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  std::string device;
  uint64_t inode = 0;
};

std::vector<Mapping> ReadMappings() {
  std::vector<Mapping> mappings;
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return mappings;
  char line[512];
  bool rest = false;  // the buffer holds the rest of a line longer than it (a long path)
  while (std::fgets(line, sizeof line, maps)) {
    const bool whole = std::strchr(line, '\n') != nullptr;
    unsigned long long start = 0, end = 0, inode = 0;
    char device[32] = {};
    if (!rest && std::sscanf(line, "%llx-%llx %*s %*s %31s %llu", &start, &end, device, &inode) == 4)
      mappings.push_back({static_cast<uintptr_t>(start), static_cast<uintptr_t>(end), device, inode});
    rest = !whole;
  }
  std::fclose(maps);
  return mappings;
}

const Mapping* MappingAt(const std::vector<Mapping>& mappings, uintptr_t address) {
  for (const Mapping& m : mappings)
    if (address >= m.start && address < m.end) return &m;
  return nullptr;
}

// What a path names now, opened and mapped once more (one page), so that
// its device and inode can be read in the same place as the loaded
// object's: /proc/self/maps. Comparing there, and not with what stat says,
// holds on file systems (overlays) whose stat shows other numbers than
// their mappings.
class FreshMapping {
 public:
  explicit FreshMapping(const std::string& path) {
    // Not blocking: a FIFO put in the file's place must not hold us.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      problem_ = std::string("it cannot be opened: ") + std::strerror(errno);
      return;
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
      problem_ = std::string("it cannot be examined: ") + std::strerror(errno);
      return;
    }
    identity_ = IdentityOf(info);
    if (!S_ISREG(info.st_mode)) {
      problem_ = "it is not a regular file now";
      return;
    }
    void* address = ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (address == MAP_FAILED) {
      problem_ = std::string("it cannot be mapped: ") + std::strerror(errno);
      return;
    }
    address_ = address;
  }
  ~FreshMapping() {
    if (address_) ::munmap(address_, 1);
    if (fd_ >= 0) ::close(fd_);
  }
  FreshMapping(const FreshMapping&) = delete;
  FreshMapping& operator=(const FreshMapping&) = delete;

  const std::string& problem() const { return problem_; }
  const FileIdentity& identity() const { return identity_; }
  uintptr_t address() const { return reinterpret_cast<uintptr_t>(address_); }

 private:
  int fd_ = -1;
  void* address_ = nullptr;
  FileIdentity identity_;
  std::string problem_;
};

// The file of `object`, named by `path`: what the path names now, and
// whether that is the file mapped for the object.
MappedFile Examine(const Object& object, const std::string& path, const FreshMapping& now,
                   const std::vector<Mapping>& mappings) {
  MappedFile file;
  file.path = path;
  file.identity = now.identity();
  file.problem = now.problem();
  if (!file.problem.empty()) return file;
  const Mapping* loaded = MappingAt(mappings, object.address);
  const Mapping* fresh = MappingAt(mappings, now.address());
  if (!loaded || !fresh) {
    file.problem = "its mapping cannot be found";
  } else if (loaded->device != fresh->device || loaded->inode != fresh->inode) {
    file.problem = "another file is there now";
  }
  return file;
}

// The names that the loaded object `map` needs: the DT_NEEDED entries of
// its dynamic section, which the loader read for its load. The address of
// the string table there is the loader's: it adds the load bias in place
// where the section is writable, and leaves the file's address where it is
// not (which lies below the bias).
std::vector<std::string> NeededNames(const struct link_map& map) {
  std::vector<std::string> names;
  if (!map.l_ld) return names;
  constexpr size_t kMostEntries = 1 << 16;  // a bound should the list not end
  std::vector<ElfW(Xword)> offsets;
  uintptr_t table = 0;
  size_t tableSize = 0;
  for (size_t i = 0; i < kMostEntries && map.l_ld[i].d_tag != DT_NULL; ++i) {
    const ElfW(Dyn)& entry = map.l_ld[i];
    if (entry.d_tag == DT_NEEDED) {
      offsets.push_back(entry.d_un.d_val);
    } else if (entry.d_tag == DT_STRTAB) {
      table = static_cast<uintptr_t>(entry.d_un.d_ptr);
    } else if (entry.d_tag == DT_STRSZ) {
      tableSize = static_cast<size_t>(entry.d_un.d_val);
    }
  }
  if (!table) return names;
  if (table < map.l_addr) table += map.l_addr;
  for (const ElfW(Xword) offset : offsets) {
    if (tableSize && offset >= tableSize) continue;
    const char* text = reinterpret_cast<const char*>(table + offset);
    names.emplace_back(text, ::strnlen(text, tableSize ? tableSize - offset : 4096));
  }
  return names;
}

// The length of the token `token` ("ORIGIN") at `text`, which follows a
// '$', as the loader reads one: the word in braces, or the word followed by
// no character of an identifier (ASCII letters, digits and '_', whatever the
// locale); 0 when it is not there.
size_t TokenLength(const char* text, const char* token) {
  const bool braced = text[0] == '{';
  if (braced) ++text;
  const size_t length = std::strlen(token);
  if (std::strncmp(text, token, length) != 0) return 0;
  const char next = text[length];
  if (braced) return next == '}' ? length + 2 : 0;
  const bool identifier = (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z') ||
                          (next >= '0' && next <= '9') || next == '_';
  return identifier ? 0 : length;
}

// The folder that the loader recorded for the object of `handle` as its
// $ORIGIN: that of the name it was loaded under (of the program's file, for
// the program). Asked only for an object that needs a name with $ORIGIN, for
// which the loader made the record to load what it needs. The loader copies
// it whole: it is at most the working folder (PATH_MAX at the most, as the
// kernel gives it), a slash and the object's name.
std::string OriginOf(void* handle, const struct link_map& map) {
  std::vector<char> origin((map.l_name ? std::strlen(map.l_name) : 0) + PATH_MAX + 2, '\0');
  if (::dlinfo(handle, RTLD_DI_ORIGIN, origin.data()) != 0) {
    ::dlerror();
    return std::string();
  }
  return origin.data();
}

// `name`, needed by the object of `handle`, as the loader looks it up for
// that object: each $ORIGIN and ${ORIGIN} replaced by the object's folder;
// empty when that folder cannot be had.
std::string AsLookedUp(const std::string& name, void* handle, const struct link_map& map) {
  std::string lookedUp, origin;
  for (size_t i = 0; i < name.size(); ++i) {
    const size_t length = name[i] == '$' ? TokenLength(name.c_str() + i + 1, "ORIGIN") : 0;
    if (length == 0) {
      lookedUp += name[i];
      continue;
    }
    if (origin.empty()) origin = OriginOf(handle, map);
    if (origin.empty()) return std::string();
    lookedUp += origin;
    i += length;
  }
  return lookedUp;
}

// A handle on the loaded object that the loader takes for a library needed
// by `name` (as looked up): the first loaded object that matches it by a
// name it was loaded under or its soname, or for a path the file it names,
// as for a library that a load needs; asked of the loader itself, which
// loads nothing for it and expands $LIB and $PLATFORM as it does in a
// needed name. The handle keeps the object loaded until it is closed. Null
// when none matches, or for an empty name (which would name the program).
void* ObjectTakenFor(const std::string& name) {
  if (name.empty()) return nullptr;
  void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) ::dlerror();
  return handle;
}

std::string NameOf(const struct link_map& map) { return map.l_name ? map.l_name : std::string(); }

}  // namespace

std::set<std::string> LoadedObjectNames() {
  std::set<std::string> names;
  ::dl_iterate_phdr(AddName, &names);
  return names;
}

bool FilesOfLoad(void* module, const std::string& path, const std::set<std::string>& before,
                 const std::set<std::string>& reached, MappedFile& own, std::vector<MappedFile>& others) {
  others.clear();
  struct link_map* map = nullptr;
  if (!module || ::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return false;
  std::vector<Object> objects;
  ::dl_iterate_phdr(AddObject, &objects);
  const Object* self = nullptr;
  std::vector<const Object*> added;
  for (const Object& object : objects) {
    if (!self && object.base == map->l_addr && object.name == map->l_name) {
      self = &object;
    } else if (!before.count(object.name) && reached.count(object.name)) {
      added.push_back(&object);
    }
  }
  if (!self) return false;
  // Every path mapped once more before the mappings are read, once.
  const FreshMapping ownNow(path);
  std::vector<std::unique_ptr<FreshMapping>> addedNow;
  for (const Object* object : added) addedNow.push_back(std::make_unique<FreshMapping>(object->name));
  const std::vector<Mapping> mappings = ReadMappings();
  own = Examine(*self, path, ownNow, mappings);
  for (size_t i = 0; i < added.size(); ++i) others.push_back(Examine(*added[i], added[i]->name, *addedNow[i], mappings));
  return true;
}

std::vector<NeededLibrary> NeededLibraries(void* module) {
  struct link_map* root = nullptr;
  if (!module || ::dlinfo(module, RTLD_DI_LINKMAP, &root) != 0 || !root) return {};
  const std::string rootName = NameOf(*root);
  std::vector<NeededLibrary> needed{{std::string(), rootName, rootName, rootName}};
  // Each object followed, with a handle on it: the module's, then the ones
  // that the walk opened, which keep them loaded while the walk reads them
  // and are closed at its end.
  std::vector<std::pair<void*, const struct link_map*>> objects{{module, root}};
  std::set<const struct link_map*> followed{root};
  std::vector<void*> handles;
  for (size_t i = 0; i < objects.size(); ++i) {
    const auto [handle, map] = objects[i];
    for (const std::string& name : NeededNames(*map)) {
      const std::string lookedUp = AsLookedUp(name, handle, *map);
      struct link_map* taken = nullptr;
      void* takenHandle = ObjectTakenFor(lookedUp);
      if (takenHandle) {
        handles.push_back(takenHandle);
        if (::dlinfo(takenHandle, RTLD_DI_LINKMAP, &taken) != 0) taken = nullptr;
      }
      needed.push_back({NameOf(*map), name, lookedUp, taken ? NameOf(*taken) : std::string()});
      if (taken && followed.insert(taken).second) objects.emplace_back(takenHandle, taken);
    }
  }
  for (void* handle : handles) ::dlclose(handle);
  return needed;
}

std::set<std::string> ObjectsReached(const std::vector<NeededLibrary>& needed) {
  std::set<std::string> reached;
  for (const NeededLibrary& library : needed)
    if (!library.object.empty()) reached.insert(library.object);
  return reached;
}
