/*
 * Turns mouse and zoom input into camera state, and that state into projection, modelview and
 * billboard matrices. The drag handlers change the angles and collect pan; updateCamera then
 * clamps the state, moves lookAt by the pan and derives viewDirection and eye. The perspective
 * matrices read those two, so updateCamera must run between input and drawing. unprojectPixel goes
 * the other way, inverting the matrices of a ViewGeometry to lead from a pixel back into the
 * scene.
 */
#include "viewer/Camera.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>

// Maps the pixel to normalised device coordinates at depths 0 and 1 and takes both points back
// through the inverse matrix. In a 1280 x 800 viewport at the origin, pixel (640, 400) becomes (0,
// 0) and the top edge y = 0 becomes +1.
Ray unprojectPixel(double x, double y, const ViewGeometry& view) {
  const int* vp = view.viewport;
  const double wy = vp[1] + vp[3] - y;
  const Eigen::Matrix4d inverse = (view.projection * view.modelview).inverse();
  auto at = [&](double depth) {
    const Eigen::Vector4d ndc(2 * (x - vp[0]) / std::max(1, vp[2]) - 1,
                              2 * (wy - vp[1]) / std::max(1, vp[3]) - 1, 2 * depth - 1, 1);
    const Eigen::Vector4d p = inverse * ndc;
    // Dividing by w undoes the perspective; in parallel views w is 1.
    return Eigen::Vector3d(p.head<3>() / p.w());
  };
  Ray ray;
  ray.origin = at(0);
  const Eigen::Vector3d d = at(1) - ray.origin;
  ray.direction = d.norm() > 0 ? Eigen::Vector3d(d.normalized()) : d;
  return ray;
}

// The rows are the side, up and backward axes, so the viewer looks down -z. `up` needn't be
// perpendicular to the view, since u is rebuilt from s and f, but it must not be parallel to it,
// or s has no direction.
Eigen::Matrix4d lookAtMatrix(const Eigen::Vector3d& eye, const Eigen::Vector3d& centre,
                             const Eigen::Vector3d& up) {
  const Eigen::Vector3d f = (centre - eye).normalized();
  const Eigen::Vector3d s = f.cross(up).normalized();
  const Eigen::Vector3d u = s.cross(f);
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<1, 3>(0, 0) = s.transpose();
  m.block<1, 3>(1, 0) = u.transpose();
  m.block<1, 3>(2, 0) = -f.transpose();
  m(0, 3) = -s.dot(eye);
  m(1, 3) = -u.dot(eye);
  m(2, 3) = f.dot(eye);
  return m;
}

// No time has passed in this first update, so nothing rotates; it fills in viewDirection and eye,
// and counts as a rendered frame.
Camera::Camera(double now) : lastUpdate(now) { updateCamera(now); }

void Camera::updateCamera(double now) {
  // Elevation is the angle from +y. Its limits stop just short of straight down and straight up,
  // where the view would be parallel to the default `up` and lookAtMatrix would have no side axis.
  elevation = std::clamp(elevation, kMinElevation, kMaxElevation);
  distance = std::clamp(distance, kMinDistance, kMaxDistance);
  halfWidth = std::clamp(halfWidth, kMinHalfWidth, kMaxHalfWidth);
  azimuth += (now - lastUpdate) * rotationSpeed;
  lastUpdate = now;
  viewDirection = -Eigen::Vector3d(std::sin(elevation) * std::sin(azimuth), std::cos(elevation),
                                   std::sin(elevation) * std::cos(azimuth));
  // Scales a drag with the zoom: by default 7 * 350 / 1280 is about 1.91, which with a pan
  // sensitivity of 0.25 moves about 0.48 scene units per pixel.
  const double s = orthoPanFactor * halfWidth / std::max(1, width);
  switch (mode) {
    case kTopView:
      lookAt.z() += pan.z() * s;
      lookAt.x() += pan.x() * s;
      break;
    case kFrontView:
      lookAt.y() -= pan.z() * s;
      lookAt.x() += pan.x() * s;
      break;
    case kSideView:
      lookAt.y() -= pan.z() * s;
      lookAt.z() -= pan.x() * s;
      break;
    default:
      // Turns the horizontal pan by the azimuth so that a drag keeps its direction on screen
      // however far the view has orbited.
      lookAt.x() += pan.z() * std::sin(azimuth) + pan.x() * std::cos(azimuth);
      lookAt.y() += pan.y();
      lookAt.z() += pan.z() * std::cos(azimuth) - pan.x() * std::sin(azimuth);
      break;
  }
  ++renderedFrames;
  // The eye must follow the panned lookAt. Clearing pan then keeps one drag from being applied
  // again at the next update.
  eye = lookAt - distance * viewDirection;
  pan.setZero();
}

void Camera::reshape(int w, int h) {
  // A size of 0 counts as 1: the aspect ratio and the pan scale divide by it.
  width = std::max(1, w);
  height = std::max(1, h);
  aspect = static_cast<double>(width) / height;
}

void Camera::mouseButton(int button, bool pressed, int x, int y) {
  // Other button numbers would index past the three-element drag arrays.
  if (button < 0 || button > 2) return;
  if (pressed) {
    dragging[button] = true;
    dragX[button] = x;
    dragY[button] = y;
  } else {
    dragging[button] = false;
    // Releasing a button also discards pan not yet applied by updateCamera.
    pan.setZero();
  }
}

// Each held button works from its own last position, which then moves to the pointer, so
// successive events add only the new movement. Elevation may leave its range here until
// updateCamera clamps it.
void Camera::mouseDrag(int x, int y) {
  if (dragging[0]) {
    azimuth -= (x - dragX[0]) * rotateSensitivity;
    elevation -= (y - dragY[0]) * rotateSensitivity;
  }
  if (dragging[1]) pan.y() += (y - dragY[1]) * panSensitivity;
  if (dragging[2]) {
    pan.x() -= (x - dragX[2]) * panSensitivity;
    pan.z() -= (y - dragY[2]) * panSensitivity;
  }
  for (int b = 0; b < 3; ++b) {
    if (!dragging[b]) continue;
    dragX[b] = x;
    dragY[b] = y;
  }
}

// Steps are proportional: one step in takes a distance of 450 to 382.5. A step in and a step out
// don't cancel, since 0.85 * 1.15 is 0.9775.
void Camera::zoomStep(bool in) {
  const double factor = in ? 1 - zoomFactor : 1 + zoomFactor;
  if (mode == kPerspective) {
    distance = std::clamp(distance * factor, kMinDistance, kMaxDistance);
  } else {
    halfWidth = std::clamp(halfWidth * factor, kMinHalfWidth, kMaxHalfWidth);
  }
}

Eigen::Matrix4d Camera::projectionMatrix() const {
  Eigen::Matrix4d p = Eigen::Matrix4d::Zero();
  const double n = nearPlane, f = farPlane;
  if (mode == kPerspective) {
    const double top = std::tan(fieldOfView / 2 * 3.14159265358979323846 / 180) * n;
    const double right = aspect * top;
    p(0, 0) = n / right;
    p(1, 1) = n / top;
    p(2, 2) = -(f + n) / (f - n);
    p(2, 3) = -2 * f * n / (f - n);
    p(3, 2) = -1;
  } else {
    const double r = halfWidth, t = halfWidth / aspect;
    p(0, 0) = 1 / r;
    p(1, 1) = 1 / t;
    p(2, 2) = -2 / (f - n);
    p(2, 3) = -(f + n) / (f - n);
    p(3, 3) = 1;
  }
  return p;
}

Eigen::Matrix4d Camera::modelviewMatrix() const {
  const Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  // Parallel views stand half the far distance from lookAt, which puts it near the middle of the
  // depth range, so the scene isn't clipped on either side of it.
  const double out = farPlane / 2;
  Eigen::Matrix4d m;
  switch (mode) {
    case kTopView:
      m = lookAtMatrix({0, out, 0}, origin, {0, 0, -1});
      break;
    case kFrontView:
      m = lookAtMatrix({0, 0, out}, origin, {0, 1, 0});
      break;
    case kSideView:
      m = lookAtMatrix({out, 0, 0}, origin, {0, 1, 0});
      break;
    default:
      // eye already includes lookAt, so the perspective view skips the shift below.
      return lookAtMatrix(eye, eye + viewDirection, up);
  }
  Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
  shift.block<3, 1>(0, 3) = -lookAt;
  return m * shift;
}

ViewGeometry Camera::viewGeometry() const {
  ViewGeometry v;
  v.projection = projectionMatrix();
  v.modelview = modelviewMatrix();
  v.viewport[2] = width;
  v.viewport[3] = height;
  return v;
}

Eigen::Matrix4d Camera::billboard() const {
  Eigen::Vector3d right, upward;
  switch (mode) {
    case kTopView:
      right = {1, 0, 0};
      upward = {0, 0, -1};
      break;
    case kFrontView:
      right = {1, 0, 0};
      upward = {0, 1, 0};
      break;
    case kSideView:
      right = {0, 0, -1};
      upward = {0, 1, 0};
      break;
    default: {
      right = viewDirection.cross(up);
      // Looking along `up` leaves no usable cross product; this is the direction the normal case
      // tends to for the same azimuth.
      if (right.norm() < 1e-12) right = {std::cos(azimuth), 0, -std::sin(azimuth)};
      right.normalize();
      upward = right.cross(viewDirection).normalized();
      break;
    }
  }
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 0) = right;
  m.block<3, 1>(0, 1) = upward;
  // The third axis points back at the viewer and keeps the matrix a pure rotation, so labels
  // aren't mirrored.
  m.block<3, 1>(0, 2) = right.cross(upward);
  return m;
}
