// Plug-in files made from the test plug-ins that the system's loader crashes
// on (their headers pass the host's file checks), files that change while
// they are checked (the plug-in's own constructors change them in the
// checking process), a check that leaves its process group and never ends,
// and plug-ins that load or are refused from their file: one table for the tests of the tray program and of the plug-in
// host in a process of its own. Each case says what the host writes and
// where the plug-in's static constructors may run.
#pragma once

#include <link.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace apptest {

// The environment variables the test plug-in reads (see TestPlugin.cpp).
inline constexpr const char* kPluginLogVariable = "VORN_TEST_PLUGIN_LOG";
inline constexpr const char* kPluginConstructedVariable = "VORN_TEST_PLUGIN_CONSTRUCTED";
inline constexpr const char* kPluginHangVariable = "VORN_TEST_PLUGIN_HANG";
inline constexpr const char* kPluginSpoilVariable = "VORN_TEST_PLUGIN_SPOIL";
inline constexpr const char* kPluginSpoilKeepTimeVariable = "VORN_TEST_PLUGIN_SPOIL_KEEP_TIME";
inline constexpr const char* kPluginReplaceLibraryVariable = "VORN_TEST_PLUGIN_REPLACE_LIBRARY";
inline constexpr const char* kPluginJoinParentGroupVariable = "VORN_TEST_PLUGIN_JOIN_PARENT_GROUP";
inline constexpr const char* kPluginChangeVariable = "VORN_TEST_PLUGIN_CHANGE";

// The line a host writes about a plug-in: it begins with `start` and ends
// with `end`, which may be empty, and holds `contains` after `start`.
struct ExpectedLine {
  std::string start;
  std::string end;
  std::string contains;
  bool matches(const std::string& line) const;
};

struct PluginFileCase {
  const char* name;
  // Puts the case's files into `folder` (the folder of the plug-in list),
  // each writable by its owner only, and adds the environment it needs
  // (NAME -> value); the "plugin" text to list, or empty with `why` when the
  // test plug-in cannot be made into this case.
  std::function<std::string(const std::filesystem::path& folder, std::map<std::string, std::string>& env,
                            std::string& why)>
      make;
  // What the host writes, given the canonical path of the folder; none for a
  // plug-in that loads.
  std::function<std::optional<ExpectedLine>(const std::string& folder)> line;
  bool loads;                       // the host keeps an object: "init", and "destroy" at the end
  bool constructedInHost;           // its static constructors ran in the host
  std::optional<bool> constructedElsewhere;  // ... in a checking process; not looked at when unset
  bool endBySigterm;                // the tray program is ended by SIGTERM, else from its menu
};

const std::vector<PluginFileCase>& PluginFileCases();
// For test names: the case's name.
std::string PluginFileCaseName(const PluginFileCase& c);
// For GoogleTest's messages.
inline void PrintTo(const PluginFileCase& c, std::ostream* out) { *out << c.name; }

// True once the process has ended: gone, or a zombie that its new parent
// has not reaped.
bool ProcessEnded(long pid);

// A line of the file that the test libraries' static constructors write to
// (see TestPlugin.cpp and Neighbour.cpp): "constructed" for a test plug-in,
// "dependency-<version>" for the library it depends on; the process they ran
// in; the library's file as the loader named it.
struct Construction {
  std::string word;
  long pid = 0;
  std::string file;
};
std::vector<Construction> ConstructionsIn(const std::filesystem::path& file);
// The process ids of its "constructed" lines: where test plug-ins' static
// constructors ran.
std::vector<long> ConstructedIn(const std::filesystem::path& file);

// GoogleTest expectations on a host's run with the case's plug-in, listed as
// `plugin` in the folder `folder` (canonical): its output holds the case's
// line and no other line on the plug-in, and the plug-in's constructors,
// recorded in `constructed`, ran in the host (process `host`) and elsewhere
// as the case says.
void ExpectOutcome(const PluginFileCase& c, const std::string& plugin, const std::string& folder,
                   const std::string& output, const std::filesystem::path& constructed, long host);

// Changes made to plug-in files between their checks and their loads. The
// host checks every plug-in before it loads the first; the first plug-in
// listed, "changer.so" (the test plug-in), runs the case's shell commands
// in its "init", in the host, so that they land after every check and
// before the next plug-in's load. Each case says what the host writes about
// the plug-ins listed after it, and where static constructors ran: never
// those of a file the checks did not see, save where a file is put earlier
// in a run path (which no comparison of the checked files can tell before
// the load). Rows in which nothing changes ("true") hold plug-ins whose
// files stay as checked and load, as ones that ship their own copies of
// libraries that the host or another plug-in has loaded already.
struct ListedPlugin {
  std::string text;                  // "plugin"
  std::optional<ExpectedLine> line;  // what the host writes; none when it loads
};
struct ConstructedInHost {
  std::string word;  // of the library's lines (see Construction)
  std::string file;  // relative to the folder; empty for any
  int times;         // in the host
};
struct LoadChange {
  std::vector<ListedPlugin> plugins;  // listed after "changer.so"
  std::string commands;               // run in the folder
  std::vector<ConstructedInHost> constructed;
  int inits;  // calls of "init" in the host, the changer's included
};
struct LoadChangeCase {
  const char* name;
  // Puts the case's files into `folder`, as PluginFileCase::make does.
  std::function<LoadChange(const std::filesystem::path& folder)> make;
};

const std::vector<LoadChangeCase>& LoadChangeCases();
inline void PrintTo(const LoadChangeCase& c, std::ostream* out) { *out << c.name; }

// Puts "changer.so" and its script into `folder` and adds the environment
// they need, and those of the constructors' record (`constructed`) and of
// the calls' log (`log`); the "plugin" texts to list, in order.
std::vector<std::string> PrepareLoadChange(const LoadChange& change, const std::filesystem::path& folder,
                                           const std::filesystem::path& constructed,
                                           const std::filesystem::path& log,
                                           std::map<std::string, std::string>& env);

// GoogleTest expectations on a host's run (process `host`) of a prepared
// case: its output has each listed plug-in's line, and no other line on
// it, and none on "changer.so"; constructors ran in the host as the case
// says; "init" ran as often as it says.
void ExpectLoadChangeOutcome(const LoadChange& change, const std::filesystem::path& folder,
                             const std::string& output, const std::filesystem::path& constructed,
                             const std::filesystem::path& log, long host);

// The bytes of a file.
std::string FileBytes(const std::filesystem::path& path);

// A copy of a library cut in its middle, as a damaged copy or download
// leaves one: its bytes up to the page where its last loadable segment
// begins (or, when the segment before ends in that page, up to that end),
// then its section headers, moved there. Its symbol tables and its other
// segments stay whole, so what it exports can still be read; the last
// segment lies past its end. `segment` is that segment's header. Empty when
// the library has fewer than two loadable segments.
std::string CutInItsMiddle(const std::string& bytes, ElfW(Phdr) & segment);

}  // namespace apptest
