// The fourth trail style, drawn by a test-only program in a window: the raw
// trail in its id colour and the filtered trail in the inverted colour.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/fixtures/XvfbDisplay.h"
#include "tests/viewer/HandviewTestSupport.h"

namespace {

using namespace viewertest;

TEST(FilteredTrailsTest, RawAndInvertedFilteredTrailsAreDrawn) {
  fixtures::XvfbDisplay display;
  if (!display.available()) GTEST_SKIP() << "no X server";
  fixtures::WaitForDisplay();
  fixtures::TempDir dir;
  Program program(FILTERED_TRAILS_PROGRAM, dir.path(), {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
                  dir.path() / "out.txt");
  ASSERT_TRUE(program.started());
  ASSERT_EQ(program.Wait(30 * kSlow), 0) << program.Output();
  std::istringstream out(program.Output());
  std::string word;
  int raw = 0, inverted = 0;
  while (out >> word) {
    if (word == "raw") out >> raw;
    if (word == "inverted") out >> inverted;
  }
  EXPECT_GT(raw, 30) << program.Output();
  EXPECT_GT(inverted, 30) << program.Output();
}

}  // namespace
