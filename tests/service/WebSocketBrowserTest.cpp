// A web page in headless Chromium connects to the WebSocket server and
// counts the frames it receives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/FrameJson.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/service/BrowserTestSupport.h"
#include "tests/service/WebSocketTestSupport.h"

namespace {

using namespace wstest;
using namespace browsertest;

class WebSocketBrowserTest : public WebSocketFixture {};

TEST_F(WebSocketBrowserTest, HeadlessChromiumCountsFrames) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is missing (scripts/setup installs chromium)";
  const int port = FreePort();
  StartServer(port);

  fixtures::TempDir dir;
  const int frames = 30;
  fixtures::WriteFile(dir / "page.html", Page(port, frames));

  // The feeder broadcasts from its own thread until this is set, because the page may connect at
  // any moment and needs 30 frames after that, not a fixed batch sent up front.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    TrackedPointable tool;
    tool.id = 4;
    tool.tool = true;
    tool.width = 3;
    for (int64_t id = 1; !stop; ++id) {
      // The second argument is 1000 times the id, so it rises with each frame: id 3 goes out with
      // 3000.
      Server()->Broadcast(FrameJsonText(id, id * 1000, {}, {}, {tool}, HandTransform{}));
      std::this_thread::sleep_for(5ms);
    }
  });

  BrowserProcess browser(HeadlessCommand((dir / "page.html").string(), (dir / "profile").string()));
  ASSERT_TRUE(browser.started());
  std::string seen;
  const bool greeted = browser.WaitForLine("\"greeting ", 60s, seen);
  // The short circuit skips the second wait of up to 60 s when no greeting came; `counted` is then
  // false as well.
  const bool counted = greeted && browser.WaitForLine("\"counted " + std::to_string(frames) + " frames\"", 60s, seen);
  // The feeder's lambda holds `stop` by reference, so the thread is joined before that variable
  // goes out of scope.
  stop = true;
  feeder.join();
  EXPECT_TRUE(greeted) << seen;
  EXPECT_NE(seen.find("\"greeting {\"version\":1}\""), std::string::npos) << seen;
  EXPECT_TRUE(counted) << seen;
  EXPECT_EQ(seen.find("bad frame"), std::string::npos) << seen;
}

}  // namespace
