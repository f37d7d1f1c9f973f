/*
 * Runs the viewer's window by connecting freeglut's callbacks to a single ViewerApp. runViewer
 * prepares the app, creates the window and its GL state, registers the callbacks, starts the
 * desktop capture thread and enters the main loop. From then on the idle callback advances the app
 * and asks for a redraw, and the display callback clears, draws the scene, then the overlay texts,
 * and swaps buffers. Drawing stays on the main loop's thread; desktop pixels are read for upload
 * under a lock per monitor. Shutdown paths lead to the app's teardown, which can be called more
 * than once.
 */
#include "viewer/gl/RunViewer.h"

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glu.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "runtime/ThreadBase.h"
#include "viewer/WindowManager.h"
#include "viewer/gl/Drawing.h"

namespace {

// freeglut's callbacks here carry no user data, so they reach the app through this pointer.
// runViewer sets it before registering them; the app must outlive the main loop and the exit
// handlers.
ViewerApp* theApp = nullptr;
// Indexed by screen id. The names need a GL context, so they are created after the window.
GLuint desktopTextures[kMaxMonitors] = {};
// Kept between frames, because the rate is recomputed only about every 0.3 seconds.
std::string renderRateText;
RateCounter renderRate(0);
int windowId = 0;

const char* const kTitle = "Vorn Visualizer";
const char* const kVersionLine = "Vornex Beta 0.7.3 (build 2234)";

// Runs on window close and again as an exit handler, and runViewer also calls teardown directly,
// so teardown has to tolerate repeated calls.
void teardownAtExit() {
  if (theApp) theApp->teardown();
}

// Reads back the matrices now in force. Called from the idle callback, it gets the camera matrices
// the last display left, since the scene and overlays pop what they push.
ViewGeometry currentGlView() {
  ViewGeometry view;
  glGetDoublev(GL_PROJECTION_MATRIX, view.projection.data());
  glGetDoublev(GL_MODELVIEW_MATRIX, view.modelview.data());
  glGetIntegerv(GL_VIEWPORT, view.viewport);
  return view;
}

bool finite(const Vorn::Vector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// freeglut reads the mode, position and size when the window is created, so they are set first.
// Creating the window also makes its GL context current, which the GL set-up after it needs.
void createViewerWindow(const char* title, const Camera& camera) {
  glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH);
  glutInitWindowPosition(camera.windowX, camera.windowY);
  glutInitWindowSize(camera.width, camera.height);
  windowId = glutCreateWindow(title);
}

void initGlState() {
  glEnable(GL_BLEND);
  // Texturing stays on for the whole run. Shapes without a texture come out plain only because
  // texture 0, which has no image, is bound while they are drawn.
  glEnable(GL_TEXTURE_2D);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
  // Lets glColor set the ambient and diffuse material, so the lit solids take the same colours as
  // lines and text.
  glEnable(GL_COLOR_MATERIAL);
  glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
  glShadeModel(GL_SMOOTH);
  glEnable(GL_DEPTH_TEST);
  setLightOne(true);
}

void createDesktopTextures() {
  glGenTextures(kMaxMonitors, desktopTextures);
  for (GLuint texture : desktopTextures) {
    glBindTexture(GL_TEXTURE_2D, texture);
    // The default minifying filter uses mipmaps. Only level 0 is ever uploaded, so with that
    // filter the texture would be incomplete and would not show.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
}

void reshapeViewer(int width, int height) {
  theApp->camera.reshape(width, height);
  // Takes the size from the camera after its reshape, not from the arguments, so that viewport,
  // projection and overlays agree on one size.
  glViewport(0, 0, theApp->camera.width, theApp->camera.height);
}

void mouseButton(int button, int state, int x, int y) {
  theApp->camera.mouseButton(button, state == GLUT_DOWN, x, y);
}
void mouseDrag(int x, int y) { theApp->camera.mouseDrag(x, y); }
void mouseWheel(int, int direction, int, int) { theApp->camera.mouseWheel(direction); }
void normalKey(unsigned char key, int, int) { theApp->keys.normalKeyDispatch(key); }
void specialKey(int key, int, int) { theApp->keys.specialKeyDispatch(key); }
void specialKeyUp(int, int, int) {}

// Entering full screen saves the window's place and size, because the reshape that follows
// overwrites the camera's width and height. Leaving it restores them.
void toggleFullscreen(ViewerApp& app) {
  Camera& c = app.camera;
  if (!app.fullscreen) {
    c.windowX = glutGet(GLUT_WINDOW_X);
    c.windowY = glutGet(GLUT_WINDOW_Y);
    c.savedWidth = c.width;
    c.savedHeight = c.height;
    if (windowManagerTakesFullscreen()) {
      glutFullScreen();
    } else {
      // Without a manager, freeglut's own full screen places the window at
      // minus its position, cutting off its top and left; cover the screen
      // from its corner instead.
      glutPositionWindow(0, 0);
      glutReshapeWindow(glutGet(GLUT_SCREEN_WIDTH), glutGet(GLUT_SCREEN_HEIGHT));
    }
  } else {
    glutPositionWindow(c.windowX, c.windowY);
    glutReshapeWindow(c.savedWidth, c.savedHeight);
  }
  app.fullscreen = !app.fullscreen;
}

// The camera is updated before its matrices are read, so the frame shows its latest position. The
// clear uses the colour set by viewerDisplay. Matrix mode is left at modelview, which the drawing
// code's pushes and moves rely on.
void setupProjection(Camera& camera) {
  camera.updateCamera(elapsedSeconds());
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glMatrixMode(GL_PROJECTION);
  glLoadMatrixd(camera.projectionMatrix().data());
  glMatrixMode(GL_MODELVIEW);
  glLoadMatrixd(camera.modelviewMatrix().data());
}

// Pixel coordinates for 2-D overlays: y downward from the window's top.
void beginOverlay(const Camera& camera) {
  // GL guarantees only two levels on the projection stack, so overlays must not be nested: call
  // endOverlay before beginning another.
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glOrtho(0, camera.width, camera.height, 0, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  // An identity modelview also cancels the camera and the z flip, so an overlay may be opened in
  // the middle of the scene.
  glLoadIdentity();
  glDisable(GL_DEPTH_TEST);
}

// Depth testing comes back on whatever it was before. The modelview stack is popped last, so that
// matrix mode is current again.
void endOverlay() {
  glEnable(GL_DEPTH_TEST);
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
}

// Characters are 8.5 pixels apart, and the glyphs are flipped because overlay y runs downward.
void overlayText(const std::string& text, double x, double y) {
  drawStrokeText(text, x, y, 2, 85, 0.1, true);
}

void sceneLabel(const std::string& text, const Eigen::Vector3d& at, const Eigen::Matrix4d& billboard,
                double x, double y) {
  glPushMatrix();
  glTranslated(at.x(), at.y(), at.z());
  glMultMatrixd(billboard.data());
  drawStrokeText(text, x, y, 1, 75, 0.03, false);
  glPopMatrix();
}

// Lists tip position and speed for each pointable in columns measured from the window's right
// edge, in the colour of its id. It is called inside the scene's matrix, which the overlay sets
// aside and restores.
void drawTrackingInfo(ViewerApp& app, const Vorn::PointableList& pointables) {
  if (!app.keyStates.trackingInfo.load()) return;
  const bool pell = app.keyStates.pell.load() != 0;
  const int w = app.camera.width, h = app.camera.height;
  const float grey = pell ? 0.2f : 0.9f;
  beginOverlay(app.camera);
  glLineWidth(1.5f);
  glColor3f(grey, grey, grey);
  glBegin(GL_LINES);
  glVertex2d(w - 435, 40);
  glVertex2d(w - 50, 40);
  glEnd();
  glColor3f(1, 0, 0);
  drawStrokeText("X", w - 390, 30, 3, 85, 0.125, true);
  glColor3f(0, 1, 0);
  drawStrokeText("Y", w - 295, 30, 3, 85, 0.125, true);
  glColor3f(0, 0, 1);
  drawStrokeText("Z", w - 200, 30, 3, 85, 0.125, true);
  glColor3f(grey, grey, grey);
  drawStrokeText("Speed", w - 125, 30, 2, 85, 0.08, true);
  const int n = pointables.count();
  // Rows below the window's bottom are not drawn.
  for (int i = 0; i < n && 60 + 20 * i <= h + 20; ++i) {
    const Vorn::Pointable p = pointables[i];
    const Vorn::Vector t = p.tipPosition(), v = p.tipVelocity();
    const double y = 60 + 20 * i;
    setColour(idColour(p.id()));
    overlayText(boundedFormat(100, "%4.3f", t.x), w - 420, y);
    overlayText(boundedFormat(100, "%4.3f", t.y), w - 325, y);
    overlayText(boundedFormat(100, "%4.3f", t.z), w - 230, y);
    overlayText(
        boundedFormat(100, "%4.3f", std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z)),
        w - 140, y);
  }
  endOverlay();
}

void drawLatencyGraph(ViewerApp& app) {
  const bool pell = app.keyStates.pell.load() != 0;
  const int w = app.camera.width, h = app.camera.height;
  // The box takes a quarter of the window each way, 10 pixels from the right and bottom edges. For
  // 800 x 600 it is 200 x 150 with its top left corner at (590, 440).
  const int a = w / 4, e = h / 4, x0 = w - a - 10;
  beginOverlay(app.camera);
  glLineWidth(1);
  if (pell) {
    glColor3f(0.2f, 0.2f, 0.2f);
  } else {
    glColor3f(0.8f, 1.0f, 0.4f);
  }
  glBegin(GL_LINE_LOOP);
  glVertex2d(x0, h - e - 10);
  glVertex2d(x0 + a, h - e - 10);
  glVertex2d(x0 + a, h - 10);
  glVertex2d(x0, h - 10);
  glEnd();
  glTranslated(x0, h - e - 10, 0);
  if (pell) {
    glColor3f(0.2f, 0.2f, 0.2f);
  } else {
    glColor3f(1, 1, 1);
  }
  const LatencyRing& ring = app.statistics.ring();
  if (ring.size() > 0) {
    const double mean = ring.newest().mean;
    // The label stands left of the box at the height of the mean, on a scale of 0 to 40 ms: 20 ms
    // falls halfway up. A NaN fails both comparisons and gets no label. It is drawn before the
    // scissor test goes on, which would cut it off.
    if (mean >= 0 && mean <= 40) overlayText(boundedFormat(100, "%4.2f ms", mean), -65, e - e * mean * 0.025);
  }
  // glScissor counts from the window's bottom left, unlike the overlay, so the box's lower edge is
  // at 10 here. One pixel on each side keeps the frame clear of bars, and the maximum prevents a
  // negative size, which GL rejects.
  glScissor(x0 + 1, 11, std::max(0, a - 2), std::max(0, e - 2));
  glEnable(GL_SCISSOR_TEST);
  // Bars from the box's bottom upwards, E / 40 pixels per millisecond.
  glTranslated(0, e, 0);
  glScaled(1, -e / 40.0, 1);
  // The width holds 600 samples, a third of a pixel apiece in a box 200 wide. Samples beyond that
  // fall outside and are clipped.
  const double step = a / 600.0;
  for (int k = 0; k < ring.size(); ++k) {
    // Runs back from the ring's last entry, which is placed at the left edge.
    const LatencySample& s = ring[ring.size() - 1 - k];
    if (!std::isfinite(s.mean) || !std::isfinite(s.deviation)) continue;
    glPushMatrix();
    glTranslated(k * step, 0, 0);
    drawLatencyBar(s, pell);
    glPopMatrix();
  }
  // Off again, or the next clear would clear only the box.
  glDisable(GL_SCISSOR_TEST);
  endOverlay();
}

// The outline is drawn for a screen with finite geometry; the desktop picture is added only when
// switched on and when the id fits the texture and buffer arrays.
void drawScreen(ViewerApp& app, const Vorn::Screen& screen) {
  const bool pell = app.keyStates.pell.load() != 0;
  const Eigen::Vector3d c = toEigen(screen.corner()), x = toEigen(screen.horizontalAxis()),
                        y = toEigen(screen.verticalAxis());
  if (!c.allFinite() || !x.allFinite() || !y.allFinite()) return;
  glLineWidth(5);
  if (pell) {
    glColor3f(0, 0, 0);
  } else {
    glColor3f(1, 1, 1);
  }
  glBegin(GL_LINE_LOOP);
  glVertex3d(c.x(), c.y(), c.z());
  glVertex3d(c.x() + x.x(), c.y() + x.y(), c.z() + x.z());
  glVertex3d(c.x() + x.x() + y.x(), c.y() + x.y() + y.y(), c.z() + x.z() + y.z());
  glVertex3d(c.x() + y.x(), c.y() + y.y(), c.z() + y.z());
  glEnd();
  const int index = screen.id();
  if (!app.keyStates.desktop.load() || index < 0 || index >= kMaxMonitors) return;
  {
    // The lock covers the upload only: glTexImage2D has copied the pixels by the time it returns,
    // so the buffer may change again while the quad is drawn.
    std::lock_guard<std::mutex> lock(app.desktopBuffers.locks[index]);
    glBindTexture(GL_TEXTURE_2D, desktopTextures[index]);
    // Rows of 3-byte pixels are packed without padding. GL's default alignment of 4 would misread
    // them for widths where a row is not a multiple of 4 bytes.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, kDesktopSize, kDesktopSize, 0, GL_RGB, GL_UNSIGNED_BYTE,
                 app.desktopBuffers.pixels[index].data());
  }
  // The texture is multiplied by the current colour, so white shows it unchanged; the outline's
  // black would blacken it.
  glColor3f(1, 1, 1);
  glBegin(GL_QUADS);
  glTexCoord2d(0, 0);
  glVertex3d(c.x(), c.y(), c.z());
  glTexCoord2d(1, 0);
  glVertex3d(c.x() + x.x(), c.y() + x.y(), c.z() + x.z());
  glTexCoord2d(1, 1);
  glVertex3d(c.x() + x.x() + y.x(), c.y() + x.y() + y.y(), c.z() + x.z() + y.z());
  glTexCoord2d(0, 1);
  glVertex3d(c.x() + y.x(), c.y() + y.y(), c.z() + y.z());
  glEnd();
  // Unbinding keeps the picture off everything drawn afterwards, as texturing stays enabled.
  glBindTexture(GL_TEXTURE_2D, 0);
}

// For each pointable aimed at a screen, marks the hit with a small sphere in the pointable's
// colour, then draws the screens with their pixel sizes as labels.
void drawScreensAndHits(ViewerApp& app, const Vorn::PointableList& pointables) {
  if (!app.controller) return;
  const Vorn::ScreenList screens = app.controller->screens();
  const int n = pointables.count();
  for (int i = 0; i < n; ++i) {
    const Vorn::Pointable p = pointables[i];
    if (!finite(p.tipPosition()) || !finite(p.direction())) continue;
    const Vorn::Screen screen = screens.screenPointedAt(p);
    if (!screen.isValid()) continue;
    const Vorn::Vector hitVector = screen.rayIntersection(p);
    if (!finite(hitVector)) continue;  // parallel or pointing away: nothing to draw
    setColour(idColour(p.id()));
    const Eigen::Vector3d tip = toEigen(p.tipPosition()), hit = toEigen(hitVector);
    const Eigen::Vector3d toHit = hit - tip;
    // The line is drawn only if the hit lies within about 2.6 degrees of the pointing direction
    // (cosine 0.999), taking that as a unit vector. The sphere appears either way.
    if (toHit.norm() > 0 && toHit.normalized().dot(toEigen(p.direction())) > 0.999) {
      glBegin(GL_LINES);
      glVertex3d(tip.x(), tip.y(), tip.z());
      glVertex3d(hit.x(), hit.y(), hit.z());
      glEnd();
    }
    glPushMatrix();
    glTranslated(hit.x(), hit.y(), hit.z());
    drawSolidSphere(3);
    glPopMatrix();
  }
  const Eigen::Matrix4d billboard = app.camera.billboard();
  for (int s = 0; s < screens.count(); ++s) {
    const Vorn::Screen screen = screens[s];
    drawScreen(app, screen);
    const Eigen::Vector3d corner = toEigen(screen.corner());
    // drawScreen skips non-finite geometry without reporting it, so the label needs its own check.
    if (!corner.allFinite()) continue;
    sceneLabel(boundedFormat(100, "%d x %d", screen.pixelWidth(), screen.pixelHeight()), corner, billboard,
               -12, -12);
  }
}

// Mode 1 shows the palm's axes; other non-zero modes show the fitted sphere. Each checks only the
// values it uses, so a bad sphere does not hide the axes.
void drawHand(ViewerApp& app, const Vorn::Hand& hand) {
  if (hand.id() < 0) return;
  const int info = app.keyStates.handInfo.load();
  if (info == 0) return;
  const Eigen::Vector3d position = toEigen(hand.palmPosition()), normal = toEigen(hand.palmNormal()),
                        direction = toEigen(hand.direction());
  setColour(idColour(hand.id()));
  if (info == 1) {
    if (!position.allFinite() || !normal.allFinite() || !direction.allFinite()) return;
    drawPalmAxes(position, normal, direction);
  } else {
    const Eigen::Vector3d centre = toEigen(hand.sphereCenter());
    const double radius = hand.sphereRadius();
    if (!centre.allFinite() || !std::isfinite(radius) || !position.allFinite()) return;
    glPushMatrix();
    glTranslated(centre.x(), centre.y(), centre.z());
    // The wire sphere's poles lie on its z axis; this turns one of them towards the palm.
    const Eigen::Vector3d pole = position - centre;
    const double v[3] = {pole.x(), pole.y(), pole.z()};
    const AxisAngle r = orientZAxis(v);
    if (r.degrees != 0) glRotated(r.degrees, r.axis[0], r.axis[1], r.axis[2]);
    drawWireSphere(app.keyStates.pell.load() ? 3 : 2, radius);
    glPopMatrix();
  }
}

// Mode 0 draws an arrow of fixed length ending at the tip. Other modes draw the measured length
// and width, and the tool or finger colour replaces the id colour.
void drawPointables(ViewerApp& app, const Vorn::PointableList& pointables) {
  const int mode = app.keyStates.trackingMode.load();
  const int n = pointables.count();
  for (int i = 0; i < n; ++i) {
    const Vorn::Pointable p = pointables[i];
    const Eigen::Vector3d tip = toEigen(p.tipPosition()), direction = toEigen(p.direction());
    if (!tip.allFinite() || !direction.allFinite()) continue;
    setColour(idColour(p.id()));
    if (mode == 0) {
      drawArrow(direction, tip, 60, 0.5, 1.5, 10);
    } else {
      // The finger's cylinder ends at its tip: directions point from base to tip.
      const double length = p.length(), width = p.width();
      if (!std::isfinite(length) || !std::isfinite(width)) continue;
      if (p.isTool()) {
        glColor3f(0.6f, 0.6f, 0.6f);
      } else {
        glColor3f(0.2f, 0.2f, 0.7f);
      }
      // The cylinder is placed by its centre, half a length behind the tip: 25 back for a length
      // of 50.
      drawCylinder(true, width / 2, length, tip - direction * length / 2, direction);
    }
  }
}

// Style 0 draws ribbons, with additive blending while interpolation is 0. Other styles draw plain
// lines; only style 2 outside Pell mode leaves out the dots.
void drawTrails(ViewerApp& app) {
  const int style = app.keyStates.fancyTrails.load();
  const bool pell = app.keyStates.pell.load() != 0;
  const float width = pell ? 4.5f : 1.5f;
  for (const auto& [id, trail] : app.trails.raw()) {
    if (trail.sampleCount() == 0) continue;
    const Rgb c = idColour(id);
    glLineWidth(width);
    // The ribbon sets its own width of 3 for its strips, in Pell mode too.
    if (style == 0) {
      drawRibbonTrail(trail, c.r, c.g, c.b, app.keyStates.interpolation.load() == 0);
    } else {
      drawPlainTrail(trail, width, c.r, c.g, c.b, style == 2 && !pell);
    }
  }
}

}  // namespace

// Draws three sets of lines with dots: raw trails in the id's colour, filtered trails in its
// complement, and predicted paths in the id's colour again. A colour of (0.2, 0.5, 1) gives a
// filtered trail of (0.8, 0.5, 0).
void drawFilteredTrails(ViewerApp& app) {
  const bool pell = app.keyStates.pell.load() != 0;
  const float width = pell ? 4.5f : 1.5f;
  for (const auto& [id, trail] : app.trails.raw()) {
    if (trail.sampleCount() == 0) continue;
    const Rgb c = idColour(id);
    drawPlainTrail(trail, width, c.r, c.g, c.b, false);
  }
  for (const auto& [id, trail] : app.trails.filtered()) {
    if (trail.sampleCount() == 0) continue;
    const Rgb c = idColour(id);
    drawPlainTrail(trail, width, 1 - c.r, 1 - c.g, 1 - c.b, false);
  }
  for (auto& [id, filter] : app.trails.filters()) {
    // An id may have no filter, or one not yet started; neither can give a prediction.
    if (!filter || !filter->IsInitialized()) continue;
    const Rgb c = idColour(id);
    drawPlainTrail(app.trails.predictedPath(*filter), width, c.r, c.g, c.b, false);
  }
}

// Draws the linkage model, then the chosen extras over it. Bases and lines that hold no value are
// skipped.
void drawHandModel(ViewerApp& app, bool pell) {
  (void)pell;
  KinematicHandGLInternal& hand = app.kinematicHand;
  if (!hand.drawModel) return;
  drawLinkage(hand.shapes(0));
  // The fitting keeps no debug shapes of its own to draw here.
  // The extras are drawn over the model: where it sits on the hand, its
  // balls and rods would hide the frames and lines it is checked against.
  const GLboolean depthTest = glIsEnabled(GL_DEPTH_TEST);
  glDisable(GL_DEPTH_TEST);
  // Emits two vertices, so it may be called only between glBegin(GL_LINES) and glEnd.
  const auto line = [](const LinkageLine& l) {
    glVertex3dv(l.from.data());
    glVertex3dv(l.to.data());
  };
  if (hand.drawBases) {
    for (const std::optional<LinkageBasis>& basis : hand.bases)
      if (basis) drawBasis(basis->axes, basis->origin);
    if (hand.palmLine) {
      glColor3f(0, 1, 1);
      glLineWidth(16);
      glBegin(GL_LINES);
      line(*hand.palmLine);
      glEnd();
    }
  }
  if (hand.drawFingerLines) {
    glLineWidth(5);
    glColor3f(1, 0.9f, 0.2f);
    glBegin(GL_LINES);
    for (const std::optional<LinkageLine>& finger : hand.fingerLines)
      if (finger) line(*finger);
    glEnd();
    glColor3f(0.1f, 0.5f, 0.8f);
    glBegin(GL_LINES);
    // Stops at the shorter list, so no point is drawn without its partner.
    for (size_t i = 0; i < hand.points.size() && i < hand.pairedPoints.size(); ++i) {
      glVertex3dv(hand.points[i].data());
      glVertex3dv(hand.pairedPoints[i].data());
    }
    glEnd();
  }
  // Restores the state found on entry instead of switching depth testing on regardless.
  if (depthTest) glEnable(GL_DEPTH_TEST);
}

// Draws in two frames. The grid, axes, value labels and centre cross are fixed around the origin;
// then, within one matrix push, the hand model is drawn unshifted and the tracked data is shifted
// by the view centre. The overlays inside and after it use their own matrices.
void drawScene(ViewerApp& app) {
  const KeyStates& k = app.keyStates;
  const bool pell = k.pell.load() != 0, grid = k.grid.load() != 0, info = k.trackingInfo.load() != 0;
  if (grid) {
    drawGridPlane(0, pell);
    drawGridPlane(1, pell);
    if (k.viewMode.load() == 3) drawGridPlane(2, pell);
  }
  const Eigen::Matrix4d billboard = app.camera.billboard();
  if (info) {
    drawInfoBoxAxes(billboard);
    drawAxisValueLabels(billboard, pell, app.viewCentre);
  }
  if (grid || info) {
    // A cross one unit long on each axis marks the point the camera looks at.
    const Eigen::Vector3d& c = app.camera.lookAt;
    glLineWidth(2);
    if (pell) {
      glColor3f(0.2f, 0.2f, 0.2f);
    } else {
      glColor3f(1, 1, 1);
    }
    glBegin(GL_LINES);
    for (int axis = 0; axis < 3; ++axis) {
      const Eigen::Vector3d d = Eigen::Vector3d::Unit(axis) * 0.5;
      glVertex3d(c.x() - d.x(), c.y() - d.y(), c.z() - d.z());
      glVertex3d(c.x() + d.x(), c.y() + d.y(), c.z() + d.z());
    }
    glEnd();
  }
  const Vorn::HandList hands = app.currentFrame.hands();
  const Vorn::PointableList pointables = app.currentFrame.pointables();
  glPushMatrix();
  if (k.flipZ.load()) glScaled(1, 1, -1);
  drawTrackingInfo(app, pointables);
  if (hands.count() > 0 && app.skeletonMode) drawHandModel(app, pell);
  // Brings the view centre to the middle of the box. This matches the value labels: with the
  // centre at y = 200, a point at y = 200 is drawn at 0, where the label reads 200.0.
  glTranslated(-app.viewCentre.x(), -app.viewCentre.y(), -app.viewCentre.z());
  const Frustum frustum = app.listener.frustum();
  if (info && app.listener.viewerConnected() && frustum.usable()) {
    drawViewVolume(frustum);
    const FrustumAngles angles = frustumAngles(frustum);
    sceneLabel(boundedFormat(100, "hfov %4.1f", angles.horizontal), frustum.apex(), billboard, -12, -12);
    // Six units below the first label, so the two lines do not overlap.
    sceneLabel(boundedFormat(100, "vfov %4.1f", angles.vertical), frustum.apex(), billboard, -12, -18);
  }
  // Repeated every frame with the camera and shift in the matrix, so the light keeps its place
  // relative to the tracked data for the solids that follow.
  setLightOne();
  if (k.screens.load() && app.haveNewFrame) drawScreensAndHits(app, pointables);
  app.exclusionBox = app.currentFrame.exclusionBox();
  const Vorn::FrameBox& box = app.exclusionBox;
  // An empty or inverted box has an extent that is not positive and is not drawn; a NaN fails the
  // test too.
  if (box.max[0] - box.min[0] > 0 && box.max[1] - box.min[1] > 0 && box.max[2] - box.min[2] > 0)
    drawBoxOutline(box.min, box.max);
  for (int i = 0; i < hands.count(); ++i) drawHand(app, hands[i]);
  drawPointables(app, pointables);
  drawTrails(app);
  glPopMatrix();
  if (info) drawLatencyGraph(app);
}

// Any positive help value shows the two rates, and 1 adds the list of keys. Version and hint stay
// visible in every mode.
void drawOverlayTexts(ViewerApp& app) {
  const int help = app.keyStates.help.load();
  const bool pell = app.keyStates.pell.load() != 0;
  const int h = app.camera.height;
  beginOverlay(app.camera);
  if (help > 0) {
    const double now = elapsedSeconds();
    // Averages over at least 0.3 seconds to keep the number readable: 20 frames in 0.32 seconds
    // give 62.50. Count and start time are reset together, or the next rate would be wrong.
    if (now - renderRate.start() > 0.3) {
      renderRateText =
          boundedFormat(100, "Render fps: %4.2f", app.camera.renderedFrames / (now - renderRate.start()));
      renderRate.restart(now);
      app.camera.renderedFrames = 0;
    }
    if (pell) {
      glColor3f(0.2f, 0.2f, 0.2f);
    } else {
      glColor3f(0.2f, 0.8f, 0.4f);
    }
    overlayText(renderRateText, 10, 18);
    overlayText(app.statistics.dataRateText(), 10, 40);
  }
  if (help == 1) {
    glColor3f(0.3f, 0.5f, 0.8f);
    const auto& lines = app.keys.helpLines();
    for (size_t i = 0; i < lines.size(); ++i) overlayText(lines[i], 10, 80 + 20.0 * i);
  }
  glColor3f(0.9f, 0.4f, 0.3f);
  overlayText(kVersionLine, 20, h - 40);
  overlayText("Press 'h' for help", 20, h - 20);
  endOverlay();
}

void viewerDisplay() {
  ViewerApp& app = *theApp;
  // The background must be chosen before setupProjection, which does the clearing.
  if (app.keyStates.pell.load()) {
    glClearColor(0.94f, 0.94f, 0.94f, 0);
  } else {
    glClearColor(0, 0, 0, 0);
  }
  setupProjection(app.camera);
  drawScene(app);
  drawOverlayTexts(app);
  glutSwapBuffers();
}

// Each idle call asks for another frame, so the viewer redraws continuously and not just on input.
void viewerIdle() {
  theApp->idleStep(elapsedSeconds(), currentGlView());
  glutPostRedisplay();
}

// The order matters: glutInit before other window calls, the window before callbacks and GL calls,
// and the tables before the first drawing. It ends the process and does not return to its caller.
void runViewer(ViewerApp& app) {
  theApp = &app;
  initDrawingTables();
  const double now = elapsedSeconds();
  app.prepare(now);
  renderRate.restart(now);
  // An empty argument list, so freeglut takes no options from the command line.
  int argc = 0;
  glutInit(&argc, nullptr);
  // glutInit registers freeglut's own exit handler, which destroys the window
  // and the GL context; registered after it, ours runs first on any other
  // exit, so that no thread of the viewer outlives the libraries it uses.
  std::atexit(teardownAtExit);
  glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_EXIT);
  createViewerWindow(kTitle, app.camera);
  app.bindKeys();
  app.toggleFullscreen = toggleFullscreen;
  // Esc: the main loop ends after the teardown; freeglut then destroys the
  // window and the GL context inside the loop, before any exit handler runs
  // (the GL driver's and its compiler's among them), and exits.
  app.leaveMainLoop = glutLeaveMainLoop;
  initGlState();
  glutDisplayFunc(viewerDisplay);
  glutReshapeFunc(reshapeViewer);
  glutMouseFunc(mouseButton);
  glutMotionFunc(mouseDrag);
  glutMouseWheelFunc(mouseWheel);
  glutIdleFunc(viewerIdle);
  glutKeyboardFunc(normalKey);
  glutSpecialFunc(specialKey);
  glutSpecialUpFunc(specialKeyUp);
  // A window close: the threads stop before freeglut destroys the window and
  // the GL context and exits.
  glutCloseFunc(teardownAtExit);
  createDesktopTextures();
  app.captureThread = std::make_unique<DesktopCaptureThread>(app.desktopBuffers);
  KeyStates* keys = &app.keyStates;
  // The thread gets a condition that is true only while both screens and desktop are switched on.
  // It holds a pointer to the key states, so the thread has to stop before the app goes away.
  app.captureThread->start(MakeX11DesktopCapture,
                           [keys] { return keys->screens.load() != 0 && keys->desktop.load() != 0; });
  glutMainLoop();
  app.teardown();
  // std::exit does not unwind the caller's stack, so an app living there still exists when the
  // exit handler calls its teardown again.
  std::exit(0);
}
