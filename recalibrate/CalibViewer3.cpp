/*
 * Turns keys, solver scores and target positions into the window's status line, coverage image and
 * save or revert calls. Setters and events change the shared fields under one mutex and then call
 * Wake, which a thread blocked in WaitForChange sees as a change. Actions copy their callback
 * under that mutex, drop it, run the callback and lock again to record the outcome. A second mutex
 * is held while a save or revert runs, so a key press and an automatic save cannot overlap.
 * RedrawCoverage also supplies the frame count that onScore uses for its hint.
 */
#include "recalibrate/CalibViewer3.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

constexpr int kLowScore = 60;
constexpr int kPassScore = 80;
constexpr std::size_t kHintFrames = 150;
constexpr int kCoverageRadius = 60;  // window pixels

// The largest s with s * s < limit (limit > 0).
int RootBelow(int limit) {
  // The floating-point root is only a first guess; the two loops settle it exactly. For 3600 the
  // guess is 60, but 60 * 60 is not below 3600, so the result is 59.
  int s = int(std::sqrt(double(limit)));
  while (s > 0 && s * s >= limit) --s;
  while ((s + 1) * (s + 1) < limit) ++s;
  return s;
}

}  // namespace

CalibViewer3::CalibViewer3(int32_t calibWidth, int32_t calibHeight)
    : width_(int32_t(calibWidth * 3 / 2)), height_(int32_t(calibHeight * 3 / 2)) {
  background_.Allocate(uint32_t(height_), uint32_t(width_));
  coverage_.Allocate(uint32_t(height_), uint32_t(width_));
  if (background_.data) std::memset(background_.data, 255, std::size_t(width_) * height_);
  if (coverage_.data) std::memset(coverage_.data, 255, std::size_t(width_) * height_);
}

CalibViewer3::~CalibViewer3() {
  background_.Release();
  coverage_.Release();
}

bool CalibViewer3::Prepare(const std::string& backgroundPath) {
  FastImage picture;
  // The file is read before the mutex is taken, so slow disk access does not hold up threads that
  // report scores or positions.
  bool loaded = !backgroundPath.empty() && picture.LoadBitmap(backgroundPath) &&
                picture.width == uint32_t(width_) && picture.height == uint32_t(height_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (loaded) {
    loaded = FastImage::Copy(picture, background_);
  }
  // Also reached when the copy into background_ fails, so a partly copied picture is not left
  // behind.
  if (!loaded && background_.data) std::memset(background_.data, 255, std::size_t(width_) * height_);
  if (coverage_.data) std::memset(coverage_.data, 255, std::size_t(width_) * height_);
  picture.Release();
  return loaded;
}

void CalibViewer3::SetSaveCallback(WriteCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  save_ = std::move(callback);
}

void CalibViewer3::SetAutoSaveCallback(WriteCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  autoSave_ = std::move(callback);
}

void CalibViewer3::SetRevertCallback(WriteCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  revert_ = std::move(callback);
}

void CalibViewer3::SetQuitCallback(QuitCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = std::move(callback);
}

// The flag records the change even when no thread is waiting, since a notification alone would
// then be lost.
void CalibViewer3::Wake() {
  woken_ = true;
  changed_.notify_all();
}

std::string CalibViewer3::SaveTimeText(std::time_t seconds) {
  return boost::posix_time::to_simple_string(boost::posix_time::from_time_t(seconds));
}

std::string CalibViewer3::SavedStatus() { return "Saved! (at " + SaveTimeText(std::time(nullptr)) + ")"; }

// The limits are those of the save rules: red means 's' is refused, green is the range in which
// automatic saves happen.
std::array<uint8_t, 3> CalibViewer3::BarColour(int score) {
  if (score < kLowScore) return {255, 64, 64};
  if (score < kPassScore) return {255, 224, 64};
  return {96, 192, 64};
}

WriteOutcome CalibViewer3::CallSave(bool automatic) {
  WriteCallback save;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    save = automatic && autoSave_ ? autoSave_ : save_;
  }
  if (!save) return {false, "no save"};
  // Taken only after mutex_ is released, so the callback may use methods such as Status. It must
  // not start another save or revert, because this mutex is not recursive.
  std::lock_guard<std::mutex> one(saveMutex_);
  return save();
}

void CalibViewer3::HandleKey(unsigned char key) {
  if (key == 27) {
    QuitCallback quit;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit = quit_;
    }
    if (quit) quit();
    return;
  }
  if (key == 'r') {
    WriteCallback revert;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      revert = revert_;
    }
    if (!revert) return;
    WriteOutcome outcome;
    {
      std::lock_guard<std::mutex> one(saveMutex_);
      outcome = revert();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = outcome.done ? "Calibration has been reverted." : "Not reverted: " + outcome.failure;
    Wake();
    return;
  }
  if (key == 's') {
    int score;
    bool installed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      score = score_;
      // Only the manual callback counts here; with just an automatic one installed, 's' does
      // nothing.
      installed = bool(save_);
    }
    if (!installed) return;
    if (score < kLowScore) {
      std::lock_guard<std::mutex> lock(mutex_);
      status_ = "Sorry, your score is not high enough.";
      Wake();
      return;
    }
    const WriteOutcome outcome = CallSave();
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = outcome.done ? SavedStatus() : "Not saved: " + outcome.failure;
    Wake();
  }
}

void CalibViewer3::onScore(int score) {
  bool autoSave = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    score_ = score;
    if (positionCount_ >= kHintFrames && score < 10) {
      // This hint replaces the status only; the score has already been stored.
      status_ = "Close and try again? :(";
    } else if (score >= kPassScore && score >= lastAutoSave_ + 2 && (save_ || autoSave_)) {
      autoSave = true;
    }
    Wake();
  }
  if (!autoSave) return;
  const WriteOutcome outcome = CallSave(/*automatic=*/true);
  std::lock_guard<std::mutex> lock(mutex_);
  if (outcome.done) {
    status_ = SavedStatus();
    // Moved only on success, so after a refusal even the same score qualifies again.
    lastAutoSave_ = score;
  } else {
    // Tried again at the next qualifying score.
    status_ = "Not saved: " + outcome.failure;
  }
  Wake();
}

void CalibViewer3::SetCursor(int32_t x, int32_t y) {
  std::lock_guard<std::mutex> lock(mutex_);
  cursorX_ = x;
  cursorY_ = y;
  Wake();
}

void CalibViewer3::RedrawCoverage(const std::deque<std::array<double, 2>>& positions) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set before the early return, so the hint in onScore works even without a coverage image.
  positionCount_ = positions.size();
  if (!coverage_.data) return;
  const int w = width_, h = height_;
  // Starts from white each time, so positions dropped from the history lose their discs.
  std::memset(coverage_.data, 255, std::size_t(w) * h);
  const int r2 = kCoverageRadius * kCoverageRadius;
  for (const auto& p : positions) {
    // The same factor of 1.5 as between calibration image and window size.
    const double fx = p[0] * 1.5, fy = p[1] * 1.5;
    // Written as a negated test so that NaN is skipped too; converting NaN or a huge value to int
    // would be undefined.
    if (!(std::fabs(fx) < 1e6 && std::fabs(fy) < 1e6)) continue;
    const int cx = int(fx), cy = int(fy);
    const int rowFirst = std::max(cy - kCoverageRadius, 0), rowLast = std::min(cy + kCoverageRadius, h - 1);
    for (int r = rowFirst; r <= rowLast; ++r) {
      // Squared half-width of the disc in this row. At 36 rows from the centre it is 3600 - 1296 =
      // 2304, giving s = 47 and a run of 95 pixels; at 60 rows it is 0 and the row is skipped.
      const int left = r2 - (cy - r) * (cy - r);
      if (left <= 0) continue;
      const int s = RootBelow(left);
      const int k0 = std::max({cx - s, cx - kCoverageRadius, 0});
      const int k1 = std::min({cx + s, cx + kCoverageRadius, w - 1});
      // A disc wholly left or right of the image gives k0 > k1; without the test the negative
      // length would become a huge size_t.
      if (k0 <= k1) std::memset(coverage_.data + std::size_t(r) * w + k0, 0, std::size_t(k1 - k0 + 1));
    }
  }
  Wake();
}

void CalibViewer3::SetCloseCheck(std::function<bool()> check) { closeCheck_ = std::move(check); }

void CalibViewer3::RequestClose() {
  closeRequested_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  Wake();
}

int CalibViewer3::Score() {
  std::lock_guard<std::mutex> lock(mutex_);
  return score_;
}

std::string CalibViewer3::Status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

std::array<int32_t, 2> CalibViewer3::Cursor() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {cursorX_, cursorY_};
}

int CalibViewer3::LastAutoSaveScore() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastAutoSave_;
}

FastImage CalibViewer3::CopyCoverage() {
  std::lock_guard<std::mutex> lock(mutex_);
  FastImage copy;
  FastImage::Copy(coverage_, copy);
  return copy;
}

FastImage CalibViewer3::CopyBackground() {
  std::lock_guard<std::mutex> lock(mutex_);
  FastImage copy;
  FastImage::Copy(background_, copy);
  return copy;
}

bool CalibViewer3::WaitForChange(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool woken = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return woken_; });
  // Cleared under the mutex, so several changes before a wait count as one, and one waiter uses
  // them up.
  woken_ = false;
  return woken;
}
