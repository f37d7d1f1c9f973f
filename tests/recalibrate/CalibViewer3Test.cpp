// The window's logic without a window: keys, scores, automatic saves, the
// status line, the cursor, the coverage and the background.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "recalibrate/CalibViewer3.h"
#include "tests/fixtures/Fixtures.h"

namespace {

// Feeds a CalibViewer3 keys, scores, target positions and background paths by direct calls, then
// checks what it asks of its callbacks and what its getters report. The fixture installs save,
// revert and quit callbacks that count their calls and answer with whatever outcome the test has
// set. Scores go in through onScore, which can itself trigger a save, so the order of scores
// within a test matters. Tests that need a clean state for each case, or no callbacks, build their
// own viewer instead of using the shared one.
class CalibViewer3Test : public testing::Test {
 protected:
  CalibViewer3Test() {
    // Each test starts from no score and no status.
    viewer.SetSaveCallback([this] {
      ++saves;
      // saveWorks is read when the callback runs, so a test can turn failure on and off between
      // scores. The text after a failure is what the status line shows behind "Not saved: ".
      return WriteOutcome{saveWorks, saveWorks ? "" : "the device did not take the calibration."};
    });
    viewer.SetRevertCallback([this] {
      ++reverts;
      return WriteOutcome{revertWorks, revertWorks ? "" : "the device did not take the change."};
    });
    viewer.SetQuitCallback([this] { ++quits; });
  }
  CalibViewer3 viewer;
  int saves = 0, reverts = 0, quits = 0;
  bool saveWorks = true, revertWorks = true;
};

bool IsSavedStatus(const std::string& s) {
  // "Saved! (at 2013-Feb-03 14:05:09)"
  return s.rfind("Saved! (at ", 0) == 0 && s.size() == 32 && s.back() == ')';
}

TEST_F(CalibViewer3Test, KeysSaveRevertAndQuit) {
  struct Case {
    int score;
    unsigned char key;
    bool works;
    int saves, reverts, quits;
    std::string status;  // "saved" for the time-stamped text
  };
  // Every score here is below 80, so no automatic save adds to the counts. 59 and 60 are the two
  // sides of the limit for a save by hand; a revert works at any score, as the 10 shows. Keys are
  // case-sensitive, and only Esc (27) quits.
  const Case cases[] = {
      {59, 's', true, 0, 0, 0, "Sorry, your score is not high enough."},
      {60, 's', true, 1, 0, 0, "saved"},
      {79, 's', false, 1, 0, 0, "Not saved: the device did not take the calibration."},
      {79, 'S', true, 0, 0, 0, ""},
      {79, 'R', true, 0, 0, 0, ""},
      {10, 'r', true, 0, 1, 0, "Calibration has been reverted."},
      {10, 'r', false, 0, 1, 0, "Not reverted: the device did not take the change."},
      {10, 27, true, 0, 0, 1, ""},
      {10, 'q', true, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, char(c.key)) + " at " + std::to_string(c.score));
    CalibViewer3 fresh;
    int s = 0, r = 0, q = 0;
    fresh.SetSaveCallback([&] {
      // The comma operator counts the call before the outcome is returned, so a refused save still
      // counts as one call.
      return ++s, WriteOutcome{c.works, c.works ? "" : "the device did not take the calibration."};
    });
    fresh.SetRevertCallback([&] {
      return ++r, WriteOutcome{c.works, c.works ? "" : "the device did not take the change."};
    });
    fresh.SetQuitCallback([&] { ++q; });
    fresh.onScore(c.score);
    fresh.HandleKey(c.key);
    EXPECT_EQ(s, c.saves);
    EXPECT_EQ(r, c.reverts);
    EXPECT_EQ(q, c.quits);
    if (c.status == "saved") {
      EXPECT_TRUE(IsSavedStatus(fresh.Status())) << fresh.Status();
    } else {
      EXPECT_EQ(fresh.Status(), c.status);
    }
  }
}

TEST_F(CalibViewer3Test, KeysWithoutCallbacksDoNothing) {
  CalibViewer3 bare;
  // 90 is high enough for both an automatic save and a save by hand, so neither is held back by
  // the score: with no callback, both leave the status empty.
  bare.onScore(90);
  for (int key : {int('s'), int('r'), 27}) bare.HandleKey(static_cast<unsigned char>(key));
  EXPECT_EQ(bare.Status(), "");
}

TEST_F(CalibViewer3Test, SavesByItselfAt80AndThenEveryTwoPoints) {
  // 81 and 83 are only one point above the last save, and the fall back to 82 is no gain on the 82
  // already saved, so those three save nothing.
  for (int score : {79, 80, 81, 82, 83, 82, 84}) viewer.onScore(score);
  EXPECT_EQ(saves, 3);  // at 80, 82 and 84
  EXPECT_EQ(viewer.LastAutoSaveScore(), 84);
  EXPECT_TRUE(IsSavedStatus(viewer.Status()));
  EXPECT_EQ(viewer.Score(), 84);
}

TEST_F(CalibViewer3Test, AFailedAutomaticSaveIsTriedAgain) {
  saveWorks = false;
  viewer.onScore(80);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(viewer.Status(), "Not saved: the device did not take the calibration.");
  // A failure leaves the last saved score at 0, which is why the same 80 tries again; after the
  // success, 81 falls short of 80 + 2.
  EXPECT_EQ(viewer.LastAutoSaveScore(), 0);
  saveWorks = true;
  viewer.onScore(80);
  EXPECT_EQ(saves, 2);
  EXPECT_TRUE(IsSavedStatus(viewer.Status()));
  EXPECT_EQ(viewer.LastAutoSaveScore(), 80);
  viewer.onScore(81);
  EXPECT_EQ(saves, 2);
}

// The automatic save has a callback of its own, which may refuse; the save
// by hand keeps the save callback.
TEST_F(CalibViewer3Test, TheAutomaticSaveGoesThroughItsOwnCallback) {
  int automatic = 0;
  bool allowed = false;
  viewer.SetAutoSaveCallback([&] {
    ++automatic;
    return allowed ? WriteOutcome{true, ""}
                   : WriteOutcome{false, "the calibration in the device fits better."};
  });
  viewer.onScore(80);
  viewer.onScore(81);
  EXPECT_EQ(automatic, 2);  // refused, so tried again at every score from 80 on
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(viewer.Status(), "Not saved: the calibration in the device fits better.");
  EXPECT_EQ(viewer.LastAutoSaveScore(), 0);
  viewer.HandleKey('s');
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(automatic, 2);
  EXPECT_TRUE(IsSavedStatus(viewer.Status()));
  allowed = true;
  // The save by hand at 81 must not move the automatic step. If it did, the next automatic save
  // would come at 83 rather than at 82 and 84.
  for (int score : {82, 83, 84}) viewer.onScore(score);
  EXPECT_EQ(automatic, 4);  // at 82 and 84
  EXPECT_EQ(viewer.LastAutoSaveScore(), 84);
  EXPECT_EQ(saves, 1);
}

TEST_F(CalibViewer3Test, PoorScoresAfterManyFramesSuggestStartingAgain) {
  // One position stands for one frame: 149 are still too few for the suggestion, and the 150th
  // makes it possible.
  std::deque<std::array<double, 2>> positions(149, {320.0, 240.0});
  viewer.RedrawCoverage(positions);
  viewer.onScore(5);
  EXPECT_EQ(viewer.Status(), "");
  positions.push_back({320.0, 240.0});
  viewer.RedrawCoverage(positions);
  viewer.onScore(9);
  EXPECT_EQ(viewer.Status(), "Close and try again? :(");
  viewer.onScore(10);
  EXPECT_EQ(viewer.Status(), "Close and try again? :(");  // kept until something else is said
  EXPECT_EQ(saves, 0);
}

TEST_F(CalibViewer3Test, CoverageClearsDiscsOfRadius60AroundThePositions) {
  EXPECT_EQ(viewer.Width(), 960);
  EXPECT_EQ(viewer.Height(), 720);
  auto cleared = [](const FastImage& c) {
    int n = 0;
    // The comparison adds 1 for each pixel at 0, the value of a cleared pixel; 255 is uncovered
    // ground.
    for (std::size_t i = 0; i < std::size_t(c.width) * c.height; ++i) n += c.data[i] == 0;
    return n;
  };
  auto at = [](const FastImage& c, int x, int y) { return c.data[std::size_t(y) * c.width + x]; };
  {
    // (100, 100) in the image is (150, 150) in the window.
    viewer.RedrawCoverage({{100.0, 100.0}});
    FastImage c = viewer.CopyCoverage();
    // About 11310 pixels, give or take 113, since a disc of whole pixels only approximates the
    // circle's area.
    EXPECT_NEAR(cleared(c), M_PI * 3600, 0.01 * M_PI * 3600);
    EXPECT_EQ(at(c, 150, 150), 0);
    EXPECT_EQ(at(c, 150 + 59, 150), 0);
    EXPECT_EQ(at(c, 150 + 60, 150), 255);
    EXPECT_EQ(at(c, 150, 150 - 59), 0);
    EXPECT_EQ(at(c, 150, 150 - 60), 255);
    // 43 pixels both ways is 60.8 from the centre, 42 both ways is 59.4. The edge itself, at
    // exactly 60, stays uncovered.
    EXPECT_EQ(at(c, 150 + 43, 150 + 43), 255);  // just outside on the diagonal
    EXPECT_EQ(at(c, 150 + 42, 150 + 42), 0);
    c.Release();
  }
  {
    // At (0, 0): a quarter disc in the window's top-left corner.
    viewer.RedrawCoverage({{0.0, 0.0}});
    FastImage c = viewer.CopyCoverage();
    // The row and column through the centre lie wholly inside the window, so the count runs
    // slightly over a quarter of the disc, hence the wider tolerance.
    EXPECT_NEAR(cleared(c), M_PI * 3600 / 4, 0.02 * M_PI * 3600 / 4);
    EXPECT_EQ(at(c, 0, 0), 0);
    EXPECT_EQ(at(c, 59, 0), 0);
    EXPECT_EQ(at(c, 60, 0), 255);
    EXPECT_EQ(at(c, 959, 719), 255);
    c.Release();
  }
  {
    // Redrawn from scratch each time; positions off the window clear nothing.
    viewer.RedrawCoverage({{-500.0, 100.0}, {2000.0, 3000.0}, {std::nan(""), 1.0}});
    FastImage c = viewer.CopyCoverage();
    EXPECT_EQ(cleared(c), 0);
    c.Release();
  }
}

TEST_F(CalibViewer3Test, CursorAndWakeUps) {
  EXPECT_FALSE(viewer.WaitForChange(0));
  viewer.SetCursor(-150, 0);
  EXPECT_TRUE(viewer.WaitForChange(0));
  // A successful wait uses up the change, so a second one finds nothing until the cursor or score
  // is set again.
  EXPECT_FALSE(viewer.WaitForChange(0));
  EXPECT_EQ(viewer.Cursor()[0], -150);
  viewer.onScore(3);
  EXPECT_TRUE(viewer.WaitForChange(0));
}

TEST_F(CalibViewer3Test, BackgroundIsThePictureOrWhite) {
  fixtures::TempDir dir;
  FastImage picture(960, 720);
  // 960 is not a multiple of 251, so neighbouring rows differ and a shifted or flipped picture
  // would fail the comparison. The values stop at 250, so none can pass for the white fallback.
  for (std::size_t i = 0; i < 960u * 720; ++i) picture.data[i] = uint8_t(i % 251);
  ASSERT_TRUE(picture.SaveBmp((dir / "good.bmp").string()));
  FastImage small(320, 240);
  ASSERT_TRUE(small.SaveBmp((dir / "small.bmp").string()));
  fixtures::WriteFile(dir / "broken.bmp", "BM not really");
  struct Case {
    std::string path;
    bool loaded;
  };
  const Case cases[] = {{(dir / "good.bmp").string(), true},
                        {(dir / "small.bmp").string(), false},
                        {(dir / "broken.bmp").string(), false},
                        {(dir / "missing.bmp").string(), false},
                        {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CalibViewer3 v;
    testing::internal::CaptureStderr();
    // A picture that is refused, even a readable one of the wrong size, must still leave a
    // full-size white background.
    EXPECT_EQ(v.Prepare(c.path), c.loaded);
    testing::internal::GetCapturedStderr();
    FastImage b = v.CopyBackground();
    ASSERT_EQ(b.width, 960u);
    ASSERT_EQ(b.height, 720u);
    EXPECT_EQ(std::memcmp(b.data, picture.data, 960 * 720) == 0, c.loaded);
    if (!c.loaded) {
      for (std::size_t i = 0; i < 960u * 720; i += 997) ASSERT_EQ(b.data[i], 255);
    }
    b.Release();
  }
  picture.Release();
  small.Release();
}

TEST(CalibViewer3Static, SaveTimeAndBarColours) {
  // The expected text is this time in UTC.
  EXPECT_EQ(CalibViewer3::SaveTimeText(1359900309), "2013-Feb-03 14:05:09");
  const std::array<uint8_t, 3> red = {255, 64, 64}, yellow = {255, 224, 64}, green = {96, 192, 64};
  EXPECT_EQ(CalibViewer3::BarColour(0), red);
  // The colours change at the same scores that allow a save by hand (60) and start the automatic
  // one (80).
  EXPECT_EQ(CalibViewer3::BarColour(59), red);
  EXPECT_EQ(CalibViewer3::BarColour(60), yellow);
  EXPECT_EQ(CalibViewer3::BarColour(79), yellow);
  EXPECT_EQ(CalibViewer3::BarColour(80), green);
}

}  // namespace
