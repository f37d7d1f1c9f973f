// The three-point target detector: once per frame and camera it finds bright
// blobs in the 8-bit camera image, takes the three strongest well-separated
// ones as the target when they lie nearly evenly spaced on a nearly
// horizontal line, and from then on follows each point from frame to frame
// with sub-pixel precision.
//
// A point with x <= 0 (in practice (-1, -1)) stands for a point that is not
// tracked. Images are row-major; x is the column, y the row.
//
// Threading: one state per camera, used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/image/FastImage.h"

struct DetectorPoint {
  double x = -1.0;
  double y = -1.0;
};

struct ThreePointDetectorState {
  int32_t width = 640;  // replaced by each image's size
  int32_t height = 480;
  int32_t targetPoints = 3;
  int32_t trackedCount = 0;
  float candidateThreshold = 9.0f;
  double suppressionDistance = 15.0;  // pixels
  double trackingDistance = 12.0;     // pixels
  double border = 10.0;               // pixels
  double meanShiftX = 0.0;
  double meanShiftY = 0.0;
  std::vector<DetectorPoint> tracked = std::vector<DetectorPoint>(3);
  std::vector<DetectorPoint> output = std::vector<DetectorPoint>(3);
  // Float images of the current frame: the input, the smoothed image S and
  // its derivatives along x and y. Row-major, width x height.
  std::vector<float> input;
  std::vector<float> smooth;
  std::vector<float> gradX;
  std::vector<float> gradY;
  std::vector<float> scratch;
  // Candidates of the current frame, with their scores.
  std::vector<DetectorPoint> candidates;
  std::vector<double> scores;
};

// Three target points, none tracked, the tracked and output lists brought to
// exactly three (-1, -1) entries, no mean shift.
void ResetDetector(ThreePointDetectorState& state);

// Detects and tracks the target in `image`; copies the three output points
// into `points` (resized to 3) and returns the number of tracked points (0
// to 3). An image narrower or lower than 8 pixels yields no points.
// Writes "." to standard output for a frame with more than 500 candidates
// after suppression.
int detectThreePoints(std::vector<DetectorPoint>& points, ThreePointDetectorState& state,
                      const FastImage& image);

// Moves (x, y) to the weighted centre of the smoothed image's brightness on
// a circle of radius 2 around it, repeated until it settles (at most 20
// steps). A point where no sample is brighter than 30 stays where it is.
DetectorPoint refinePointSubpixel(const ThreePointDetectorState& state, double x, double y);

// True when three candidates in x order look like the target: inside the
// border, the outer pair nearly horizontal, nearly collinear and the middle
// point near the middle.
bool ValidTargetCandidates(const ThreePointDetectorState& state, const std::vector<DetectorPoint>& points);
