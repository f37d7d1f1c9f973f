// The viewer's GL drawing primitives (immediate mode, GLU quadrics and the
// freeglut stroke font). Main thread, GL context current. Each primitive
// leaves the matrix stacks as it found them; other state it changes (line
// width, colour, lighting, polygon mode, blending) stays changed.
#pragma once

#include <Vorn/Vorn.h>

#include <Eigen/Core>
#include <string>

#include "viewer/AutoCamera.h"
#include "viewer/DrawingTables.h"
#include "viewer/Linkage.h"
#include "viewer/Trails.h"

void setColour(const Rgb& c, float alpha = 1.0f);
void setLightOne(bool enable = false);

void drawStrokeText(int length, double x, double y, const char* text, float lineWidth, double advance,
                    double scale, bool flipY);
void drawStrokeTextPlain(int length, double x, double y, const char* text, float lineWidth, bool flipY);
inline void drawStrokeText(const std::string& text, double x, double y, float lineWidth, double advance,
                           double scale, bool flipY) {
  drawStrokeText(static_cast<int>(text.size()), x, y, text.c_str(), lineWidth, advance, scale, flipY);
}

void drawGridPlane(int plane, bool pell);
void drawInfoBoxAxes(const Eigen::Matrix4d& labelMatrix);
void drawAxisValueLabels(const Eigen::Matrix4d& labelMatrix, bool pell, const Eigen::Vector3d& offset);
void drawViewVolume(const Frustum& frustum);
void drawBoxOutline(const double min[3], const double max[3]);
void drawWireSphere(float lineWidth, double radius);
void drawSolidSphere(double radius);
void drawArrow(const Eigen::Vector3d& d, const Eigen::Vector3d& tip, double length, double shaft, double head,
               double headLength);
void drawCylinder(bool caps, double radius, double length, const Eigen::Vector3d& centre,
                  const Eigen::Vector3d& axis);
void drawDisk(const Eigen::Vector3d& normal, bool silhouette, double inner, double outer,
              const Eigen::Vector3d& centre);
void drawPartialDisk(double sweep, const Eigen::Vector3d& normal, const Eigen::Vector3d& centre);
void drawRing();
void drawTipRing(const Vorn::Pointable& pointable);
void drawPalmAxes(const Eigen::Vector3d& position, const Eigen::Vector3d& normal,
                  const Eigen::Vector3d& direction);
void drawLatencyBar(const LatencySample& sample, bool pell);
void drawRibbonTrail(const TrailRecord& trail, float r, float g, float b, bool additive);
void drawPlainTrail(const TrailRecord& trail, float lineWidth, float r, float g, float b, bool smooth);
// The joints' balls and rods.
void drawLinkage(const LinkageShapes& shapes);
// Free-form extras: a basis (three axes and its outline) and a detected bone.
void drawBasis(const Vorn::FrameBasis& basis, const Eigen::Vector3d& origin);
// The same for axes given as matrix columns: red, green and blue lines of
// length 20 and a grey square in the plane of the first two.
void drawBasis(const Eigen::Matrix3d& axisColumns, const Eigen::Vector3d& origin);
void drawBone(const Vorn::FrameBone& bone);

inline Eigen::Vector3d toEigen(const Vorn::Vector& v) { return {v.x, v.y, v.z}; }
