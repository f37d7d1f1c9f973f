// The plug-in host as the client library's listener, against the service
// host serving a generated recording: the example plug-in, built against an
// install, places its overlay where its mapping puts the scene's frontmost
// fingertip.
#ifdef SERVICE_PROGRAM

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "AppFakes.h"
#include "ListenerTestSupport.h"
#include "app/plugins/LegacyListener.h"
#include "client/Hooks.h"
#include "tests/fixtures/ExampleBuild.h"
#include "tests/fixtures/ServiceProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kDesktopWidth = 1600, kDesktopHeight = 1000;  // the fake overlays' display

// Where the example plug-in's mapping puts a tip (millimetres): x from -150
// to 150 mm across the desktop, y from 350 down to 100 mm, clamped.
std::pair<double, double> DesktopPixel(const scenegen::Vec3& tip) {
  const double x = std::clamp((tip.x() + 150.0) / 300.0 * kDesktopWidth, 0.0, kDesktopWidth - 1.0);
  const double y = std::clamp((350.0 - tip.y()) / 250.0 * kDesktopHeight, 0.0, kDesktopHeight - 1.0);
  return {x, y};
}

TEST(PluginService, TheExamplePluginPlacesItsOverlayAtTheFrontmostFingertip) {
  apptest::PluginFolder folder;
  const std::string recording = (folder.path() / "scene.bin").string();
  std::string error;
  ASSERT_TRUE(fixtures::WriteServiceRecording(recording, error)) << error;
  Value header;
  std::vector<scenegen::FrameTruth> truth;
  ASSERT_TRUE(scenegen::ReadTruthFile(scenegen::DefaultTruthPath(recording), header, truth, error)) << error;

  // The example as its author builds it: against an install of the library.
  const fixtures::ExampleBuild& example = fixtures::BuiltExample("output_plugin", "-DCMAKE_CXX_STANDARD=14");
  ASSERT_TRUE(example.ok) << example.log;
  folder.copyFile((example.folder / "plugins" / "fingertip_overlay.so").string(), "fingertip_overlay.so");
  folder.writeJson(apptest::Document({apptest::Element("", "", "fingertip_overlay.so")}));
  apptest::FakePlatform fake;
  // Image 0: 64 x 64, so its hot spot is (32, 32).
  fake.overlays->files["/images/circle_1_64.png"] =
      DecodedImage{64, 64, std::vector<uint32_t>(64 * 64, 0xFF00FF00)};

  fs::create_directories(folder.path() / "service");
  fixtures::ServiceProcess service(SERVICE_PROGRAM, folder.path() / "service", recording);
  Vorn::SetServicePorts(service.CommandPort(), service.EventPort());
  auto host = std::make_unique<LegacyListener>(folder.json(), fake.make());
  ASSERT_NE(host->entries().at(0).object, nullptr);
  // Passes frames to the host and notes, right after each, the frame and
  // where the plug-in put its window.
  struct Forward final : Vorn::Listener {
    LegacyListener* host = nullptr;
    std::mutex mutex;
    std::vector<std::pair<int64_t, std::pair<int, int>>> seen;
    void onFrame(const Vorn::Controller& controller) override {
      const int64_t timestamp = controller.frame().timestamp();
      host->onFrame(controller);
      // Only when no newer frame came in meanwhile: the plug-in saw this one.
      if (controller.frame().timestamp() != timestamp) return;
      int x = 0, y = 0;
      if (host->outputContext().shownImage(0) != 0 || !host->outputContext().windowPosition(0, x, y)) return;
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back({timestamp, {x, y}});
    }
  } forward;
  forward.host = host.get();
  {
    // Its own link: other tests of this program made one for "localhost"
    // before the service's ports were set.
    Vorn::ControllerInternal controller("127.0.0.1", forward);
    // Up to 30 s: on a loaded machine the service's start and the first
    // frames take a while.
    for (int i = 0; i < 300; ++i) {
      std::this_thread::sleep_for(100ms);
      std::lock_guard<std::mutex> lock(forward.mutex);
      if (forward.seen.size() >= 40) break;
    }
  }
  std::lock_guard<std::mutex> lock(forward.mutex);
  int checked = 0, placed = 0;
  for (const auto& [timestamp, position] : forward.seen) {
    const scenegen::FrameTruth* frame = nullptr;
    for (const auto& t : truth)
      if (t.timestamp == timestamp) frame = &t;
    if (!frame) continue;
    // The frontmost visible tip of the scene: the smallest z.
    std::optional<scenegen::Vec3> front;
    for (const auto& hand : frame->hands)
      if (hand.visible)
        for (const auto& finger : hand.fingers)
          if (!front || finger.tip.z() < front->z()) front = finger.tip;
    for (const auto& tool : frame->tools)
      if (tool.visible && (!front || tool.pointable.tip.z() < front->z())) front = tool.pointable.tip;
    if (!front) continue;
    ++checked;
    const auto [px, py] = DesktopPixel(*front);
    // Image 0's hot spot (32, 32) goes to the pixel; the tracker finds tips
    // within 10 mm of the scene's (53 and 40 pixels).
    if (std::abs(position.first + 32 - px) <= 60 && std::abs(position.second + 32 - py) <= 45) ++placed;
  }
  ASSERT_GE(checked, 10) << "too few frames with a fingertip";
  EXPECT_GE(placed, checked * 9 / 10) << placed << " of " << checked;
  Vorn::SetServicePorts(0, 0);
  host.reset();
}

}  // namespace

#endif  // SERVICE_PROGRAM
