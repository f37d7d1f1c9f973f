/*
 * Exercises the process-wide configuration store from single values to files on disk. A value set
 * with persist goes into the recorded changes; a direct or requested save writes those into a
 * section of a JSON file, and loading the file applies and records them again. The fixture
 * registers the defaults anew before each of its tests, which drops earlier values, changes and
 * files. Saving is also tried against failing targets, a blocked read and the background writer,
 * while the tests of ReplaceFileContent work on plain files without the store.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/ConfigStore.h"
#include "runtime/Json.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/runtime/ConfigTestSupport.h"

namespace {

namespace fs = std::filesystem;
using fixtures::ReadFile;
using fixtures::WriteFile;

class ConfigStoreTest : public ConfigFixture {
 protected:
  // The base SetUp has to run first: it registers the defaults, which discards keys outside the
  // table, so the three keys added here would be lost. There is one key per access class, each
  // starting at 1.
  void SetUp() override {
    ConfigFixture::SetUp();
    RegisterConfigDefault("t_user", Value(1), ConfigAccess::User);
    RegisterConfigDefault("t_runtime", Value(1), ConfigAccess::RunTimeOnly);
    RegisterConfigDefault("t_fixed", Value(1), ConfigAccess::Fixed);
  }

  Value Get(const std::string& key) {
    Value v;
    EXPECT_TRUE(LoadAttribute(key, v)) << key;
    return v;
  }

  // The document a file holds, read back with the system's own reader.
  Value ReadDoc(const std::string& file) { return Value::parse(ReadFile(file)); }

  // The names in the test's folder.
  std::set<std::string> FolderEntries() const {
    std::set<std::string> names;
    // Whole sets of names are compared, so a temporary file left behind by a save shows up
    // whatever it is called.
    for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
    return names;
  }
};

// Conversion happens on reading, towards the type of the output: "12abc" gives 12 from its leading
// digits, and 2.75 read as an int is cut to 2. None of these conversions writes a console line.
TEST_F(ConfigStoreTest, LoadAttributeConvertsTheStoredValue) {
  RegisterConfigDefault("t_text", Value("12abc"), ConfigAccess::User);
  RegisterConfigDefault("t_double", Value(2.75), ConfigAccess::User);
  int i = -1;
  EXPECT_TRUE(LoadAttribute("t_text", i));
  EXPECT_EQ(i, 12);
  bool b = false;
  EXPECT_TRUE(LoadAttribute("t_text", b));
  EXPECT_TRUE(b);
  std::string s;
  EXPECT_TRUE(LoadAttribute("t_double", s));
  EXPECT_EQ(s, "2.75");
  EXPECT_TRUE(LoadAttribute("t_double", i));
  EXPECT_EQ(i, 2);
  float f = 0;
  EXPECT_TRUE(LoadAttribute("t_double", f));
  EXPECT_EQ(f, 2.75f);
  double d = 0;
  EXPECT_TRUE(LoadAttribute("t_text", d));
  EXPECT_EQ(d, 12.0);
  EXPECT_TRUE(lines.empty());
}

TEST_F(ConfigStoreTest, LoadAttributeOfAnUnregisteredKeyKeepsTheOutput) {
  // Preset to a value no default supplies, so an output overwritten by the failed load would be
  // noticed.
  int i = 77;
  EXPECT_FALSE(LoadAttribute("no_such_key", i));
  EXPECT_EQ(i, 77);
  Value v("keep");
  EXPECT_FALSE(LoadAttribute("other_key", v));
  EXPECT_EQ(v.toString(), "keep");
  EXPECT_EQ(lines, (std::vector<std::string>{"Error loading attribute <no_such_key>",
                                             "Error loading attribute <other_key>"}));
}

// User keys accept both kinds of change, run-time-only keys accept only unpersisted ones, and
// fixed or unregistered keys accept none. A refusal must leave no trace: the value stays, no
// callback runs and nothing is recorded.
TEST_F(ConfigStoreTest, SetConfigValueFollowsTheAccessClass) {
  struct Case {
    const char* key;
    bool persist;
    bool result;
    bool changed;
    bool recorded;
  };
  const Case cases[] = {
      {"t_user", true, true, true, true},         {"t_user", false, true, true, false},
      {"t_runtime", true, false, false, false},   {"t_runtime", false, true, true, false},
      {"t_fixed", true, false, false, false},     {"t_fixed", false, false, false, false},
      {"t_unregistered", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.persist ? " persist" : ""));
    // Starts each case from the value 1 with no recorded changes. This also drops the three test
    // keys, so they are registered again.
    RegisterConfigDefaults();
    RegisterConfigDefault("t_user", Value(1), ConfigAccess::User);
    RegisterConfigDefault("t_runtime", Value(1), ConfigAccess::RunTimeOnly);
    RegisterConfigDefault("t_fixed", Value(1), ConfigAccess::Fixed);
    // The "cb" of the previous case survives registration and may have been called meanwhile.
    // Adding it again under the same name replaces it, so one change still gives one call.
    calls.clear();
    AddRecordingCallback("cb");
    EXPECT_EQ(SetConfigValue(c.key, Value(2), c.persist), c.result);
    int now = 0;
    bool registered = GetConfigStore().LoadAttribute(c.key, now);
    // Three outcomes are possible: 2 after an accepted change, 1 for a refused registered key, and
    // 0, the initial value of now, when the key has no entry.
    EXPECT_EQ(now, c.changed ? 2 : (registered ? 1 : 0));
    EXPECT_EQ(calls.size(), c.changed ? 1u : 0u);
    EXPECT_EQ(GetConfigStore().PersistedChanges().count(c.key), c.recorded ? 1u : 0u);
  }
  // An unregistered key gets no entry.
  lines.clear();
  int v = 0;
  EXPECT_FALSE(LoadAttribute("t_unregistered", v));
  EXPECT_EQ(lines.size(), 1u);
}

// Old and new values are compared by their printed text. 2 and 2.0 both print as 2, and at six
// digits 0.1234567 and 0.1234568 both print as 0.123457. The call returns true, but the old value
// stays, no callback runs and nothing is recorded.
TEST_F(ConfigStoreTest, AValueThatPrintsAlikeIsNoChange) {
  RegisterConfigDefault("t_two", Value(2), ConfigAccess::User);
  RegisterConfigDefault("t_fraction", Value(0.1234567), ConfigAccess::User);
  AddRecordingCallback("cb");
  EXPECT_TRUE(SetConfigValue("t_two", Value(2.0), true));
  EXPECT_TRUE(SetConfigValue("t_fraction", Value(0.1234568), true));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(GetConfigStore().PersistedChanges().empty());
  // The stored value is still the integer, so the equal-looking 2.0 was dropped and not swapped
  // in.
  EXPECT_TRUE(Get("t_two").isInt());
  EXPECT_TRUE(SetConfigValue("t_two", Value("2"), true));  // the string prints with quotes
  // The recording callback uses toString(), which leaves out the quotes that made the two values
  // differ.
  EXPECT_EQ(calls, std::vector<std::string>{"cb:t_two=2"});
}

// JSON has no notation for NaN or infinity, so such a value could not be written to a file. Arrays
// and objects are searched too, and the refusal holds even for changes that are not persisted.
TEST_F(ConfigStoreTest, NonFiniteDoublesAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  AddRecordingCallback("cb");
  const Value refused[] = {Value(std::nan("")), Value(inf), Value(-inf),
                           Value(Value::Array{Value(1.0), Value(inf)}),
                           Value(Value::Object{{"x", Value(std::nan(""))}})};
  for (const Value& v : refused) {
    EXPECT_FALSE(SetConfigValue("t_user", v, true));
    EXPECT_FALSE(SetConfigValue("t_user", v, false));
  }
  EXPECT_EQ(Get("t_user").toString(), "1");
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(GetConfigStore().PersistedChanges().empty());
}

TEST_F(ConfigStoreTest, CallbacksRunInNameOrderAndAreReplacedAndRemovedByName) {
  AddRecordingCallback("b");
  AddRecordingCallback("a");
  EXPECT_TRUE(SetConfigValue("t_user", Value(5), false));
  // "b" was added first, so this order comes from the names and not from the order of adding.
  EXPECT_EQ(calls, (std::vector<std::string>{"a:t_user=5", "b:t_user=5"}));

  calls.clear();
  // Callbacks outlive registration and this one captures the fixture, so it must be removed before
  // the fixture goes. TearDown does that because AddRecordingCallback already noted the name "a".
  AddConfigCallback("a", [this](const std::string& key, const Value&) { calls.push_back("new a:" + key); });
  RemoveConfigCallbacks("b");
  // Removing an unknown name is allowed and leaves the other callbacks alone.
  RemoveConfigCallbacks("never added");
  // An empty callback is refused on adding, so the change below does not try to call it.
  EXPECT_FALSE(AddConfigCallback("empty", ConfigCallback()));
  EXPECT_TRUE(SetConfigValue("t_user", Value(6), false));
  EXPECT_EQ(calls, std::vector<std::string>{"new a:t_user"});
}

TEST_F(ConfigStoreTest, GetAllConfigValuesKeepsOtherMembers) {
  Value::Object all{{"zz_other", Value("kept")}, {"t_user", Value("overwritten")}};
  GetAllConfigValues(all);
  EXPECT_EQ(all.at("zz_other").toString(), "kept");
  EXPECT_EQ(all.at("t_user").toString(), "1");
  EXPECT_EQ(all.at("camera_mode").toString(), "HVGA");
  // The four extra members are the three keys added in SetUp and zz_other; t_user was there
  // already and is only overwritten.
  EXPECT_EQ(all.size(), ConfigDefaultsTable().size() + 4);
}

// Registering an existing key replaces its access class along with its value: a User key becomes
// Fixed here, and a change accepted before is now refused.
TEST_F(ConfigStoreTest, RegisterConfigDefaultReplacesValueAndClass) {
  RegisterConfigDefault("t_user", Value("x"), ConfigAccess::Fixed);
  EXPECT_EQ(Get("t_user").toString(), "x");
  EXPECT_FALSE(SetConfigValue("t_user", Value("y"), false));
}

TEST_F(ConfigStoreTest, SaveWithoutChangesOrFileTouchesNothing) {
  const std::string file = File("config.json");
  WriteFile(file, "{\"configuration\": {\"t_user\": 9}}");
  RegisterConfigFile(file, "configuration");
  // Nothing has been recorded, so the save returns false and does not even reformat the file. The
  // 9 in it is not picked up either, since RegisterConfigFile only names the file for later saves.
  EXPECT_FALSE(SaveConfig("configuration"));
  EXPECT_EQ(ReadFile(file), "{\"configuration\": {\"t_user\": 9}}");
  EXPECT_EQ(FolderEntries(), std::set<std::string>{"config.json"});

  RegisterConfigDefaults();  // forgets the file
  RegisterConfigDefault("t_user", Value(1), ConfigAccess::User);
  // With a change recorded, the missing file is the only reason left for the save below to fail.
  ASSERT_TRUE(SetConfigValue("t_user", Value(3), true));
  EXPECT_FALSE(SaveConfig("configuration"));
  EXPECT_EQ(ReadFile(file), "{\"configuration\": {\"t_user\": 9}}");
}

// The section is rebuilt from the recorded changes and not merged, so stale_key disappears from
// it. Members outside the section are carried over from the file as it was.
TEST_F(ConfigStoreTest, SaveWritesExactlyThePersistedChangesAndKeepsOtherMembers) {
  const std::string file = File("config.json");
  WriteFile(file,
            "{\"other\": {\"keep\": [1, \"two\"]}, \"configuration\": {\"t_user\": 1, \"stale_key\": 5}, "
            "\"zlast\": true}");
  RegisterConfigFile(file, "configuration");
  ASSERT_TRUE(SetConfigValue("t_user", Value(0.1 + 0.2), true));
  ASSERT_TRUE(SetConfigValue("t_runtime", Value(8), false));   // not persisted
  ASSERT_TRUE(SetConfigValue("websockets_port", Value(7000), true));
  ASSERT_TRUE(SetConfigValue("websockets_port", Value(7001), true));  // the last one counts
  ASSERT_TRUE(SaveConfig("configuration"));

  EXPECT_EQ(FolderEntries(), std::set<std::string>{"config.json"});
  Value doc = ReadDoc(file);
  ASSERT_TRUE(doc.isObject());
  EXPECT_EQ(WriteJsonString(doc.get("other"), false, false), "{\"keep\":[1,\"two\"]}");
  EXPECT_TRUE(doc.get("zlast").toBool());
  Value section = doc.get("configuration");
  ASSERT_TRUE(section.isObject());
  // t_user and websockets_port only: t_runtime was changed without persisting, and stale_key was
  // never a recorded change.
  EXPECT_EQ(section.as<Value::Object>()->size(), 2u);
  EXPECT_EQ(section.get("t_user").toDouble(), 0.1 + 0.2);  // exact, not six digits
  EXPECT_EQ(section.get("websockets_port").toInt(), 7001);
  // The file is the pretty form.
  EXPECT_EQ(ReadFile(file), WriteJsonString(doc, false, true));
}

// Text that does not parse, a document that is not an object and an empty file all count as having
// nothing to keep, so the save starts a new document.
TEST_F(ConfigStoreTest, SaveReplacesAFileThatHoldsNoObject) {
  const char* contents[] = {"{ not json", "[1, 2]", ""};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    const std::string file = File("broken.json");
    WriteFile(file, content);
    RegisterConfigFile(file, "configuration");
    // From the second round on the value is already 4, so this changes nothing. The save still has
    // something to write because recorded changes are not cleared by saving.
    ASSERT_TRUE(SetConfigValue("t_user", Value(4), true));
    ASSERT_TRUE(SaveConfig("configuration"));
    EXPECT_EQ(ReadFile(file), "{\n  \"configuration\": {\n    \"t_user\": 4\n  }\n}");
  }
}

TEST_F(ConfigStoreTest, FailedSaveKeepsTheFileAndLeavesNoTemporary) {
  const std::string original = "{\"configuration\": {\"t_user\": 9}}";
  // Recorded once for all the attempts below; without it each save would return false before
  // trying to write.
  ASSERT_TRUE(SetConfigValue("t_user", Value(3), true));

  // The temporary file cannot be created: the file's name is as long as a
  // name may be, so any longer name beside it is refused.
  const std::string file = File(std::string(250, 'c') + ".json");
  WriteFile(file, original);
  RegisterConfigFile(file, "configuration");
  EXPECT_FALSE(SaveConfig("configuration"));
  EXPECT_EQ(ReadFile(file), original);
  EXPECT_EQ(FolderEntries(), std::set<std::string>{fs::path(file).filename().string()});

  // The rename fails: the target is a folder.
  const std::string folder = File("folder.json");
  fs::create_directory(folder);
  RegisterConfigFile(folder, "configuration");
  EXPECT_FALSE(SaveConfig("configuration"));
  EXPECT_TRUE(fs::is_directory(folder));
  // Here the temporary file could be created and only the last step failed, so this shows that it
  // is removed again.
  EXPECT_EQ(FolderEntries(), (std::set<std::string>{fs::path(file).filename().string(), "folder.json"}));

  // The folder of the file does not exist.
  RegisterConfigFile(File("missing/config.json"), "configuration");
  // A missing parent folder is an error; the save does not create it.
  EXPECT_FALSE(SaveConfig("configuration"));
}

// What a replaced file's permissions become: those it had (whatever the
// umask), 0600 for a new one.
TEST(ReplaceFileContent, KeepsTheReplacedFilesModeAndMakesNewFilesPrivate) {
  struct Case {
    std::optional<mode_t> before;  // none: no file yet
    mode_t after;
  };
  // 0400 shows that a file its owner cannot write is still replaced: renaming over it needs write
  // permission on the folder, not on the file.
  const Case cases[] = {{0600, 0600}, {0640, 0640}, {0644, 0644}, {0400, 0400}, {std::nullopt, 0600}};
  // With a umask of 0 a plain create would give 0666.
  struct UmaskZero {
    // The umask belongs to the whole process, so the destructor puts it back, also when an ASSERT
    // leaves the test early.
    mode_t previous = ::umask(0);
    ~UmaskZero() { ::umask(previous); }
  } umaskZero;
  for (const Case& c : cases) {
    // The mode appears in decimal in a failure message: 0600 is shown as 384.
    SCOPED_TRACE(c.before ? std::to_string(*c.before) : "new");
    // A new folder for each case, so the case without a file really has none and the count of
    // entries below starts from zero.
    fixtures::TempDir dir;
    const std::string file = (dir / "settings.json").string();
    if (c.before) {
      WriteFile(file, "old");
      // Comes after the write, because 0400 would bar an ordinary user from writing the file.
      // chmod sets the exact bits whatever the umask.
      ASSERT_EQ(::chmod(file.c_str(), *c.before), 0);
    }
    ASSERT_TRUE(ReplaceFileContent(file, "new text"));
    EXPECT_EQ(ReadFile(file), "new text");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // st_mode also holds the file type; the mask leaves the permission, set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, c.after);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

// Links planted where a temporary file might go are not followed: the file
// they point at keeps its content, and each save makes a file of its own.
TEST(ReplaceFileContent, FollowsNoPlantedLink) {
  fixtures::TempDir dir;
  const std::string file = (dir / "settings.json").string();
  const std::string victim = (dir / "victim").string();
  WriteFile(victim, "keep me");
  WriteFile(file, "old");
  fs::create_symlink(victim, file + ".tmp");
  // Repeated because the link stays in place: each save has to get past it again, not just the
  // first one.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ReplaceFileContent(file, "text " + std::to_string(i)));
    EXPECT_EQ(ReadFile(file), "text " + std::to_string(i));
  }
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(file + ".tmp"));
  // The settings file, the victim and the link; no temporary file of the three saves remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

// Every failed write goes to the save-failure handler with the file and the
// system's reason, also one made on the writer thread; a save with nothing
// to write is no failure.
TEST_F(ConfigStoreTest, AFailedWriteTellsTheHandlerTheFileAndTheReason) {
  // The second failure is reported on the writer thread, so the handler locks before it appends to
  // the shared list.
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> failures;
  GetConfigStore().SetSaveFailureHandler([&](const std::string& file, const std::string& reason) {
    std::lock_guard<std::mutex> hold(lock);
    failures.emplace_back(file, reason);
  });
  const std::string missing = File("missing/config.json");
  RegisterConfigFile(missing, "configuration");
  // False is returned here as well, so the return value alone does not tell a failed write from
  // one that was not needed; the handler does.
  EXPECT_FALSE(SaveConfig("configuration")) << "nothing to save";
  EXPECT_TRUE(failures.empty());

  ASSERT_TRUE(SetConfigValue("t_user", Value(3), true));
  EXPECT_FALSE(SaveConfig("configuration"));
  const std::string folder = File("folder.json");
  fs::create_directory(folder);
  RegisterConfigFile(folder, "configuration");
  RequestConfigSave("configuration");
  // Waits for the writer, so the second failure is in the list before it is read below.
  FlushConfigSaves();
  // The handler refers to local variables while the store lives on after the test, so it is taken
  // out before the ASSERT below can return.
  GetConfigStore().SetSaveFailureHandler(SaveFailureHandler());
  const auto text = [](int error) { return std::error_code(error, std::generic_category()).message(); };
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0], std::make_pair(missing, text(ENOENT)));
  // Renaming a file onto a folder fails with EISDIR; the missing parent folder above gives ENOENT.
  EXPECT_EQ(failures[1], std::make_pair(folder, text(EISDIR)));
}

// The store must not hold the lock on its settings while it reads or writes a file. A save is
// parked inside its read, and another thread then has to get through a load and a change.
TEST_F(ConfigStoreTest, SettingsStayReadableWhileASaveWaitsForTheDisk) {
  ASSERT_TRUE(SetConfigValue("t_user", Value(3), true));
  // The file is a FIFO: the save's read of it waits until a writer opens it.
  const std::string file = File("config.json");
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  RegisterConfigFile(file, "configuration");
  std::atomic<bool> saveDone{false};
  std::thread saver([&] {
    SaveConfig("configuration");
    saveDone = true;
  });
  // Gives the saver time to reach the blocking open, so that the check below finds it stuck there.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(saveDone);  // stuck in the read
  // Reading and changing settings go on meanwhile.
  std::atomic<bool> readDone{false};
  std::thread reader([&] {
    Value v;
    LoadAttribute("t_user", v);
    SetConfigValue("t_runtime", Value(2), false);
    readDone = true;
  });
  // Waits up to 500 times 10 ms, about five seconds, and stops as soon as the reader is done. A
  // blocked reader thus gives a failed check, and the save is still let through afterwards so both
  // threads can be joined.
  for (int i = 0; i < 500 && !readDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(readDone);
  // Let the save through: open the FIFO and give it a document.
  { std::ofstream(file, std::ios::binary) << "{\"other\": 1}"; }
  // The stream above is a temporary, closed at the end of its statement, so the save meets the end
  // of the input and can go on.
  saver.join();
  reader.join();
  // Does not block, because the save has put a regular file in place of the FIFO.
  const Value doc = ReadDoc(file);
  EXPECT_EQ(doc.get("configuration").get("t_user").toInt(), 3) << ReadFile(file);
  EXPECT_EQ(doc.get("other").toInt(), 1);
}

TEST_F(ConfigStoreTest, RequestedSavesAreWrittenByTheWriterAndFlushed) {
  const std::string file = File("config.json");
  RegisterConfigFile(file, "configuration");
  // A flush with no save requested has to return and not wait for one.
  FlushConfigSaves();
  for (int i = 1; i <= 30; ++i) {
    ASSERT_TRUE(SetConfigValue("t_user", Value(i), true));
    RequestConfigSave("configuration");
  }
  // Requests are not tied to separate writes here; what counts is that after the flush the file
  // holds the last value, 30.
  FlushConfigSaves();
  EXPECT_EQ(ReadDoc(file).get("configuration").get("t_user").toInt(), 30);
  EXPECT_EQ(FolderEntries(), std::set<std::string>{"config.json"});
}

// One section can have several files. Its own saves go to the file registered last, while a
// section without a file falls back to the first file of the default section.
TEST_F(ConfigStoreTest, SectionFilesAndTheDefaultSection) {
  const std::string first = File("first.json");
  const std::string second = File("second.json");
  RegisterConfigFile(first, "configuration");
  RegisterConfigFile(second, "configuration");
  ASSERT_TRUE(SetConfigValue("t_user", Value(2), true));
  ASSERT_TRUE(SaveConfig("configuration"));  // the section's latest file
  EXPECT_EQ(ReadDoc(second).get("configuration").get("t_user").toInt(), 2);
  EXPECT_FALSE(fs::exists(first));
  // The change already saved to the second file is still recorded, so it is written again here,
  // under the name of the section asked for.
  ASSERT_TRUE(SaveConfig("elsewhere"));  // no file of its own: the default section's, the first one
  EXPECT_EQ(ReadDoc(first).get("elsewhere").get("t_user").toInt(), 2);
}

// Refused members do not make the load fail: it returns true, applies the rest and names what it
// left out. The lines for invalid keys come in name order, t_fixed before unknown_key, although
// the file has them the other way round.
TEST_F(ConfigStoreTest, LoadAppliesTheSectionAndRecordsChanges) {
  const std::string file = File("config.json");
  WriteFile(file, R"({"configuration": {
      "t_user": 1,
      "websockets_port": 7002,
      "unknown_key": 3,
      "debug_output_level": 1,
      "camera_specification_0": "recording.bin",
      "t_fixed": 2,
      "camera_mode": "VGA"
    }, "other": 5})");
  AddRecordingCallback("cb");
  EXPECT_TRUE(LoadConfigFile(file, "configuration"));
  // Each refused key is named once: the run-time-only ones together, with
  // the file, as settings a file never gives; the others as invalid.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Ignoring invalid attribute: t_fixed",
                       "Ignoring invalid attribute: unknown_key",
                       "Ignoring run-time-only settings of " + file +
                           " (never taken from a file): camera_specification_0, debug_output_level",
                   }));
  EXPECT_EQ(Get("camera_specification_0").toString(), "");
  EXPECT_EQ(Get("websockets_port").toInt(), 7002);
  EXPECT_EQ(Get("debug_output_level").toInt(), 3);
  int32_t w = 0, h = 0, factor = 0;
  GetImageSize(&w, &h, &factor);
  // Loading applies the mode by itself: VGA is 480 high, where the registered HVGA had 240.
  EXPECT_EQ(h, 480);
  // Members equal to the current value are not recorded.
  Value::Object persisted = GetConfigStore().PersistedChanges();
  // Of the seven members, four are refused or unknown and t_user equals its current value, which
  // leaves two.
  EXPECT_EQ(persisted.size(), 2u);
  EXPECT_EQ(persisted.count("camera_mode"), 1u);
  EXPECT_EQ(persisted.count("websockets_port"), 1u);
}

// A file that is there but gives no settings says so once, naming itself;
// a missing file is no news.
TEST_F(ConfigStoreTest, LoadFailuresChangeNothingButRegisterTheFile) {
  const std::string notAnObject = ": it does not hold a JSON object";
  const std::string noSection =
      ": it holds no object \"configuration\" (the settings go in {\"configuration\": {...}})";
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string why;      // after "No settings taken from <file>"; empty: no line
  };
  const Case cases[] = {
      {"missing file", nullptr, ""},
      {"empty file", "", notAnObject},
      {"invalid JSON", "{\"configuration\": {\"t_user\": 5", notAnObject},
      {"not an object", "[{\"configuration\": {\"t_user\": 5}}]", notAnObject},
      {"no section", "{\"other\": {\"t_user\": 5}}", noSection},
      {"settings without the section", "{\"t_user\": 5, \"camera_type\": \"DUMP\"}", noSection},
      {"section not an object", "{\"configuration\": [5]}", noSection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the value, recorded changes and file of the previous case, so a setting taken from
    // this file by mistake would be seen.
    RegisterConfigDefaults();
    RegisterConfigDefault("t_user", Value(1), ConfigAccess::User);
    const std::string file = File(std::string(c.name) + ".json");
    if (c.content) WriteFile(file, c.content);
    lines.clear();
    EXPECT_FALSE(LoadConfigFile(file, "configuration"));
    EXPECT_EQ(lines, c.why.empty() ? std::vector<std::string>{}
                                   : std::vector<std::string>{"No settings taken from " + file + c.why});
    // Two of the cases carry settings outside the section, such as camera_type "DUMP"; both values
    // must still be the defaults.
    EXPECT_EQ(Get("t_user").toInt(), 1);
    EXPECT_EQ(Get("camera_type").toString(), "UVCI");
    // Later saves go to the file all the same.
    ASSERT_TRUE(SetConfigValue("t_user", Value(6), true));
    // Works for each case: the missing file is created, and the unusable ones are rewritten with
    // the section the loader expects.
    ASSERT_TRUE(SaveConfig("configuration"));
    EXPECT_EQ(ReadDoc(file).get("configuration").get("t_user").toInt(), 6);
  }
}

TEST_F(ConfigStoreTest, ConfigJsonRoundTrip) {
  const std::string file = File("config.json");
  WriteFile(file, "{\"configuration\": {\"camera_mode\": \"QVGA\"}, \"plugins\": [\"p\"]}");
  ASSERT_TRUE(LoadConfigFile(file, "configuration"));
  ASSERT_TRUE(SetConfigValue("touch_plane_threshold", Value(0.123456789012), true));
  // Quotes and a control character have to be escaped in JSON, so this tests the writer's escaping
  // and the reader's decoding together.
  ASSERT_TRUE(SetConfigValue("server_connect_ip", Value("host/\"name\"\x01"), true));
  // One third has no finite decimal form, so only a writer that gives enough digits brings back
  // the same double.
  ASSERT_TRUE(SetConfigValue("screen_calibration1", Value(Value::Array{Value(1.0 / 3.0), Value(-2)}), true));
  ASSERT_TRUE(SaveConfig("configuration"));
  const std::string saved = ReadFile(file);

  // Resets all values, so what is compared below can only come from the file.
  RegisterConfigDefaults();
  ASSERT_TRUE(LoadConfigFile(file, "configuration"));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(GetCameraMode(), CameraMode::QVGA);
  EXPECT_EQ(Get("touch_plane_threshold").toDouble(), 0.123456789012);
  EXPECT_EQ(Get("server_connect_ip").toString(), "host/\"name\"\x01");
  EXPECT_EQ((*Get("screen_calibration1").as<Value::Array>())[0].toDouble(), 1.0 / 3.0);
  // camera_mode from the original file and the three settings changed above. Loaded values have to
  // count as changes, or the next save, which rebuilds the section, would leave them out.
  EXPECT_EQ(GetConfigStore().PersistedChanges().size(), 4u);
  // Saving what was loaded gives the same file.
  ASSERT_TRUE(SaveConfig("configuration"));
  EXPECT_EQ(ReadFile(file), saved);
  EXPECT_EQ(ReadDoc(file).get("plugins").toString(), "[p]");
}

// The three pairs differ in each number, so a setter writing to the wrong pair or swapping width
// and height would show. Setting 100x50 also moves the size factor from the 2 of HVGA to 1.
TEST_F(ConfigStoreTest, ImageGeometryAccessors) {
  SetImageSize(100, 50);
  SetSourceImageSize(200, 60);
  SetCalibImageSize(300, 70);
  ImageGeometry g = GetImageGeometry();
  EXPECT_EQ(g.imageWidth, 100);
  EXPECT_EQ(g.imageHeight, 50);
  EXPECT_EQ(g.sizeFactor, 1);
  EXPECT_EQ(g.sourceWidth, 200);
  EXPECT_EQ(g.sourceHeight, 60);
  EXPECT_EQ(g.calibWidth, 300);
  EXPECT_EQ(g.calibHeight, 70);
  int32_t w = 0;
  // Outputs that are not wanted may be null; the others are still filled.
  GetImageSize(&w, nullptr, nullptr);
  EXPECT_EQ(w, 100);
}

}  // namespace
