// One elliptical cross-section of a finger-like object: the ellipse
// position + axis_a cos t + axis_b sin t, in millimetres (x along the
// baseline, y along the optical axis, z along the image rows).
#pragma once

#include <cstdint>

struct CurvePoint {
  double axis_a[3] = {0.0, 0.0, 0.0};    // first semi-axis vector
  double axis_b[3] = {0.0, 0.0, 0.0};    // second semi-axis vector
  double position[3] = {0.0, 0.0, 0.0};  // centre
  float row = 0.0f;                      // rectified row of the slice, calibration pixels
  std::int32_t label = -1;               // 0 reconstructed, -1 invalid or excluded
  bool principal_axes = false;           // axis_a and axis_b are perpendicular
};
