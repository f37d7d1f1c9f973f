// Draws the fourth trail style (filtered trails and the filters' predicted
// paths) of a fingertip on a known arc into a window of 200 x 200 pixels
// showing x and y from -100 to 100 mm, and writes what it drew to
// "trails.ppm" in its working folder (binary PPM, top row first). Exits 0
// once written, 1 when it cannot write, 2 when no window opens.
#include <GL/freeglut.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "viewer/gl/Drawing.h"
#include "viewer/gl/RunViewer.h"

namespace {

ViewerApp* app = nullptr;

void Display() {
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(-100, 100, -100, 100, -100, 100);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  drawFilteredTrails(*app);
  glFinish();
  std::vector<unsigned char> pixels(200 * 200 * 3);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, 200, 200, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
  int code = 1;
  if (FILE* out = std::fopen("trails.ppm", "wb")) {
    std::fprintf(out, "P6\n200 200\n255\n");
    // GL's rows run bottom up.
    for (int row = 199; row >= 0; --row) std::fwrite(&pixels[size_t(row) * 200 * 3], 1, 200 * 3, out);
    code = std::fclose(out) == 0 ? 0 : 1;
  }
  app->teardown();
  std::exit(code);
}

}  // namespace

int main() {
  static ViewerApp viewer("localhost");
  app = &viewer;
  initDrawingTables();
  // Tips on an arc of radius 60, 10 ms apart, frame ids 1, 2, ...
  for (int i = 0; i < 60; ++i) {
    const double a = i * 0.05;
    viewer.trails.updateFingerTrails({{1, Eigen::Vector3d(60 * std::cos(a), 60 * std::sin(a), 0)}}, i + 1,
                                     100.0 + 0.01 * i);
  }
  int argc = 0;
  glutInit(&argc, nullptr);
  glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH);
  glutInitWindowSize(200, 200);
  glutCreateWindow("filtered trails");
  glutDisplayFunc(Display);
  glutMainLoop();
  return 2;
}
