// The real Handview under a private X server: spawned in a folder of its own,
// driven with xdotool and checked on screenshots and exit codes.
#pragma once

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/WindowCloseRequest.h"
#include "tests/fixtures/WindowProgram.h"
#include "viewer/DrawingTables.h"

namespace viewertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Vorn Visualizer";
constexpr int kWindowX = 100, kWindowY = 50, kWidth = 1280, kHeight = 800;
constexpr fixtures::ScreenArea kWindow{kWindowX, kWindowY, kWidth, kHeight};

using fixtures::Geometry;
using fixtures::Key;
using fixtures::kSlow;
using fixtures::Pixel;
using fixtures::Program;
using fixtures::SendCloseRequest;
using fixtures::Shell;
using fixtures::Shot;

// A screenshot of the whole screen; pixels read in window coordinates.
inline Shot Screenshot() { return fixtures::Screenshot(kWindow); }

// A colour of the drawing module as the screen shows it.
inline Pixel ToPixel(const Rgb& c) {
  return {int(std::lround(c.r * 255)), int(std::lround(c.g * 255)), int(std::lround(c.b * 255))};
}

// The colours of ids 1 to 199 recomputed from their definition: hues a fifth
// of the circle apart plus a random fifth from MT19937 with seed 5489,
// s = v = 0.75.
inline std::vector<Rgb> IdColoursFromDefinition() {
  std::vector<Rgb> out;
  std::mt19937 generator(5489u);
  double base = 0;
  for (int i = 0; i < 200; ++i) {
    double h = base + 0.2 * (generator() / 4294967296.0);
    if (h > 1) h -= 1;
    base += 0.2;
    if (base > 1) base -= 1;
    if (i > 0) out.push_back(hsvToRgb(static_cast<float>(h * 360), 0.75f, 0.75f));
  }
  return out;
}

// Every id colour as the screen shows it.
inline std::vector<Pixel> IdColourPixels() {
  std::vector<Pixel> out;
  for (const Rgb& c : IdColoursFromDefinition()) out.push_back(ToPixel(c));
  out.push_back({204, 204, 204});  // id 0 and ids of 200 and more
  out.push_back({255, 0, 0});      // negative ids
  return out;
}

// The viewer's window id while it runs; empty when it does not show in time.
inline std::string FindWindow(Program& program, double seconds) {
  return fixtures::FindWindow(program, kTitle, seconds);
}

// A screenshot once the window has drawn its version line.
inline Shot DrawnScreenshot() {
  return fixtures::WaitForShot(
      [](const Shot& shot) {
        return shot.Count({230, 102, 77}, 0, kHeight - 60, 400, kHeight) > 0;
      },
      10 * kSlow, kWindow);
}

// Waits until the picture stands still: every screenshot over `still` (one
// each 100 ms or slower) is the same. That picture, or one that is not ok()
// when the picture keeps changing for `seconds` times kSlow.
inline Shot StillPicture(std::chrono::milliseconds still, double seconds) {
  Shot last = Screenshot();
  auto since = std::chrono::steady_clock::now();
  return fixtures::WaitForShot(
      [&](const Shot& s) {
        const auto now = std::chrono::steady_clock::now();
        if (!last.ok() || s.Differences(last) != 0) since = now;
        last = s;
        return now - since >= still;
      },
      seconds * kSlow, kWindow);
}

// A plain window of one colour above everything, while the object lives.
class ColourWindow {
 public:
  ColourWindow(int x, int y, int width, int height, const char* colour);
  ~ColourWindow();
  ColourWindow(const ColourWindow&) = delete;
  ColourWindow& operator=(const ColourWindow&) = delete;

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace viewertest
