/*
 * Draws the viewer's shapes and text at once in immediate mode, in whatever modelview matrix the
 * caller has set. GLU builds its solids about the z axis, so placed shapes push the matrix, move
 * to their spot, turn z onto the wanted direction with orient and pop again. They share one
 * quadric whose draw style persists between calls, so its users set the style first. Lighting is
 * on only while spheres, arrows and cylinders are drawn; lines, text and disks keep their plain
 * colour. Palm axes, linkages and bones are composed from these simpler shapes.
 */
#include "viewer/gl/Drawing.h"

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glu.h>

#include <cmath>

namespace {

GLUquadric* sharedQuadric() {
  static GLUquadric* quadric = gluNewQuadric();  // lives until the process ends
  return quadric;
}

// A zero angle makes no GL call, so the axis does not matter in that case.
void rotate(const AxisAngle& r) {
  if (r.degrees != 0) glRotated(r.degrees, r.axis[0], r.axis[1], r.axis[2]);
}

void orient(const Eigen::Vector3d& v) {
  const double a[3] = {v.x(), v.y(), v.z()};
  rotate(orientZAxis(a));
}

void vertex(const Eigen::Vector3d& p) { glVertex3d(p.x(), p.y(), p.z()); }

}  // namespace

void setColour(const Rgb& c, float alpha) { glColor4f(c.r, c.g, c.b, alpha); }

// GL transforms a light's position by the modelview matrix current at this call, so the light
// stays fixed in the scene only if this is called again after the camera matrix changes. Passing
// false does not switch the light off; it only refreshes colour and position.
void setLightOne(bool enable) {
  static const GLfloat diffuse[] = {1, 1, 1, 1};
  static const GLfloat position[] = {0, 1000, 300, 1};
  glLightfv(GL_LIGHT1, GL_DIFFUSE, diffuse);
  glLightfv(GL_LIGHT1, GL_POSITION, position);
  if (enable) glEnable(GL_LIGHT1);
}

// Draws up to length characters, stopping early at a NUL. The advance is in font units, before
// scaling: 85 at scale 0.1 puts characters 8.5 units apart. With flipY the glyphs are mirrored,
// which keeps them upright where y runs downward.
void drawStrokeText(int length, double x, double y, const char* text, float lineWidth, double advance,
                    double scale, bool flipY) {
  glPushMatrix();
  glLineWidth(lineWidth);
  glPointSize(lineWidth);
  glTranslated(x, y, 0);
  glScaled(scale, scale, scale);
  if (flipY) glScaled(1, -1, 1);
  for (int i = 0; i < length && text[i]; ++i) {
    // glutStrokeCharacter moves the matrix on by the glyph's own width; popping discards that, so
    // the given advance alone sets the spacing.
    glPushMatrix();
    glutStrokeCharacter(GLUT_STROKE_MONO_ROMAN, static_cast<unsigned char>(text[i]));
    glPopMatrix();
    glTranslated(advance, 0, 0);
  }
  glPopMatrix();
}

// Here the matrix is not restored between characters, so the font's own advance spaces them.
void drawStrokeTextPlain(int length, double x, double y, const char* text, float lineWidth, bool flipY) {
  glPushMatrix();
  glLineWidth(lineWidth);
  glPointSize(lineWidth);
  glTranslated(x, y, 0);
  glScaled(0.1, 0.1, 0.1);
  if (flipY) glScaled(1, -1, 1);
  for (int i = 0; i < length && text[i]; ++i)
    glutStrokeCharacter(GLUT_STROKE_MONO_ROMAN, static_cast<unsigned char>(text[i]));
  glPopMatrix();
}

// Draws one wall of a box spanning x -250 to 250 and y and z -150 to 150. Plane 0 is the back at z
// = -150; plane 1 is turned about x into the floor at y = -150. Plane 2 is turned about y, which
// makes k the wall's x, -250, and its width the box's depth, 300. The three meet at (-250, -150,
// -150).
void drawGridPlane(int plane, bool pell) {
  glPushMatrix();
  double x0 = -250, width = 500, k = -150;
  if (plane == 1) glRotated(-90, 1, 0, 0);
  if (plane == 2) {
    glRotated(90, 0, 1, 0);
    x0 = -150;
    width = 300;
    k = -250;
  }
  auto lines = [&](int step, bool minor) {
    glBegin(GL_LINES);
    for (int y = -150; y <= 150; y += step) {
      // The fine pass leaves out multiples of 50, which would otherwise draw over the thick lines.
      // Negative values work too: -150 % 50 is 0 and -140 % 50 is -40.
      if (minor && y % 50 == 0) continue;
      glVertex3d(x0, y, k);
      glVertex3d(x0 + width, y, k);
    }
    for (int s = 0; s <= width; s += step) {
      if (minor && s % 50 == 0) continue;
      glVertex3d(x0 + s, -150, k);
      glVertex3d(x0 + s, 150, k);
    }
    glEnd();
  };
  glLineWidth(2);
  if (pell) {
    glColor3f(0.55f, 0.55f, 0.55f);
  } else {
    glColor3f(0.1125f, 0.2625f, 0.675f);
  }
  lines(50, false);
  glLineWidth(1);
  if (pell) {
    glColor3f(0.75f, 0.75f, 0.75f);
  } else {
    glColor3f(0.075f, 0.175f, 0.45f);
  }
  lines(10, true);
  glPopMatrix();
}

// The axes start at the grid box's corner and run 16 units past its far sides. Depth testing is
// off so that nothing drawn earlier covers them, and is switched on afterwards whatever it was
// before.
void drawInfoBoxAxes(const Eigen::Matrix4d& labelMatrix) {
  glDisable(GL_DEPTH_TEST);
  glLineWidth(3);
  const Eigen::Vector3d origin(-250, -150, -150);
  const double length[3] = {516, 316, 316};
  const Rgb colours[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const char* names[3] = {"+X", "+Y", "+Z"};
  for (int axis = 0; axis < 3; ++axis) {
    const Eigen::Vector3d unit = Eigen::Vector3d::Unit(axis);
    const Eigen::Vector3d end = origin + unit * length[axis];
    const Eigen::Vector3d a = Eigen::Vector3d::Unit((axis + 1) % 3),
                          b = Eigen::Vector3d::Unit((axis + 2) % 3);
    setColour(colours[axis]);
    glBegin(GL_LINES);
    vertex(origin);
    vertex(end);
    // Four barbs run from the end, 10 back and 6 to either side on both other axes. For x the end
    // is (266, -150, -150) and the barbs stop at x = 256, with y and z at -144 or -156.
    for (int sa = -1; sa <= 1; sa += 2)
      for (int sb = -1; sb <= 1; sb += 2) {
        vertex(end);
        vertex(end - 10 * unit + 6 * sa * a + 6 * sb * b);
      }
    glEnd();
    const Eigen::Vector3d label = origin + unit * (length[axis] + 9);
    glPushMatrix();
    glTranslated(label.x(), label.y(), label.z());
    glMultMatrixd(labelMatrix.data());
    glPushMatrix();
    glLineWidth(4);
    glPointSize(4);
    glScaled(0.1, 0.1, 0.1);
    glutStrokeCharacter(GLUT_STROKE_MONO_ROMAN, names[axis][0]);
    glutStrokeCharacter(GLUT_STROKE_MONO_ROMAN, names[axis][1]);
    glPopMatrix();
    glPopMatrix();
    // The label's strokes were 4 wide; the next axis needs 3 again.
    glLineWidth(3);
  }
  glEnable(GL_DEPTH_TEST);
}

void drawAxisValueLabels(const Eigen::Matrix4d& labelMatrix, bool pell, const Eigen::Vector3d& offset) {
  glDisable(GL_DEPTH_TEST);
  if (pell) {
    glColor3f(0.2f, 0.2f, 0.2f);
  } else {
    glColor3f(1, 1, 1);
  }
  auto label = [&](const Eigen::Vector3d& at, double value) {
    const std::string text = boundedFormat(255, " %4.1f", value);
    glPushMatrix();
    glTranslated(at.x(), at.y(), at.z());
    glMultMatrixd(labelMatrix.data());
    drawStrokeText(text, 0, 0, 1, 75, 0.05, false);
    glPopMatrix();
  };
  for (int x = -200; x <= 250; x += 50) label({double(x), -150, -150}, x + offset.x());
  for (int y = -150; y <= 150; y += 50) label({-250, double(y), -150}, y + offset.y());
  for (int z = -150; z <= 150; z += 50) label({-250, -150, double(z)}, z + offset.z());
  glEnable(GL_DEPTH_TEST);
}

void drawViewVolume(const Frustum& f) {
  glLineWidth(3);
  glColor3f(1, 0.8f, 0.3f);
  glBegin(GL_LINES);
  for (int k : {3, 1, 2, 4}) {
    vertex(f.apex());
    vertex(f.corner(k));
  }
  glEnd();
}

// Draws the 12 edges as four parallels to each axis. The two low bits of i choose the minimum or
// maximum on the other two axes: for axis 0, i = 1 gives the edge at maximum y and minimum z.
void drawBoxOutline(const double mn[3], const double mx[3]) {
  glBegin(GL_LINES);
  for (int axis = 0; axis < 3; ++axis) {
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    for (int i = 0; i < 4; ++i) {
      double p[3], q[3];
      p[axis] = mn[axis];
      q[axis] = mx[axis];
      p[a] = q[a] = (i & 1) ? mx[a] : mn[a];
      p[b] = q[b] = (i & 2) ? mx[b] : mn[b];
      glVertex3dv(p);
      glVertex3dv(q);
    }
  }
  glEnd();
}

// The wires come from the polygon mode, not the quadric's style. Fill mode must be set again
// afterwards, or later solids would be drawn as wires too.
void drawWireSphere(float lineWidth, double radius) {
  glLineWidth(lineWidth);
  glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
  gluQuadricDrawStyle(sharedQuadric(), GLU_FILL);
  gluSphere(sharedQuadric(), radius, 40, 20);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
}

// Needs a light enabled beforehand. The colour still comes from glColor, because the viewer
// enables colour material.
void drawSolidSphere(double radius) {
  gluQuadricDrawStyle(sharedQuadric(), GLU_FILL);
  glEnable(GL_LIGHTING);
  gluSphere(sharedQuadric(), radius, 20, 20);
  glDisable(GL_LIGHTING);
}

// The arrow ends at tip and its tail lies length behind it, provided d is a unit vector. With
// length 60 and headLength 10, start is 30 behind the tip; moving 20 forward puts the cone's base
// 10 behind it. Moving back 50 then starts the shaft 60 behind it. The moves add up, so their
// order matters.
void drawArrow(const Eigen::Vector3d& d, const Eigen::Vector3d& tip, double length, double shaft, double head,
               double headLength) {
  gluQuadricDrawStyle(sharedQuadric(), GLU_FILL);
  glEnable(GL_LIGHTING);
  glPushMatrix();
  const Eigen::Vector3d start = tip - d * length / 2;
  glTranslated(start.x(), start.y(), start.z());
  orient(d);
  glTranslated(0, 0, length / 2 - headLength);
  gluCylinder(sharedQuadric(), head, 0, headLength, 20, 1);
  gluDisk(sharedQuadric(), 0, head, 20, 1);
  glTranslated(0, 0, -(length - headLength));
  gluCylinder(sharedQuadric(), shaft, shaft, length - headLength, 20, 1);
  gluDisk(sharedQuadric(), 0, shaft, 20, 1);
  glPopMatrix();
  glDisable(GL_LIGHTING);
}

// gluCylinder grows from z = 0 upward, so the matrix is first moved back by half the length to
// centre it. Without caps the ends stay open.
void drawCylinder(bool caps, double radius, double length, const Eigen::Vector3d& centre,
                  const Eigen::Vector3d& axis) {
  glEnable(GL_LIGHTING);
  gluQuadricDrawStyle(sharedQuadric(), GLU_FILL);
  glPushMatrix();
  glTranslated(centre.x(), centre.y(), centre.z());
  orient(axis);
  glTranslated(0, 0, -length / 2);
  gluCylinder(sharedQuadric(), radius, radius, length, 20, 1);
  if (caps) {
    gluDisk(sharedQuadric(), 0, radius, 20, 1);
    glTranslated(0, 0, length);
    gluDisk(sharedQuadric(), 0, radius, 20, 1);
  }
  glPopMatrix();
  glDisable(GL_LIGHTING);
}

// The silhouette style draws just the inner and outer circles, in the current line width.
void drawDisk(const Eigen::Vector3d& normal, bool silhouette, double inner, double outer,
              const Eigen::Vector3d& centre) {
  gluQuadricDrawStyle(sharedQuadric(), silhouette ? GLU_SILHOUETTE : GLU_FILL);
  glPushMatrix();
  glTranslated(centre.x(), centre.y(), centre.z());
  orient(normal);
  gluDisk(sharedQuadric(), inner, outer, 50, 1);
  glPopMatrix();
}

// The sweep is in degrees; GLU measures it from the local +y axis towards +x.
void drawPartialDisk(double sweep, const Eigen::Vector3d& normal, const Eigen::Vector3d& centre) {
  gluQuadricDrawStyle(sharedQuadric(), GLU_FILL);
  glPushMatrix();
  glTranslated(centre.x(), centre.y(), centre.z());
  orient(normal);
  gluPartialDisk(sharedQuadric(), 9, 13.5, 50, 1, 0, sweep);
  glPopMatrix();
}

void drawRing() {
  const DrawingTables& t = drawingTables();
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glBegin(GL_QUAD_STRIP);
  // Step 50 wraps to entry 0, which closes the strip without reading past the 50 entries used.
  for (int k = 0; k <= 50; ++k) {
    const int i = k % 50;
    glVertex3f(13 * t.cos50[i], 13 * t.sin50[i], 0);
    glVertex3f(11.7f * t.cos50[i], 11.7f * t.sin50[i], 0);
  }
  glEnd();
}

void drawTipRing(const Vorn::Pointable& pointable) {
  setColour(idColour(pointable.id()));
  const Vorn::Vector tip = pointable.tipPosition();
  glPushMatrix();
  glTranslated(tip.x, tip.y, tip.z);
  double m[16];
  // Read after the move to the tip, so the rotation is worked out from the matrix the ring will be
  // drawn in.
  glGetDoublev(GL_MODELVIEW_MATRIX, m);
  rotate(tipRingRotation(m));
  drawRing();
  glPopMatrix();
}

// Both arrows are 35 long with their tips 35 out, so for unit vectors their tails meet at the palm
// position.
void drawPalmAxes(const Eigen::Vector3d& position, const Eigen::Vector3d& normal,
                  const Eigen::Vector3d& direction) {
  glLineWidth(5);
  drawDisk(normal, true, 50, 80, position);
  drawArrow(normal, position + 35 * normal, 35, 1.5, 3, 7);
  drawArrow(direction, position + 35 * direction, 35, 1.5, 3, 7);
  glPushMatrix();
  glTranslated(position.x(), position.y(), position.z());
  drawSolidSphere(1.5);
  glPopMatrix();
}

// Draws a vertical line at x = 0 in the sample's own units; the caller places and scales it. A
// mean of 10 and deviation of 2 put a ramp entry with z = 1.5 at height 13.
void drawLatencyBar(const LatencySample& sample, bool pell) {
  const DrawingTables& t = drawingTables();
  glBegin(GL_LINE_STRIP);
  for (int i = 0; i < 30; ++i) {
    setColour(t.ramp[i].colour);
    glVertex3d(0, sample.mean + sample.deviation * t.ramp[i].z, 0);
  }
  glEnd();
  glPointSize(2);
  if (pell) {
    glColor3f(0.2f, 0.2f, 0.2f);
  } else {
    glColor3f(1, 1, 1);
  }
  glBegin(GL_POINTS);
  glVertex3d(0, sample.mean, 0);
  glEnd();
}

// Fits are drawn last to first, so the first ends up on top. Each strip's colour is 70% the given
// one and 30% one chosen by its index: 1 and 0.5 give 0.85.
void drawRibbonTrail(const TrailRecord& trail, float r, float g, float b, bool additive) {
  const std::vector<RibbonFit> fits = fitRibbon(trail);
  if (fits.empty()) return;
  // Additive blending brightens where strips overlap. The usual blend function is put back at the
  // end, since later drawing relies on it.
  if (additive) glBlendFunc(GL_SRC_ALPHA, GL_ONE);
  for (auto it = fits.rbegin(); it != fits.rend(); ++it) {
    const Rgb c = idColour(it->index % 200);
    const float cr = 0.7f * r + 0.3f * c.r, cg = 0.7f * g + 0.3f * c.g, cb = 0.7f * b + 0.3f * c.b;
    glLineWidth(3);
    glBegin(GL_LINE_STRIP);
    for (const TrailVertex& v : ribbonVertices(*it)) {
      glColor4f(cr, cg, cb, static_cast<float>(v.alpha));
      vertex(v.position);
    }
    glEnd();
  }
  if (additive) glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

void drawPlainTrail(const TrailRecord& trail, float lineWidth, float r, float g, float b, bool smooth) {
  glLineWidth(lineWidth);
  const std::vector<TrailVertex> vertices = plainTrailVertices(trail, smooth);
  glBegin(GL_LINE_STRIP);
  for (const TrailVertex& v : vertices) {
    glColor4f(r, g, b, static_cast<float>(v.alpha));
    vertex(v.position);
  }
  glEnd();
  // A smooth trail is the line alone; otherwise a dot marks each vertex.
  if (smooth) return;
  glPointSize(8);
  glBegin(GL_POINTS);
  for (const TrailVertex& v : vertices) {
    glColor4f(r, g, b, static_cast<float>(v.alpha));
    vertex(v.position);
  }
  glEnd();
}

void drawLinkage(const LinkageShapes& shapes) {
  for (const LinkageBall& ball : shapes.balls) {
    glColor3f(0.4f, 0.4f, 0.4f);
    glLineWidth(2);
    glPushMatrix();
    glTranslated(ball.centre.x(), ball.centre.y(), ball.centre.z());
    drawSolidSphere(ball.radius);
    glPopMatrix();
  }
  for (const LinkageRod& rod : shapes.rods) {
    glColor3f(0.7f, 0.7f, 0.7f);
    glLineWidth(3);
    drawCylinder(false, rod.radius, rod.length, rod.centre, rod.axis);
  }
}

void drawBasis(const Vorn::FrameBasis& basis, const Eigen::Vector3d& origin) {
  Eigen::Matrix3d axes;
  // Eigen's comma initialiser places these column vectors side by side, so each axis becomes a
  // column, as the other overload expects.
  axes << Eigen::Vector3d(basis.xAxis[0], basis.xAxis[1], basis.xAxis[2]),
      Eigen::Vector3d(basis.yAxis[0], basis.yAxis[1], basis.yAxis[2]),
      Eigen::Vector3d(basis.zAxis[0], basis.zAxis[1], basis.zAxis[2]);
  drawBasis(axes, origin);
}

void drawBasis(const Eigen::Matrix3d& axisColumns, const Eigen::Vector3d& origin) {
  const Eigen::Vector3d axes[3] = {axisColumns.col(0), axisColumns.col(1), axisColumns.col(2)};
  const Rgb colours[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  glLineWidth(2);
  glBegin(GL_LINES);
  for (int i = 0; i < 3; ++i) {
    setColour(colours[i]);
    vertex(origin);
    vertex(origin + 20 * axes[i]);
  }
  glEnd();
  glColor3f(0.8f, 0.8f, 0.8f);
  glBegin(GL_LINE_LOOP);
  vertex(origin + 20 * axes[0] + 20 * axes[1]);
  vertex(origin - 20 * axes[0] + 20 * axes[1]);
  vertex(origin - 20 * axes[0] - 20 * axes[1]);
  vertex(origin + 20 * axes[0] - 20 * axes[1]);
  glEnd();
}

void drawBone(const Vorn::FrameBone& bone) {
  const Eigen::Vector3d a(bone.start[0], bone.start[1], bone.start[2]),
      b(bone.end[0], bone.end[1], bone.end[2]);
  const double length = (b - a).norm();
  // Written as a negation so that NaN fails as well; a zero length would divide by zero below.
  if (!(length > 0) || !std::isfinite(length)) return;
  setColour(idColour(bone.label));
  drawCylinder(false, 5, length, (a + b) / 2, (b - a) / length);
}
