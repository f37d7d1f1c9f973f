// The X display named by DISPLAY, held open while the window starts (kept
// apart from the GL window's file: Xlib's macros clash with ordinary names).
#pragma once

class DisplayConnection {
 public:
  // Connects to the display; Open() is false when that fails.
  DisplayConnection();
  // Disconnects.
  ~DisplayConnection();
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
  bool Open() const { return display_ != nullptr; }

 private:
  void* display_ = nullptr;
};
