// The debug image viewer in a real window on a private Xvfb display: it
// runs in lockstep with a stand-in for the processing thread over
// "ProcessToImageViewer", and its save key writes the four files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "capture/image/FastImage.h"
#include "runtime/LinkStreams.h"
#include "runtime/LinkTable.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/GlLeakCheck.h"
#include "tests/fixtures/StuckThread.h"
#include "tests/fixtures/TestTime.h"
#include "tests/fixtures/XvfbDisplay.h"
#include "tracking/stereo/EdgePointSet.h"
#include "tracking/stereo/ImageViewer.h"

#include <X11/keysym.h>

#include "tests/tracking/stereo/WindowClose.h"

namespace {

// The processing thread's side of one frame: hand over, notify, and wait
// for the one-byte answer as the processing thread does: for as long as the
// viewer's thread runs (its first frame opens the window, which on a busy
// machine can take many seconds), but no more than two minutes, far above
// any machine's pace, and no longer than the test's waits have left
// (fixtures::kTestWaits): a viewer alive but never answering fails the frame
// with a line instead of holding the test.
testing::AssertionResult SendFrame(LinkHandle link, int32_t counter, const FastImage& left, const FastImage& right,
                                   const EdgePointSet& edges) {
  constexpr auto kBound = std::chrono::seconds(120);
  ImageViewer::SetImages(left, right);
  if (!ImageViewer::Paused()) {
    ImageViewer::LeftEdges().CopyFrom(edges);
    ImageViewer::RightEdges().CopyFrom(edges);
  }
  if (SendFrameNotice(link, 0, counter, 0.0) != kFrameNoticeSize)
    return testing::AssertionFailure() << "frame " << counter << ": the notice could not be sent";
  char answer = 0;
  bool more = false;
  const auto began = std::chrono::steady_clock::now();
  const auto end = fixtures::WaitEnd(kBound);
  for (;;) {
    // The thread's end is read before the link, so that an answer sent
    // just before it ended is still taken.
    const bool alive = ImageViewer::ThreadAlive();
    if (LinkReceiveOn(link, &answer, 1, false, more) == 1) {
      if (answer == 'a') return testing::AssertionSuccess();
      return testing::AssertionFailure() << "frame " << counter << ": the viewer answered '" << answer << "'";
    }
    if (!alive) return testing::AssertionFailure() << "frame " << counter << ": the viewer's thread ended unanswered";
    if (std::chrono::steady_clock::now() > end) {
      const std::string why =
          "frame " + std::to_string(counter) + ": the viewer's thread runs but did not answer " + fixtures::WaitedFor(began);
      fixtures::TeardownWatchdog::Arm(why);
      return testing::AssertionFailure() << why;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Stops the viewer when the test ends, also after a failure: a viewer left
// running would outlive the test's display.
struct ViewerStop {
  ~ViewerStop() { ImageViewer::StopAndWait(10000); }
};

struct Image : FastImage {
  Image(uint32_t w, uint32_t h, uint8_t base) : FastImage(w, h) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) data[y * w + x] = uint8_t(base + (x + y) % 64);
  }
  ~Image() { Release(); }
};

}  // namespace

TEST(ImageViewerTest, LockstepFramesAndSaveKey) {
  fixtures::TeardownWatchdog::Scope watchdog;  // ends a teardown held by a stuck viewer
  fixtures::XvfbDisplay x;
  if (!x.available()) GTEST_SKIP() << "no X server could be started";
  fixtures::TempDir dir;
  fixtures::WorkingDirectory inDir(dir.path());

  LinkInit();
  LinkRegister("", kLinkTransportInProcess, "ProcessToImageViewer", kLinkPatternPair, -1);
  LinkHandle link = LinkOpen("ProcessToImageViewer", kLinkPair);  // binds first, as processing does
  ASSERT_NE(link, nullptr);

  Image left(640, 240, 10), right(640, 240, 90);
  auto edges = std::make_unique<EdgePointSet>();
  edges->count = 3;
  for (int i = 0; i < 3; ++i) {
    edges->x[i] = 100.0f + i, edges->y[i] = 50.0f + i, edges->link1[i] = i < 2 ? i + 1 : -1,
    edges->link2[i] = -1;
    edges->kind[i] = i == 0 ? 0 : 1, edges->contour[i] = 0;
  }
  edges->contour_count = 1;
  edges->contour_start[0] = 0;

  SkipLeakCheckAfterGlWindow();
  ImageViewer::Start();
  ViewerStop stop;
  // Lockstep: every frame is answered once it has been drawn.
  for (int32_t frame = 1; frame <= 5; ++frame) {
    ASSERT_TRUE(SendFrame(link, frame, left, right, *edges));
    EXPECT_EQ(ImageViewer::FrameCounter(), frame);
  }
  EXPECT_TRUE(ImageViewer::Running());
  EXPECT_FALSE(ImageViewer::Paused());

  // "s" pauses the viewer and writes the four files at the next frame.
  ASSERT_TRUE(PressWindowKey("Image Viewer", XK_s));
  for (int32_t frame = 6; frame < 200 && !std::filesystem::exists("contourR.txt"); ++frame) {
    ASSERT_TRUE(SendFrame(link, frame, left, right, *edges));
  }
  EXPECT_TRUE(ImageViewer::Paused());
  for (const char* name : {"camL.bmp", "camR.bmp", "contourL.txt", "contourR.txt"}) {
    EXPECT_TRUE(std::filesystem::exists(name)) << name;
  }
  Image loaded(16, 16, 0);
  ASSERT_TRUE(loaded.LoadBmp("camR.bmp"));
  ASSERT_EQ(loaded.width, 640u);
  EXPECT_EQ(loaded.data[0], right.data[0]);
  EXPECT_EQ(fixtures::ReadFile("contourL.txt"),
            "### Points ### (x, y, link1, link2)\n100 50 1 -1\n101 51 2 -1\n102 52 -1 -1\n");

  // While paused, new images do not reach the viewer.
  Image other(640, 240, 200);
  ASSERT_TRUE(SendFrame(link, 300, other, other, *edges));
  ASSERT_TRUE(PressWindowKey("Image Viewer", XK_s));
  std::filesystem::remove("camL.bmp");
  for (int32_t frame = 301; frame < 400 && !std::filesystem::exists("camL.bmp"); ++frame) {
    ASSERT_TRUE(SendFrame(link, frame, other, other, *edges));
  }
  ASSERT_TRUE(loaded.LoadBmp("camL.bmp"));
  ASSERT_EQ(loaded.width, 640u);
  EXPECT_EQ(loaded.data[0], left.data[0]);

  EXPECT_TRUE(ImageViewer::StopAndWait(10000));
  LinkClose(link);
  // The viewer's pause ended with it: later processing is not held.
  EXPECT_FALSE(ImageViewer::Paused());
}
