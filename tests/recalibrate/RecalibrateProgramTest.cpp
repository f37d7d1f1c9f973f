// The recalibration tool as a user meets it: the real program (and its main
// body against the simulated device streaming the mirror target) under a
// private X display, driven with xdotool and checked on screenshots, on its
// output, on the calibration blocks the device committed and on the tray
// program it starts when it ends (a stub "VornApp" beside the binary).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/image/FastImage.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/TestTime.h"
#include "tests/fixtures/WindowCloseRequest.h"
#include "tests/fixtures/WindowProgram.h"
#include "tests/fixtures/XvfbDisplay.h"
#include "tests/recalibrate/RecalibrateTestSupport.h"
#include "tools/scenegen/MirrorTargetWriter.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace recaltest;
using fixtures::Geometry;
using fixtures::Key;
using fixtures::kSlow;
using fixtures::Program;
using fixtures::Shell;
using fixtures::Shot;

constexpr const char* kTitle = "Vornex Recalibration Tool";
constexpr int kWindowX = 100, kWindowY = 200, kWidth = 960, kHeight = 720;
constexpr fixtures::ScreenArea kWindow{kWindowX, kWindowY, kWidth, kHeight};

// A screenshot; pixels read in window coordinates, y downward.
Shot Screenshot() { return fixtures::Screenshot(kWindow); }

class RecalibrateProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!display_.available()) GTEST_SKIP() << "no X server";
    fixtures::WaitForDisplay();
    fs::create_directory(dir_ / "bin");
    stub_ = dir_ / "vornapp-started";
    // Written whole then renamed, so the test never reads a half-written time.
    const std::string stub = "\"" + stub_.string() + "\"";
    fixtures::WriteFile(dir_ / "bin" / "VornApp",
                        "#!/bin/sh\ndate +%s%N > " + stub + ".tmp && mv " + stub + ".tmp " + stub + "\n");
    fs::permissions(dir_ / "bin" / "VornApp", fs::perms::owner_all);
    FastImage picture;
    ASSERT_TRUE(picture.LoadBmp(std::string(RECALIBRATE_DATA_DIR) + "/Recalibrate.bmp"));
    background_.assign(picture.data, picture.data + std::size_t(kWidth) * kHeight);
    picture.Release();
  }

  // Copies a program into the folder beside the stub tray program.
  std::string Install(const std::string& program) {
    const fs::path target = dir_ / "bin" / fs::path(program).filename();
    fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    return target.string();
  }

  std::unique_ptr<Program> Start(const std::string& program, const std::vector<std::string>& args,
                                 bool window, bool inputPipe = true, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = {std::string("VORN_DATA_DIR=") + RECALIBRATE_DATA_DIR,
                                    "VORN_SIMULATED_DEVICE=1"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // The GL driver keeps its allocations until the process ends.
    if (window) env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    auto p = std::make_unique<Program>(Install(program), args, dir_.path(), env,
                                       inputPipe ? Program::Input::kPipe : Program::Input::kNone,
                                       dir_ / "out.txt");
    EXPECT_TRUE(p->started());
    return p;
  }

  // The window's id, while the program runs.
  static std::string FindWindow(Program& program, double seconds) {
    return fixtures::FindWindow(program, kTitle, seconds);
  }

  // Asks the window to close as a window manager does (WM_DELETE_WINDOW).
  static void RequestClose(const std::string& id) { ASSERT_TRUE(fixtures::SendCloseRequest(std::stoul(id))); }

  // The background as the window shows it where the coverage is 255
  // (not visited) or 0 (visited): blended with alpha 32.
  int Shown(int x, int y, bool visited) const {
    const double b = background_[std::size_t(y) * kWidth + x];
    return int(std::lround(b * (255.0 - 32.0) / 255.0 + (visited ? 0.0 : 32.0)));
  }

  // The score bar's length (window row 670, from x 80) and its colour.
  static int BarLength(const Shot& s, std::array<int, 3>* colour = nullptr) {
    const auto first = s.At(80, 670);
    const bool bar = first == std::array<int, 3>{255, 64, 64} || first == std::array<int, 3>{255, 224, 64} ||
                     first == std::array<int, 3>{96, 192, 64};
    if (!bar) return 0;
    int n = 0;
    while (80 + n < kWidth && s.At(80 + n, 670) == first) ++n;
    if (colour) *colour = first;
    return n;
  }

  // A screenshot once the window has drawn itself (its background is never
  // black); an empty one when it does not in time.
  static Shot DrawnScreenshot() {
    return fixtures::WaitForShot([](const Shot& shot) { return shot.At(20, 20)[0] > 0; }, 10 * kSlow,
                                 kWindow);
  }

  // Pixels of the ring's colour, and their centre.
  static int RingPixels(const Shot& s, double* cx = nullptr, double* cy = nullptr) {
    int n = 0;
    double sx = 0, sy = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        if (s.At(x, y) == std::array<int, 3>{187, 213, 64}) {
          ++n;
          sx += x;
          sy += y;
        }
    if (n > 0 && cx) *cx = sx / n;
    if (n > 0 && cy) *cy = sy / n;
    return n;
  }

  static int RedPixels(const Shot& s, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += s.At(x, y) == std::array<int, 3>{255, 0, 0};
    return n;
  }

  // Whether the stub tray program has written its start time (a shell
  // script: on a busy machine it can take a few seconds to run).
  bool TrayProgramStarted() const {
    for (int i = 0; i < 500 && !fs::exists(stub_); ++i) std::this_thread::sleep_for(20ms);
    return fs::exists(stub_);
  }

  // The tray program started, and after the camera was released.
  void ExpectTrayProgramStartedAfterRelease(Program& p) {
    ASSERT_TRUE(TrayProgramStarted()) << "VornApp was not started";
    const auto released = p.WaitForLine("camera released ", 1);
    if (released) {
      const std::string started = fixtures::ReadFile(stub_);
      EXPECT_GE(std::stoll(started), std::stoll(*released));
    }
  }

  fixtures::XvfbDisplay display_;
  fixtures::TempDir dir_;
  fs::path stub_;
  std::vector<uint8_t> background_;
};

// The "score" lines of the solver so far whose history held `frames` or more.
int ReportsFrom(Program& p, std::size_t frames) {
  std::istringstream in(p.Output());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    int score = 0;
    std::size_t held = 0;
    if (std::sscanf(line.c_str(), "score %d %zu", &score, &held) == 2 && held >= frames) ++count;
  }
  return count;
}

// How a wait while the solver searches ended, and a line that says so.
struct Searched {
  enum Outcome { kDone, kTimeUp, kQuiet, kEnded } outcome = kDone;
  std::string why;
  // The searches went on until the wait ended (done, or its time was up).
  bool SearchesWentOn() const { return outcome == kDone || outcome == kTimeUp; }
};

// Waits while the solver searches, until `done` holds or `searches` more
// searches have reported (kDone). Ends early when none reported for a
// minute (times kSlow: kQuiet) or the program ended (kEnded), and after
// 150 s in all (kTimeUp: far above any machine's pace for what `done` waits
// for), or sooner when the test's time for its waits is spent. The solver
// searches without pause, a search over the whole history takes seconds on
// a quiet machine and a minute or more on a small busy one, so the waits
// count searches rather than seconds.
Searched WhileSearching(Program& p, const std::function<bool()>& done, int searches = 1 << 30) {
  const int before = ReportsFrom(p, 0);
  int seen = before;
  const auto began = std::chrono::steady_clock::now();
  auto last = began;
  const auto end = fixtures::WaitEnd(150s);
  const auto quiet = std::chrono::duration<double>(60 * kSlow);
  const auto ended = [&](Searched::Outcome outcome, const std::string& what) {
    return Searched{outcome, what + " (" + std::to_string(seen - before) + " searches reported meanwhile)"};
  };
  while (!done()) {
    const int now = ReportsFrom(p, 0);
    if (now - before >= searches) return {};
    if (now > seen) {
      seen = now;
      last = std::chrono::steady_clock::now();
    }
    if (p.Exited()) return ended(Searched::kEnded, "the program ended while the solver searched");
    if (std::chrono::steady_clock::now() - last > quiet)
      return ended(Searched::kQuiet, "no search reported for " + std::to_string(int(quiet.count())) + " s");
    if (std::chrono::steady_clock::now() > end)
      return ended(Searched::kTimeUp, "the searches did not give what was waited for " + fixtures::WaitedFor(began));
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

// The target position of a frame as the tool defines it, from the points'
// true raw positions.
std::array<double, 2> TruePosition(const scenegen::MirrorFrameTruth& t) {
  double x = 0, y = 0;
  for (int c = 0; c < 2; ++c) {
    const auto& p = t.raw[c];
    const double mx = 0.5 * (p[0][0] + p[2][0]), my = 0.5 * (p[0][1] + p[2][1]);
    const double f = 2.0 * mx / 640.0 - 1.0, g = std::min(1.5 * std::fabs(f), 1.0);
    const auto& outer = f < 0 ? p[0] : p[2];
    x += 0.5 * (g * outer[0] + (1 - g) * mx);
    y += 0.5 * (g * outer[1] + (1 - g) * my);
  }
  return {x, y};
}

TEST_F(RecalibrateProgramTest, MirrorTargetFromStartToSaveRevertAndQuit) {
  // Three phases of the solver's searches (150 s each at most) and the
  // program's start and end: 540 s for all the waits, which its ctest
  // TIMEOUT (tests/CMakeLists.txt) covers.
  fixtures::AllowTestWaits(540s);
  const TrueDevice device = MakeTrueDevice(4);
  const scenegen::MirrorTargetScene scene(SceneOptions(device, 100000));
  auto p = Start(RECALIBRATE_SIM_PROGRAM, {}, true);
  p->Say("hide");  // nothing to see at first
  const std::string id = FindWindow(*p, 30);
  ASSERT_FALSE(id.empty()) << p->Output();
  EXPECT_EQ(Geometry(id), "100,200 960x720");

  // Score 0, no target: 's' is refused in red and writes nothing.
  Shot shot = DrawnScreenshot();
  ASSERT_TRUE(shot.ok());
  EXPECT_EQ(BarLength(shot), 0);
  EXPECT_EQ(RingPixels(shot), 0);
  EXPECT_EQ(RedPixels(shot, 80, 622, 500, 646), 0);
  for (int x : {20, 480, 900})
    for (int y : {20, 360, 560}) EXPECT_NEAR(shot.At(x, y)[0], Shown(x, y, false), 3) << x << " " << y;
  Key(id, "s");
  shot = fixtures::ShotShowing([](const Shot& s) { return RedPixels(s, 80, 622, 500, 646) > 100; }, 10 * kSlow,
                               kWindow, "the refusal's red line");
  EXPECT_GT(RedPixels(shot, 80, 622, 500, 646), 100);  // "Sorry, your score is not high enough."
  p->Say("blocks");
  EXPECT_EQ(p->WaitForLine("blocks ", 5).value_or("none"), "0");

  // The target moves.
  p->Say("show");

  // A resized window returns to its size.
  Shell("xdotool windowsize " + id + " 500 400 2>/dev/null");
  EXPECT_TRUE(fixtures::WaitFor([&] { return Geometry(id) == "100,200 960x720"; }, 10)) << Geometry(id);

  // The score climbs and the tool saves by itself at 80 once a result fits
  // the frames better than the perturbed block and judges their depth no
  // worse (within a few searches over enough frames); the bar's length and
  // colour follow the score on the way.
  std::optional<std::string> saved;
  int bestBar = 0;
  bool barInSteps = true;
  const Searched climbed = WhileSearching(
      *p,
      [&] {
        if ((saved = p->WaitForLine("Saved!", 0.5))) return true;
        std::array<int, 3> colour{};
        const int length = BarLength(Screenshot(), &colour);
        if (length == 0) return false;
        barInSteps = length % 8 == 0;
        if (!barInSteps) return true;
        const int score = length / 8;
        bestBar = std::max(bestBar, score);
        const std::array<int, 3> expected = score < 60   ? std::array<int, 3>{255, 64, 64}
                                            : score < 80 ? std::array<int, 3>{255, 224, 64}
                                                         : std::array<int, 3>{96, 192, 64};
        EXPECT_EQ(colour, expected) << "score " << score;
        return false;
      },
      8);
  // Searches that stopped are a fault; searches that went on without a save
  // in time lead to the save by hand below.
  ASSERT_TRUE(climbed.SearchesWentOn()) << "while the score climbed (best bar " << bestBar << "): " << climbed.why
                                        << "\n"
                                        << p->Output();
  ASSERT_TRUE(barInSteps) << "the bar is not 8 pixels a point of the score";
  const bool firstByHand = !saved;
  if (!saved) {
    // Not at 80 in time: a save by hand from 60 on.
    ASSERT_GE(bestBar, 60) << "the score stayed below 60";
    Key(id, "s");
    saved = p->WaitForLine("Saved!", 10);
  }
  ASSERT_TRUE(saved) << p->Output();
  shot = fixtures::ShotShowing(
      [](const Shot& s) { return BarLength(s) >= 480 && RedPixels(s, 80, 622, 500, 646) > 100; }, 10 * kSlow,
      kWindow, "a bar of 60 points or more and the saved line");
  std::array<int, 3> colour{};
  EXPECT_GE(BarLength(shot, &colour), 480);
  EXPECT_GT(RedPixels(shot, 80, 622, 500, 646), 100);  // "Saved! (at ...)"

  // Once a search has run over 300 frames or more, 's' saves its result by
  // hand (from 60 on). The saves before it were the tool's own.
  // The second report from 300 frames on ends a search that started there.
  const Searched over300 = WhileSearching(*p, [&] { return ReportsFrom(*p, 300) >= 2; });
  ASSERT_EQ(over300.outcome, Searched::kDone) << "waiting for two searches over 300 frames or more: " << over300.why
                                              << "\n"
                                              << p->Output();
  int savesSoFar = 0;
  while (p->WaitForLine("Saved!", 0, savesSoFar)) ++savesSoFar;
  // The tool's own saves: those before this key, but a first one by hand.
  const int firstAutomatic = firstByHand ? 1 : 0, automaticEnd = savesSoFar;
  Key(id, "s");
  EXPECT_TRUE(p->WaitForLine("Saved!", 10, savesSoFar)) << p->Output();

  // Held still where the detector takes the whole target: the ring sits at
  // 1.5 x the target's position.
  int frame = -1;
  double cx = 0, cy = 0;
  std::array<double, 2> position{};
  // Where the whole ring shows (the texts and the bar are drawn over it).
  const auto wholeRing = [](const std::array<double, 2>& at) {
    return at[0] * 1.5 > 62 && at[0] * 1.5 < kWidth - 62 && at[1] * 1.5 > 62 && at[1] * 1.5 < 600 - 62;
  };
  // Frames are frozen until one shows the ring, for 150 s in all: far above
  // any machine's pace (a frame with the target in view shows it within
  // seconds), and within the test's time for its waits, so a ring that never
  // shows fails here.
  const auto ringStart = std::chrono::steady_clock::now();
  const auto ringDeadline = fixtures::WaitEnd(150s);
  int frozenFrames = 0, inView = 0, mostRing = 0;
  while (frame < 0 && std::chrono::steady_clock::now() < ringDeadline) {
    p->Say("freeze");
    const auto frozen = p->WaitForLine("frozen ", 5, frozenFrames);
    ASSERT_TRUE(frozen) << "no answer to freeze " << frozenFrames + 1 << "\n" << p->Output();
    ++frozenFrames;
    frame = std::stoi(*frozen);
    int ring = 0;
    if (scene.Truth(frame).visible) {
      ++inView;
      // The picture catches up with the frozen frame however busy the
      // machine: looked at until the ring sits where that frame puts it,
      // for at most 15 s (then the position is judged as it is).
      position = TruePosition(scene.Truth(frame));
      const double left =
          std::chrono::duration<double>(ringDeadline - std::chrono::steady_clock::now()).count();
      shot = fixtures::WaitForShot(
          [&](const Shot& s) {
            ring = RingPixels(s, &cx, &cy);
            mostRing = std::max(mostRing, ring);
            return ring >= 3000 && (!wholeRing(position) || (std::abs(cx - position[0] * 1.5) <= 2.0 &&
                                                              std::abs(cy - position[1] * 1.5) <= 2.0));
          },
          std::clamp(left, 0.0, 15 * kSlow), kWindow);
      if (!shot.ok()) {
        shot = Screenshot();
        ring = RingPixels(shot, &cx, &cy);
        mostRing = std::max(mostRing, ring);
      }
    }
    if (ring < 3000) {
      frame = -1;
      p->Say("run");
      std::this_thread::sleep_for(300ms);
    }
  }
  ASSERT_GE(frame, 0) << "the ring never showed on a still target: " << frozenFrames << " frames frozen "
                      << fixtures::WaitedFor(ringStart) << ", "
                      << inView << " with the target in view, at most " << mostRing
                      << " pixels of the ring's colour (3000 wanted)";
  if (wholeRing(position)) {
    EXPECT_NEAR(cx, position[0] * 1.5, 2.0);
    EXPECT_NEAR(cy, position[1] * 1.5, 2.0);
  }
  // The coverage is darkened where the target went (a little earlier, away
  // from the ring) and nowhere near the corners. A loaded machine may show
  // the frozen frame before its coverage is redrawn: a few more looks. A
  // slow build (the sanitizers') skips frames when the tool falls behind the
  // camera, so a position the target only passed may lie outside every disc:
  // four in five must be darkened.
  int darkened = 0, checked = 0;
  for (int look = 0; look < 4; ++look) {
    darkened = checked = 0;
    for (int back = 10; back <= 60; back += 5) {
      const auto seen = scene.Truth(frame - back);
      if (!seen.visible) continue;
      const auto q = TruePosition(seen);
      const int x = int(q[0] * 1.5), y = int(q[1] * 1.5);
      if (std::hypot(x - cx, y - cy) < 70 || y > 600 || x < 0 || y < 0 || x >= kWidth) continue;
      ++checked;
      darkened += std::abs(shot.At(x, y)[0] - Shown(x, y, true)) <= 3;
    }
    if (darkened == checked) break;
    std::this_thread::sleep_for(std::chrono::duration<double>(0.5 * kSlow));
    shot = Screenshot();
  }
  EXPECT_GT(checked, 0);
  EXPECT_GE(5 * darkened, 4 * checked) << darkened << " of " << checked;
  EXPECT_NEAR(shot.At(10, 10)[0], Shown(10, 10, false), 3);

  // Lost: the ring goes (looked for until the busy machine has redrawn, at
  // most 15 s).
  p->Say("hide");
  EXPECT_TRUE(fixtures::WaitForShot([](const Shot& s) { return RingPixels(s) == 0; }, 15 * kSlow, kWindow).ok())
      << "the ring still shows";
  p->Say("show");
  p->Say("run");

  // Revert, then quit with Esc while the solver searches.
  Key(id, "r");
  EXPECT_TRUE(p->WaitForLine("Calibration reverted!", 10)) << p->Output();
  const auto escape = std::chrono::steady_clock::now();
  Key(id, "Escape");
  EXPECT_EQ(p->Wait(10 * kSlow), 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - escape).count(), 2.0 * kSlow);
  ExpectTrayProgramStartedAfterRelease(*p);

  // What the device committed: the saves (valid, better than the
  // perturbed block it held) and one all-zero block from the revert.
  std::vector<DeviceCalibration> saves;
  int zero = 0, lastZero = -1, index = 0;
  for (int i = 0;; ++i) {
    const auto hex = p->WaitForLine("committed ", 0, i);
    if (!hex) break;
    ASSERT_EQ(hex->size(), 312u);
    DeviceCalibration::Block block{};
    for (std::size_t b = 0; b < block.size(); ++b)
      block[b] = uint8_t(std::stoi(hex->substr(2 * b, 2), nullptr, 16));
    if (std::all_of(block.begin(), block.end(), [](uint8_t v) { return v == 0; })) {
      ++zero;
      lastZero = index;
    } else {
      const DeviceCalibration parsed = DeviceCalibration::Parse(block);
      EXPECT_TRUE(parsed.valid) << "block " << index;
      saves.push_back(parsed);
    }
    ++index;
  }
  EXPECT_EQ(zero, 1);
  EXPECT_EQ(lastZero, index - 1);  // the revert came last
  ASSERT_FALSE(saves.empty());
  ASSERT_GE(saves.size(), 2u);
  // What every save holds whatever frames the machine caught and however
  // many searches ran over them. The frames: the target where it was seen
  // up to the freeze (through the true block, without detection noise).
  std::vector<scenegen::MirrorFrameTruth> frames;
  for (int f = 0; f <= frame; f += 3)
    if (const auto t = scene.Truth(f); t.visible) frames.push_back(t);
  ASSERT_GE(frames.size(), 100u);
  // The rectified rows of a frame's three points in the two cameras: the
  // root mean square of their differences over the best three quarters of
  // the frames (the solver's objective counts those).
  const auto rowsApart = [&](const DeviceCalibration& c) {
    std::vector<double> squares;
    for (const auto& t : frames) {
      double sum = 0;
      for (int j = 0; j < 3; ++j) {
        const double d = RectifyRaw(c, 0, t.raw[0][j][0], t.raw[0][j][1])[1] -
                         RectifyRaw(c, 1, t.raw[1][j][0], t.raw[1][j][1])[1];
        sum += d * d / 3.0;
      }
      squares.push_back(sum);
    }
    std::sort(squares.begin(), squares.end());
    squares.resize(3 * squares.size() / 4);
    double mean = 0;
    for (double v : squares) mean += v / double(squares.size());
    return std::sqrt(mean);
  };
  const DeviceCalibration perturbedBlock = Perturbed(device.calibration, 4);
  const double perturbedRows = rowsApart(perturbedBlock);
  const auto heldOut =
      HeldOutPoints(device.calibration, 200, 2.0 * scene.NearDistance(), 2.0 * scene.FarDistance());
  const Quality perturbed = Measure(perturbedBlock, heldOut);
  for (std::size_t i = 0; i < saves.size(); ++i) {
    const bool automaticSave = int(i) >= firstAutomatic && int(i) < automaticEnd;
    const double rows = rowsApart(saves[i]);
    const Quality solved = Measure(saves[i], heldOut);
    std::printf(
        "save %zu (%s): rows on the frames %.3f px (perturbed %.3f); held out: rows %.3f px (perturbed %.3f), "
        "depth %.2f mm (perturbed %.2f)\n",
        i + 1, automaticSave ? "automatic" : "by hand", rows, perturbedRows, solved.rowMismatch,
        perturbed.rowMismatch, solved.depthError, perturbed.depthError);
    // Every save fits the frames better than the perturbed block, the first
    // block the tool replaced. The guard holds a save's rows within the
    // replaced block's on the frames its search ran over (and its score
    // within 0.44 px there at 80, 1.15 px at 60); on the whole path of the
    // target, and through the view, they stay within a third of the
    // perturbed block's.
    EXPECT_LT(rows, perturbedRows / 3.0) << "save " << i + 1;
    EXPECT_LE(solved.rowMismatch, perturbed.rowMismatch / 3.0) << "save " << i + 1;
  }
}

TEST_F(RecalibrateProgramTest, CloseRequestAndSigtermQuitTheWayEscDoes) {
  for (const char* how : {"close", "SIGTERM"}) {
    SCOPED_TRACE(how);
    fs::remove(stub_);
    auto p = Start(RECALIBRATE_SIM_PROGRAM, {}, true);
    const std::string id = FindWindow(*p, 30);
    ASSERT_FALSE(id.empty()) << p->Output();
    std::this_thread::sleep_for(std::chrono::duration<double>(1.0 * kSlow));
    if (std::string(how) == "close") {
      RequestClose(id);
    } else {
      kill(p->pid(), SIGTERM);
    }
    EXPECT_EQ(p->Wait(10 * kSlow), 0) << p->Output();
    ExpectTrayProgramStartedAfterRelease(*p);
    EXPECT_EQ(p->Output().find("committed"), std::string::npos);  // nothing was written
  }
}

TEST_F(RecalibrateProgramTest, UnsupportedDeviceOpensNoWindow) {
  auto p = Start(RECALIBRATE_SIM_PROGRAM, {"--device-id", "ZQ-000123"}, false, /*inputPipe=*/false);
  bool window = false;
  int code = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(20 * kSlow);
  while (code < 0 && std::chrono::steady_clock::now() < deadline) {
    window = window || !Shell(std::string("xdotool search --name '^") + kTitle + "$' 2>/dev/null").empty();
    code = p->Wait(0.05);
  }
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(window);
  EXPECT_NE(p->Output().find("Sorry, your device is part of a batch that is not yet supported by this tool."),
            std::string::npos);
  ExpectTrayProgramStartedAfterRelease(*p);
}

TEST_F(RecalibrateProgramTest, RealProgramOnThePlainSimulatedDevice) {
  // The simulated device's default scene (a generated hand) holds no target.
  auto p = Start(RECALIBRATE_PROGRAM, {}, true);
  const std::string id = FindWindow(*p, 30);
  ASSERT_FALSE(id.empty()) << p->Output();
  EXPECT_EQ(Geometry(id), "100,200 960x720");
  std::this_thread::sleep_for(std::chrono::duration<double>(1.0 * kSlow));
  const Shot shot = DrawnScreenshot();
  ASSERT_TRUE(shot.ok());
  EXPECT_EQ(BarLength(shot), 0);  // score 0
  EXPECT_EQ(RingPixels(shot), 0);
  EXPECT_NEAR(shot.At(480, 300)[0], Shown(480, 300, false), 3);
  const auto escape = std::chrono::steady_clock::now();
  Key(id, "Escape");
  EXPECT_EQ(p->Wait(10 * kSlow), 0) << p->Output();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - escape).count(), 2.0 * kSlow);
  EXPECT_TRUE(TrayProgramStarted());
}

// A generated recording of the mirror target, as "scenegen --scene
// mirror-target --dump" writes it, streamed by the simulated device with the
// calibration block the recording carries: the real tool reads its raw VGA
// frames, finds the target (the ring shows, the score climbs) and quits on
// Esc the usual way.
TEST_F(RecalibrateProgramTest, RealProgramOnAGeneratedMirrorTargetRecording) {
  const scenegen::MirrorTargetDevice device = scenegen::MakeMirrorTargetDevice(4);
  const scenegen::MirrorTargetOptions options = scenegen::MirrorTargetOptionsFor(device, 60);
  const std::string recording = (dir_ / "mirror.bin").string();
  std::string error;
  ASSERT_TRUE(scenegen::WriteMirrorTargetDump(scenegen::MirrorTargetScene(options), device.deviceId, 17391,
                                              recording, "", error))
      << error;
  auto p = Start(RECALIBRATE_PROGRAM, {}, true, true, {"VORN_SIMULATED_RECORDING=" + recording});
  const std::string id = FindWindow(*p, 30);
  ASSERT_FALSE(id.empty()) << p->Output();
  int bestBar = 0, ring = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(30 * kSlow);
  while ((bestBar == 0 || ring == 0) && std::chrono::steady_clock::now() < deadline) {
    const Shot shot = Screenshot();
    bestBar = std::max(bestBar, BarLength(shot));
    ring = std::max(ring, RingPixels(shot));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(bestBar, 0) << "the score climbs\n" << p->Output();
  EXPECT_GT(ring, 0) << "the target is found";
  Key(id, "Escape");
  EXPECT_EQ(p->Wait(10 * kSlow), 0) << p->Output();
  EXPECT_TRUE(TrayProgramStarted());
}

// The way without a device the README shows: a recording of the mirror
// target whose device holds a drifted calibration ("scenegen --drift"),
// streamed by the simulated device, which writes each block the tool saves
// to VORN_SIMULATED_SAVED_CALIBRATION. The score climbs, the tool saves by
// itself (the drifted block fits the frames worse than its result and
// judges their depth worse), and the
// saved block measures the view better than the drifted one did.
TEST_F(RecalibrateProgramTest, RealProgramCorrectsADriftedDeviceFromARecording) {
  // Its bounds (the window, the first save, the later saves, the end: 130 s
  // times kSlow) come to 520 s in the sanitizer lane: 540 s for all its
  // waits, which its ctest TIMEOUT (tests/CMakeLists.txt) covers.
  fixtures::AllowTestWaits(540s);
  const scenegen::MirrorTargetDevice device = scenegen::MakeMirrorTargetDevice(4);
  const DeviceCalibration drifted = scenegen::DriftedBlock(device.calibration, 4);
  const scenegen::MirrorTargetOptions options = scenegen::MirrorTargetOptionsFor(device, 200);
  const scenegen::MirrorTargetScene scene(options);
  const std::string recording = (dir_ / "mirror.bin").string();
  const std::string saved = (dir_ / "saved.bin").string();
  std::string error;
  ASSERT_TRUE(scenegen::WriteMirrorTargetDump(scene, device.deviceId, 17391, recording, "", error, &drifted))
      << error;
  auto p = Start(RECALIBRATE_PROGRAM, {}, true, true,
                 {"VORN_SIMULATED_RECORDING=" + recording, "VORN_SIMULATED_SAVED_CALIBRATION=" + saved});
  const std::string id = FindWindow(*p, 30);
  ASSERT_FALSE(id.empty()) << p->Output();
  int bestBar = 0;
  std::optional<std::string> done;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(60 * kSlow);
  while (!(done = p->WaitForLine("Saved!", 0.5)) && std::chrono::steady_clock::now() < deadline)
    bestBar = std::max(bestBar, BarLength(Screenshot()));
  if (!done) {
    // Not at 80 in time: a save by hand from 60 on.
    ASSERT_GE(bestBar / 8, 60) << "the score stayed below 60\n" << p->Output();
    Key(id, "s");
    done = p->WaitForLine("Saved!", 10);
  }
  ASSERT_TRUE(done) << p->Output();
  const auto heldOut =
      HeldOutPoints(device.calibration, 200, 2.0 * scene.NearDistance(), 2.0 * scene.FarDistance());
  const Quality before = Measure(drifted, heldOut);
  const auto savedBlock = [&]() -> std::optional<DeviceCalibration> {
    const std::string bytes = fixtures::ReadFile(saved);
    if (bytes.size() != 156u) return std::nullopt;
    DeviceCalibration::Block block{};
    std::copy(bytes.begin(), bytes.end(), block.begin());
    const DeviceCalibration result = DeviceCalibration::Parse(block);
    if (!result.valid) return std::nullopt;
    return result;
  };
  // A first save can still judge depth worse than later results (the
  // guard holds it only to the drifted block's depth scale on the frames
  // searched); the tool saves again at every 2 points higher once a later
  // result beats the block it saved, and the last block saved is the one the
  // device keeps.
  std::optional<DeviceCalibration> result = savedBlock();
  const auto later = std::chrono::steady_clock::now() + std::chrono::duration<double>(30 * kSlow);
  for (int saves = 1; result && !(Measure(*result, heldOut).depthError < before.depthError) &&
                      std::chrono::steady_clock::now() < later;)
    if (p->WaitForLine("Saved!", 1, saves)) {
      ++saves;
      result = savedBlock();
    }
  Key(id, "Escape");
  EXPECT_EQ(p->Wait(10 * kSlow), 0) << p->Output();

  ASSERT_EQ(fixtures::ReadFile(saved).size(), 156u);
  ASSERT_TRUE(result);
  const Quality after = Measure(*result, heldOut);
  std::printf("drifted: rows %.2f px, depth %.1f mm; saved: rows %.2f px, depth %.1f mm\n",
              before.rowMismatch, before.depthError, after.rowMismatch, after.depthError);
  EXPECT_LE(after.rowMismatch, before.rowMismatch / 3.0);
  EXPECT_LT(after.depthError, before.depthError);
}

}  // namespace
