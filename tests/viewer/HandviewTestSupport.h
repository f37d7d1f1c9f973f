// The real Handview under a private X server: spawned in a folder of its own,
// driven with xdotool and checked on screenshots and exit codes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/Fixtures.h"
#include "viewer/DrawingTables.h"

extern char** environ;

namespace viewertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr double kSlow = 4.0;
#else
constexpr double kSlow = 1.0;
#endif

constexpr const char* kTitle = "Vorn Visualizer";
constexpr int kWindowX = 100, kWindowY = 50, kWidth = 1280, kHeight = 800;

using Pixel = std::array<int, 3>;

inline std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// A screenshot of the whole screen, RGB; pixels read in window coordinates.
struct Shot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  bool ok() const { return width > 0; }
  Pixel Screen(int x, int y) const {
    const std::size_t i = (std::size_t(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  Pixel At(int x, int y) const { return Screen(x + kWindowX, y + kWindowY); }
  // Window pixels in [x0, x1) x [y0, y1) that satisfy `match`.
  int Count(const std::function<bool(const Pixel&)>& match, int x0 = 0, int y0 = 0, int x1 = kWidth,
            int y1 = kHeight) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += match(At(x, y));
    return n;
  }
  int Count(const Pixel& colour, int x0 = 0, int y0 = 0, int x1 = kWidth, int y1 = kHeight) const {
    return Count([&](const Pixel& p) { return Near(p, colour); }, x0, y0, x1, y1);
  }
  // Within +-2 per channel.
  static bool Near(const Pixel& a, const Pixel& b) {
    for (int c = 0; c < 3; ++c)
      if (std::abs(a[c] - b[c]) > 2) return false;
    return true;
  }
  // Window pixels that differ from `other` by more than 2 in some channel.
  int Differences(const Shot& other, int x0 = 0, int y0 = 0, int x1 = kWidth, int y1 = kHeight) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += !Near(At(x, y), other.At(x, y));
    return n;
  }
};

inline Shot Screenshot() {
  const std::string ppm = Shell("import -window root -depth 8 ppm:- 2>/dev/null");
  Shot shot;
  std::istringstream in(ppm);
  std::string magic;
  int maxval = 0;
  in >> magic >> shot.width >> shot.height >> maxval;
  in.get();
  if (magic != "P6" || maxval != 255 || shot.width <= 0) return Shot{};
  shot.rgb.resize(std::size_t(shot.width) * shot.height * 3);
  in.read(reinterpret_cast<char*>(shot.rgb.data()), std::streamsize(shot.rgb.size()));
  if (!in) return Shot{};
  return shot;
}

// A colour of the drawing module as the screen shows it.
inline Pixel ToPixel(const Rgb& c) {
  return {int(std::lround(c.r * 255)), int(std::lround(c.g * 255)), int(std::lround(c.b * 255))};
}

// The id colours recomputed from their definition: hues a fifth of the circle
// apart plus a random fifth from MT19937 with seed 5489, s = v = 0.75.
inline std::vector<Pixel> IdColourPixels() {
  std::vector<Pixel> out;
  std::mt19937 generator(5489u);
  double base = 0;
  for (int i = 0; i < 200; ++i) {
    double h = base + 0.2 * (generator() / 4294967296.0);
    if (h > 1) h -= 1;
    base += 0.2;
    if (base > 1) base -= 1;
    if (i > 0) out.push_back(ToPixel(hsvToRgb(static_cast<float>(h * 360), 0.75f, 0.75f)));
  }
  out.push_back({204, 204, 204});  // id 0 and ids of 200 and more
  out.push_back({255, 0, 0});      // negative ids
  return out;
}

// The program under test, its output in a file.
class Program {
 public:
  Program(const std::string& path, const fs::path& cwd, const std::vector<std::string>& env,
          const fs::path& output)
      : output_(output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const std::string& own : env) replaced = replaced || own.substr(0, own.find('=')) == name;
      if (!replaced) environment.push_back(entry);
    }
    for (const std::string& e : env) environment.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = path;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  std::string Output() const { return fixtures::ReadFile(output_); }
  // The exit code, or -1 on a time-out or a signal.
  int Wait(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (exited_) return code_;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return code_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }
  bool Exited() { return Wait(0) != -1 || exited_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  fs::path output_;
};

// The viewer's window id while it runs; empty when it does not show in time.
inline std::string FindWindow(Program& program, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * kSlow);
  do {
    if (program.Exited()) return {};
    std::string id = Shell(std::string("xdotool search --name '^") + kTitle + "$' 2>/dev/null");
    if (!id.empty()) return id.substr(0, id.find('\n'));
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

// "x,y wxh" of a window.
inline std::string Geometry(const std::string& id) {
  const std::string text = Shell("xdotool getwindowgeometry " + id + " 2>/dev/null");
  const auto p = text.find("Position: ");
  const auto g = text.find("Geometry: ");
  if (p == std::string::npos || g == std::string::npos) return {};
  const std::string position = text.substr(p + 10, text.find(' ', p + 10) - p - 10);
  const std::string size = text.substr(g + 10, text.find('\n', g) - g - 10);
  return position + " " + size;
}

inline void Key(const std::string& id, const std::string& keys) {
  Shell("xdotool windowfocus --sync " + id + " key --delay 30 " + keys + " 2>/dev/null");
}

// A screenshot once the window has drawn its version line.
inline Shot DrawnScreenshot() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(10 * kSlow);
  do {
    Shot shot = Screenshot();
    if (shot.ok() && shot.Count({230, 102, 77}, 0, kHeight - 60, 400, kHeight) > 0) return shot;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return Shot{};
}

// Asks a window to close as a window manager does (WM_DELETE_WINDOW).
bool SendCloseRequest(unsigned long window);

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
