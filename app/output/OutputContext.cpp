/*
 * Joins the HID device, the foreground-window query and the overlay windows behind one object.
 * setUp takes the device, loads the cursor images and makes the windows; until it succeeds, the
 * overlay calls return false. showImage and moveWindow record the wanted state and queue a change,
 * which apply later carries out on the GUI thread. stateMutex_ guards the recorded state and
 * parameters, foregroundMutex_ the application list and its cached match, and the mutex in the
 * shared Overlays the queue of changes.
 */
#include "app/output/OutputContext.h"

#include <filesystem>

#include "runtime/ConsoleOutput.h"
#include "runtime/SystemUtilities.h"

namespace {

constexpr std::array<double, Vorn::OutputParameterCount> kDefaultParameters = {
    -20.0, 200.0, 0.0, 200.0, 200.0, 200.0, static_cast<double>(0.65f)};

bool InRange(int index) { return index >= 0 && index < Vorn::OverlayCount; }

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsUtf8(const std::string& text) {
  // Walks the text one code point at a time: the lead byte gives the number of following bytes,
  // which are then checked and gathered into the code point.
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    int follow = 0;
    uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      // Starting at 0xC2 leaves out 0xC0 and 0xC1, which could only begin overlong forms, so
      // two-byte sequences need no check of their value below.
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      follow = 1;
      point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      follow = 2;
      point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      follow = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text: E2 82 alone gives 0 + 2 >= 2.
    if (i + static_cast<size_t>(follow) >= n) return false;
    for (int k = 1; k <= follow; ++k) {
      const auto d = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((d & 0xC0) != 0x80) return false;
      point = point << 6 | (d & 0x3F);
    }
    // Example: E0 80 80 decodes to 0, which is below 0x800 and so overlong, and ED A0 80 decodes
    // to the surrogate 0xD800; both are refused.
    if ((follow == 2 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) ||
        (follow == 3 && (point < 0x10000 || point > 0x10FFFF)))
      return false;
    i += static_cast<size_t>(follow) + 1;
  }
  return true;
}

}  // namespace

std::string DefaultCursorImageFolder() {
  const std::string data = DataDirectory();
  return data.empty() ? std::string() : data + "/circle_icons_64";
}

OutputPlatform SystemOutputPlatform() {
  OutputPlatform platform;
  platform.hid = CreateHidBackend();
  platform.foreground = CreateX11ForegroundSource();
  platform.overlays = CreateQtOverlayBackend();
  platform.imageFolder = DefaultCursorImageFolder();
  return platform;
}

OutputContext::OutputContext(OutputPlatform platform)
    : platform_(std::move(platform)), overlays_(std::make_shared<Overlays>()) {
  if (platform_.overlays) platform_.overlays->desktopSize(desktopWidth_, desktopHeight_);
  parameters_ = kDefaultParameters;
}

OutputContext::~OutputContext() {
  // The windows go first (on the GUI thread, where they were made); tasks
  // still queued find them gone.
  std::array<std::unique_ptr<OverlaySurface>, Vorn::OverlayCount> windows;
  {
    std::lock_guard<std::mutex> lock(overlays_->mutex);
    // The windows are taken out under the lock but destroyed after it is released, so their
    // destructors do not run with the mutex held.
    windows.swap(overlays_->windows);
    overlays_->pending.clear();
  }
  for (auto& window : windows) window.reset();
  device_.reset();
}

// Without a compliant device it returns before images or windows are made and setUp_ stays false,
// so a later call tries again. After a success further calls do nothing.
bool OutputContext::setUp() {
  if (setUp_) return true;
  if (platform_.hid) {
    HidDeviceList list(*platform_.hid);
    device_ = list.takeCompliant();
  }
  if (!device_) {
    WriteConsoleLine(ConsoleStream::Out, "No compliant interfaces found");
    return false;
  }
  for (int n = 1; n <= Vorn::OverlayCount; ++n) {
    DecodedImage decoded;
    const std::string path =
        (std::filesystem::path(platform_.imageFolder) / ("circle_" + std::to_string(n) + "_64.png")).string();
    // A file that cannot be loaded leaves its image empty, with size 0, and does not fail the
    // set-up. File numbers start at 1 and indexes at 0: circle_1_64.png becomes image 0.
    if (platform_.overlays && !platform_.imageFolder.empty() && platform_.overlays->loadImage(path, decoded))
      images_[static_cast<size_t>(n - 1)].setFromPixels(
          reinterpret_cast<const uint8_t*>(decoded.pixels.data()), decoded.height, decoded.width,
          decoded.width * 4, PixelFormat::Argb32);
  }
  int displayWidth = 0, displayHeight = 0;
  if (platform_.overlays) platform_.overlays->displaySize(displayWidth, displayHeight);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (WindowState& window : windows_) {
      window.displayWidth = displayWidth;
      window.displayHeight = displayHeight;
    }
  }
  {
    std::lock_guard<std::mutex> lock(overlays_->mutex);
    // The shared Overlays gets its own references to the pixels, because apply works without
    // access to this context.
    for (size_t k = 0; k < images_.size(); ++k) overlays_->images[k] = images_[k].image();
    if (platform_.overlays && platform_.overlays->available())
      for (auto& window : overlays_->windows) window = platform_.overlays->createWindow();
  }
  if (platform_.overlays)
    platform_.overlays->onDisplayChange([this](int width, int height) {
      std::lock_guard<std::mutex> lock(stateMutex_);
      for (WindowState& window : windows_) {
        window.displayWidth = width;
        window.displayHeight = height;
      }
    });
  // Set last, so the overlay calls are refused until images, sizes and windows are in place.
  setUp_ = true;
  return true;
}

void OutputContext::setDefaults() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  parameters_ = kDefaultParameters;
}

bool OutputContext::addApplication(const std::string& title, const std::string& app, int index) {
  // An entry that is not UTF-8 is still stored, but marked invalid, so it never matches; the
  // caller learns of it from the false result.
  ApplicationEntry entry{title, app, index, IsUtf8(title) && IsUtf8(app)};
  const bool valid = entry.valid;
  std::lock_guard<std::mutex> lock(foregroundMutex_);
  // The very first entry, if valid, fills the cache, so a foreground window with exactly its names
  // is answered without a search.
  if (applications_.empty() && entry.valid) {
    cachedTitle_ = entry.title;
    cachedFileName_ = entry.fileName;
    cachedIndex_ = index;
  }
  applications_.push_back(std::move(entry));
  return valid;
}

bool OutputContext::Matches(const ApplicationEntry& entry, const std::string& title,
                            const std::string& fileName) {
  if (!entry.valid) return false;
  // The entry's text may be a part of the seen text, but not the reverse: "Paint" matches "Paint -
  // picture". An empty text matches only an empty one, so it is no wildcard. Case counts.
  const auto part = [](const std::string& own, const std::string& seen) {
    return own == seen || (!own.empty() && !seen.empty() && seen.find(own) != std::string::npos);
  };
  return part(entry.title, title) && part(entry.fileName, fileName);
}

int OutputContext::foregroundApplicationIndex() {
  std::lock_guard<std::mutex> lock(foregroundMutex_);
  if (platform_.foreground) platform_.foreground->query(foreground_);
  // While both names stay the same the cached answer holds, -1 for no match included, and the list
  // is not searched.
  if (foreground_.title == cachedTitle_ && foreground_.fileName == cachedFileName_) return cachedIndex_;
  cachedTitle_ = foreground_.title;
  cachedFileName_ = foreground_.fileName;
  cachedIndex_ = -1;
  // Entries are tried in the order they were added and the first match wins, so a more specific
  // title must be added before a general one.
  for (const ApplicationEntry& entry : applications_) {
    if (Matches(entry, cachedTitle_, cachedFileName_)) {
      cachedIndex_ = entry.index;
      break;
    }
  }
  return cachedIndex_;
}

void OutputContext::desktopSize(double& width, double& height) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  width = desktopWidth_;
  height = desktopHeight_;
}

bool OutputContext::outputParameter(int index, double& value) const {
  // An index out of range leaves the caller's value untouched.
  if (index < 0 || index >= Vorn::OutputParameterCount) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  value = parameters_[static_cast<size_t>(index)];
  return true;
}

bool OutputContext::setOutputParameter(int index, double value) {
  if (index < 0 || index >= Vorn::OutputParameterCount) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  parameters_[static_cast<size_t>(index)] = value;
  return true;
}

bool OutputContext::writeReport(const uint8_t* report, size_t size) {
  // False as well before setUp has taken a device.
  return device_ && device_->writeReport(report, size);
}

bool OutputContext::foregroundWindowNames(std::string& title, std::string& fileName) {
  std::lock_guard<std::mutex> lock(foregroundMutex_);
  // The query fills a copy, so a failed one changes neither foreground_ nor the caller's strings.
  ForegroundWindowInfo info = foreground_;
  if (!platform_.foreground || !platform_.foreground->query(info)) return false;
  foreground_ = info;
  title = info.title;
  fileName = info.fileName;
  return true;
}

void OutputContext::keepDisplayOn() {
  std::lock_guard<std::mutex> lock(foregroundMutex_);
  if (platform_.foreground) platform_.foreground->keepDisplayOn();
}

bool OutputContext::showImage(int window, int image) {
  // Image -1 is allowed and means no image: apply hands the window a null one.
  if (!setUp_ || !InRange(window) || (image != -1 && !InRange(image))) return false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Recorded before the change is queued, so shownImage gives the newest request even if the GUI
    // thread has not drawn it yet.
    windows_[static_cast<size_t>(window)].image = image;
  }
  queue({window, false, image, 0, 0});
  return true;
}

int OutputContext::shownImage(int window) const {
  if (!InRange(window)) return -1;
  std::lock_guard<std::mutex> lock(stateMutex_);
  return windows_[static_cast<size_t>(window)].image;
}

bool OutputContext::moveWindow(int window, int x, int y) {
  if (!setUp_ || !InRange(window)) return false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    windows_[static_cast<size_t>(window)].x = x;
    windows_[static_cast<size_t>(window)].y = y;
  }
  queue({window, true, -1, x, y});
  return true;
}

bool OutputContext::windowPosition(int window, int& x, int& y) const {
  if (!setUp_ || !InRange(window)) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  x = windows_[static_cast<size_t>(window)].x;
  y = windows_[static_cast<size_t>(window)].y;
  return true;
}

bool OutputContext::displaySize(int window, int& width, int& height) const {
  if (!setUp_ || !InRange(window)) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  width = windows_[static_cast<size_t>(window)].displayWidth;
  height = windows_[static_cast<size_t>(window)].displayHeight;
  return true;
}

bool OutputContext::imageSize(int image, int& width, int& height) const {
  if (!setUp_ || !InRange(image)) return false;
  // An image that was not loaded still gives true, with size 0 x 0.
  width = images_[static_cast<size_t>(image)].width();
  height = images_[static_cast<size_t>(image)].height();
  return true;
}

bool OutputContext::imageHotSpot(int image, int& x, int& y) const {
  if (!setUp_ || !InRange(image)) return false;
  x = images_[static_cast<size_t>(image)].hotSpotX();
  y = images_[static_cast<size_t>(image)].hotSpotY();
  return true;
}

void OutputContext::queue(const OverlayChange& change) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(overlays_->mutex);
    bool merged = false;
    // Example: moves of window 2 to (10, 10) and then (30, 40) before apply runs leave one entry
    // with (30, 40), so fast movement does not lengthen the queue. Image changes are not merged.
    if (change.isMove) {
      // A move still waiting for the same window takes the newest position.
      for (OverlayChange& waiting : overlays_->pending) {
        if (waiting.isMove && waiting.window == change.window) {
          waiting.x = change.x;
          waiting.y = change.y;
          merged = true;
          break;
        }
      }
    }
    if (!merged) overlays_->pending.push_back(change);
    // Only the change that finds no task scheduled posts one; later changes are picked up by that
    // same task.
    post = !overlays_->scheduled;
    overlays_->scheduled = true;
  }
  if (post && platform_.overlays) {
    // The task holds a weak reference and posts no pointer to the context, so one that runs after
    // the destructor finds nothing to do.
    std::weak_ptr<Overlays> weak = overlays_;
    platform_.overlays->post([weak] {
      if (std::shared_ptr<Overlays> overlays = weak.lock()) apply(overlays);
    });
  }
}

void OutputContext::apply(const std::shared_ptr<Overlays>& overlays) {
  std::vector<OverlayChange> changes;
  {
    std::lock_guard<std::mutex> lock(overlays->mutex);
    changes.swap(overlays->pending);
    // Cleared under the same lock as the swap: a change queued before it is in this batch, and one
    // queued after it posts a new task, so none is left waiting.
    overlays->scheduled = false;
  }
  // Runs on the GUI thread, the only one that makes, changes or destroys
  // the windows, so they stay while the changes are applied.
  for (const OverlayChange& change : changes) {
    OverlaySurface* window = overlays->windows[static_cast<size_t>(change.window)].get();
    // Windows are null when the backend was not available at set-up or once the destructor has
    // taken them.
    if (!window) continue;
    if (change.isMove) {
      window->move(change.x, change.y);
    } else {
      window->setImage(change.image < 0 ? nullptr : overlays->images[static_cast<size_t>(change.image)]);
    }
  }
}
