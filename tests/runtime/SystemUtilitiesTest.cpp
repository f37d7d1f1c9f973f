/*
 * Checks the helpers that choose folders, find data files, build file names, clean up old files
 * and describe the operating system. Most tests run a table of inputs against expected results,
 * using a temporary directory for whatever touches the disk. The environment and the working
 * directory belong to the whole process, so tests that change them put them back. Time and system
 * formatting are checked with fixed inputs first and then once against the running machine.
 */
#include "runtime/SystemUtilities.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "tests/fixtures/Fixtures.h"

namespace fs = std::filesystem;

namespace {

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  // A null value unsets the variable, which is not the same as setting it to an empty string. The
  // old value is copied because setenv may invalidate the pointer from getenv. The name is kept as
  // a bare pointer and must outlive the object, as string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable was not set before, so it is removed again rather than
    // left empty.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SystemUtilitiesTest, AppDataDirectoryFollowsXdgRules) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;
  };
  // Only an absolute XDG path is used; a relative or empty one counts as unset and falls back to
  // the home directory. A trailing slash on HOME must not be doubled in the result.
  const Case cases[] = {
      {"/data/xdg", "/home/a", "/data/xdg"},
      {"relative/xdg", "/home/a", "/home/a/.local/share"},
      {"", "/home/a/", "/home/a/.local/share"},
      {nullptr, "/home/b", "/home/b/.local/share"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(AppDataDirectory(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(SystemUtilitiesTest, UserFilePathCreatesTheFolder) {
  fixtures::TempDir tmp;
  const std::string data = (tmp.path() / "share").string();  // does not exist yet
  ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
  EXPECT_EQ(UserFilePath("config.json"), data + "/Vornex/config.json");
  // Neither the data directory nor its subfolder existed, so both levels were created by the call.
  EXPECT_TRUE(fs::is_directory(data + "/Vornex"));
  // An empty name yields the folder itself with a closing slash, and backslashes in a name become
  // slashes.
  EXPECT_EQ(UserFilePath(""), data + "/Vornex/");
  EXPECT_EQ(UserFilePath("a\\b.bin"), data + "/Vornex/a/b.bin");
}

TEST(SystemUtilitiesTest, DirectoryExistsLeavesTheWorkingDirectory) {
  fixtures::TempDir tmp;
  fs::create_directory(tmp / "dir");
  fixtures::WriteFile(tmp / "file", "x");
  const std::string before = CurrentDirectory();
  ASSERT_FALSE(before.empty());
  struct Case {
    std::string path;
    bool exists;
  };
  const Case cases[] = {{(tmp / "dir").string(), true},
                        {(tmp / "file").string(), false},
                        {(tmp / "missing").string(), false},
                        {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(DirectoryExists(c.path), c.exists) << c.path;
    // Checked after each path, so that an implementation that changes directory to probe a path
    // must also change back.
    EXPECT_EQ(CurrentDirectory(), before);
  }
}

TEST(SystemUtilitiesTest, DataFilesComeFromTheWorkingDirectoryThenTheDataFolder) {
  fixtures::TempDir tmp;
  fs::create_directory(tmp / "work");
  fs::create_directory(tmp / "data");
  fixtures::WriteFile(tmp / "data" / "both.bmp", "data");
  fixtures::WriteFile(tmp / "data" / "only-data.bmp", "data");
  fixtures::WriteFile(tmp / "work" / "both.bmp", "work");
  fs::create_directory(tmp / "work" / "folder.bmp");  // not a file
  fixtures::WriteFile(tmp / "secret", "x");
  const std::string data = (tmp / "data").string();
  ScopedEnv env("VORN_DATA_DIR", data.c_str());
  EXPECT_EQ(DataDirectory(), data);
  const fs::path before = fs::current_path();
  fs::current_path(tmp / "work");
  struct Case {
    std::string name;
    std::string found;
  };
  // A hit in the working directory returns the bare name and wins over the data folder, whose hits
  // carry the full path. The name "../secret" does lead to an existing file from either folder, so
  // its empty result shows that names leaving the folder are refused.
  const Case cases[] = {{"both.bmp", "both.bmp"},
                        {"only-data.bmp", data + "/only-data.bmp"},
                        {"missing.bmp", ""},
                        {"folder.bmp", ""},
                        {"../secret", ""},
                        {"", ""},
                        {"..", ""}};
  for (const auto& c : cases) EXPECT_EQ(FindDataFile(c.name), c.found) << c.name;
  // Returns to the old directory before the temporary one is removed.
  fs::current_path(before);
}

TEST(SystemUtilitiesTest, DataFolderLiesBesideTheExecutableFolder) {
  ScopedEnv env("VORN_DATA_DIR", nullptr);
  const std::string exe = ExecutableDirectory();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(DirectoryExists(exe));
  // The data folder is a sibling of the executable's folder: for /opt/x/bin it would be
  // /opt/x/share/vornex.
  EXPECT_EQ(DataDirectory(), (fs::path(exe).parent_path() / "share" / "vornex").string());
}

TEST(SystemUtilitiesTest, SlashPathReplacesBackslashesInPlace) {
  std::string p = "C:\\Users\\a\\x.json";
  std::string& r = SlashPath(p);
  EXPECT_EQ(&r, &p);
  EXPECT_EQ(p, "C:/Users/a/x.json");
}

TEST(SystemUtilitiesTest, TimestampedNameUsesTheFixedDateForm) {
  std::tm t{};
  // The tm structure counts years from 1900 and months from 0, so month 1 is February.
  t.tm_year = 2013 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 7;
  t.tm_wday = 4;
  t.tm_hour = 14;
  t.tm_min = 3;
  t.tm_sec = 55;
  // Spaces become underscores and colons become hyphens. The day is padded to two places, hence
  // the double underscore before 7, which keeps the date part at 24 characters.
  EXPECT_EQ(TimestampedNameAt("debug_", ".log", t), "debug_Thu_Feb__7_14-03-55_2013.log");
  t.tm_mday = 17;
  t.tm_wday = 0;
  EXPECT_EQ(TimestampedNameAt("", "", t), "Sun_Feb_17_14-03-55_2013");
  const std::string now = TimestampedName("profile_", ".csv");
  EXPECT_EQ(now.size(), std::string("profile_").size() + 24 + 4);
  EXPECT_EQ(now.find(' '), std::string::npos);
  EXPECT_EQ(now.find(':'), std::string::npos);
}

class OldFilesTest : public ::testing::Test {
 protected:
  void Make(const std::string& name, int daysAgo) {
    fixtures::WriteFile(tmp_ / name, "x");
    // The time is set after the write, because writing would make the file new again.
    fs::last_write_time(tmp_ / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * daysAgo));
  }
  std::vector<std::string> Names(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(fs::path(p).filename().string());
    // Directory order is unspecified, so names are sorted for comparison; uppercase comes before
    // lowercase.
    std::sort(names.begin(), names.end());
    return names;
  }
  fixtures::TempDir tmp_;
};

TEST_F(OldFilesTest, FindsOldFilesByExactExtension) {
  Make("old.bin", 8);
  Make("new.bin", 6);
  Make("OLD.BIN", 8);
  Make("old.log", 9);
  Make("a.b.bin", 30);
  fs::create_directory(tmp_ / "sub.bin");
  // The folder is aged as well, so that only its being a directory can keep it out of the results.
  fs::last_write_time(tmp_ / "sub.bin", fs::file_time_type::clock::now() - std::chrono::hours(24 * 10));

  std::vector<std::string> paths = {"stale entry"};
  // The stale entry must vanish, since the list is replaced and not extended. The age limit lies
  // between the 6 and 8 days used here, the extension is case-sensitive, and only the last one
  // counts, so a.b.bin matches.
  EXPECT_EQ(FindOldFiles(".bin", tmp_.path().string(), paths), 2);
  EXPECT_EQ(Names(paths), (std::vector<std::string>{"a.b.bin", "old.bin"}));
  for (const auto& p : paths) EXPECT_EQ(fs::path(p).parent_path(), tmp_.path());

  // An empty extension matches whatever its ending, which adds OLD.BIN and old.log; new.bin is
  // still too young.
  EXPECT_EQ(FindOldFiles("", tmp_.path().string(), paths), 4);
  EXPECT_EQ(Names(paths), (std::vector<std::string>{"OLD.BIN", "a.b.bin", "old.bin", "old.log"}));

  EXPECT_EQ(FindOldFiles(".bin", (tmp_ / "missing").string(), paths), 0);
  EXPECT_TRUE(paths.empty());
}

TEST_F(OldFilesTest, RemoveFilesSkipsWhatCannotBeRemoved) {
  Make("a.bin", 8);
  Make("b.bin", 8);
  fs::create_directory(tmp_ / "empty");
  fs::create_directory(tmp_ / "full");
  fixtures::WriteFile(tmp_ / "full" / "keep", "x");
  const std::vector<std::string> paths = {(tmp_ / "a.bin").string(), (tmp_ / "missing").string(),
                                          (tmp_ / "full").string(), (tmp_ / "empty").string(),
                                          (tmp_ / "b.bin").string()};
  testing::internal::CaptureStdout();
  // The result is the number of paths given, not of those removed: the full folder stays and the
  // missing file was never there. A failure does not stop the loop, as b.bin at the end is still
  // removed.
  EXPECT_EQ(RemoveFiles(paths), 5);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(tmp_ / "a.bin"));
  EXPECT_FALSE(fs::exists(tmp_ / "b.bin"));
  EXPECT_FALSE(fs::exists(tmp_ / "empty"));
  EXPECT_TRUE(fs::exists(tmp_ / "full" / "keep"));
  EXPECT_NE(out.find("Could not remove " + (tmp_ / "full").string()), std::string::npos) << out;
  // A missing path counts as success, because the wanted state already holds; a folder with
  // content cannot be removed and gives false.
  EXPECT_TRUE(RemoveFileIfExists((tmp_ / "missing").string()));
  EXPECT_FALSE(RemoveFileIfExists((tmp_ / "full").string()));
}

TEST(SystemUtilitiesTest, OsReleaseNameTakesPrettyNameElseNameAndVersion) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // PRETTY_NAME wins even when NAME comes first. Quotes of either kind are stripped, backslash
  // escapes are resolved, and a carriage return at the line end is dropped.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single Quoted'\n", "Single Quoted"},
      {"PRETTY_NAME=\"Esc \\\"q\\\" \\$x\"\n", "Esc \"q\" $x"},
      {"# comment\nNAME=Fedora\r\nVERSION=\"39 (Thirty Nine)\"\r\n", "Fedora 39 (Thirty Nine)"},
      {"NAME=Alpine\n", "Alpine"},
      {"garbage without equals\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseOsReleaseName(c.text), c.expected) << c.text;
}

TEST(SystemUtilitiesTest, SystemVersionTextFormat) {
  struct Case {
    SystemVersionInfo info;
    std::string expected;
  };
  // The machine name decides the suffix, and an unknown one gets none. An empty distribution name
  // falls back to Linux, and a false first field gives plain Linux even though a distribution name
  // is present.
  const Case cases[] = {
      {{true, "Linux", "6.1.0-18-amd64", "#1 SMP", "x86_64", "Debian GNU/Linux 12 (bookworm)"},
       "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64), 64-bit"},
      {{true, "Linux", "5.10.0", "#1", "i686", ""}, "Linux (kernel 5.10.0), 32-bit"},
      {{true, "Linux", "6.6.0", "#1", "armv7l", "Raspbian"}, "Raspbian (kernel 6.6.0), 32-bit"},
      {{true, "Linux", "6.6.0", "#1", "aarch64", "Ubuntu 24.04 LTS"}, "Ubuntu 24.04 LTS (kernel 6.6.0), 64-bit"},
      {{true, "Linux", "6.6.0", "#1", "weird", "X"}, "X (kernel 6.6.0)"},
      {{false, "", "", "", "", "Debian"}, "Linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSystemVersionText(c.info), c.expected);
  const std::string here = SystemVersionText();
  EXPECT_NE(here.find("(kernel "), std::string::npos) << here;
}

}  // namespace
