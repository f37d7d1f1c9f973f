// The debug image viewer: a window, "Image Viewer", that shows the processing
// thread's two rectified camera images side by side with their edge points,
// lets a developer zoom, pan, freeze the pipeline and save what is shown.
//
// It runs on a thread of its own (Start) in lockstep with the processing
// thread over the in-process pair link "ProcessToImageViewer": for each
// frame the processing thread hands over the images (SetImages) and edge
// sets (LeftEdges, RightEdges, unless paused), sends a 16-byte FrameNotice
// and waits for the viewer's one-byte answer "a", which the viewer sends
// once it has drawn the frame. So the two threads never touch the images at
// the same time. The lockstep lasts while the viewer's thread is alive: once
// the window is closed (or the viewer never started), the processing thread
// goes on without it.
//
// Keys: "P" pause in 3 s, "c" contours, "i" images, "l" contours as lines or
// points, "p" pause, "r" reset the view and guide rows, "s" pause and save
// "camL.bmp", "camR.bmp", "contourL.txt", "contourR.txt" in the working
// directory. Left drag pans, right click adds a guide row, the wheel zooms.
//
// One process-wide viewer; it needs an X display (freeglut). Without one the
// viewer is refused with a line on standard error and the process goes on.
#pragma once

#include <cstdint>

#include "tracking/stereo/EdgePointSet.h"
#include "capture/image/FastImage.h"

class ImageViewer {
 public:
  // Sets the viewer state to its initial values and starts the viewer's
  // thread, detached. The processing thread has opened (bound)
  // "ProcessToImageViewer" before. A second Start while the viewer runs
  // does nothing (true). False, with a line on standard error and no
  // thread, when the X display cannot be opened.
  static bool Start();
  // Unless paused: copies both images into the viewer; a new size makes the
  // viewer rebuild its textures. Processing thread, before its notice.
  static void SetImages(const FastImage& left, const FastImage& right);
  // The viewer's edge sets, which the processing thread fills (CopyFrom)
  // before its notice, unless paused.
  static EdgePointSet& LeftEdges();
  static EdgePointSet& RightEdges();
  // The pause switch ("p", "s", the "P" timer); off again once the viewer's
  // thread has ended.
  static bool Paused();
  // The frame counter of the last notice drawn.
  static int32_t FrameCounter();
  // True from the first display call until the window closes.
  static bool Running();
  // True while the viewer's thread is alive.
  static bool ThreadAlive();

  // Asks the viewer's thread to close the window and end (tests and orderly
  // shutdown), and waits up to timeout_ms for it; true when it ended.
  static bool StopAndWait(int timeout_ms);
};

// The pause switch of the process-wide viewer: while set, the processing
// thread keeps its previous images, processes every frame and skips its
// background analysis. Never set while no viewer runs.
bool ImageViewerPaused();
