#include "tests/app/PluginFileCases.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace apptest {

namespace fs = std::filesystem;

namespace {

struct Segment {
  size_t at;  // of its header in the file
  ElfW(Phdr) header;
};

std::vector<Segment> Segments(const std::string& bytes) {
  ElfW(Ehdr) header{};
  std::memcpy(&header, bytes.data(), sizeof header);
  std::vector<Segment> segments;
  for (size_t i = 0; i < header.e_phnum; ++i) {
    Segment s{header.e_phoff + i * sizeof(ElfW(Phdr)), {}};
    std::memcpy(&s.header, bytes.data() + s.at, sizeof s.header);
    segments.push_back(s);
  }
  return segments;
}

const Segment* Find(const std::vector<Segment>& segments, ElfW(Word) type) {
  for (const Segment& s : segments)
    if (s.header.p_type == type) return &s;
  return nullptr;
}

constexpr size_t kPage = 4096;

std::string TestPluginBytes(const char* file) { return FileBytes(fs::path(TEST_PLUGIN_DIR) / file); }

// Writes a library into the folder as an installer would: writable by its
// owner only.
void Install(const fs::path& folder, const std::string& name, const std::string& bytes) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(folder / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
}

// A case that writes the test plug-in, changed by `damage`, as `name`.
std::function<std::string(const fs::path&, std::map<std::string, std::string>&, std::string&)> Damaged(
    std::string name, std::function<bool(std::string&, std::string&)> damage) {
  return [name, damage](const fs::path& folder, std::map<std::string, std::string>&, std::string& why) {
    std::string bytes = TestPluginBytes("test_plugin.so");
    if (!damage(bytes, why)) return std::string();
    Install(folder, name, bytes);
    return name;
  };
}

// Copies of built test libraries under their own names.
std::function<std::string(const fs::path&, std::map<std::string, std::string>&, std::string&)> Copies(
    std::vector<std::string> files) {
  return [files](const fs::path& folder, std::map<std::string, std::string>&, std::string&) {
    for (const std::string& file : files) Install(folder, file, TestPluginBytes(file.c_str()));
    return files.front();
  };
}

// The line of a crash in the checking process, whatever the signal.
std::function<std::optional<ExpectedLine>(const std::string&)> Crashed(std::string name) {
  return [name](const std::string&) {
    return ExpectedLine{"Plug-in \"" + name + "\": the system loader crashed on it (signal ",
                        ") in a checking process; not loaded", ""};
  };
}

// The line of a crash or of a refusal by the loader in the checking process:
// for a region the loader cannot protect, whether mprotect fails (a refusal)
// or the loader goes on and crashes depends on the address space (it fails
// under AddressSanitizer's shadow mappings).
std::function<std::optional<ExpectedLine>(const std::string&)> CrashedOrRefused(std::string name) {
  return [name](const std::string&) {
    return ExpectedLine{"Plug-in \"" + name + "\": the system loader ", "; not loaded", " in a checking process"};
  };
}

std::optional<ExpectedLine> None(const std::string&) { return std::nullopt; }

// The plug-in `plugin` (a TEST_PLUGIN_NEIGHBOUR variant) with the library it
// depends on in `libraryFolder` of its folder ("" for the folder itself),
// whose constructor, in the first process that loads it (the checking
// process), renames a copy of that library cut to a third over it.
std::function<std::string(const fs::path&, std::map<std::string, std::string>&, std::string&)> ReplacedInItsCheck(
    std::string plugin, std::string libraryFolder) {
  return [plugin, libraryFolder](const fs::path& folder, std::map<std::string, std::string>& env, std::string&) {
    Install(folder, plugin, TestPluginBytes(plugin.c_str()));
    Install(folder / libraryFolder, "libtest_plugin_neighbour.so", TestPluginBytes("libtest_plugin_neighbour.so"));
    env[kPluginReplaceLibraryVariable] = (folder / "replace-marker").string();
    return plugin;
  };
}

// The line of a check that found the library `library` (relative to the
// folder) replaced while it ran.
std::function<std::optional<ExpectedLine>(const std::string&)> LibraryReplacedLine(std::string plugin,
                                                                                    std::string library) {
  return [plugin, library](const std::string& folder) {
    return std::optional<ExpectedLine>(ExpectedLine{"Plug-in \"" + plugin + "\": its library " + folder + "/" +
                                                        library +
                                                        " changed while it was checked (another file is there now); "
                                                        "not loaded",
                                                    "", ""});
  };
}

// The test plug-in, which spoils its own code in the first process that
// loads it (see TestPlugin.cpp), its modification time put back or not.
std::function<std::string(const fs::path&, std::map<std::string, std::string>&, std::string&)> SpoiltInItsCheck(
    bool keepTime) {
  return [keepTime](const fs::path& folder, std::map<std::string, std::string>& env, std::string&) {
    Install(folder, "test_plugin.so", TestPluginBytes("test_plugin.so"));
    env[kPluginSpoilVariable] = (folder / "spoil-marker").string();
    if (keepTime) env[kPluginSpoilKeepTimeVariable] = "1";
    return std::string("test_plugin.so");
  };
}

std::optional<ExpectedLine> WrittenInItsCheckLine(const std::string& folder) {
  return ExpectedLine{"Plug-in \"test_plugin.so\": the file " + folder +
                          "/test_plugin.so changed while it was checked (it was written, or its attributes changed, "
                          "during the check); not loaded",
                      "", ""};
}

// The dynamic section overwritten, as bit rot or a bad edit leaves it: no
// entry means what it meant, and none ends the list.
bool OverwriteDynamicSection(std::string& bytes, std::string& why) {
  const std::vector<Segment> segments = Segments(bytes);
  const Segment* dynamic = Find(segments, PT_DYNAMIC);
  if (!dynamic) return (why = "the test plug-in has no dynamic segment"), false;
  for (size_t i = 0; i < dynamic->header.p_filesz; ++i)
    bytes[dynamic->header.p_offset + i] = static_cast<char>((i * 37 + 11) & 0xff);
  return true;
}

// The dynamic entry `tag` given an address outside every segment.
bool PointOutside(std::string& bytes, ElfW(Sxword) tag, std::string& why) {
  const std::vector<Segment> segments = Segments(bytes);
  const Segment* dynamic = Find(segments, PT_DYNAMIC);
  if (!dynamic) return (why = "the test plug-in has no dynamic segment"), false;
  for (size_t at = dynamic->header.p_offset; at + sizeof(ElfW(Dyn)) <= dynamic->header.p_offset + dynamic->header.p_filesz;
       at += sizeof(ElfW(Dyn))) {
    ElfW(Dyn) entry{};
    std::memcpy(&entry, bytes.data() + at, sizeof entry);
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag != tag) continue;
    entry.d_un.d_ptr = ElfW(Addr){0x7ff000000000};
    std::memcpy(bytes.data() + at, &entry, sizeof entry);
    return true;
  }
  why = "the test plug-in has no dynamic entry " + std::to_string(tag);
  return false;
}

// Its read-only-after-relocation region made 1 TiB long.
bool HugeRelro(std::string& bytes, std::string& why) {
  const std::vector<Segment> segments = Segments(bytes);
  const Segment* relro = Find(segments, PT_GNU_RELRO);
  if (!relro) return (why = "the test plug-in has no GNU_RELRO segment"), false;
  ElfW(Phdr) header = relro->header;
  header.p_memsz = ElfW(Xword){1} << 40;
  std::memcpy(bytes.data() + relro->at, &header, sizeof header);
  return true;
}

// Cut in its middle with its section headers there, and filled up with zero
// bytes to the end of its last segment, which then lies inside the file.
bool CutAndFilled(std::string& bytes, std::string& why) {
  ElfW(Phdr) last{};
  std::string cut = CutInItsMiddle(bytes, last);
  if (cut.empty()) return (why = "the test plug-in has fewer than two loadable segments"), false;
  const size_t end = last.p_offset + last.p_filesz;
  if (cut.size() < end) cut.resize(end, '\0');
  bytes = cut;
  return true;
}

}  // namespace

bool ExpectedLine::matches(const std::string& line) const {
  return line.size() >= start.size() + end.size() && line.compare(0, start.size(), start) == 0 &&
         line.compare(line.size() - end.size(), end.size(), end) == 0 &&
         line.find(contains, start.size()) != std::string::npos;
}

std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool ProcessEnded(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::vector<Construction> ConstructionsIn(const fs::path& file) {
  std::ifstream in(file);
  std::vector<Construction> lines;
  std::string text;
  while (std::getline(in, text)) {
    std::istringstream fields(text);
    Construction line;
    if (!(fields >> line.word >> line.pid)) continue;
    if (fields.get() == ' ') std::getline(fields, line.file);
    lines.push_back(line);
  }
  return lines;
}

std::vector<long> ConstructedIn(const fs::path& file) {
  std::vector<long> pids;
  for (const Construction& line : ConstructionsIn(file))
    if (line.word == "constructed") pids.push_back(line.pid);
  return pids;
}

void ExpectOutcome(const PluginFileCase& c, const std::string& plugin, const std::string& folder,
                   const std::string& output, const fs::path& constructed, long host) {
  const std::optional<ExpectedLine> line = c.line(folder);
  std::istringstream lines(output);
  std::string text;
  bool found = !line;
  int named = 0;
  while (std::getline(lines, text)) {
    if (text.find("Plug-in \"" + plugin + "\"") != std::string::npos) ++named;
    if (line && line->matches(text)) found = true;
  }
  EXPECT_TRUE(found) << "no line \"" << (line ? line->start + "..." + line->end : "") << "\"\n" << output;
  EXPECT_EQ(named, line ? 1 : 0) << output;
  const std::vector<long> pids = ConstructedIn(constructed);
  const auto inHost = std::count(pids.begin(), pids.end(), host);
  EXPECT_EQ(inHost, c.constructedInHost ? 1 : 0) << "static constructors in the host";
  if (c.constructedElsewhere) {
    EXPECT_EQ(static_cast<long>(pids.size()) - inHost, *c.constructedElsewhere ? 1 : 0)
        << "static constructors in a checking process";
  }
}

std::string CutInItsMiddle(const std::string& bytes, ElfW(Phdr) & segment) {
  ElfW(Ehdr) header{};
  std::memcpy(&header, bytes.data(), sizeof header);
  std::vector<ElfW(Phdr)> loads;
  for (const Segment& s : Segments(bytes))
    if (s.header.p_type == PT_LOAD) loads.push_back(s.header);
  std::sort(loads.begin(), loads.end(), [](const auto& a, const auto& b) { return a.p_offset < b.p_offset; });
  if (loads.size() < 2) return std::string();
  segment = loads.back();
  const ElfW(Phdr)& before = loads[loads.size() - 2];
  // Where the linker put the last segment in the page that holds the end of
  // the one before (as it may), the cut comes at that end (rounded up to 8
  // bytes, where the section headers may begin).
  const size_t end = (before.p_offset + before.p_filesz + 7) & ~size_t{7};
  const size_t cut =
      std::min<size_t>(std::max<size_t>(segment.p_offset & ~(kPage - 1), end), segment.p_offset);
  std::string damaged = bytes.substr(0, cut);
  damaged += bytes.substr(header.e_shoff, size_t{header.e_shnum} * header.e_shentsize);
  header.e_shoff = cut;
  std::memcpy(damaged.data(), &header, sizeof header);
  return damaged;
}

std::string PluginFileCaseName(const PluginFileCase& c) { return c.name; }

namespace {

// The line of a plug-in refused before its load: `what` ("the file", "its
// library") `path` (relative to the folder) changed since its check, and
// how, beginning with `how`.
ExpectedLine ChangedSinceItsCheck(const std::string& plugin, const std::string& what, const fs::path& folder,
                                  const std::string& path, const std::string& how) {
  const std::string start = "Plug-in \"" + plugin + "\": " + what + " " + fs::canonical(folder).string() +
                            "/" + path + " changed since its check (" + how;
  return how == "another file now" ? ExpectedLine{start + " (inode ", " when checked)); not used", ""}
                                   : ExpectedLine{start + "); not used", "", ""};
}

constexpr const char* kKeptTime =
    "rewritten or its attributes changed since its check, its modification time kept";

// The test plug-in as `name`, and the two versions of the library it needs
// by its soname (libtest_plugin_dep.so.1) as they are installed: version 1 as
// libtest_plugin_dep.so.1.0, and `second` (version 2, or whatever is given)
// as libtest_plugin_dep.so.1.2 beside it; the soname's link names version 1.
void InstallWithItsDependency(const fs::path& folder, const std::string& name, const std::string& second) {
  Install(folder, name, TestPluginBytes("test_plugin_with_dep.so"));
  Install(folder, "libtest_plugin_dep.so.1.0", TestPluginBytes("libtest_plugin_dep.so.1.0"));
  Install(folder, "libtest_plugin_dep.so.1.2", second);
  fs::create_symlink("libtest_plugin_dep.so.1.0", folder / "libtest_plugin_dep.so.1");
}

std::string SecondVersion() { return TestPluginBytes("other-version/libtest_plugin_dep.so.1.2"); }

// How many plug-ins load while a thread loads and unloads a library.
constexpr int kPluginsDuringALoadLoop = 12;

// depso.so installed with its dependency, whose soname's link is pointed at
// `second` after its check: refused before the load, by the name the loader
// opens; nothing of either version runs in the host.
LoadChange SonameLinkPointedAt(const fs::path& folder, const std::string& second) {
  InstallWithItsDependency(folder, "depso.so", second);
  return LoadChange{{{"depso.so", ChangedSinceItsCheck("depso.so", "its library", folder,
                                                       "libtest_plugin_dep.so.1", "another file now")}},
                    "ln -sfn libtest_plugin_dep.so.1.2 libtest_plugin_dep.so.1",
                    {{"constructed", "depso.so", 0}, {"dependency-1", "", 0}, {"dependency-2", "", 0}},
                    1};
}

// shadowed.so, which needs libtest_plugin_dep.so.1 through a run path that
// looks in lib/ before its folder, installed with version 1 beside it and
// version 2 in later/, which the change moves to lib/; then `later`, a
// plug-in that needs that library too. The refused plug-in's load runs
// version 2's constructors in the host; nothing runs "init" but the changer.
LoadChange ShadowedThen(const fs::path& folder, ListedPlugin later) {
  Install(folder, "shadowed.so", TestPluginBytes("test_plugin_with_dep_lib_first.so"));
  Install(folder, "libtest_plugin_dep.so.1", TestPluginBytes("libtest_plugin_dep.so.1.0"));
  Install(folder / "later", "libtest_plugin_dep.so.1", SecondVersion());
  const std::string canonical = fs::canonical(folder).string();
  const std::string plugin = later.text;
  return LoadChange{{{"shadowed.so",
                      ExpectedLine{"Plug-in \"shadowed.so\": it brought in " + canonical +
                                       "/lib/libtest_plugin_dep.so.1, which its check did not load; not used",
                                   "", ""}},
                     std::move(later)},
                    "mv later lib",
                    {{"constructed", "shadowed.so", 1},
                     {"constructed", plugin, 1},
                     {"dependency-1", "", 0},
                     {"dependency-2", "", 1}},
                    1};
}

// The line on `plugin`, whose copy of libtest_plugin_dep.so.1 in `sub` the
// version that shadowed.so's refused load brought in serves.
ExpectedLine ServedByTheShadowingVersion(const fs::path& folder, const std::string& plugin,
                                         const std::string& sub) {
  const std::string canonical = fs::canonical(folder).string();
  return ExpectedLine{
      "Plug-in \"" + plugin + "\": its library " + canonical + "/" + sub +
          "/libtest_plugin_dep.so.1 is not the one loaded in the program (" + canonical +
          "/lib/libtest_plugin_dep.so.1, which a refused plug-in's load brought in unchecked, "
          "serves in its place); not used",
      "", ""};
}

// Two plug-ins in folders of their own, p4/usemid.so and sm/usemid.so, each
// shipping its own build of the library it needs, libtest_plugin_mid.so:
// p4's alone, sm's one that needs libtest_plugin_dep.so.1 itself (version
// 1, beside it; looked for in lib/ first).
void InstallMidPlugins(const fs::path& folder) {
  Install(folder / "p4", "usemid.so", TestPluginBytes("test_plugin_with_mid.so"));
  Install(folder / "p4", "libtest_plugin_mid.so", TestPluginBytes("libtest_plugin_mid.so"));
  Install(folder / "sm", "usemid.so", TestPluginBytes("test_plugin_with_mid.so"));
  Install(folder / "sm", "libtest_plugin_mid.so", TestPluginBytes("with-dep/libtest_plugin_mid.so"));
  Install(folder / "sm", "libtest_plugin_dep.so.1", TestPluginBytes("libtest_plugin_dep.so.1.0"));
}

// Both load, listed in either order: the second runs against the first
// one's build of the library, which its check saw; what only sm's build
// needs is loaded in the program only when sm's build is.
LoadChange BothMidPluginsLoad(const fs::path& folder, bool smFirst) {
  InstallMidPlugins(folder);
  std::vector<ListedPlugin> plugins{{"p4/usemid.so", std::nullopt}, {"sm/usemid.so", std::nullopt}};
  if (smFirst) std::swap(plugins[0], plugins[1]);
  return LoadChange{plugins,
                    "true",
                    {{"constructed", "p4/usemid.so", 1},
                     {"constructed", "sm/usemid.so", 1},
                     {"dependency-1", "sm/libtest_plugin_dep.so.1", smFirst ? 1 : 0}},
                    3};
}

}  // namespace

const std::vector<LoadChangeCase>& LoadChangeCases() {
  static const std::vector<LoadChangeCase> cases = {
      // Another file renamed over it: refused by its identity, before the load.
      {"APluginReplaced",
       [](const fs::path& folder) {
         Install(folder, "test_plugin.so", TestPluginBytes("test_plugin.so"));
         return LoadChange{{{"test_plugin.so", ChangedSinceItsCheck("test_plugin.so", "the file", folder,
                                                                    "test_plugin.so", "another file now")}},
                           "cp test_plugin.so new.so && mv -f new.so test_plugin.so",
                           {{"constructed", "test_plugin.so", 0}},
                           1};
       }},
      // The same bytes written over it in place, its modification time put
      // back: its change time tells.
      {"APluginRewrittenInPlaceWithItsModificationTimeKept",
       [](const fs::path& folder) {
         Install(folder, "test_plugin.so", TestPluginBytes("test_plugin.so"));
         return LoadChange{
             {{"test_plugin.so",
               ChangedSinceItsCheck("test_plugin.so", "the file", folder, "test_plugin.so", kKeptTime)}},
             "touch -r test_plugin.so times && cp test_plugin.so bytes && cat bytes > test_plugin.so && "
             "touch -r times test_plugin.so",
             {{"constructed", "test_plugin.so", 0}},
             1};
       }},
      {"APluginsModeChanged",
       [](const fs::path& folder) {
         Install(folder, "test_plugin.so", TestPluginBytes("test_plugin.so"));
         return LoadChange{{{"test_plugin.so", ChangedSinceItsCheck("test_plugin.so", "the file", folder,
                                                                    "test_plugin.so", kKeptTime)}},
                           "chmod 0750 test_plugin.so",
                           {{"constructed", "test_plugin.so", 0}},
                           1};
       }},
      // The list names a link: the host loads the file the link named when
      // it was checked, the one checked, whatever the link names later.
      {"ALinkedPluginRetargeted",
       [](const fs::path& folder) {
         Install(folder / "a", "test_plugin.so", TestPluginBytes("test_plugin.so"));
         Install(folder / "b", "test_plugin.so", TestPluginBytes("test_plugin.so"));
         fs::create_symlink("a/test_plugin.so", folder / "link.so");
         return LoadChange{{{"link.so", std::nullopt}},
                           "ln -sfn b/test_plugin.so link.so",
                           {{"constructed", "a/test_plugin.so", 1}, {"constructed", "b/test_plugin.so", 0}},
                           2};
       }},
      // The library it needs by its soname, whose link is pointed at another
      // version after its check.
      {"ItsSonameLinkPointedAtAnotherVersion",
       [](const fs::path& folder) { return SonameLinkPointedAt(folder, SecondVersion()); }},
      // The same with a copy of it cut to a third: loaded, it would end the
      // host by SIGBUS.
      {"ItsSonameLinkPointedAtACutCopy",
       [](const fs::path& folder) {
         const std::string second = SecondVersion();
         return SonameLinkPointedAt(folder, second.substr(0, second.size() / 3));
       }},
      // Another version put where its run path looks first (lib/, before
      // the folder itself): the loader maps it and runs its constructors in
      // the host (no comparison of the checked files can tell before the
      // load), and the plug-in is refused. A later plug-in in a folder of its
      // own, untouched and checked with its own copy of the library, would
      // get that version in place of its own (the loader takes a library of
      // the name it needs that is loaded already): refused too, its "init"
      // never called.
      {"AVersionPutFirstInItsRunPathThenALaterPlugin",
       [](const fs::path& folder) {
         Install(folder / "p2", "other.so", TestPluginBytes("test_plugin_with_dep.so"));
         Install(folder / "p2", "libtest_plugin_dep.so.1", TestPluginBytes("libtest_plugin_dep.so.1.0"));
         return ShadowedThen(folder,
                             {"p2/other.so", ServedByTheShadowingVersion(folder, "p2/other.so", "p2")});
       }},
      // The same with a later plug-in that needs it through a library of
      // its own, which its load brings in: that library gets the version.
      {"AVersionPutFirstInItsRunPathThenALaterPluginNeedingItThroughAnotherLibrary",
       [](const fs::path& folder) {
         Install(folder / "p3", "usemid.so", TestPluginBytes("test_plugin_with_mid.so"));
         Install(folder / "p3", "libtest_plugin_mid.so", TestPluginBytes("with-dep/libtest_plugin_mid.so"));
         Install(folder / "p3", "libtest_plugin_dep.so.1", TestPluginBytes("libtest_plugin_dep.so.1.0"));
         return ShadowedThen(folder,
                             {"p3/usemid.so", ServedByTheShadowingVersion(folder, "p3/usemid.so", "p3")});
       }},
      // Another version of what sm's libtest_plugin_mid.so needs put where
      // its run path looks first (sm/lib/): sm's load maps it and is refused,
      // and its checked libtest_plugin_mid.so stays mapped, bound to that
      // version. A later plug-in in a folder of its own, which ships its own
      // build of libtest_plugin_mid.so, would get sm's in its place, and one
      // beside sm's would get that very file: both refused too, their "init"
      // never called.
      {"AVersionPutFirstInTheRunPathOfALibraryThenALaterPluginNeedingThatLibrary",
       [](const fs::path& folder) {
         InstallMidPlugins(folder);
         Install(folder / "sm", "again.so", TestPluginBytes("test_plugin_with_mid.so"));
         Install(folder / "later", "libtest_plugin_dep.so.1", SecondVersion());
         const std::string canonical = fs::canonical(folder).string();
         return LoadChange{
             {{"sm/usemid.so",
               ExpectedLine{"Plug-in \"sm/usemid.so\": it brought in " + canonical +
                                "/sm/lib/libtest_plugin_dep.so.1, which its check did not load; not used",
                            "", ""}},
              {"p4/usemid.so",
               ExpectedLine{"Plug-in \"p4/usemid.so\": its library " + canonical +
                                "/p4/libtest_plugin_mid.so is not the one loaded in the program (" +
                                canonical +
                                "/sm/libtest_plugin_mid.so, which a refused plug-in's load brought in "
                                "unchecked, serves in its place); not used",
                            "", ""}},
              {"sm/again.so",
               ExpectedLine{"Plug-in \"sm/again.so\": its library " + canonical +
                                "/sm/libtest_plugin_mid.so is one that a refused plug-in's load brought in "
                                "unchecked; not used",
                            "", ""}}},
             "mv later sm/lib",
             {{"constructed", "sm/usemid.so", 1},
              {"constructed", "p4/usemid.so", 1},
              {"constructed", "sm/again.so", 1},
              {"dependency-1", "", 0},
              {"dependency-2", "", 1}},
             1};
       }},
      // Nothing changes in the rows below: plug-ins that ship their own
      // copies of libraries, which the loader does not take where a library
      // of the name is loaded already.
      // A copy of the system's zlib beside the plug-in, which the host (not
      // its check) has loaded already: the plug-in runs against the host's.
      {"APluginShippingItsOwnCopyOfALibraryTheProgramHasLoaded",
       [](const fs::path& folder) {
         Install(folder / "zb", "zb.so", TestPluginBytes("test_plugin_with_zlib.so"));
         Install(folder / "zb", "libz.so.1", FileBytes(TEST_ZLIB_FILE));
         return LoadChange{{{"zb/zb.so", std::nullopt}}, "true", {{"constructed", "zb/zb.so", 1}}, 2};
       }},
      // Two plug-ins in folders of their own, each with its own copy of one
      // library: the second runs against the first one's, which its load
      // brought in and its check saw.
      {"TwoPluginsInTwoFoldersEachWithItsOwnCopyOfALibrary",
       [](const fs::path& folder) {
         for (const char* sub : {"p1", "p2"}) {
           Install(folder / sub, "plugin.so", TestPluginBytes("test_plugin_with_dep.so"));
           Install(folder / sub, "libtest_plugin_dep.so.1", TestPluginBytes("libtest_plugin_dep.so.1.0"));
         }
         return LoadChange{{{"p1/plugin.so", std::nullopt}, {"p2/plugin.so", std::nullopt}},
                           "true",
                           {{"constructed", "p1/plugin.so", 1},
                            {"constructed", "p2/plugin.so", 1},
                            {"dependency-1", "p1/libtest_plugin_dep.so.1", 1},
                            {"dependency-1", "p2/libtest_plugin_dep.so.1", 0}},
                           3};
       }},
      // A plug-in that ships its own build of a library the program has
      // loaded (zlib), a build that needs another library, shipped beside it
      // too: the program's zlib serves in its place, and what only that
      // build needs is not needed in the program.
      {"APluginShippingItsOwnBuildOfALibraryTheProgramHasLoadedThatNeedsAnother",
       [](const fs::path& folder) {
         Install(folder / "zo", "zo.so", TestPluginBytes("test_plugin_with_own_zlib.so"));
         Install(folder / "zo", "libz.so.1", TestPluginBytes("own-zlib/libz.so.1"));
         Install(folder / "zo", "libtest_plugin_dep.so.1", TestPluginBytes("libtest_plugin_dep.so.1.0"));
         return LoadChange{{{"zo/zo.so", std::nullopt}},
                           "true",
                           {{"constructed", "zo/zo.so", 1}, {"dependency-1", "", 0}},
                           2};
       }},
      // A plug-in whose library needs another by a path from its own folder
      // ("$ORIGIN/lib/libtest_plugin_dep.so.1", which the loader expands
      // against that library's folder), and the system's SQLite; then a
      // plug-in that needs SQLite too, which the first one's load brought
      // in: both load.
      {"ALibraryNeededByAPathFromItsNeedersFolderThenAPluginNeedingALibraryTheFirstBroughtIn",
       [](const fs::path& folder) {
         Install(folder / "o", "usemid.so", TestPluginBytes("test_plugin_with_mid.so"));
         Install(folder / "o", "libtest_plugin_mid.so", TestPluginBytes("origin-dep/libtest_plugin_mid.so"));
         Install(folder / "o" / "lib", "libtest_plugin_dep.so.1", TestPluginBytes("libtest_plugin_dep.so.1.0"));
         Install(folder / "sq", "sq.so", TestPluginBytes("test_plugin_with_sqlite.so"));
         return LoadChange{{{"o/usemid.so", std::nullopt}, {"sq/sq.so", std::nullopt}},
                           "true",
                           {{"constructed", "o/usemid.so", 1},
                            {"constructed", "sq/sq.so", 1},
                            {"dependency-1", "o/lib/libtest_plugin_dep.so.1", 1}},
                           3};
       }},
      // A plug-in whose thread loads and unloads a library over and over
      // from its "init" on, while the host loads the plug-ins after it:
      // what that thread loads meanwhile is not theirs, and each of them
      // loads (the last one needing a library of the system's that its load
      // brings in). Many of them, so that the thread's loads fall within
      // theirs.
      {"APluginWhoseThreadLoadsALibraryWhileLaterPluginsLoad",
       [](const fs::path& folder) {
         Install(folder / "lt", "loop.so", TestPluginBytes("test_plugin_load_loop.so"));
         Install(folder / "lt", "libloop.so", TestPluginBytes("libtest_plugin_mid.so"));
         Install(folder / "sq", "sq.so", TestPluginBytes("test_plugin_with_sqlite.so"));
         std::vector<ListedPlugin> plugins{{"lt/loop.so", std::nullopt}};
         for (int i = 0; i < kPluginsDuringALoadLoop; ++i) {
           const std::string name = "t" + std::to_string(i) + ".so";
           Install(folder / "t", name, TestPluginBytes("test_plugin.so"));
           plugins.push_back({"t/" + name, std::nullopt});
         }
         plugins.push_back({"sq/sq.so", std::nullopt});
         const int listed = static_cast<int>(plugins.size()) + 1;  // with the changer
         return LoadChange{plugins, "true", {{"constructed", "", listed}}, listed};
       }},
      {"TwoPluginsEachWithItsOwnBuildOfALibraryTheOneWithoutADependencyFirst",
       [](const fs::path& folder) { return BothMidPluginsLoad(folder, false); }},
      {"TwoPluginsEachWithItsOwnBuildOfALibraryTheOneWithADependencyFirst",
       [](const fs::path& folder) { return BothMidPluginsLoad(folder, true); }},
  };
  return cases;
}

std::vector<std::string> PrepareLoadChange(const LoadChange& change, const fs::path& folder,
                                           const fs::path& constructed, const fs::path& log,
                                           std::map<std::string, std::string>& env) {
  Install(folder, "changer.so", TestPluginBytes("test_plugin.so"));
  const fs::path script = folder / "change.sh";
  std::ofstream(script) << "cd '" << folder.string() << "' && " << change.commands << "\n";
  env[kPluginChangeVariable] = script.string();
  env[kPluginConstructedVariable] = constructed.string();
  env[kPluginLogVariable] = log.string();
  std::vector<std::string> texts{"changer.so"};
  for (const ListedPlugin& plugin : change.plugins) texts.push_back(plugin.text);
  return texts;
}

void ExpectLoadChangeOutcome(const LoadChange& change, const fs::path& folder, const std::string& output,
                             const fs::path& constructed, const fs::path& log, long host) {
  EXPECT_FALSE(fs::exists(folder / "change.sh")) << "the changer's \"init\" never ran";
  std::vector<std::string> lines;
  std::istringstream text(output);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  const auto count = [&](const std::function<bool(const std::string&)>& which) {
    return std::count_if(lines.begin(), lines.end(), which);
  };
  EXPECT_EQ(
      count([](const std::string& line) { return line.find("Plug-in \"changer.so\"") != std::string::npos; }),
      0)
      << output;
  for (const ListedPlugin& plugin : change.plugins) {
    SCOPED_TRACE(plugin.text);
    const std::string named = "Plug-in \"" + plugin.text + "\"";
    EXPECT_EQ(count([&](const std::string& line) { return line.find(named) != std::string::npos; }),
              plugin.line ? 1 : 0)
        << output;
    if (plugin.line) {
      EXPECT_EQ(count([&](const std::string& line) { return plugin.line->matches(line); }), 1)
          << "no line \"" << plugin.line->start << "..." << plugin.line->end << "\"\n"
          << output;
    }
  }
  const std::string canonical = fs::canonical(folder).string();
  const std::vector<Construction> constructions = ConstructionsIn(constructed);
  for (const ConstructedInHost& expected : change.constructed) {
    const auto inHost = std::count_if(constructions.begin(), constructions.end(), [&](const Construction& c) {
      return c.pid == host && c.word == expected.word &&
             (expected.file.empty() || c.file == canonical + "/" + expected.file);
    });
    EXPECT_EQ(inHost, expected.times)
        << "static constructors of " << expected.word << " " << expected.file << " in the host";
  }
  std::ifstream calls(log);
  int inits = 0;
  for (std::string line; std::getline(calls, line);) inits += line.rfind("init ", 0) == 0;
  EXPECT_EQ(inits, change.inits) << "calls of \"init\"";
}

const std::vector<PluginFileCase>& PluginFileCases() {
  static const std::vector<PluginFileCase> cases = {
      {"ASoundPluginLoads", Copies({"test_plugin.so"}), None, true, true, true, false},
      // Refused from its file: nothing of it runs anywhere.
      {"AnEarlierInterfaceRunsNoCode",
       Copies({"test_plugin_earlier.so"}),
       [](const std::string&) {
         return std::optional<ExpectedLine>(ExpectedLine{
             "Plug-in \"test_plugin_earlier.so\": exports no plug-in interface version symbol", "; not used", ""});
       },
       false,
       false,
       false,
       true},
      {"DynamicSectionGarbage", Damaged("dynamic-garbage.so", OverwriteDynamicSection),
       Crashed("dynamic-garbage.so"), false, false, std::nullopt, false},
      {"StringTableOutsideTheSegments",
       Damaged("string-table-outside.so",
               [](std::string& bytes, std::string& why) { return PointOutside(bytes, DT_STRTAB, why); }),
       Crashed("string-table-outside.so"), false, false, std::nullopt, true},
      {"RelroRegionOfOneTebibyte", Damaged("relro-1tib.so", HugeRelro), CrashedOrRefused("relro-1tib.so"), false, false,
       std::nullopt, false},
      {"CutWithItsSectionHeadersAtTheCut", Damaged("cut-and-filled.so", CutAndFilled),
       Crashed("cut-and-filled.so"), false, false, std::nullopt, true},
      // A half-copied plug-in folder: the library next to it, which it finds
      // through $ORIGIN, cut where its last loadable segment begins.
      {"ALibraryNextToItCutShort",
       [](const fs::path& folder, std::map<std::string, std::string>&, std::string& why) {
         Install(folder, "test_plugin_with_neighbour.so", TestPluginBytes("test_plugin_with_neighbour.so"));
         const std::string neighbour = TestPluginBytes("libtest_plugin_neighbour.so");
         size_t cut = 0;
         for (const Segment& s : Segments(neighbour))
           if (s.header.p_type == PT_LOAD) cut = std::max<size_t>(cut, s.header.p_offset & ~(kPage - 1));
         if (cut == 0) return (why = "the neighbour library has a single page"), std::string();
         Install(folder, "libtest_plugin_neighbour.so", neighbour.substr(0, cut));
         return std::string("test_plugin_with_neighbour.so");
       },
       Crashed("test_plugin_with_neighbour.so"), false, false, std::nullopt, false},
      {"ALibraryNextToItLoadsWithIt", Copies({"test_plugin_with_neighbour.so", "libtest_plugin_neighbour.so"}),
       None, true, true, true, true},
      // The first process that loads it writes an invalid instruction
      // over the code its "init" runs first, in its file, in place: in the
      // checking process, after the check mapped it. Loaded after that, its
      // "init" would end the host by SIGILL.
      {"AFileChangedBetweenItsCheckAndItsLoad", SpoiltInItsCheck(false), WrittenInItsCheckLine, false, false, true,
       false},
      // The same with its modification time put back, as cp -p or rsync -t
      // --inplace leave a file: only its change time tells.
      {"AFileRewrittenInItsCheckWithItsModificationTimeKept", SpoiltInItsCheck(true), WrittenInItsCheckLine, false,
       false, true, true},
      // An update that lands while the plug-in is checked: the library next
      // to it, which it finds through $ORIGIN, is replaced by a copy cut to a
      // third (loaded, it would end the host by SIGBUS) after the check
      // mapped it.
      {"ALibraryNextToItReplacedInItsCheck", ReplacedInItsCheck("test_plugin_with_neighbour.so", ""),
       LibraryReplacedLine("test_plugin_with_neighbour.so", "libtest_plugin_neighbour.so"), false, false, true, true},
      // The same for a library in a folder of its own, found through
      // $ORIGIN/lib.
      {"ALibraryInItsLibFolderReplacedInItsCheck", ReplacedInItsCheck("test_plugin_with_lib_folder.so", "lib"),
       LibraryReplacedLine("test_plugin_with_lib_folder.so", "lib/libtest_plugin_neighbour.so"), false, false, true,
       true},
      // A check whose process leaves its process group for its host's and
      // never ends: it is ended all the same, by its process id.
      {"ACheckThatJoinsItsHostsProcessGroupAndHangs",
       [](const fs::path& folder, std::map<std::string, std::string>& env, std::string&) {
         Install(folder, "test_plugin.so", TestPluginBytes("test_plugin.so"));
         env[kPluginJoinParentGroupVariable] = (folder / "join-marker").string();
         return std::string("test_plugin.so");
       },
       [](const std::string&) {
         return std::optional<ExpectedLine>(
             ExpectedLine{"Plug-in \"test_plugin.so\": loading it in a checking process did not end within 10 s and "
                          "was ended; not loaded",
                          "", ""});
       },
       false, false, true, true},
  };
  return cases;
}

}  // namespace apptest
