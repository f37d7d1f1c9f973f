// The output context with fake platform layers: choice of the HID device,
// cursor images, matching of the foreground application, queued overlay
// changes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "AppFakes.h"
#include "ListenerTestSupport.h"
#include "runtime/ConsoleOutput.h"

namespace {

using apptest::Compliant;
using apptest::FakePlatform;

using apptest::ConsoleCapture;

// The tests compare reports by full equality, so the 63 zero bytes after the two set here matter
// as much as those two.
std::vector<uint8_t> FirstReport() {
  std::vector<uint8_t> report(65, 0);
  report[0] = 0x05;
  report[1] = 0x08;
  return report;
}

// One row of the device table. The order of `devices` is the order in which the context meets
// them. A path in `firstSent` may belong to a device that refused the report, since the fake
// records the attempt too.
struct HidCase {
  const char* name;
  std::vector<apptest::FakeHid::Device> devices;
  const char* chosen;                  // path of the device taken; null for none
  std::vector<const char*> firstSent;  // paths that received the first report
};

class HidSelection : public ::testing::TestWithParam<HidCase> {};

// The result of setUp(), hasDevice() and the console line must agree, so each is checked against
// the same condition. For a row with a null `chosen`, setUp() is false and the console carries the
// message.
TEST_P(HidSelection, TakesTheFirstCompliantDeviceThatTakesTheFirstReport) {
  const HidCase& c = GetParam();
  FakePlatform fake;
  fake.hid->devices = c.devices;
  ConsoleCapture console;
  OutputContext context(fake.make());
  EXPECT_EQ(context.setUp(), c.chosen != nullptr);
  EXPECT_EQ(context.hasDevice(), c.chosen != nullptr);
  EXPECT_EQ(console.has("No compliant interfaces found"), c.chosen == nullptr);
  std::set<std::string> sent;
  for (const auto& [path, reports] : fake.hid->writes) {
    // A second entry would mean that a device was tried twice. The assertion also ends the test
    // before reports[0] is read from an empty list.
    ASSERT_EQ(reports.size(), 1u) << path;
    EXPECT_EQ(reports[0], FirstReport()) << path;
    sent.insert(path);
  }
  // Comparing whole sets also catches a device that was written to needlessly: in FirstOfTwo, "b"
  // must get nothing once "a" has taken the report. The order of the writes is not checked here.
  EXPECT_EQ(sent, std::set<std::string>(c.firstSent.begin(), c.firstSent.end()));
  if (c.chosen) {
    // Later reports go to the chosen device only.
    std::vector<uint8_t> report(65, 7);
    // Filled with 7s, this report differs from the first one, so finding it at the back proves
    // that a new write arrived.
    EXPECT_TRUE(context.writeReport(report.data(), report.size()));
    EXPECT_EQ(fake.hid->writes[c.chosen].back(), report);
    // The same buffer one byte short: the length alone makes the context refuse it.
    EXPECT_FALSE(context.writeReport(report.data(), 64)) << "a report is 65 bytes";
  }
}

// With `opens` false the device gets no report at all. With `takes` false it opens and the report
// is recorded, but the write fails, so the search has to go on.
apptest::FakeHid::Device Dev(HidDeviceInfo info, bool opens = true, bool takes = true) {
  return {info, opens, takes};
}

// Compliance rests on vendor 0xF182, product 0x1000 and, where a version is known, its value:
// 0x1001 fails on the product alone and version 2 fails on the version, while an absent version
// passes. NoneCompliant mixes one device of the wrong version with one that refuses the report, so
// "x" is written to although none is chosen. GoogleTest builds the test names from `name`, which
// must therefore be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, HidSelection,
    ::testing::Values(HidCase{"FirstOfTwo", {Dev(Compliant("a")), Dev(Compliant("b"))}, "a", {"a"}},
                      HidCase{"OtherIdentitiesFirst",
                              {Dev({"mouse", 0x046D, 0xC077, uint16_t{1}}),
                               Dev({"other", 0xF182, 0x1001, uint16_t{1}}), Dev(Compliant("c"))},
                              "c",
                              {"c"}},
                      HidCase{"VersionTwoRefused",
                              {Dev({"v2", 0xF182, 0x1000, uint16_t{2}}), Dev(Compliant("ok"))},
                              "ok",
                              {"ok"}},
                      HidCase{"NoVersionMatchedOnVendorAndProduct",
                              {Dev({"uhid", 0xF182, 0x1000, std::nullopt})},
                              "uhid",
                              {"uhid"}},
                      HidCase{"FailedFirstReportTriesTheNext",
                              {Dev(Compliant("broken"), true, false), Dev(Compliant("good"))},
                              "good",
                              {"broken", "good"}},
                      HidCase{"NotOpeningSkipped",
                              {Dev(Compliant("closed"), false), Dev(Compliant("open"))},
                              "open",
                              {"open"}},
                      HidCase{"NoneCompliant",
                              {Dev({"v2", 0xF182, 0x1000, uint16_t{2}}), Dev(Compliant("x"), true, false)},
                              nullptr,
                              {"x"}},
                      HidCase{"NoDevices", {}, nullptr, {}}),
    [](const auto& info) { return info.param.name; });

TEST(OutputContext, WithoutDeviceHasNoWindowsNorImages) {
  FakePlatform fake;
  fake.hid->devices.clear();
  // The image file exists, so the failing image calls below come from the missing device and not
  // from a missing file.
  fake.overlays->files["/images/circle_1_64.png"] = DecodedImage{2, 2, std::vector<uint32_t>(4, 0xFFFFFFFF)};
  OutputContext context(fake.make());
  EXPECT_FALSE(context.setUp());
  EXPECT_TRUE(fake.overlays->windows.empty());
  int w = -1, h = -1;
  EXPECT_FALSE(context.imageSize(0, w, h));
  EXPECT_FALSE(context.showImage(0, 0));
  EXPECT_FALSE(context.moveWindow(0, 1, 1));
  // Refused changes must not leave a task behind, as it would have no window to work on.
  EXPECT_EQ(fake.overlays->tasks.size(), 0u);
  uint8_t report[65] = {};
  EXPECT_FALSE(context.writeReport(report, sizeof report));
}

// The defaults are read without setUp(), so they must be in place once the context is constructed.
TEST(OutputContext, OutputParametersStartAtTheirDefaults) {
  FakePlatform fake;
  OutputContext context(fake.make());
  // The last value is the float nearest to 0.65 widened to double. The comparison is exact, so a
  // context holding the double 0.65 would fail.
  const double expected[7] = {-20.0, 200.0, 0.0, 200.0, 200.0, 200.0, 0.6499999761581421};
  for (int i = 0; i < 7; ++i) {
    // NAN equals nothing, itself included, so a call that returns true without writing the value
    // fails the comparison.
    double value = NAN;
    ASSERT_TRUE(context.outputParameter(i, value));
    EXPECT_EQ(value, expected[i]) << i;
  }
  // Parameter 3 is moved off its default of 200 first; otherwise setDefaults() could do nothing
  // and still pass.
  EXPECT_TRUE(context.setOutputParameter(3, 5.0));
  context.setDefaults();
  double value = 0;
  context.outputParameter(3, value);
  EXPECT_EQ(value, 200.0);
  // Valid indices run from 0 to 6, so 7 and -1 are the nearest ones outside.
  EXPECT_FALSE(context.outputParameter(7, value));
  EXPECT_FALSE(context.setOutputParameter(-1, 1.0));
}

TEST(OutputContext, LoadsThe32ImagesAndMakes32Windows) {
  FakePlatform fake;
  // Image n is n pixels wide and 3 high; number 5 is missing.
  for (int n = 1; n <= 32; ++n)
    if (n != 5)
      fake.overlays->files["/images/circle_" + std::to_string(n) + "_64.png"] =
          DecodedImage{n, 3, std::vector<uint32_t>(static_cast<size_t>(n) * 3, 0xFF102030)};
  // File numbers start at 1 and image indices at 0: file n becomes index n - 1, so the missing
  // number 5 is index 4. The differing widths reveal images stored under the wrong index.
  OutputContext context(fake.make());
  ASSERT_TRUE(context.setUp());
  EXPECT_EQ(fake.overlays->windows.size(), 32u);
  for (int k = 0; k < 32; ++k) {
    int w = -1, h = -1, x = -1, y = -1;
    ASSERT_TRUE(context.imageSize(k, w, h));
    ASSERT_TRUE(context.imageHotSpot(k, x, y));
    // A missing image does not fail setUp() or shift the later ones: its index stays valid, and
    // both queries succeed with zeros.
    if (k == 4) {
      EXPECT_EQ(w, 0);
      EXPECT_EQ(h, 0);
      EXPECT_EQ(x, 0);
    } else {
      EXPECT_EQ(w, k + 1);
      EXPECT_EQ(h, 3);
      // The hot spot is the middle, rounded down: index 6 is 7 pixels wide and gives 3, index 0 is
      // 1 pixel wide and gives 0, and the height of 3 gives 1.
      EXPECT_EQ(x, (k + 1) / 2);
      EXPECT_EQ(y, 1);
    }
    EXPECT_EQ(context.shownImage(k), -1);
    // The image sizes in `w` and `h` are overwritten here by the size of the window's display.
    EXPECT_TRUE(context.displaySize(k, w, h));
    EXPECT_EQ(w, 1600);
    EXPECT_EQ(h, 1000);
  }
  // Windows stay hidden until a plug-in gives them an image.
  for (const auto& window : fake.overlays->windows) EXPECT_TRUE(window->calls.empty());
  double dw = 0, dh = 0;
  context.desktopSize(dw, dh);
  EXPECT_EQ(dw, 1600);
  EXPECT_EQ(dh, 1000);
}

TEST(OutputContext, OverlayChangesAreQueuedInOrderNewestMoveWinning) {
  FakePlatform fake;
  // Only index 0 gets a file. Its width of 4 is what identifies it later in the recorded call
  // "image 4".
  fake.overlays->files["/images/circle_1_64.png"] = DecodedImage{4, 4, std::vector<uint32_t>(16, 0xFFFFFFFF)};
  OutputContext context(fake.make());
  ASSERT_TRUE(context.setUp());
  // Five changes to two windows are interleaved, so that the order within each window can be told
  // from the order of the whole queue.
  EXPECT_TRUE(context.showImage(2, 0));
  EXPECT_TRUE(context.moveWindow(2, 10, 20));
  EXPECT_TRUE(context.moveWindow(3, 1, 1));
  EXPECT_TRUE(context.moveWindow(2, 30, 40));
  EXPECT_TRUE(context.showImage(3, -1));
  // The state is visible at once to every thread; the windows change later.
  EXPECT_EQ(context.shownImage(2), 0);
  int x = 0, y = 0;
  context.windowPosition(2, x, y);
  EXPECT_EQ(x, 30);
  EXPECT_EQ(y, 40);
  EXPECT_TRUE(fake.overlays->windows[2]->calls.empty());
  EXPECT_EQ(fake.overlays->tasks.size(), 1u) << "one task serves every change made before it runs";
  fake.overlays->runTasks();
  // Window 2 was given image 0, then moved to 10,20 and to 30,40. The first move is superseded
  // before the task runs, so a single move is recorded, after the image.
  EXPECT_EQ(fake.overlays->windows[2]->calls, (std::vector<std::string>{"image 4", "move 30 40"}));
  // Image -1 hides the window, and the move requested before it is still carried out.
  EXPECT_EQ(fake.overlays->windows[3]->calls, (std::vector<std::string>{"move 1 1", "hide"}));
  // Out of range.
  EXPECT_FALSE(context.showImage(32, 0));
  EXPECT_FALSE(context.showImage(0, 32));
  // As a window number -1 is refused, although as an image number it is valid and means hidden.
  EXPECT_FALSE(context.showImage(-1, 0));
  EXPECT_FALSE(context.moveWindow(32, 0, 0));
}

// The inner scope destroys the context while its task still waits in the fake, which outlives it.
// The task must notice this by itself instead of reaching into the destroyed context.
TEST(OutputContext, TasksQueuedBeforeTheContextEndsDoNothing) {
  FakePlatform fake;
  {
    OutputContext context(fake.make());
    ASSERT_TRUE(context.setUp());
    context.moveWindow(0, 5, 5);
  }
  // The count of 1 shows that the task really ran, so the empty call list is not due to an empty
  // queue.
  EXPECT_EQ(fake.overlays->runTasks(), 1);
  EXPECT_TRUE(fake.overlays->windows[0]->calls.empty());
}

TEST(OutputContext, DisplayChangesReachEveryWindow) {
  FakePlatform fake;
  OutputContext context(fake.make());
  ASSERT_TRUE(context.setUp());
  // setUp() has to register the handler. Asserting it first keeps the test from calling an empty
  // one.
  ASSERT_TRUE(fake.overlays->displayHandler);
  fake.overlays->displayHandler(1024, 768);
  for (int k = 0; k < 32; ++k) {
    int w = 0, h = 0;
    context.displaySize(k, w, h);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 768);
  }
}

// The entry's texts are what is searched for, and `title` and `fileName` are what the foreground
// window reports.
struct MatchCase {
  const char* name;
  std::string entryTitle, entryApp;
  std::string title, fileName;
  bool matches;
};

class ForegroundMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ForegroundMatching, MatchesTitleAndFileNameAsParts) {
  const MatchCase& c = GetParam();
  FakePlatform fake;
  OutputContext context(fake.make());
  // A first entry that matches nothing seen here, so the cache starts elsewhere.
  context.addApplication("\x01never", "\x01never", 1);
  // 7 is the number the caller attaches to the entry. It differs from the entry's position in the
  // list, so returning the position would fail.
  context.addApplication(c.entryTitle, c.entryApp, 7);
  fake.foreground->set(c.title, c.fileName);
  EXPECT_EQ(context.foregroundApplicationIndex(), c.matches ? 7 : -1);
}

// An entry's text must occur within the window's text, case included: "pai" is found in "xpaint",
// but "Paint Pro" is not found in "Paint". An empty entry text is no wildcard, as it matches an
// empty window text and nothing else. Title and file name must both match.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForegroundMatching,
    ::testing::Values(MatchCase{"Exact", "Editor", "edit", "Editor", "edit", true},
                      MatchCase{"TitlePart", "Paint", "paint", "untitled - Paint", "paint", true},
                      MatchCase{"BothEmpty", "", "", "", "", true},
                      MatchCase{"BothParts", "Paint", "pai", "My Paint Program", "xpaint", true},
                      MatchCase{"TitleCaseDiffers", "paint", "paint", "untitled - Paint", "paint", false},
                      MatchCase{"EmptyAppAgainstKnownFile", "Paint", "", "Paint", "paint", false},
                      MatchCase{"EmptyAppAgainstUnknownFile", "Paint", "", "Paint", "", true},
                      MatchCase{"EmptyTitleAgainstTitle", "", "paint", "Paint", "paint", false},
                      MatchCase{"TitleLongerThanWindow", "Paint Pro", "paint", "Paint", "paint", false},
                      MatchCase{"Utf8Part", "ü", "ed", "Grüße", "editor", true}),
    [](const auto& info) { return info.param.name; });

// The steps build on each other: each expected index depends on the foreground seen before it, so
// they cannot be reordered freely.
TEST(OutputContext, CachesTheIndexUntilTheForegroundChanges) {
  FakePlatform fake;
  OutputContext context(fake.make());
  context.addApplication("", "", 0);
  context.addApplication("Paint", "paint", 1);
  context.addApplication("Editor", "edit", 2);
  // The first entry is cached at start: an empty foreground gives its index.
  EXPECT_EQ(context.foregroundApplicationIndex(), 0);
  fake.foreground->set("Editor", "edit");
  EXPECT_EQ(context.foregroundApplicationIndex(), 2);
  // Without a foreground window the last one seen counts.
  fake.foreground->present = false;
  EXPECT_EQ(context.foregroundApplicationIndex(), 2);
  // Setting new names also makes the window present again; otherwise the index would stay at 2.
  fake.foreground->set("Paint 2", "paint");
  EXPECT_EQ(context.foregroundApplicationIndex(), 1);
  fake.foreground->set("Shell", "bash");
  // A foreground that is present but unknown gives -1 and does not fall back to the last match,
  // unlike an absent one.
  EXPECT_EQ(context.foregroundApplicationIndex(), -1);
}

// Empty names do match an entry with empty texts, so -1 here comes from the list having no entry
// at all.
TEST(OutputContext, AnEmptyListMatchesNothing) {
  FakePlatform fake;
  OutputContext context(fake.make());
  fake.foreground->set("", "");
  EXPECT_EQ(context.foregroundApplicationIndex(), -1);
}

TEST(OutputContext, TextsThatAreNotUtf8NeverMatch) {
  FakePlatform fake;
  OutputContext context(fake.make());
  // The byte 0xff cannot occur in UTF-8, and 0xc3 in the next call is a lead byte without its
  // continuation. One bad text is enough to refuse the entry, whichever of the two it is.
  EXPECT_FALSE(context.addApplication("\xff\xfe", "", 3));
  EXPECT_FALSE(context.addApplication("Ok", "\xc3", 4));
  EXPECT_TRUE(context.addApplication("Grüße", "", 5));
  // These are the very bytes of the refused entry, so a plain byte comparison against a kept entry
  // would have returned 3.
  fake.foreground->set("\xff\xfe", "");
  EXPECT_EQ(context.foregroundApplicationIndex(), -1);
  fake.foreground->set("Ok", "\xc3");
  EXPECT_EQ(context.foregroundApplicationIndex(), -1);
}

TEST(OutputContext, ForegroundWindowNames) {
  FakePlatform fake;
  OutputContext context(fake.make());
  std::string title = "old", file = "old";
  // No window has been set yet, so the call fails and must leave the caller's title as it was.
  EXPECT_FALSE(context.foregroundWindowNames(title, file));
  EXPECT_EQ(title, "old");
  fake.foreground->set("Tïtle", "");
  EXPECT_TRUE(context.foregroundWindowNames(title, file));
  EXPECT_EQ(title, "Tïtle");
  // An unknown file name is no failure: the old text is replaced by an empty one and the call
  // still returns true.
  EXPECT_EQ(file, "");
}

}  // namespace
