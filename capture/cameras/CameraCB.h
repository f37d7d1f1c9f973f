// The frame-callback interface between a camera and its one consumer, and
// the pair of images it hands over.
#pragma once

#include <cstdint>

#include "capture/image/FastImage.h"

// The left and right image of one stereo frame, each width x height bytes.
// Owned by the camera, which splits every new frame into it (the buffers are
// reallocated only when the size changes) and releases it when destroyed.
struct ImagePair {
  FastImage left;
  FastImage right;

  // 0 the left image, 1 the right one.
  FastImage& operator[](int camera) { return camera == 0 ? left : right; }
  const FastImage& operator[](int camera) const { return camera == 0 ? left : right; }
  // Frees both buffers.
  void Release() {
    left.Release();
    right.Release();
  }
};

// Receives the frames of a camera (see CameraBase::Run).
class CameraCB {
 public:
  virtual ~CameraCB() = default;
  // One new frame: `images` is the camera's pair, readable only during the
  // call; `timestamp` is the frame's time in microseconds as the source gave
  // it; `frame` is the camera's frame counter for it. Runs on the thread that
  // called CameraBase::Run, with the camera's frame lock held shared, so the
  // source waits until the call returns.
  virtual void OnFrame(ImagePair* images, int64_t timestamp, int32_t frame) = 0;
};
