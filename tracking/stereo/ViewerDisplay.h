// A connection to the X display named by DISPLAY, for the debug image viewer:
// opened before freeglut starts (freeglut ends the process when it cannot
// open a display) and held while freeglut connects (an X server that loses
// its last client resets). Kept apart from the viewer's file: Xlib's macros
// clash with ordinary names.
#pragma once

class ViewerDisplay {
 public:
  // Connects to the display; Open() is false when that fails.
  ViewerDisplay();
  // Disconnects.
  ~ViewerDisplay();
  ViewerDisplay(const ViewerDisplay&) = delete;
  ViewerDisplay& operator=(const ViewerDisplay&) = delete;
  bool Open() const { return display_ != nullptr; }

 private:
  void* display_ = nullptr;
};
