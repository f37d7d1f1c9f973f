// The freeglut window of CalibViewer3: all of it runs on the main thread.
#include <GL/freeglut.h>
#include <GL/glu.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "recalibrate/CalibViewer3.h"
#include "recalibrate/DisplayCheck.h"

struct CalibViewer3::Gl {
  CalibViewer3* viewer = nullptr;
  int window = 0;
  GLuint textures[2] = {0, 0};  // background, coverage
  GLuint ring = 0;              // display list
  bool released = false;
  bool leaving = false;
};

namespace {

// freeglut's callbacks carry no user pointer: the one open window.
CalibViewer3::Gl* active = nullptr;

void MakeTexture(GLuint texture, const FastImage& image) {
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, GLsizei(image.width), GLsizei(image.height), 0, GL_LUMINANCE,
               GL_UNSIGNED_BYTE, image.data);
}

// Draws the texture over the whole window, its first row at the top.
void DrawTexture(GLuint texture, const FastImage& image, int w, int h, GLubyte alpha) {
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (image.data && image.width == uint32_t(w) && image.height == uint32_t(h)) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_LUMINANCE, GL_UNSIGNED_BYTE, image.data);
  }
  glColor4ub(255, 255, 255, alpha);
  glBegin(GL_QUADS);
  glTexCoord2f(0.0f, 1.0f);
  glVertex2i(0, 0);
  glTexCoord2f(1.0f, 1.0f);
  glVertex2i(w, 0);
  glTexCoord2f(1.0f, 0.0f);
  glVertex2i(w, h);
  glTexCoord2f(0.0f, 0.0f);
  glVertex2i(0, h);
  glEnd();
}

void DrawText(int x, int y, const std::string& text) {
  glRasterPos2i(x, y);
  for (unsigned char c : text) glutBitmapCharacter(GLUT_BITMAP_HELVETICA_18, c);
}

void Release(CalibViewer3::Gl& gl) {
  if (gl.released) return;
  gl.released = true;
  if (gl.textures[0] || gl.textures[1]) glDeleteTextures(2, gl.textures);
  if (gl.ring) glDeleteLists(gl.ring, 1);
  gl.textures[0] = gl.textures[1] = 0;
  gl.ring = 0;
}

}  // namespace

bool CalibViewer3::Run() {
  // freeglut ends the process when it cannot open the display: try first,
  // and stay connected until freeglut is, since an X server that loses its
  // last client resets and refuses connections for a moment.
  DisplayConnection check;
  if (!check.Open()) {
    const char* name = std::getenv("DISPLAY");
    std::fprintf(stderr, "Recalibrate: cannot open the display \"%s\" for the window.\n", name ? name : "");
    return false;
  }
  int argc = 1;
  char name[] = "Recalibrate";
  char* argv[] = {name, nullptr};
  glutInit(&argc, argv);
  glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_GLUTMAINLOOP_RETURNS);
  glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
  glutInitWindowPosition(100, 200);
  glutInitWindowSize(width_, height_);
  Gl gl;
  gl.viewer = this;
  gl.window = glutCreateWindow("Vornex Recalibration Tool");
  active = &gl;
  glutIdleFunc([] {
    if (!active || active->leaving) return;
    CalibViewer3& viewer = *active->viewer;
    if (viewer.closeRequested_ || (viewer.closeCheck_ && viewer.closeCheck_())) {
      // Leave on the main thread: GL resources first, then the window.
      Release(*active);
      active->leaving = true;
      glutDestroyWindow(active->window);
      glutLeaveMainLoop();
      return;
    }
    if (viewer.WaitForChange(10)) glutPostRedisplay();
  });
  glutDisplayFunc([] {
    if (active && !active->leaving) active->viewer->Draw(*active);
  });
  glutKeyboardFunc([](unsigned char key, int, int) {
    if (active && !active->leaving) active->viewer->HandleKey(key);
  });
  glutCloseFunc([] {
    // The window is going (closed by the user, or destroyed on the way
    // out): its GL resources go first, while its context is current; then
    // the same quit as Esc.
    if (!active) return;
    Release(*active);
    const bool wasLeaving = active->leaving;
    active->leaving = true;
    if (!wasLeaving) active->viewer->HandleKey(27);
  });
  glDisable(GL_DEPTH_TEST);
  glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
  glGenTextures(2, gl.textures);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    MakeTexture(gl.textures[0], background_);
    MakeTexture(gl.textures[1], coverage_);
  }
  gl.ring = glGenLists(1);
  GLUquadric* quadric = gluNewQuadric();
  gluQuadricDrawStyle(quadric, GLU_LINE);
  glNewList(gl.ring, GL_COMPILE);
  glColor3ub(187, 213, 64);
  gluDisk(quadric, 0.0, 60.0, 60, 120);
  glEndList();
  gluDeleteQuadric(quadric);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glutMainLoop();
  active = nullptr;
  return true;
}

void CalibViewer3::Draw(Gl& gl) {
  CalibViewer3& viewer = *this;
  const int w = viewer.Width(), h = viewer.Height();
  if (glutGet(GLUT_WINDOW_WIDTH) != w || glutGet(GLUT_WINDOW_HEIGHT) != h) glutReshapeWindow(w, h);
  glViewport(0, 0, w, h);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0.0, w, 0.0, h, -1.0, 1.0);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

  int score = 0;
  std::string status;
  std::array<int32_t, 2> cursor{};
  glEnable(GL_BLEND);
  glEnable(GL_TEXTURE_2D);
  {
    std::lock_guard<std::mutex> lock(viewer.mutex_);
    DrawTexture(gl.textures[0], viewer.background_, w, h, 255);
    DrawTexture(gl.textures[1], viewer.coverage_, w, h, 32);
    score = viewer.score_;
    status = viewer.status_;
    cursor = {viewer.cursorX_, viewer.cursorY_};
  }
  glDisable(GL_TEXTURE_2D);
  glDisable(GL_BLEND);

  glPushMatrix();
  glTranslatef(float(cursor[0]), float(h - cursor[1]), 0.0f);
  glCallList(gl.ring);
  glPopMatrix();

  const std::array<uint8_t, 3> bar = CalibViewer3::BarColour(score);
  glColor3ub(bar[0], bar[1], bar[2]);
  glRecti(80, 30, 80 + (w - 160) * score / 100, 70);

  glColor3ub(0, 0, 0);
  DrawText(80, 110, "Press [Esc] to quit, [S] to save your current result, [R] to revert to original");
  char line[64];
  std::snprintf(line, sizeof line, "Score: %d  (80 = Pass)", score);
  DrawText(w / 2, 80, line);
  glColor3ub(255, 0, 0);
  DrawText(80, 80, status);
  glutSwapBuffers();
}
