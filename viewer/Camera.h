// The viewer's camera: three orthographic views and one perspective view
// orbiting a look-at point, moved by the mouse, the zoom keys and the idle
// step. Matrices are computed here (column order, as GL takes them), so the
// window-to-scene operations run without a window. Main thread only.
#pragma once

#include <Eigen/Core>

enum ProjectionMode { kTopView = 0, kFrontView = 1, kSideView = 2, kPerspective = 3 };

// The GL matrices and viewport a picture was drawn with.
struct ViewGeometry {
  Eigen::Matrix4d projection = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d modelview = Eigen::Matrix4d::Identity();
  int viewport[4] = {0, 0, 1, 1};
};

struct Ray {
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  Eigen::Vector3d direction = Eigen::Vector3d::Zero();
};

// The ray of window pixel (x, y), y downward; origin at depth 0, unit
// direction towards depth 1.
Ray unprojectPixel(double x, double y, const ViewGeometry& view);

class Camera {
 public:
  static constexpr double kMinElevation = 1e-10, kMaxElevation = 3.1415926534898;
  static constexpr double kMinDistance = 0.1, kMaxDistance = 5000;
  static constexpr double kMinHalfWidth = 0.5, kMaxHalfWidth = 5000;

  int mode = kPerspective;
  Eigen::Vector3d lookAt = Eigen::Vector3d::Zero();
  Eigen::Vector3d pan = Eigen::Vector3d::Zero();  // x drag, y lift, z vertical drag
  double azimuth = 0, elevation = 1.2, rotationSpeed = 0, lastUpdate = 0;
  double distance = 450, halfWidth = 350, fieldOfView = 40, nearPlane = 1, farPlane = 7000;
  Eigen::Vector3d viewDirection = Eigen::Vector3d::Zero(), eye = Eigen::Vector3d::Zero();
  Eigen::Vector3d up = Eigen::Vector3d::UnitY();
  int windowX = 100, windowY = 50, width = 1280, height = 800;
  int savedWidth = 1280, savedHeight = 800;
  double aspect = 1280.0 / 800.0;
  bool dragging[3] = {false, false, false};
  int dragX[3] = {0, 0, 0}, dragY[3] = {0, 0, 0};
  double rotateSensitivity = 0.0025, panSensitivity = 0.25, zoomFactor = 0.15, orthoPanFactor = 7;
  int renderedFrames = 0;

  explicit Camera(double now = 0);

  void updateCamera(double now);
  void reshape(int w, int h);
  void mouseButton(int button, bool pressed, int x, int y);
  void mouseDrag(int x, int y);
  void mouseWheel(int direction) { zoomStep(direction > 0); }
  void zoomStep(bool in);
  void resetCameraCentre() { lookAt.setZero(); }

  // The matrices and viewport of the current mode (after updateCamera).
  Eigen::Matrix4d projectionMatrix() const;
  Eigen::Matrix4d modelviewMatrix() const;
  ViewGeometry viewGeometry() const;
  // Turns a label in its own x-y plane to face the viewer.
  Eigen::Matrix4d billboard() const;
};

Eigen::Matrix4d lookAtMatrix(const Eigen::Vector3d& eye, const Eigen::Vector3d& centre,
                             const Eigen::Vector3d& up);
