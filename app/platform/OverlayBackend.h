// Click-through overlay windows that show premultiplied images, the image
// file decoder and the primary display's size, behind a small interface
// (tests give a fake one).
//
// Threading: post() may be called from any thread; everything else, and the
// tasks post() queues, runs on the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// An image as overlays show it: rows from the top, each pixel 0xAARRGGBB
// with the colour already multiplied by the alpha.
struct OverlayImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
};

// A decoded image file: rows from the top, each pixel 0xAARRGGBB, colour
// not multiplied by the alpha.
struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
};

class OverlaySurface {
 public:
  virtual ~OverlaySurface() = default;
  // Shows `image` (sized to it); null hides the window.
  virtual void setImage(std::shared_ptr<const OverlayImage> image) = 0;
  // Places the window's top-left corner at desktop pixel (x, y).
  virtual void move(int x, int y) = 0;
};

class OverlayBackend {
 public:
  virtual ~OverlayBackend() = default;
  // False when there is no GUI to show windows on.
  virtual bool available() = 0;
  // Size of the whole desktop and of the primary display, in pixels.
  virtual void desktopSize(double& width, double& height) = 0;
  virtual void displaySize(int& width, int& height) = 0;
  // `handler` receives the primary display's new size after a change.
  virtual void onDisplayChange(std::function<void(int width, int height)> handler) = 0;
  // Decodes an image file; false when it does not load.
  virtual bool loadImage(const std::string& path, DecodedImage& image) = 0;
  // A new window, hidden; null when it cannot be made.
  virtual std::unique_ptr<OverlaySurface> createWindow() = 0;
  // Runs `task` later on the GUI thread; tasks run in the order posted.
  // Returns at once.
  virtual void post(std::function<void()> task) = 0;
};

// Overlays as Qt widgets on the running QApplication (unavailable without
// one); image files through QImage.
std::unique_ptr<OverlayBackend> CreateQtOverlayBackend();
