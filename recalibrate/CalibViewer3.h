// The recalibration window: shows where the target has been (coverage),
// where it is now (a ring cursor), the score as a coloured bar and a number,
// the keys and a status line; takes Esc, 's' and 'r', and saves by itself
// once the score reaches 80.
//
// The window's logic (keys, scores, status, cursor and coverage) works
// without GL, so it can be tested on its own; Run opens the freeglut window
// that draws it.
//
// Threading: Run and the key handling run on the main thread; the worker
// sets the cursor and the coverage and the solver thread calls onScore. The
// shared values are guarded by the window's mutex, and every change wakes
// the window through its condition. The callbacks are called without the
// window's mutex held.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "capture/image/FastImage.h"

// What a save or revert did: done only when the device took the block; the
// reason otherwise, for the status line.
struct WriteOutcome {
  bool done = false;
  std::string failure;
};

class CalibViewer3 {
 public:
  using WriteCallback = std::function<WriteOutcome()>;
  using QuitCallback = std::function<void()>;

  // A window of 1.5 x the calibration image size (960 x 720 for 640 x 480).
  CalibViewer3(int32_t calibWidth = 640, int32_t calibHeight = 480);
  ~CalibViewer3();
  CalibViewer3(const CalibViewer3&) = delete;
  CalibViewer3& operator=(const CalibViewer3&) = delete;

  // Loads the background picture (an 8- or 24-bit bitmap of the window's
  // size); a path that is empty, unreadable or of another size leaves a
  // white background of the window's size. Fills the coverage with 255.
  // True when the picture was loaded.
  bool Prepare(const std::string& backgroundPath);

  void SetSaveCallback(WriteCallback callback);
  // The automatic save's own callback; without one it calls the save
  // callback. A refusal is shown and the save tried again at the next
  // qualifying score.
  void SetAutoSaveCallback(WriteCallback callback);
  void SetRevertCallback(WriteCallback callback);
  void SetQuitCallback(QuitCallback callback);

  // --- Logic (any thread unless said otherwise) ---

  // A key as typed (main thread): Esc quits, 's' saves from a score of 60
  // on, 'r' reverts; others (upper case too) do nothing.
  void HandleKey(unsigned char key);
  // A score of the solver: stored; a hint when many frames gave a poor
  // score; an automatic save at 80 and at every score 2 above the last
  // successful automatic save.
  void onScore(int score);
  // The cursor in window pixels (y downward); off-window values hide it.
  void SetCursor(int32_t x, int32_t y);
  // Rebuilds the coverage from the position history (image pixels).
  void RedrawCoverage(const std::deque<std::array<double, 2>>& positions);
  // Asks the window to close (any thread); Run returns soon after.
  void RequestClose();
  // A test the window's main loop makes every 10 ms or sooner; true closes
  // the window as RequestClose does (for requests that cannot take a lock,
  // such as signals).
  void SetCloseCheck(std::function<bool()> check);

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int Score();
  std::string Status();
  std::array<int32_t, 2> Cursor();
  int LastAutoSaveScore();
  // A copy of the coverage image (255 not visited, 0 visited).
  FastImage CopyCoverage();
  // A copy of the background image.
  FastImage CopyBackground();
  // Waits up to `timeoutMs` for a change; true when woken.
  bool WaitForChange(int timeoutMs);

  // The save time as the status shows it: UTC, "2013-Feb-03 14:05:09".
  static std::string SaveTimeText(std::time_t seconds);
  // Colour of the score bar (red below 60, yellow below 80, green from 80).
  static std::array<uint8_t, 3> BarColour(int score);

  // --- The window (main thread) ---

  // Opens the window and runs its main loop until the window closes or
  // RequestClose is called; GL resources are released before it returns.
  // False when no window could be opened (no display).
  bool Run();

  // The window's GL state (only Run's file knows it).
  struct Gl;

 private:
  void Draw(Gl& gl);
  void Wake();  // with the mutex held
  WriteOutcome CallSave(bool automatic = false);
  std::string SavedStatus();

  const int32_t width_;
  const int32_t height_;
  FastImage background_;
  FastImage coverage_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;
  int32_t cursorX_ = -150;
  int32_t cursorY_ = 0;
  int score_ = 0;
  std::string status_;
  int lastAutoSave_ = 0;
  std::size_t positionCount_ = 0;
  WriteCallback save_;
  WriteCallback autoSave_;
  WriteCallback revert_;
  QuitCallback quit_;
  std::function<bool()> closeCheck_;  // set before Run
  std::mutex saveMutex_;              // one save or revert at a time
  std::atomic<bool> closeRequested_{false};
};
